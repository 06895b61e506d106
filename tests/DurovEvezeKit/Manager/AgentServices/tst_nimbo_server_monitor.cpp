#include "AgentFixture.h"
#include "NimboEmoji.h"
#include "NimboServerMonitor.h"

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>

using namespace fixture;

namespace {
NimboServerMonitor::Timing shortTiming(int heartbeatMs)
{
    NimboServerMonitor::Timing t;
    t.heartbeatIntervalMs = heartbeatMs;
    t.wakeCheckDelayMs = 30;
    t.browserLoadSettleMs = 40;
    t.serverStartSettleMs = 30;
    t.requestTimeoutMs = 2000;
    return t;
}

void completeSetup(NimboManager &m, bool complete = true)
{
    NimboConfig c = m.config();
    c.setupComplete = complete;
    c.floopUsername = QStringLiteral("alice");
    c.floopAuthToken = QStringLiteral("old-token");
    m.setConfig(c);
}

// /status answers 200 for the listed request numbers (0-based) and 500 otherwise.
void statusSequence(FakeHttpServer &agent, std::function<bool(int)> healthy)
{
    auto count = std::make_shared<int>(0);
    agent.onHandler("GET", QStringLiteral("/status"), [count, healthy](const FakeRequest &) {
        return FakeResponse::json(healthy((*count)++) ? 200 : 500, QByteArray("{}"));
    });
}

QString message(const QString &reason, bool browserWasUp)
{
    return NimboEmoji::agent() + QStringLiteral(" Nimbo back online (") + reason
        + QStringLiteral("). Server: restarted | Chrome: ")
        + (browserWasUp ? QStringLiteral("already running") : QStringLiteral("restarted"));
}

struct Rig {
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent;
    FakeHttpServer devTools;
    NimboManager manager;
    NimboServerMonitor monitor{&manager};
    QStringList messages;
    Rig(int heartbeatMs)
    {
        aim(manager, agent.baseUrl(), devTools.baseUrl(), tools.path());
        agent.on("POST", QStringLiteral("/auth"), FakeResponse::json(200, QByteArray("{}")));
        monitor.setTiming(shortTiming(heartbeatMs));
        monitor.sendNotification = [this](const QString &text) { messages << text; };
    }
};
} // namespace

class TestNimboServerMonitor : public QObject {
    Q_OBJECT
private slots:
    void setupIncompleteWatchesNothing();
    void healthyServerIsLeftAlone();
    void launchRecovery_data();
    void launchRecovery();
    void thirdFailedHeartbeatRecovers();
    void aServerThatStaysDownIsNotAnnounced();
    void aHealthyBeatResetsTheCount();
    void aSlowAnswerIsNotAskedAgainMeanwhile();
    void aRestartOutlivingItsManagerAnnouncesNothing();
    void tailLogs_data();
    void tailLogs();
    void clearLogsPostsToServer();
};

void TestNimboServerMonitor::setupIncompleteWatchesNothing()
{
    Rig rig(20);
    completeSetup(rig.manager, false);
    rig.monitor.start();
    QVERIFY(!rig.monitor.isWatching());
    QTest::qWait(120);
    QCOMPARE(rig.agent.requests.size(), 0);
}

void TestNimboServerMonitor::healthyServerIsLeftAlone()
{
    Rig rig(25);
    completeSetup(rig.manager);
    rig.agent.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray("{}")));
    rig.monitor.start();
    QVERIFY(rig.monitor.isWatching());
    QTRY_VERIFY(rig.agent.requestsTo(QStringLiteral("/status")).size() >= 5);
    QCOMPARE(calls(rig.tools.path()), QStringList());
    QCOMPARE(rig.messages, QStringList());
    QCOMPARE(rig.monitor.consecutiveFailures(), 0);
    QCOMPARE(rig.devTools.requests.size(), 0);
}

void TestNimboServerMonitor::launchRecovery_data()
{
    QTest::addColumn<int>("browserStatus");
    QTest::addColumn<bool>("freshCredentials");
    QTest::newRow("browser up, fresh token") << 200 << true;
    QTest::newRow("browser down, fresh token") << 404 << true;
    QTest::newRow("browser down, signed out") << 503 << false;
}

