#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <optional>

class QObject;
class QWebSocket;

// The agent side's view of the platform chat socket: its address, the frames
// the agent sends, and the reading and closing rules both of its users share.
class NimboChatSocket {
public:
    // The socket address for a token, or none when the configured root cannot form one.
    static std::optional<QUrl> socketUrl(const QString &token);

    static QByteArray messageFetchFrame(const QString &roomId);
    static QByteArray messageSendFrame(const QString &roomId, const QString &content);
    static QByteArray pongFrame();

    // A frame as an object with a String "type"; none for anything else
    // (bytes that are not UTF-8 text, not JSON, not an object, no type).
    static std::optional<QJsonObject> readFrame(const QByteArray &bytes);
    static QString frameType(const QJsonObject &frame);

    // The "data"."messages" objects of a history frame; empty when a step is
    // missing, mistyped, or the list holds anything but objects.
    static QList<QJsonObject> historyMessages(const QJsonObject &frame);

    // Hands one frame to the socket; false when it could not be handed over whole.
    static bool send(QWebSocket *socket, const QByteArray &utf8);

    // An error text fit for a log line: the token never appears in it.
    static QString redact(const QString &text, const QString &token);

    // Stops `receiver` hearing from the socket, closes it with the normal
    // closure code and releases it once the closing handshake is done (or after
    // `graceMs`); a socket that never connected is dropped at once.
    static void close(QWebSocket *socket, QObject *receiver, int graceMs);
};
