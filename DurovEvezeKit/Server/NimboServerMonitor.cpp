/*
 * Probes the agent server's status address at start, after a wake and on a timer, and restarts the
 * server when the probe fails. The start and wake checks act on one failed probe, while the
 * heartbeat first counts failures up to a limit; both then go through checkAndRecover, which
 * probes again before performRestart. The work runs in coroutines that nobody awaits, so they hold
 * guarded pointers and test them after waiting. Two members, the open-outage flag and the pending
 * message, let a restart and a later heartbeat agree on who announces the recovery.
 */
#include "NimboServerMonitor.h"
#include "NimboEmoji.h"
#include "NimboManager.h"

#include "Http.h"
#include "Log.h"

#include <QCoro/QCoroTimer>
#include <QDBusConnection>
#include <chrono>

namespace {
const QString login1Service = QStringLiteral("org.freedesktop.login1");
const QString login1Path = QStringLiteral("/org/freedesktop/login1");
const QString login1Interface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sleepSignal = QStringLiteral("PrepareForSleep");

// browserWasUp is the state found before the restart. With heartbeatReason(3) the text reads "back
// online (server unresponsive (3 failures))", followed by the server and Chrome states.
QString recoveryMessage(const QString &reason, bool browserWasUp)
{
    return NimboEmoji::agent() + QStringLiteral(" Nimbo back online (") + reason
        + QStringLiteral("). Server: restarted | Chrome: ")
        + (browserWasUp ? QStringLiteral("already running") : QStringLiteral("restarted"));
}

QString heartbeatReason(int failures)
{
    return QStringLiteral("server unresponsive (") + QString::number(failures) + QStringLiteral(" failures)");
}

void log(const QString &line) { Log::line(QStringLiteral("NimboServerMonitor"), line); }

QCoro::Task<bool> answers200(QUrl url, int timeoutMs)
{
    // An empty base address still gives a valid QUrl, such as "/json/version", so the host is
    // tested too. Such an address counts as not answering, without a request.
    if (!url.isValid() || url.host().isEmpty())
        co_return false;
    const HttpReply reply = co_await Http::get(Http::request(url, timeoutMs));
    co_return reply.hasResponse && reply.status == 200;
}
} // namespace

NimboServerMonitor::NimboServerMonitor(NimboManager *manager, QObject *parent)
    : QObject(parent), m_manager(manager)
{
}

NimboServerMonitor::~NimboServerMonitor() { stop(); }

bool NimboServerMonitor::managerReady() const { return m_manager && m_manager->isSetupComplete(); }

void NimboServerMonitor::start()
{
    // Before setup is complete nothing is connected or scheduled, so start has to be called again
    // afterwards. A repeated call renews the timer but does not connect the sleep signal twice.
    if (!managerReady())
        return;
    if (!m_wakeConnected) {
        QDBusConnection bus = QDBusConnection::systemBus();
        m_wakeConnected = bus.isConnected()
            && bus.connect(login1Service, login1Path, login1Interface, sleepSignal, this,
                           SLOT(onPrepareForSleep(bool)));
        if (!m_wakeConnected)
            log(QStringLiteral("No system bus: wake from sleep goes unnoticed, the heartbeat still runs"));
    }
    startHeartbeat();
    checkAndRecover(QStringLiteral("app launch"));
}

void NimboServerMonitor::stop()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        m_heartbeatTimer->deleteLater();
    }
    // deleteLater leaves the timer alive until the event loop runs; clearing the pointer makes
    // isWatching false at once.
    m_heartbeatTimer.clear();
    if (m_wakeConnected) {
        // The arguments must match those given to connect in start, or the subscription stays in
        // place.
        QDBusConnection::systemBus().disconnect(login1Service, login1Path, login1Interface, sleepSignal, this,
                                                SLOT(onPrepareForSleep(bool)));
        m_wakeConnected = false;
    }
}

void NimboServerMonitor::onPrepareForSleep(bool sleeping)
{
    if (!sleeping)
        handleWake();
}

void NimboServerMonitor::handleWake()
{
    if (!managerReady())
        return;
    // The network needs a moment after a wake before the check means anything.
    QTimer::singleShot(m_timing.wakeCheckDelayMs, this, [this] { checkAndRecover(QStringLiteral("wake from sleep")); });
}

void NimboServerMonitor::startHeartbeat()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        m_heartbeatTimer->deleteLater();
    }
    auto *timer = new QTimer(this);
    // The interval is read here only, so a later setTiming changes the beat at the next start,
    // while the request time-out is read anew for each probe.
    timer->setInterval(m_timing.heartbeatIntervalMs);
    connect(timer, &QTimer::timeout, this, &NimboServerMonitor::heartbeat);
    timer->start();
    m_heartbeatTimer = timer;
}

void NimboServerMonitor::heartbeat()
{
    // With the default timing a probe may wait 60000 ms, as long as the interval, so a beat can
    // fall due while the last one is still open.
    if (!managerReady() || m_beatInFlight)
        return;
    heartbeatTask();
}