void TestNimboServerMonitor::launchRecovery()
{
    QFETCH(int, browserStatus);
    QFETCH(bool, freshCredentials);

    Rig rig(10000);
    completeSetup(rig.manager);
    statusSequence(rig.agent, [](int n) { return n > 0; }); // down at launch, up after the restart
    rig.devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(browserStatus, QByteArray("{}")));
    int browserChecksAtRefresh = -1;
    rig.monitor.refreshAuthToken = [&]() -> QCoro::Task<std::optional<NimboServerMonitor::Credentials>> {
        browserChecksAtRefresh = rig.devTools.requests.size();
        if (!freshCredentials)
            co_return std::nullopt;
        co_return NimboServerMonitor::Credentials(QString::fromLatin1("fresh-token"), QString::fromLatin1("alice"));
    };

    rig.monitor.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.messages.size(), 1, 5000);
    const bool up = browserStatus == 200;
    QCOMPARE(rig.messages.first(), message(QStringLiteral("app launch"), up));

    // Token first, then the browser check, then the agents.
    QCOMPARE(browserChecksAtRefresh, 0);
    QCOMPARE(rig.manager.config().floopAuthToken,
             std::optional<QString>(freshCredentials ? QStringLiteral("fresh-token") : QStringLiteral("old-token")));
    QStringList expected;
    if (!up)
        expected << QStringLiteral("launchctl load -w ") + plist(NimboManager::chromeLabel);
    expected << QStringLiteral("launchctl load -w ") + plist(NimboManager::serverLabel);
    QCOMPARE(calls(rig.tools.path()), expected);
    // The launch check, the manager's re-check after the start and the final refresh.
    QTRY_VERIFY(rig.agent.requestsTo(QStringLiteral("/status")).size() >= 3);
    QCOMPARE(rig.monitor.consecutiveFailures(), 0);
}

void TestNimboServerMonitor::thirdFailedHeartbeatRecovers()
{
    Rig rig(30);
    completeSetup(rig.manager);
    // Healthy at launch, then down for three beats and the recovery's own check, then back.
    statusSequence(rig.agent, [](int n) { return n == 0 || n >= 6; });
    rig.devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));

    rig.monitor.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.messages.size(), 1, 5000);
    QCOMPARE(rig.messages[0], message(QStringLiteral("server unresponsive (3 failures)"), true));
    QTRY_VERIFY(rig.agent.requestsTo(QStringLiteral("/status")).size() >= 12);
    rig.monitor.stop();
    QCOMPARE(rig.messages.size(), 1);
    QVERIFY(!rig.monitor.isWatching());
}

void TestNimboServerMonitor::aServerThatStaysDownIsNotAnnounced()
{
    Rig rig(20);
    completeSetup(rig.manager);
    auto up = std::make_shared<bool>(false);
    rig.agent.onHandler("GET", QStringLiteral("/status"), [up](const FakeRequest &) {
        return FakeResponse::json(*up ? 200 : 503, QByteArray("{}"));
    });
    rig.devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));

    // Restarted at launch and again after three failed beats: never "back online".
    rig.monitor.start();
    const QString load = QStringLiteral("launchctl load -w ") + plist(NimboManager::serverLabel);
    QTRY_VERIFY_WITH_TIMEOUT(calls(rig.tools.path()).count(load) >= 2, 5000);
    QCOMPARE(rig.messages, QStringList());

    // Once it answers, the recovery is announced, once.
    *up = true;
    QTRY_COMPARE_WITH_TIMEOUT(rig.messages.size(), 1, 5000);
    QVERIFY(rig.messages.first().contains(QStringLiteral("Nimbo back online (")));
    const int beats = rig.agent.requestsTo(QStringLiteral("/status")).size();
    QTRY_VERIFY(rig.agent.requestsTo(QStringLiteral("/status")).size() >= beats + 4);
    rig.monitor.stop();
    QCOMPARE(rig.messages.size(), 1);
}

void TestNimboServerMonitor::aHealthyBeatResetsTheCount()
{
    Rig rig(20);
    completeSetup(rig.manager);
    statusSequence(rig.agent, [](int n) { return n % 3 == 0; }); // two failures, then a 200, again and again
    rig.monitor.start();
    QTRY_VERIFY(rig.agent.requestsTo(QStringLiteral("/status")).size() >= 12);
    rig.monitor.stop();
    QCOMPARE(calls(rig.tools.path()), QStringList());
    QCOMPARE(rig.messages, QStringList());
}

