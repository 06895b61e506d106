/*
 * Runs one request-and-reply exchange over a WebSocket. start() makes a heap object that owns
 * itself, open() wires the socket's signals and starts the timer, and handleFrame() answers frames
 * until the history or an error arrives. History, error frame, socket failure and timeout all end
 * in finish(), where m_finished lets only the first one through. Endings other than the history
 * report an empty list, so the caller cannot tell a failure from a room with nothing to show.
 */
#include "NimboChatFetch.h"

#include "Log.h"
#include "NimboChatRules.h"
#include "NimboChatSocket.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QWebSocket>

namespace {
void chatLog(const QString &message) { Log::line(QStringLiteral("NimboManager"), message); }

// An "error" frame's message, whatever JSON value it is, as one line of text.
QString describeValue(const QJsonValue &v)
{
    switch (v.type()) {
    // value() gives Undefined for a missing key, so an absent "message" logs as empty text while a
    // JSON null logs as "null".
    case QJsonValue::Undefined:
        return {};
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        // 17 significant digits are enough to identify a double exactly; the 'g' form keeps 42 as
        // "42".
        return QString::number(v.toDouble(), 'g', 17);
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    }
    return {};
}
} // namespace

NimboChatFetch::NimboChatFetch(const QString &token, const QString &roomId, const QString &agentAccountId,
                               const Timing &timing, Completion completion)
    : m_token(token), m_roomId(roomId), m_agentAccountId(agentAccountId), m_timing(timing),
      m_completion(std::move(completion))
{
    m_timeout.setSingleShot(true);
    // A timeout ends in an empty list without a log line, unlike an error frame or a socket
    // failure.
    connect(&m_timeout, &QTimer::timeout, this, [this] { finish({}); });
}

void NimboChatFetch::start(const QUrl &url, const QString &token, const QString &roomId,
                           const QString &agentAccountId, const Timing &timing, Completion completion)
{
    // The pointer is not kept anywhere: the object lives until finish() calls deleteLater().
    auto *fetch = new NimboChatFetch(token, roomId, agentAccountId, timing, std::move(completion));
    fetch->open(url);
}

void NimboChatFetch::open(const QUrl &url)
{
    m_socket = new QWebSocket();
    // Text is turned back into UTF-8 bytes so that both kinds of frame pass through the same
    // reader.
    connect(m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) { handleFrame(text.toUtf8()); });
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &NimboChatFetch::handleFrame);
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this] { readFailed(m_socket->errorString()); });
    connect(m_socket, &QWebSocket::disconnected, this, [this] {
        readFailed(m_socket->error() == QAbstractSocket::UnknownSocketError || m_socket->errorString().isEmpty()
                       ? QStringLiteral("The connection was closed")
                       : m_socket->errorString());
    });
    // Started before the socket opens, so the time spent connecting counts too.
    m_timeout.start(m_timing.timeoutMs);
    m_socket->open(url);
}

void NimboChatFetch::handleFrame(const QByteArray &bytes)
{
    if (m_finished)
        return;
    const auto frame = NimboChatSocket::readFrame(bytes);
    // An unreadable frame is skipped and does not end the exchange.
    if (!frame)
        return;
    const QString type = NimboChatSocket::frameType(*frame);
    if (type == QLatin1String("ping")) {
        NimboChatSocket::send(m_socket, NimboChatSocket::pongFrame());
    } else if (type == QLatin1String("connection.ready")) {
        NimboChatSocket::send(m_socket, NimboChatSocket::messageFetchFrame(m_roomId));
    } else if (type == QLatin1String("message.history")) {
        finish(NimboChatRules::conversation(NimboChatSocket::historyMessages(*frame), m_agentAccountId));
    } else if (type == QLatin1String("error")) {
        chatLog(QStringLiteral("chat WS error: ")
            + NimboChatSocket::redact(describeValue(frame->value(QStringLiteral("message"))), m_token));
        finish({});
    }
}

void NimboChatFetch::readFailed(const QString &description)
{
    if (m_finished)
        return;
    chatLog(QStringLiteral("chat WS failure: ") + NimboChatSocket::redact(description, m_token));
    finish({});
}

void NimboChatFetch::finish(const QList<NimboChatMessage> &messages)
{
    if (m_finished)
        return;
    m_finished = true;
    m_timeout.stop();
    // The signal lambdas in open() use m_socket unchecked, so once it is null close() has to cut
    // their connections.
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    NimboChatSocket::close(socket, this, m_timing.closeGraceMs);
    if (auto completion = std::move(m_completion))
        QMetaObject::invokeMethod(QCoreApplication::instance(), [completion, messages] { completion(messages); },
                                  Qt::QueuedConnection);
    // Deferred, since finish() can be running inside a signal of m_timeout, which is a member of
    // this object.
    deleteLater();
}
