/*
 * Runs one request over one WebSocket and then removes itself. A static start method creates the
 * exchange, stores the completion and opens the socket; after the server's `connection.ready` the
 * request goes out. A room request then waits for `room.active`, a message only for a short settle
 * time. Server errors, socket failures and the timeout end the exchange early. Each end calls a
 * finish method, which queues the completion, and then closeSocket, which also schedules the
 * exchange's deletion.
 */
#include "ChatSocketExchange.h"

#include "Endpoints.h"
#include "Json.h"
#include "Log.h"
#include "Text.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

namespace {
const QString kExchangeComponent = QStringLiteral("ChatManager");

void log(const QString &message) { Log::line(kExchangeComponent, message); }

// Hands a completion to the main thread's event loop, never running it inline.
void queueOnMain(std::function<void()> call)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}
} // namespace

// Gives nothing for a base address that is malformed, lacks a host or uses a scheme other than ws
// or wss; the callers treat that as a failure before any exchange is created. A token `a&b=c` ends
// up as `auth_token=a%26b%3Dc`.
std::optional<QUrl> ChatSocketExchange::socketUrl(const QString &token)
{
    QUrl url(Endpoints::current().chatSocket + QStringLiteral("/chat"), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")))
        return std::nullopt;
    // A platform token is URL-safe text and goes out unchanged; anything else is
    // encoded so that it can only ever be the value of its own query key.
    url.setQuery(QStringLiteral("auth_token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)),
                 QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QByteArray ChatSocketExchange::roomStartFrame(const QStringList &participantIds, const QString &name)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("room.start"));
    o.insert(QStringLiteral("participant_ids"), QJsonArray::fromStringList(participantIds));
    if (!name.isEmpty())
        o.insert(QStringLiteral("name"), name);
    return Json::compact(o);
}

QByteArray ChatSocketExchange::messageSendFrame(const QString &roomId, const QString &content)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("message.send"));
    o.insert(QStringLiteral("room_id"), roomId);
    o.insert(QStringLiteral("content"), content);
    o.insert(QStringLiteral("content_type"), QStringLiteral("text"));
    return Json::compact(o);
}

QByteArray ChatSocketExchange::pongFrame() { return QByteArrayLiteral("{\"type\":\"pong\"}"); }

ChatSocketExchange::ChatSocketExchange(Kind kind, const QString &token, const QByteArray &request, const Timing &timing)
    : m_kind(kind), m_token(token), m_request(request), m_timing(timing)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &ChatSocketExchange::timedOut);
}

void ChatSocketExchange::startRoom(const QUrl &url, const QString &token, const QByteArray &request,
                                   const Timing &timing, std::function<void(std::optional<QString>)> completion)
{
    // Nobody else keeps this pointer: the exchange owns itself until closeSocket schedules its
    // deletion, so each way of ending has to reach that method. The completion is stored before
    // open, so that it is in place whatever the socket reports.
    auto *exchange = new ChatSocketExchange(Kind::RoomStart, token, request, timing);
    exchange->m_roomCompletion = std::move(completion);
    exchange->open(url);
}

void ChatSocketExchange::startMessage(const QUrl &url, const QString &token, const QString &roomId,
                                      const QByteArray &request, const Timing &timing,
                                      std::function<void(bool)> completion)
{
    auto *exchange = new ChatSocketExchange(Kind::MessageSend, token, request, timing);
    exchange->m_roomId = roomId;
    exchange->m_messageCompletion = std::move(completion);
    exchange->open(url);
}

void ChatSocketExchange::open(const QUrl &url)
{
    // The socket gets no parent, as it may have to outlive the exchange to finish its closing
    // handshake. The handlers are connected before opening so that no signal is missed.
    m_socket = new QWebSocket();
    connect(m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString &text) { handleFrame(text.toUtf8()); });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &bytes) {
        // Binary frames count only when they hold UTF-8 JSON text.
        if (Text::decodeUtf8Strict(bytes))
            handleFrame(bytes);
    });
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] { readFailed(m_socket->errorString()); });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        readFailed(m_socket->errorString().isEmpty() || m_socket->error() == QAbstractSocket::UnknownSocketError
                       ? QStringLiteral("The connection was closed")
                       : m_socket->errorString());
    });
    // One timer covers the whole exchange from connecting onwards; incoming frames and pings do
    // not restart it.
    m_timeout.start(m_timing.timeoutMs);
    m_socket->open(url);
}

QString ChatSocketExchange::describe(const QString &error) const
{
    QString text = error;
    // The socket URL contains the token, so error text may too. An empty token is left out because
    // an empty search text would match at every position and scatter the marker through the text.
    if (!m_token.isEmpty())
        text.replace(m_token, QStringLiteral("<token>"));
    return text;
}

void ChatSocketExchange::handleFrame(const QByteArray &utf8)
{
    // Frames that are not JSON objects or have no `type` are ignored and the exchange goes on
    // waiting. A ping is answered here for both kinds, before the kind decides which handler gets
    // the frame.
    if (m_finished || !m_reading)
        return;
    const auto frame = Json::parseObject(utf8);
    if (!frame)
        return;
    const auto type = Json::optString(*frame, QStringLiteral("type"));
    if (!type)
        return;
    if (*type == QLatin1String("ping")) {
        sendText(pongFrame()); // its outcome does not matter
        return;
    }
    if (m_kind == Kind::RoomStart)
        handleRoomFrame(*type, *frame);
    else
        handleMessageFrame(*type, *frame);
}

