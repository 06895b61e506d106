// Wish conversations: the one-time load of a wish's chat room (platform chat
// socket, else the local server's copy), the live view of the room the wish
// detail screen keeps open, the user's answers, and the agent's model setting.
#include "NimboManager.h"

#include "Endpoints.h"
#include "Log.h"
#include "NimboChatFetch.h"
#include "NimboChatRules.h"
#include "NimboChatSocket.h"
#include "NimboServerClient.h"
#include "NimboServerReplies.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWebSocket>

namespace {
void log(const QString &message) { Log::line(QStringLiteral("NimboManager"), message); }

QString agentAccountId() { return Endpoints::current().agentAccountId; }

// Runs the completion from the application object's event loop, so it comes later and on that
// object's thread, not inside the call that produced the messages.
void queueCompletion(const NimboManager::ChatMessagesCompletion &completion, const QList<NimboChatMessage> &messages)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [completion, messages] { completion(messages); },
                              Qt::QueuedConnection);
}

// Needs nothing of the manager once started, so the caller hears back even if
// the manager is gone by then.
QCoro::Task<> loadLocalConversation(NimboServerClient client, QString clipId,
                                    NimboManager::ChatMessagesCompletion completion)
{
    // The parameters are taken by value and so live in the coroutine across the wait; a reference
    // to the caller's clip id could dangle by the time the reply arrives.
    const NimboServerReply reply = co_await client.dispatch(clipId);
    queueCompletion(completion, NimboChatRules::conversation(NimboServerReplies::readChatMessageObjects(reply),
                                                             agentAccountId()));
}

QCoro::Task<> postChatAnswer(NimboServerClient client, QString roomId, QString text)
{
    const NimboServerReply reply = co_await client.chat(roomId, text);
    if (reply.outcome == NimboServerReply::Outcome::BadAddress || reply.http.hasResponse)
        co_return;
    const QString why = reply.outcome == NimboServerReply::Outcome::Refused ? reply.refusal : reply.http.errorString;
    log(QString::fromLatin1("chat send error: ") + why);
}
} // namespace

// Without a room id the local server is asked, with one the platform socket. A missing token or
// socket address gives an empty list, not a local load, and the completion then runs before this
// method returns, so callers must be ready for that.
void NimboManager::fetchChatMessages(const QString &clipId, ChatMessagesCompletion completion)
{
    QString roomId;
    for (const NimboDispatch &d : std::as_const(m_allDispatches)) {
        if (d.clipId == clipId) {
            roomId = d.roomId;
            break;
        }
    }
    if (roomId.isEmpty()) {
        log(QStringLiteral("fetchChatMessages: no roomId for ") + clipId + QStringLiteral(", falling back to local server"));
        fetchChatMessagesFromLocal(clipId, std::move(completion));
        return;
    }
    const QString token = m_config.floopAuthToken.value_or(QString());
    if (token.isEmpty()) {
        log(QStringLiteral("fetchChatMessages: no auth token"));
        completion({});
        return;
    }
    const auto url = NimboChatSocket::socketUrl(token);
    if (!url) {
        completion({});
        return;
    }
    NimboChatFetch::Timing timing;
    timing.timeoutMs = m_chatTiming.fetchTimeoutMs;
    timing.closeGraceMs = m_chatTiming.closeGraceMs;
    NimboChatFetch::start(*url, token, roomId, agentAccountId(), timing, std::move(completion));
}

void NimboManager::fetchChatMessagesFromLocal(const QString &clipId, ChatMessagesCompletion completion)
{
    NimboServerClient client = serverClient();
    // The address is tested before the coroutine starts; on failure the completion runs at once
    // with an empty list.
    if (!client.routeUrl({QStringLiteral("dispatch"), clipId})) {
        completion({});
        return;
    }
    loadLocalConversation(std::move(client), clipId, std::move(completion));
}

void NimboManager::connectLiveChat(const QString &roomId)
{
    const QString token = m_config.floopAuthToken.value_or(QString());
    if (token.isEmpty())
        return;
    // This must come before the room id is stored, because it resets liveChatRoomId. Without a
    // token the method has already returned, leaving an open view as it was.
    disconnectLiveChat();
    liveChatRoomId = roomId;
    setLiveChatMessages({});
    const auto url = NimboChatSocket::socketUrl(token);
    if (!url)
        return;

    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Stored before the signals are connected, since each handler acts only for the socket that
    // liveChatWS points to.
    liveChatWS = socket;
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { handleLiveChatFrame(socket, text.toUtf8()); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray &bytes) { handleLiveChatFrame(socket, bytes); });
    connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this, socket] { liveChatFailed(socket); });
    // A broken connection may emit both error and disconnected; the second call finds liveChatWS
    // already cleared and does nothing.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { liveChatFailed(socket); });
    // A handshake that never completes must not keep the view waiting for ever.
    QTimer::singleShot(m_chatTiming.liveOpenTimeoutMs, socket, [this, socket] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            liveChatFailed(socket);
    });
    socket->open(*url);
}

