#pragma once
#include <QObject>
#include <QString>

class QLocalServer;

// One running copy per user. A second start hands its link (or an empty
// message: "show yourself") to the running copy over a local socket in the
// private runtime folder, which only this user can reach, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maxMessageBytes = 4096;
    static constexpr int handOverTimeoutMs = 1000;

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString socketPath();
    // True when a running copy took the message.
    static bool sendToRunning(const QString &message, int timeoutMs = handOverTimeoutMs);
    // Starts answering later copies; false when the socket cannot be made.
    bool listen();

signals:
    void messageReceived(const QString &message);

private:
    QLocalServer *m_server = nullptr;
};