bool ChatSocketExchange::sendText(const QByteArray &utf8)
{
    if (!m_socket)
        return false;
    // Qt returns the number of bytes sent, so the comparison uses the UTF-8 size and not the
    // character count: `é` counts as 2. Any other result is taken as a failed send.
    return m_socket->sendTextMessage(QString::fromUtf8(utf8)) == utf8.size();
}

// `connection.ready` triggers the request, and reading continues until `room.active` brings the id
// under `data.room.room_id`. If that key is missing, the exchange still ends, with no room id.
// Other types are ignored, leaving the timeout to end the wait.
void ChatSocketExchange::handleRoomFrame(const QString &type, const QJsonObject &frame)
{
    if (type == QLatin1String("connection.ready")) {
        log(QStringLiteral("room.start → ") + QString::fromUtf8(m_request).left(200));
        if (!sendText(m_request)) {
            log(QStringLiteral("room.start send error: ") + describe(m_socket ? m_socket->errorString() : QString()));
            finishRoom(std::nullopt);
            closeSocket();
        }
    } else if (type == QLatin1String("room.active")) {
        const QJsonObject data = Json::object(frame, QStringLiteral("data"));
        const QJsonObject room = Json::object(data, QStringLiteral("room"));
        const auto roomId = Json::optString(room, QStringLiteral("room_id"));
        log(QStringLiteral("room.active: roomId=") + (roomId ? *roomId : QStringLiteral("nil")));
        finishRoom(roomId);
        closeSocket();
    } else if (type == QLatin1String("error")) {
        log(QStringLiteral("room.start error: ") + Json::string(frame, QStringLiteral("message"), QStringLiteral("unknown")));
        finishRoom(std::nullopt);
        closeSocket();
    }
}

void ChatSocketExchange::handleMessageFrame(const QString &type, const QJsonObject &frame)
{
    if (type == QLatin1String("connection.ready")) {
        log(QStringLiteral("sendMessage: connected, sending to room=") + m_roomId.left(12));
        m_reading = false; // the answer that matters is the send itself
        if (sendText(m_request)) {
            log(QStringLiteral("sendMessage: sent successfully"));
            // True means that the socket took the whole text, not that the server confirmed it;
            // the wait gives the bytes time to leave before closing.
            QTimer::singleShot(m_timing.settleMs, this, [this] {
                finishMessage(true);
                closeSocket();
            });
        } else {
            log(QStringLiteral("sendMessage send error: ") + describe(m_socket ? m_socket->errorString() : QString()));
            finishMessage(false);
            closeSocket();
        }
    } else if (type == QLatin1String("error")) {
        log(QStringLiteral("sendMessage error from server: ")
            + Json::string(frame, QStringLiteral("message"), QStringLiteral("unknown")));
        finishMessage(false);
        closeSocket();
    }
}

void ChatSocketExchange::readFailed(const QString &description)
{
    // After a message was handed over, nothing is read any more: the exchange ends
    // on the send result and the settle wait.
    if (m_finished || !m_reading)
        return;
    if (m_kind == Kind::RoomStart) {
        log(QStringLiteral("room.start ws error: ") + describe(description));
        finishRoom(std::nullopt);
    } else {
        log(QStringLiteral("sendMessage WS error: ") + describe(description));
        finishMessage(false);
    }
    closeSocket();
}

void ChatSocketExchange::timedOut()
{
    if (m_finished)
        return;
    if (m_kind == Kind::RoomStart) {
        log(QStringLiteral("room.start timed out"));
        finishRoom(std::nullopt);
    } else {
        log(QStringLiteral("sendMessage timed out"));
        finishMessage(false);
    }
    closeSocket();
}

// Lets the first outcome win: a later one finds the flag set, so the completion cannot be queued
// twice.
bool ChatSocketExchange::markFinished()
{
    if (m_finished)
        return false;
    m_finished = true;
    return true;
}

void ChatSocketExchange::finishRoom(const std::optional<QString> &roomId)
{
    if (!markFinished())
        return;
    // The completion is moved out and queued on the application object rather than on the
    // exchange, because Qt drops a queued call whose receiver is deleted first, and closeSocket
    // schedules that deletion. An empty completion is skipped.
    if (auto completion = std::move(m_roomCompletion))
        queueOnMain([completion, roomId] { completion(roomId); });
}

void ChatSocketExchange::finishMessage(bool sent)
{
    if (!markFinished())
        return;
    if (auto completion = std::move(m_messageCompletion))
        queueOnMain([completion, sent] { completion(sent); });
}

void ChatSocketExchange::closeSocket()
{
    m_timeout.stop();
    if (QWebSocket *socket = m_socket) {
        // The exchange lets go of the socket first, so signals raised by closing or aborting no
        // longer reach it.
        m_socket = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            // Let the closing handshake go out before the socket is released.
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            // If the server does not complete the handshake in time, the socket is cut. The timer
            // is bound to the socket, so it lapses once the socket is deleted.
            QTimer::singleShot(m_timing.closeGraceMs, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            socket->close(QWebSocketProtocol::CloseCodeNormal);
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    deleteLater();
}