void NimboManager::disconnectLiveChat()
{
    // The pointer is cleared before closing, so signals sent during the close fail the socket test
    // and don't change the view's state. The messages are left in place.
    if (QWebSocket *socket = liveChatWS) {
        liveChatWS = nullptr;
        NimboChatSocket::close(socket, this, m_chatTiming.closeGraceMs);
    }
    liveChatRoomId.reset();
    setLiveChatConnected(false);
}

// Unlike disconnectLiveChat, this keeps liveChatRoomId, so sendLiveChatMessage can still post to
// the local server after the socket is gone. Nothing here reconnects.
void NimboManager::liveChatFailed(QWebSocket *socket)
{
    // Only the current socket speaks for the live view; one already replaced or
    // closed has nothing more to say.
    if (socket != liveChatWS)
        return;
    liveChatWS = nullptr;
    NimboChatSocket::close(socket, this, m_chatTiming.closeGraceMs);
    setLiveChatConnected(false);
}

// Drives the room's exchange: connection.ready marks the view connected and asks for the room's
// history, message.history replaces the whole list, and later messages are appended. An unreadable
// frame or other type is ignored.
void NimboManager::handleLiveChatFrame(QWebSocket *socket, const QByteArray &bytes)
{
    if (socket != liveChatWS)
        return;
    const auto frame = NimboChatSocket::readFrame(bytes);
    if (!frame)
        return;
    const QString type = NimboChatSocket::frameType(*frame);
    if (type == QLatin1String("ping")) {
        NimboChatSocket::send(socket, NimboChatSocket::pongFrame());
    } else if (type == QLatin1String("connection.ready")) {
        setLiveChatConnected(true);
        if (liveChatRoomId)
            NimboChatSocket::send(socket, NimboChatSocket::messageFetchFrame(*liveChatRoomId));
    } else if (type == QLatin1String("message.history")) {
        setLiveChatMessages(NimboChatRules::conversation(NimboChatSocket::historyMessages(*frame), agentAccountId()));
    } else if (type == QLatin1String("message.new") || type == QLatin1String("message.created")) {
        const auto message = NimboChatRules::liveMessage(NimboChatRules::liveMessageObject(*frame), agentAccountId());
        if (!message)
            return;
        // Keeps a message that comes both in the history and as a live event from showing twice:
        // with id 7 already listed, a message.new with id 7 changes nothing.
        for (const NimboChatMessage &m : std::as_const(m_liveChatMessages))
            if (m.id == message->id)
                return;
        QList<NimboChatMessage> list = m_liveChatMessages;
        list.append(*message);
        setLiveChatMessages(list);
    }
}

// An answer takes two ways: a post to the local server, and a socket frame when a live socket
// exists. Without a room nothing is sent.
void NimboManager::sendLiveChatMessage(const QString &text)
{
    if (!liveChatRoomId)
        return;
    const QString roomId = *liveChatRoomId;
    postChatAnswer(serverClient(), roomId, text);
    // Not added to the list here: the room reports it back like any other message.
    if (QWebSocket *socket = liveChatWS)
        NimboChatSocket::send(socket, NimboChatSocket::messageSendFrame(roomId, text));
}

QString NimboManager::preferredModel() const { return m_config.preferredModel.value_or(QStringLiteral("sonnet")); }

// Saves the choice in the config and the repository's env value before any restart, so the new
// model is in place by the time startServer runs.
void NimboManager::setPreferredModel(const QString &model)
{
    NimboConfig config = m_config;
    config.preferredModel = model;
    setConfig(config);
    saveConfig();
    if (config.nimboRepoDir && !config.nimboRepoDir->isEmpty())
        updateEnvValue(QStringLiteral("NIMBO_CLAUDE_MODEL"), model, *config.nimboRepoDir);
    logActivity(QStringLiteral("Model set to ") + model);
    if (isRunning()) {
        stopServer();
        // The start is delayed after stopServer rather than following at once; with the manager as
        // context, it is dropped if the manager is destroyed first.
        QTimer::singleShot(m_chatTiming.modelRestartDelayMs, this, [this] { startServer(); });
    }
}