// A server slower to answer than the heartbeat's interval gets one question
// at a time: beats do not pile up on it, nor count each other's answers.
void TestNimboServerMonitor::aSlowAnswerIsNotAskedAgainMeanwhile()
{
    constexpr int answerMs = 150;
    Rig rig(20);
    completeSetup(rig.manager);
    rig.agent.onHandler("GET", QStringLiteral("/status"), [](const FakeRequest &) {
        FakeResponse r = FakeResponse::json(200, QByteArray("{}"));
        r.delayMs = answerMs;
        return r;
    });
    QElapsedTimer running;
    running.start();
    rig.monitor.start();
    QTRY_VERIFY_WITH_TIMEOUT(rig.agent.requestsTo(QStringLiteral("/status")).size() >= 3, 10000);
    rig.monitor.stop();
    const qsizetype asked = rig.agent.requestsTo(QStringLiteral("/status")).size();
    // One at a time, each question waits out the answer before the next (the
    // check at start asks once besides the beats).
    QVERIFY2(asked <= running.elapsed() / answerMs + 2,
             qPrintable(QStringLiteral("%1 questions in %2 ms").arg(asked).arg(running.elapsed())));
    QCOMPARE(rig.messages, QStringList());
}

// The last check of a restart can come back after the manager and the monitor
// are gone (the program quitting); what it would announce is no longer known
// to be true, and whoever was told to hear it may be gone too.
void TestNimboServerMonitor::aRestartOutlivingItsManagerAnnouncesNothing()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent;
    FakeHttpServer devTools;
    auto manager = std::make_unique<NimboManager>();
    aim(*manager, agent.baseUrl(), devTools.baseUrl(), tools.path());
    completeSetup(*manager);
    devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));
    auto asked = std::make_shared<int>(0);
    agent.onHandler("GET", QStringLiteral("/status"), [asked](const FakeRequest &) {
        if ((*asked)++ == 0)
            return FakeResponse::json(503, QByteArray("{}"));
        FakeResponse r = FakeResponse::json(200, QByteArray("{}"));
        r.delayMs = 300;
        return r;
    });
    auto monitor = std::make_unique<NimboServerMonitor>(manager.get());
    monitor->setTiming(shortTiming(60000));
    auto heard = std::make_shared<QStringList>();
    monitor->sendNotification = [heard](const QString &text) { *heard << text; };

    monitor->start();
    // The launch check, the manager's two status checks and the restart's own.
    QTRY_VERIFY_WITH_TIMEOUT(agent.requestsTo(QStringLiteral("/status")).size() >= 4, 5000);
    monitor.reset();
    manager.reset();
    QTest::qWait(700);
    QCOMPARE(*heard, QStringList());
}

void TestNimboServerMonitor::tailLogs_data()
{
    QTest::addColumn<QByteArray>("content"); // "-" for no file
    QTest::addColumn<int>("lines");
    QTest::addColumn<QStringList>("expected");

    QByteArray ten;
    QStringList tenLines;
    for (int i = 1; i <= 10; ++i) {
        ten += "line " + QByteArray::number(i) + '\n';
        tenLines << QStringLiteral("line %1").arg(i);
    }
    QTest::newRow("fewer lines than asked") << ten << 200 << (QStringList(tenLines) << QString());
    QTest::newRow("last three") << ten << 3 << QStringList{"line 9", "line 10", ""};
    QTest::newRow("no final newline") << QByteArray("a\nb") << 1 << QStringList{"b"};
    QTest::newRow("zero") << ten << 0 << QStringList();
    QTest::newRow("negative") << ten << -1 << QStringList();
    QTest::newRow("not UTF-8") << QByteArray("ok\n\xff\xfe\n") << 5 << QStringList();
    QTest::newRow("no file") << QByteArray("-") << 5 << QStringList();
}

void TestNimboServerMonitor::tailLogs()
{
    QFETCH(QByteArray, content);
    QFETCH(int, lines);
    QFETCH(QStringList, expected);
    TestHome home;
    QTemporaryDir tools;
    NimboManager m;
    aim(m, closedBase(), closedBase(), tools.path());
    if (content != "-")
        QVERIFY(writeFile(m.serverLogPath(), content));
    QCOMPARE(m.tailLogs(lines), expected);
}

void TestNimboServerMonitor::clearLogsPostsToServer()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent;
    agent.on("POST", QStringLiteral("/logs/clear"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    aim(m, agent.baseUrl(), closedBase(), tools.path());
    m.clearLogs();
    QVERIFY(agent.waitForRequests(1));
    QCOMPARE(agent.requests.first().method, QByteArray("POST"));
    QCOMPARE(agent.requests.first().path, QStringLiteral("/logs/clear"));
    QCOMPARE(agent.requests.first().body, QByteArray());
}

QTEST_GUILESS_MAIN(TestNimboServerMonitor)
#include "tst_nimbo_server_monitor.moc"