QCoro::Task<bool> NimboServerMonitor::serverAnswers()
{
    // The address is copied into the probe's own coroutine, so the monitor may be destroyed while
    // the reply is pending. Without a manager the empty address gives false.
    return answers200(m_manager ? m_manager->statusURL : QUrl(), m_timing.requestTimeoutMs);
}

QCoro::Task<> NimboServerMonitor::heartbeatTask()
{
    QPointer<NimboServerMonitor> self(this);
    m_beatInFlight = true;
    const bool healthy = co_await serverAnswers();
    if (!self)
        co_return;
    m_beatInFlight = false;
    if (healthy) {
        m_consecutiveFailures = 0;
        // A restart that took longer than its own check is announced now, once.
        if (m_outageOpen && m_unannouncedRecovery) {
            // The slot is emptied before the handler is called, so the same message cannot be sent
            // twice.
            const QString text = *std::exchange(m_unannouncedRecovery, std::nullopt);
            m_outageOpen = false;
            if (sendNotification)
                sendNotification(text);
        }
        co_return;
    }
    ++m_consecutiveFailures;
    if (m_consecutiveFailures >= maxFailuresBeforeRestart) {
        checkAndRecover(heartbeatReason(m_consecutiveFailures));
        // The reason text already holds the count, so it can be cleared here. If the server stays
        // down, the heartbeat asks for another restart only after three more failed beats.
        m_consecutiveFailures = 0;
    }
}

void NimboServerMonitor::checkAndRecover(const QString &reason)
{
    if (!managerReady())
        return;
    checkAndRecoverTask(reason);
}

// reason is taken by value because the coroutine outlives the caller's string.
QCoro::Task<> NimboServerMonitor::checkAndRecoverTask(QString reason)
{
    QPointer<NimboServerMonitor> self(this);
    QPointer<NimboManager> manager = m_manager;
    const bool healthy = co_await serverAnswers();
    if (!self || !manager || healthy)
        co_return;
    log(QString::fromLatin1("Agent server not answering (") + reason + QString::fromLatin1("): restarting it"));
    performRestart(manager, reason);
}

QUrl NimboServerMonitor::chromeVersionUrl() const
{
    return m_manager ? QUrl(m_manager->devToolsBase + QStringLiteral("/json/version")) : QUrl();
}

QCoro::Task<bool> NimboServerMonitor::checkChromeCDP(QUrl versionUrl, int timeoutMs)
{
    return answers200(std::move(versionUrl), timeoutMs);
}

QCoro::Task<> NimboServerMonitor::performRestart(QPointer<NimboManager> manager, QString reason)
{
    // A restart runs to its end once started, even when the monitor goes away meanwhile.
    QPointer<NimboServerMonitor> self(this);
    m_outageOpen = true;
    // Everything up to the first co_await runs while the monitor is known to exist. The later
    // steps use these copies, which also keep the two handlers alive while they are in use.
    const Timing timing = m_timing;
    const auto refresh = refreshAuthToken;
    const auto notify = sendNotification;
    const QUrl browserVersion = chromeVersionUrl();

    // Without a handler or credentials the restart goes on and syncAuth is skipped. The token is
    // passed on before startServer.
    if (refresh) {
        const std::optional<Credentials> credentials = co_await refresh();
        if (credentials && manager)
            manager->syncAuth(credentials->first, credentials->second);
    }
    const bool browserUp = co_await checkChromeCDP(browserVersion, timing.requestTimeoutMs);
    if (!manager)
        co_return;
    if (!browserUp) {
        manager->runLaunchctl(QString::fromLatin1("load"), QString::fromLatin1(NimboManager::chromeLabel));
        co_await QCoro::sleepFor(std::chrono::milliseconds(timing.browserLoadSettleMs));
        if (!manager)
            co_return;
    }
    manager->startServer();
    co_await QCoro::sleepFor(std::chrono::milliseconds(timing.serverStartSettleMs));
    if (!manager)
        co_return;
    manager->checkServerStatus();
    // "Back online" only for a server that answers; one that stays down is tried
    // again by the heartbeat and announced when it is back.
    const QString message = recoveryMessage(reason, browserUp);
    // Asks through the manager's address and not serverAnswers, since the monitor may be gone by
    // now.
    const bool healthy = co_await answers200(manager->statusURL, timing.requestTimeoutMs);
    if (!manager)
        co_return;
    if (healthy) {
        // Already announced when a heartbeat saw an earlier restart's server come back.
        if (self && !m_outageOpen)
            co_return;
        if (self) {
            m_outageOpen = false;
            m_unannouncedRecovery.reset();
        }
        if (notify)
            notify(message);
        co_return;
    }
    log(QString::fromLatin1("Agent server still not answering after the restart (") + reason + QLatin1Char(')'));
    // Left for the next healthy heartbeat, which announces it and closes the outage.
    if (self)
        m_unannouncedRecovery = message;
}
