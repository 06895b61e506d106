#pragma once
#include <QObject>
#include <QString>

class QLocalServer;

// One running copy per user. The copy that holds the lock file in the private
// runtime folder is the running one; the lock goes away only with its process,
// so a busy copy is never mistaken for a dead one. A second start hands its link
// (or an empty message: "show yourself") to the running copy over a local socket
// in the same folder, which only this user can reach, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr int maxMessageBytes = 4096;
    // How long a second start waits for a busy running copy to take its link.
    static constexpr int handOverTimeoutMs = 30000;
    static constexpr int retryIntervalMs = 100;

    // `queued`: the running copy stayed busy the whole wait; the message sits
    // in its socket and is taken when it responds. `noAnswer`: it never got it.
    enum class Start { running, handedOver, queued, noAnswer };

    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString socketPath();
    static QString lockPath();
    // Takes the lock (this process is the running copy) or, while another copy
    // holds it, hands it the message, waiting while that copy is busy. A copy
    // that ends meanwhile leaves the lock to this one.
    static Start claim(const QString &message, int timeoutMs = handOverTimeoutMs);
    // True when this process holds the lock (taking it when it is free).
    static bool holdLock();
    // Starts answering later copies; false when another copy holds the lock or
    // the socket cannot be made.
    bool listen();

signals:
    void messageReceived(const QString &message);

private:
    enum class Delivery { answered, queued, failed };
    static Delivery handOver(const QString &message, int timeoutMs);
    QLocalServer *m_server = nullptr;
};
