#include "AgentFixture.h"
#include "FakeSleepNotifier.h"
#include "NimboEmoji.h"
#include "NimboServerMonitor.h"

#include <QDBusConnection>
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
    FakeSleepNotifier m_login1;
};

void TestNimboMonitorWake::initTestCase()
{
    if (PrivateDBus::executable().isEmpty())
        QSKIP("dbus-daemon is not installed: no private system bus to test with");
    QString error;
    QVERIFY2(m_login1.start(&error), qPrintable(error));
}

void TestNimboMonitorWake::cleanupTestCase() { m_login1.stop(); }

void TestNimboMonitorWake::wakeChecksTheServerAfterDelay()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent, devTools;
    // Healthy at launch, down at the wake, back after the restart.
    auto count = std::make_shared<int>(0);
    agent.onHandler("GET", QStringLiteral("/status"), [count](const FakeRequest &) {
        return FakeResponse::json((*count)++ == 1 ? 503 : 200, QByteArray("{}"));
    });
    devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager manager;
    aim(manager, agent.baseUrl(), devTools.baseUrl(), tools.path());
    NimboConfig c = manager.config();
    c.setupComplete = true;
    manager.setConfig(c);

    NimboServerMonitor monitor(&manager);
    NimboServerMonitor::Timing timing;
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
    QVERIFY(m_login1.announce(true));
    QTest::qWait(300);
    QCOMPARE(agent.requestsTo(QStringLiteral("/status")).size(), 1);

    QVERIFY(m_login1.announce(false));
    QTest::qWait(60);
    QCOMPARE(agent.requestsTo(QStringLiteral("/status")).size(), 1); // not before the delay
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 5000);
    QCOMPARE(messages.first(), NimboEmoji::agent()
                                   + QStringLiteral(" Nimbo back online (wake from sleep). Server: restarted | Chrome: already running"));
    QCOMPARE(calls(tools.path()), QStringList{QStringLiteral("launchctl load -w ") + plist(NimboManager::serverLabel)});

    // After stop no wake is heard.
    monitor.stop();
    QTest::qWait(200); // requests already on their way may still arrive
    const int before = agent.requestsTo(QStringLiteral("/status")).size();
    QVERIFY(m_login1.announce(false));
    QTest::qWait(300);
    QCOMPARE(agent.requestsTo(QStringLiteral("/status")).size(), before);
}

QTEST_GUILESS_MAIN(TestNimboMonitorWake)
#include "tst_nimbo_monitor_wake.moc"
