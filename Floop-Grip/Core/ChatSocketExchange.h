#pragma once
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

class QWebSocket;

// One short conversation on the platform chat socket: open, wait for the
// server's ready frame, send one request, wait for the answer that matters,
// report one outcome, close. Lives on the main thread and deletes itself when
// it has ended; the socket is closed and released on every ending.
class ChatSocketExchange : public QObject {
    Q_OBJECT
public:
    enum class Kind { RoomStart, MessageSend };
    struct Timing {
        int timeoutMs = 10000;    // whole exchange, counted from the start
        int settleMs = 1500;      // wait after a message was handed to the socket
        int closeGraceMs = 2000;  // how long a closing handshake may take before the socket is dropped
    };

    // The socket URL for a token, or none when the configured root cannot form one.
    static std::optional<QUrl> socketUrl(const QString &token);
    static QByteArray roomStartFrame(const QStringList &participantIds, const QString &name);
    static QByteArray messageSendFrame(const QString &roomId, const QString &content);
    static QByteArray pongFrame();

    // Completions run queued on the main thread, exactly once.
    static void startRoom(const QUrl &url, const QString &token, const QByteArray &request, const Timing &timing,
                          std::function<void(std::optional<QString>)> completion);
    static void startMessage(const QUrl &url, const QString &token, const QString &roomId, const QByteArray &request,
                             const Timing &timing, std::function<void(bool)> completion);

private:
    ChatSocketExchange(Kind kind, const QString &token, const QByteArray &request, const Timing &timing);
    void open(const QUrl &url);
    void handleFrame(const QByteArray &utf8);
    void handleRoomFrame(const QString &type, const QJsonObject &frame);
    void handleMessageFrame(const QString &type, const QJsonObject &frame);
    void readFailed(const QString &description);
    void timedOut();
    bool sendText(const QByteArray &utf8);
    void finishRoom(const std::optional<QString> &roomId);
    void finishMessage(bool sent);
    bool markFinished();
    void closeSocket();
    QString describe(const QString &error) const;

    Kind m_kind;
    QString m_token;
    QByteArray m_request;
    QString m_roomId;
    Timing m_timing;
    QPointer<QWebSocket> m_socket;
    QTimer m_timeout;
    bool m_finished = false;
    bool m_reading = true;
    std::function<void(std::optional<QString>)> m_roomCompletion;
    std::function<void(bool)> m_messageCompletion;
};
