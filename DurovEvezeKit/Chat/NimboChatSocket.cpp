/*
 * Stateless helpers around a chat WebSocket that the caller creates and opens. socketUrl() gives
 * the address, the frame builders give compact JSON for send(), and incoming bytes go through
 * readFrame() before frameType() or historyMessages() looks at them. close() takes the socket over
 * for good, and the caller must not use it afterwards.
 */
#include "NimboChatSocket.h"

#include "Endpoints.h"
#include "Json.h"
#include "NimboServerReplies.h"
#include "Text.h"

#include <QJsonArray>
#include <QTimer>
#include <QWebSocket>

std::optional<QUrl> NimboChatSocket::socketUrl(const QString &token)
{
    QUrl url(Endpoints::current().chatSocket + QStringLiteral("/chat"), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss")))
        return std::nullopt;
    // A platform token is URL-safe and goes out unchanged; anything else is
    // encoded so that it can only ever be the value of its own query key.
    url.setQuery(QStringLiteral("auth_token=") + QString::fromLatin1(QUrl::toPercentEncoding(token)),
                 QUrl::StrictMode);
    // setQuery() returns nothing, so a query refused in strict mode shows only in isValid().
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QByteArray NimboChatSocket::messageFetchFrame(const QString &roomId)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("message.fetch"));
    o.insert(QStringLiteral("room_id"), roomId);
    // Asks for up to 100 messages; the frame names no page or starting point.
    o.insert(QStringLiteral("limit"), 100);
    return Json::compact(o);
}

QByteArray NimboChatSocket::messageSendFrame(const QString &roomId, const QString &content)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("message.send"));
    o.insert(QStringLiteral("room_id"), roomId);
    o.insert(QStringLiteral("content"), content);
    o.insert(QStringLiteral("content_type"), QStringLiteral("text"));
    return Json::compact(o);
}

QByteArray NimboChatSocket::pongFrame() { return QByteArrayLiteral("{\"type\":\"pong\"}"); }

std::optional<QJsonObject> NimboChatSocket::readFrame(const QByteArray &bytes)
{
    if (!Text::decodeUtf8Strict(bytes))
        return std::nullopt;
    auto frame = Json::parseObject(bytes);
    // Requiring a String type here is what lets frameType() read it without a check of its own.
    if (!frame || !Json::optString(*frame, QStringLiteral("type")))
        return std::nullopt;
    return frame;
}

QString NimboChatSocket::frameType(const QJsonObject &frame) { return Json::string(frame, QStringLiteral("type")); }

QList<QJsonObject> NimboChatSocket::historyMessages(const QJsonObject &frame)
{
    const QJsonObject data = Json::object(frame, QStringLiteral("data"));
    return NimboServerReplies::objectArray(data.value(QStringLiteral("messages"))).value_or(QList<QJsonObject>{});
}

bool NimboChatSocket::send(QWebSocket *socket, const QByteArray &utf8)
{
    // An empty frame is refused first, because zero bytes sent would equal its size and count as
    // success.
    if (!socket || utf8.isEmpty())
        return false;
    // Both sides count UTF-8 bytes, not characters: a single "é" counts as 2.
    return socket->sendTextMessage(QString::fromUtf8(utf8)) == utf8.size();
}

QString NimboChatSocket::redact(const QString &text, const QString &token)
{
    QString out = text;
    // Replacing an empty string would insert the marker between all the characters of the text.
    if (!token.isEmpty()) {
        out.replace(token, QStringLiteral("<token>"));
        // The address carries the token percent-encoded, and an error text may quote that form:
        // "a+b" appears there as "a%2Bb".
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(token));
        if (encoded != token)
            out.replace(encoded, QStringLiteral("<token>"));
    }
    return out;
}

void NimboChatSocket::close(QWebSocket *socket, QObject *receiver, int graceMs)
{
    if (!socket)
        return;
    // Comes first because close() and abort() can emit disconnected, which would call back into a
    // receiver that is already finishing.
    QObject::disconnect(socket, nullptr, receiver, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // With the socket as context, the timer's call is dropped if the handshake finishes first
        // and the socket is deleted.
        QTimer::singleShot(graceMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->close(QWebSocketProtocol::CloseCodeNormal);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}
