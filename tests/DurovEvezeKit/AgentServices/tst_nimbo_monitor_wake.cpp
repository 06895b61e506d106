/*
 * Checks that a running NimboServerMonitor asks the agent server for its status a short delay
 * after the machine wakes, restarts it when it is down, and tells the user so. initTestCase() puts
 * a private bus in place of the system bus and claims the login1 name there; announce() sends the
 * sleep signal over that same named connection. The test then judges the monitor from outside, by
 * the requests the agent server received, the notifications captured and the launchctl commands
 * recorded.
 */
#include "AgentFixture.h"
#include "NimboEmoji.h"
#include "NimboServerMonitor.h"
#include "PrivateDBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <QTest>

using namespace fixture;

// Wake notices arrive as login1's PrepareForSleep on the system bus; a private
// bus stands in for it here, and the test speaks for login1.
class TestNimboMonitorWake : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void wakeChecksTheServerAfterDelay();

private:
    void announce(bool sleeping);
    PrivateDBus m_bus;
};

void TestNimboMonitorWake::initTestCase()
{
    if (PrivateDBus::executable().isEmpty())
        QSKIP("dbus-daemon is not installed: no private system bus to test with");
    QString error;
    const QString address = m_bus.start(QStringLiteral("system"), &error);
    QVERIFY2(!address.isEmpty(), qPrintable(error));
    // Before the first use of the system bus in this process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    // Opened under the name login1, by which announce() and the cleanup find this same connection
    // again.
    QDBusConnection login1 = QDBusConnection::connectToBus(address, QStringLiteral("login1"));
    QVERIFY(login1.isConnected());
    QVERIFY(login1.registerService(QStringLiteral("org.freedesktop.login1")));
}

void TestNimboMonitorWake::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("login1"));
    m_bus.stop();
}

void TestNimboMonitorWake::announce(bool sleeping)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    // login1 sends true just before the machine sleeps and false once it has resumed.
    signal << sleeping;
    QVERIFY(QDBusConnection(QStringLiteral("login1")).send(signal));
}

void TestNimboMonitorWake::wakeChecksTheServerAfterDelay()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent, devTools;
    // Healthy at launch, down from then on.
    auto count = std::make_shared<int>(0);
    // The post-increment makes request 1 answer 200 and request 2 onwards 503, so the check after
    // waking finds the server down.
    agent.onHandler("GET", QStringLiteral("/status"), [count](const FakeRequest &) {
        return FakeResponse::json((*count)++ == 0 ? 200 : 503, QByteArray("{}"));
    });
    devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager manager;
    aim(manager, agent.baseUrl(), devTools.baseUrl(), tools.path());
    NimboConfig c = manager.config();
    c.setupComplete = true;
    manager.setConfig(c);

    NimboServerMonitor monitor(&manager);
    NimboServerMonitor::Timing timing;
    // A minute is far longer than the waits below, so a second status request comes from the wake
    // and not from the heartbeat.
    timing.heartbeatIntervalMs = 60000;
    timing.wakeCheckDelayMs = 150;
    timing.browserLoadSettleMs = 20;
    timing.serverStartSettleMs = 20;
    timing.requestTimeoutMs = 2000;
    monitor.setTiming(timing);
    QStringList messages;
    monitor.sendNotification = [&](const QString &text) { messages << text; };
    monitor.start();
    QTRY_COMPARE(agent.requestsTo(QStringLiteral("/status")).size(), 1);

    // Going to sleep is no wake.
    announce(true);
    // Twice the 150 ms wake delay, long enough for a wrongly started check to show up.
    QTest::qWait(300);
    QCOMPARE(agent.requestsTo(QStringLiteral("/status")).size(), 1);

    announce(false);
    QTest::qWait(60);
    QCOMPARE(agent.requestsTo(QStringLiteral("/status")).size(), 1); // not before the delay
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 5000);
    QCOMPARE(messages.first(), NimboEmoji::agent()
                                   + QStringLiteral(" Nimbo back online (wake from sleep). Server: restarted | Chrome: already running"));
    QCOMPARE(calls(tools.path()), QStringList{QStringLiteral("launchctl load -w ") + plist(NimboManager::serverLabel)});

    // After stop no wake is heard.
    monitor.stop();
    QTest::qWait(200); // requests already on their way may still arrive
    // Counted after the wait, so that a late request is not taken for an answer to the next
    // signal.
    const int before = agent.requestsTo(QStringLiteral("/status")).size();
    announce(false);
    QTest::qWait(300);
    QCOMPARE(agent.requestsTo(QStringLiteral("/status")).size(), before);
}

QTEST_GUILESS_MAIN(TestNimboMonitorWake)
#include "tst_nimbo_monitor_wake.moc"
