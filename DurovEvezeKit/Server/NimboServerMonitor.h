#pragma once
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>
#include <utility>

class NimboManager;

// Keeps the local agent server alive once agent setup is complete: checks it at
// start, after every wake from sleep and on a heartbeat; when it does not answer
// it refreshes the platform token, makes sure the agent browser is up, starts the
// server again and announces the recovery once the server answers.
class NimboServerMonitor : public QObject {
    Q_OBJECT
public:
    // Delays; tests pass short ones.
    struct Timing {
        int heartbeatIntervalMs = 60000;
        int wakeCheckDelayMs = 5000;
        int browserLoadSettleMs = 5000; // after loading the browser agent, before starting the server
        int serverStartSettleMs = 4000; // after starting the server, before the status refresh
        int requestTimeoutMs = 60000;
    };
    static constexpr int maxFailuresBeforeRestart = 3;

    using Credentials = std::pair<QString, QString>; // token, user name
    // Sends a chat message to the agent notification account (the app shell's).
    std::function<void(const QString &message)> sendNotification;
    // Fresh platform credentials, or none when the user is not signed in (the app shell's).
    std::function<QCoro::Task<std::optional<Credentials>>()> refreshAuthToken;

    explicit NimboServerMonitor(NimboManager *manager, QObject *parent = nullptr);
    ~NimboServerMonitor() override;

    void setTiming(const Timing &timing) { m_timing = timing; }
    const Timing &timing() const { return m_timing; }
    int consecutiveFailures() const { return m_consecutiveFailures; }
    bool isWatching() const { return m_heartbeatTimer != nullptr; }

    void start();
    void stop();

private slots:
    // login1's notice around sleep: `sleeping` false means the machine woke up.
    void onPrepareForSleep(bool sleeping);
    void handleWake();

private:
    bool managerReady() const;
    void startHeartbeat();
    void heartbeat();
    QCoro::Task<> heartbeatTask();
    void checkAndRecover(const QString &reason);
    QCoro::Task<> checkAndRecoverTask(QString reason);
    QCoro::Task<> performRestart(QPointer<NimboManager> manager, QString reason);
    QUrl chromeVersionUrl() const;
    static QCoro::Task<bool> checkChromeCDP(QUrl versionUrl, int timeoutMs);
    QCoro::Task<bool> serverAnswers();

    QPointer<NimboManager> m_manager;
    QPointer<QTimer> m_heartbeatTimer;
    int m_consecutiveFailures = 0;
    // A beat still waiting for its answer: the next ones let it finish.
    bool m_beatInFlight = false;
    // From a restart until its recovery is announced (once per outage); a restart
    // whose server did not answer leaves its message to announce when it does.
    bool m_outageOpen = false;
    std::optional<QString> m_unannouncedRecovery;
    bool m_wakeConnected = false;
    Timing m_timing;
};
