/*
 * Checks how the manager deals with its local agent server: reading status and dispatches, handing
 * over the token, polling, cancelling and retrying wishes, and starting or stopping it through a
 * launchctl script that records its calls. A test queues replies on an in-process server, aims the
 * manager at it with shortened timings, calls a method and then lets the event loop run until the
 * state or the request list changes. The work goes on after the call returns, so a wait comes
 * before the checks, and a fixed wait is used where something must not happen. Preset values let a
 * test tell state that was cleared from state that was left alone.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "MisbehavingHttpServer.h"
#include "Log.h"
#include "NimboManager.h"
#include "TestHome.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

using namespace std::chrono_literals;

namespace {
// Holds a coroutine until the test opens it. Its signal is a public one: a
// private signal's hidden argument cannot be bound by the awaiter.
class Gate : public QObject {
    Q_OBJECT
public:
    // Opens on the next turn of the event loop, as a 0 ms timer would.
    void open() { QTimer::singleShot(0, this, &Gate::opened); }
signals:
    // Reaches only a coroutine that is already waiting; one that begins to wait after the emission
    // is held until the next one.
    void opened();
};

// Delays short enough for a test. Their order matters: the reset after a stop (40 ms) has to come
// before the re-check after a start (60 ms), which serverControlGoesThroughLaunchctl relies on.
// The poll interval is the longest, so the later refreshes land well within one tick.
NimboManager::ServerTiming shortTiming()
{
    NimboManager::ServerTiming t;
    t.statusPollIntervalMs = 150;
    t.startRecheckMs = 60;
    t.stopResetMs = 40;
    t.cancelAllRefreshMs = 40;
    t.retryRefreshMs = 40;
    return t;
}

// A manager pointed at a fake agent server.
void aim(NimboManager &m, const QString &base)
{
    // The status address is kept apart from the webhook base. Setting only one of them would send
    // the commands and the status readings to different servers.
    m.webhookBase = base;
    m.statusURL = QUrl(base + QStringLiteral("/status"));
    m.setServerTiming(shortTiming());
}

NimboDispatch dispatch(const QString &clipId, const QString &status)
{
    NimboDispatch d;
    d.clipId = clipId;
    d.status = status;
    d.title = QStringLiteral("t-") + clipId;
    return d;
}

// One entry per request in order of arrival, such as "GET /status", so a test can compare the
// whole sequence at once.
QStringList paths(const FakeHttpServer &server)
{
    QStringList out;
    for (const FakeRequest &r : server.requests)
        out << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
    return out;
}

// A missing file reads as empty, so a comparison with expected text fails without a separate check
// for existence.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Records its arguments, one call per line; `list` exits with $LIST_EXIT.
QString fakeLaunchctl(const QString &dir)
{
    // "$*" joins the arguments with spaces, giving lines such as "list com.duroveveze.server".
    // Commands other than `list` succeed whatever LIST_EXIT says, and an unset LIST_EXIT counts as
    // 0.
    return FakeExecutable::write(dir, QStringLiteral("launchctl"),
                                 "echo \"$*\" >> \"" + QFile::encodeName(dir) + "/calls\"\n"
                                 "[ \"$1\" = list ] && exit \"${LIST_EXIT:-0}\"\nexit 0\n");
}

// Console lines the manager prints while `body` runs.
struct ConsoleCapture {
    QStringList lines;
    ConsoleCapture() { Log::setSink([this](const QString &l) { lines << l; }); }
    // The sink is shared by the whole process and holds a pointer to this object, so it must be
    // taken out before the object goes. Two captures cannot be active at once, as the second
    // replaces the first.
    ~ConsoleCapture() { Log::setSink({}); }
};
} // namespace

// Each test builds its own home, server and manager, so no manager state passes from one to the
// next. Slots ending in _data only supply rows.
class TestNimboManagerServer : public QObject {
    Q_OBJECT
private slots:
    void statusReadings_data();
    void statusReadings();
    void dispatchReadings_data();
    void dispatchReadings();
    void authErrorStartsOneRefresh();
    void refreshWithoutTokenOrCallback();
    void syncAuthUpdatesConfigEnvAndServer();
    void pushAuthTokenOutcomes();
    void pollTimerIsSingleAndStops();
    void slowStatusRoundSkipsTicks();
    void badStatusReplyIsNoReply_data();
    void badStatusReplyIsNoReply();
    void cancelWishOutcomes_data();
    void cancelWishOutcomes();
    void cancelAllAndRetryRefreshLater();
    void foreignListenerGetsNoTokenOrCommand();
    void serverControlGoesThroughLaunchctl();
};

// Each row gives a reply and the state it must leave behind. A status of 0 means that there is no
// server at all.
void TestNimboManagerServer::statusReadings_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("running");
    QTest::addColumn<qint64>("active");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<QStringList>("clipIds");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("expired");

    // The version preset by the test. It survives a failed reading, while a good reply without a
    // usable serverVersion clears it.
    const QString old = QStringLiteral("old");
    // Any JSON object with a good status counts as a running server; the members are optional.
    QTest::newRow("empty object") << 200 << QByteArray("{}") << true << qint64(0) << qint64(0) << QStringList() << QString() << false;
    // The entry without a clipId is skipped and its neighbours are kept in order. An empty
    // authError means no error.
    QTest::newRow("full") << 200
        << QByteArray(R"({"activeDispatches":2,"stats":{"total":9,"done":5,"cancelled":1,"errored":3},
                        "running":[{"clipId":"a","title":"A","pid":41},{"title":"no id"},{"clipId":"b"}],
                        "serverVersion":"1.2.3","authError":""})")
        << true << qint64(2) << qint64(5) << QStringList{"a", "b"} << "1.2.3" << false;
    // Members of the wrong type are not converted: the text "2" gives 0 active dispatches, not 2.
    QTest::newRow("mistyped members take defaults") << 200
        << QByteArray(R"({"activeDispatches":"2","stats":[1],"running":{"clipId":"a"},"serverVersion":7})")
        << true << qint64(0) << qint64(0) << QStringList() << QString() << false;
    // Stricter than a missing clipId: a single element that is not an object empties the whole
    // list, including the good entry before it.
    QTest::newRow("one non-object empties the running list") << 200
        << QByteArray(R"({"running":[{"clipId":"a"},"b"]})") << true << qint64(0) << qint64(0) << QStringList() << QString() << false;
    // The body alone would read as running, as in the first row; here the HTTP status makes the
    // reading a failed one.
    QTest::newRow("server error") << 500 << QByteArray("{}") << false << qint64(0) << qint64(0) << QStringList() << old << false;
    QTest::newRow("array body") << 200 << QByteArray("[]") << false << qint64(0) << qint64(0) << QStringList() << old << false;
    QTest::newRow("not json") << 200 << QByteArray("up") << false << qint64(0) << qint64(0) << QStringList() << old << false;
    QTest::newRow("no server") << 0 << QByteArray() << false << qint64(0) << qint64(0) << QStringList() << old << false;
}

void TestNimboManagerServer::statusReadings()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, running);
    QFETCH(qint64, active);
    QFETCH(qint64, done);
    QFETCH(QStringList, clipIds);
    QFETCH(QString, version);
    QFETCH(bool, expired);

    TestHome home;
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(status, body));
    NimboManager m;
    // A closed local port refuses the connection, which gives the failure of the "no server" row.
    aim(m, status ? server.baseUrl() : QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()));
    m.setNimboServerVersion(QStringLiteral("old"));
    m.setAllDispatches({dispatch(QStringLiteral("x"), QStringLiteral("done"))});
    RunningWish stale;
    stale.clipId = QStringLiteral("stale");
    // No row expects this entry to survive: a good reading replaces the list and a failed one
    // empties it.
    m.setRunningWishes({stale});

    m.checkServerStatus();
    // `unknown` is the state before the first reading. Success and failure both leave it, so this
    // wait serves all the rows.
    QVERIFY(QTest::qWaitFor([&] { return m.serverStatus().kind() != NimboServerStatus::Case::unknown; }, 5000));
    QCOMPARE(m.serverStatus().isRunning(), running);
    QCOMPARE(m.serverStatus().activeDispatches(), active);
    QCOMPARE(m.serverStatus().stats().done, done);
    QStringList got;
    for (const RunningWish &w : m.runningWishes())
        got << w.clipId;
    QCOMPARE(got, clipIds);
    QCOMPARE(m.nimboServerVersion(), version);
    QCOMPARE(m.nimboTokenExpired(), expired);
    QCOMPARE(m.allDispatches().size(), 1); // a status reading never touches the wish list

    // The tag is a plain C string; comparing it with a QByteArray compares the text instead of the
    // pointers.
    if (QTest::currentDataTag() == QByteArray("full")) {
        const RunningWish &a = m.runningWishes().at(0);
        QCOMPARE(a.pid, qint64(41));
        // The reply has no address for the wish, so it is put together from the web address and
        // the clip id.
        QCOMPARE(a.floopUrl, Endpoints::current().platformWeb + QStringLiteral("/watch/a"));
        const RunningWish &b = m.runningWishes().at(1);
        // Entry b carries only its id and shows the defaults: a placeholder title and a pid of 0.
        QCOMPARE(b.title, QStringLiteral("(untitled)"));
        QCOMPARE(b.pid, qint64(0));
        // The initializer follows the order total, done, cancelled, errored, so 9, 5, 1, 3 matches
        // the reply.
        QCOMPARE(m.serverStatus().stats(), (NimboStats{9, 5, 1, 3}));
    }
}

void TestNimboManagerServer::dispatchReadings_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("clipIds"); // "unchanged" keeps the preset list

    // The same id as the preset dispatch, so a row that expects it says that the reply was ignored
    // and the list left as it was.
    const QStringList unchanged{QStringLiteral("preset")};
    QTest::newRow("empty list empties") << 200 << QByteArray(R"({"dispatches":[]})") << QStringList();
    QTest::newRow("order kept, no id skipped") << 200
        << QByteArray(R"({"dispatches":[{"clipId":"b"},{"title":"x"},{"clipId":"a"}]})") << QStringList{"b", "a"};
    // Unlike a status reading, a dispatch reply is taken on the strength of its body: an error
    // status with a readable list still replaces the old one.
    QTest::newRow("status is not read") << 500 << QByteArray(R"({"dispatches":[{"clipId":"e"}]})") << QStringList{"e"};
    QTest::newRow("top-level array") << 200 << QByteArray(R"([{"clipId":"a"}])") << unchanged;
    // An element that is not an object rejects the whole reply, whereas an object without an id is
    // merely skipped.
    QTest::newRow("non-object element") << 200 << QByteArray(R"({"dispatches":[{"clipId":"a"},3]})") << unchanged;
    QTest::newRow("missing member") << 200 << QByteArray(R"({"items":[]})") << unchanged;
    QTest::newRow("no body") << 204 << QByteArray() << unchanged;
}

void TestNimboManagerServer::dispatchReadings()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, clipIds);

    TestHome home;
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(status, body));
    NimboManager m;
    aim(m, server.baseUrl());
    m.setAllDispatches({dispatch(QStringLiteral("preset"), QStringLiteral("done"))});
    QSignalSpy spy(&m, &NimboManager::changed);
    m.fetchDispatches();
    QVERIFY(server.waitForRequests(1));
    // In the unchanged rows nothing marks the end of the work, so a fixed wait gives the reply
    // time to be handled.
    QTest::qWait(50);
    QStringList got;
    for (const NimboDispatch &d : m.allDispatches())
        got << d.clipId;
    QCOMPARE(got, clipIds);

    if (QTest::currentDataTag() == QByteArray("order kept, no id skipped")) {
        // Defaults of a bare item.
        const NimboDispatch &b = m.allDispatches().at(0);
        QCOMPARE(b.title, QStringLiteral("(untitled)"));
        QCOMPARE(b.status, QStringLiteral("unknown"));
        QCOMPARE(b.floopUrl, QString());
        QCOMPARE(b.usdCost, 0.0);
    }
}

// Readings with an auth error must not pile up refreshes. The gate keeps the first refresh open
// while two more errors come in, and the test then follows the new token into the configuration
// and to the server.
void TestNimboManagerServer::authErrorStartsOneRefresh()
{
    TestHome home;
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray(R"({"authError":"token expired"})")));
    server.on("POST", QStringLiteral("/auth"), FakeResponse::json(200, QByteArray(R"({"ok":true})")));
    NimboManager m;
    aim(m, server.baseUrl());
    NimboConfig c;
    c.floopUsername = QStringLiteral("ann");
    m.setConfig(c);

    // The refresh holds until the test opens the gate.
    int calls = 0;
    Gate gate;
    // The captures live in the lambda, not in the coroutine, so the stored callback has to stay in
    // place while a refresh uses them.
    m.refreshAndPushToken = [&calls, &gate]() -> QCoro::Task<std::optional<QString>> {
        ++calls;
        co_await qCoro(&gate, &Gate::opened);
        co_return QString::fromLatin1("fresh-token");
    };

    // Several readings with the error arrive while the one refresh is running.
    for (int i = 0; i < 3; ++i)
        m.checkServerStatus();
    QVERIFY(QTest::qWaitFor([&] { return server.requestsTo(QStringLiteral("/status")).size() == 3; }, 5000));
    // The third request has arrived, but its reply may not have been read yet; the short wait lets
    // that happen before the calls are counted.
    QTest::qWait(30);
    QVERIFY(m.nimboTokenExpired());
    QVERIFY(m.isRefreshingToken);
    // Three readings reported the error, yet only one refresh began, because isRefreshingToken was
    // already set.
    QCOMPARE(calls, 1);
    gate.open();

    // The refresh syncs (60 s post) and pushes (5 s post) the new token.
    QVERIFY(QTest::qWaitFor([&] { return server.requestsTo(QStringLiteral("/auth")).size() == 2; }, 5000));
    // Both are waited for together: the flag goes down with a successful push, and
    // isRefreshingToken only when the whole refresh has ended.
    QVERIFY(QTest::qWaitFor([&] { return !m.nimboTokenExpired() && !m.isRefreshingToken; }, 5000));
    for (const FakeRequest &r : server.requestsTo(QStringLiteral("/auth")))
        QCOMPARE(r.json().value(QStringLiteral("token")).toString(), QStringLiteral("fresh-token"));
    QCOMPARE(m.config().floopAuthToken, std::optional<QString>(QStringLiteral("fresh-token")));
    // Storing the new token leaves the user name as it was.
    QCOMPARE(m.config().floopUsername, std::optional<QString>(QStringLiteral("ann")));
    QCOMPARE(calls, 1);

    // Once that refresh is over, the next reading with the error starts another.
    m.checkServerStatus();
    QVERIFY(QTest::qWaitFor([&] { return calls == 2; }, 5000));
    // Opened only once the refresh waits on it: the refresh must end before
    // the gate goes, or it would wait on a gone gate for ever.
    gate.open();
    QVERIFY(QTest::qWaitFor([&] { return !m.isRefreshingToken; }, 5000));
}

// Covers the two ways a refresh can come to nothing: no callback is set, or the callback returns
// no token. The expired flag has to stay up in both, and isRefreshingToken must not stay set, or
// no later refresh could start.
void TestNimboManagerServer::refreshWithoutTokenOrCallback()
{
    TestHome home;
    FakeHttpServer server;
    // Replies for one route are served in the order they were added, and the last one is repeated
    // once the others are used up.
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray(R"({"authError":"bad"})")));
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray(R"({"authError":""})")));
    NimboManager m;
    aim(m, server.baseUrl());

    // No callback: the flag stays, the refresh ends at once.
    m.checkServerStatus();
    QVERIFY(QTest::qWaitFor([&] { return m.nimboTokenExpired(); }, 5000));
    QVERIFY(!m.isRefreshingToken);

    // A callback that has no token: nothing is sent.
    int calls = 0;
    m.refreshAndPushToken = [&calls]() -> QCoro::Task<std::optional<QString>> {
        ++calls;
        // Ends without ever suspending, so this also covers a refresh that finishes within the
        // call.
        co_return std::nullopt;
    };
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray(R"({"authError":"bad"})")));
    // The queue now serves "" once, then "bad"; take the "" reading first.
    m.checkServerStatus();
    QVERIFY(QTest::qWaitFor([&] { return !m.nimboTokenExpired(); }, 5000));
    m.checkServerStatus();
    // The call count is part of the condition, since isRefreshingToken is also false before the
    // refresh begins.
    QVERIFY(QTest::qWaitFor([&] { return calls == 1 && !m.isRefreshingToken; }, 5000));
    QVERIFY(m.nimboTokenExpired());
    QVERIFY(server.requestsTo(QStringLiteral("/auth")).isEmpty());
}

// One call has to bring the token to three places: the saved configuration, the .env in the
// repository directory and the running server. The rest of the test fixes the order in which
// freshToken looks for it.
void TestNimboManagerServer::syncAuthUpdatesConfigEnvAndServer()
{
    TestHome home;
    FakeHttpServer server;
    server.on("POST", QStringLiteral("/auth"), FakeResponse::json(200, QByteArray("{}")));
    const QString repo = home.file(QStringLiteral("srv"));
    // The token line stands between two others, so the check below shows that it is replaced in
    // place and its neighbours stay untouched.
    writeFile(repo + QStringLiteral("/.env"), "FLOOP_API_URL=x\nFLOOP_AUTH_TOKEN=old\nNIMBO_KEYWORD=nimbo\n");
    NimboConfig c;
    c.nimboRepoDir = repo;
    // Saved before the manager is made, because nothing else in this test tells it the directory.
    NimboConfig::save(c);

    NimboManager m;
    aim(m, server.baseUrl());
    QCOMPARE(m.freshToken(), QString()); // the fixed ~/.duroveveze/server/.env does not exist yet
    m.syncAuth(QStringLiteral("tok-1"), QStringLiteral("ann"));
    QVERIFY(server.waitForRequests(1));
    QCOMPARE(server.requests.first().body, QByteArray(R"({"token":"tok-1"})"));
    QCOMPARE(readFile(repo + QStringLiteral("/.env")), QByteArray("FLOOP_API_URL=x\nFLOOP_AUTH_TOKEN=tok-1\nNIMBO_KEYWORD=nimbo\n"));
    // load() is called afresh, so this checks what was written to disk and not only the manager's
    // copy.
    QCOMPARE(NimboConfig::load().floopAuthToken, std::optional<QString>(QStringLiteral("tok-1")));
    QCOMPARE(NimboConfig::load().floopUsername, std::optional<QString>(QStringLiteral("ann")));
    QCOMPARE(m.freshToken(), QStringLiteral("tok-1")); // from the configuration
    QVERIFY(QTest::qWaitFor([&] { return m.activityLog().contains(QStringLiteral("Syncing auth for @ann")); }, 2000));

    // The server's own .env wins over the configuration.
    writeFile(NimboManager::serverDir() + QStringLiteral("/.env"), "FLOOP_AUTH_TOKEN=from-env\n");
    QCOMPARE(m.freshToken(), QStringLiteral("from-env"));
}

void TestNimboManagerServer::pushAuthTokenOutcomes()
{
    TestHome home;
    FakeHttpServer server;
    // Two replies in a row: the first push fails with 500 and the second succeeds.
    server.on("POST", QStringLiteral("/auth"), FakeResponse::json(500, QByteArray("{}")));
    server.on("POST", QStringLiteral("/auth"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    aim(m, server.baseUrl());
    m.setNimboTokenExpired(true);
    ConsoleCapture console;

    m.pushAuthToken(QStringLiteral("secret-1"));
    QVERIFY(QTest::qWaitFor([&] { return console.lines.contains(QStringLiteral("[NimboManager] Failed to push token: non-200")); }, 5000));
    // Only a 200 takes the flag down; after a refused push the token still counts as expired.
    QVERIFY(m.nimboTokenExpired());

    m.pushAuthToken(QStringLiteral("secret-2"));
    QVERIFY(QTest::qWaitFor([&] { return !m.nimboTokenExpired(); }, 5000));
    QVERIFY(console.lines.contains(QStringLiteral("[NimboManager] Pushed fresh token to nimbo server")));
    QCOMPARE(server.requests.at(1).body, QByteArray(R"({"token":"secret-2"})"));

    // Nobody listening: the failure line says why, the flag stays.
    aim(m, QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()));
    m.setNimboTokenExpired(true);
    // Emptied so that the first line captured from here on is the one for the failed connection.
    console.lines.clear();
    m.pushAuthToken(QStringLiteral("secret-3"));
    QVERIFY(QTest::qWaitFor([&] { return !console.lines.isEmpty(); }, 5000));
    QVERIFY(console.lines.first().startsWith(QStringLiteral("[NimboManager] Failed to push token: ")));
    // Longer than the bare prefix, so some reason must follow it. The wording of the reason is
    // left open.
    QVERIFY(console.lines.first().size() > QStringLiteral("[NimboManager] Failed to push token: ").size());
    QVERIFY(m.nimboTokenExpired());
    for (const QString &l : console.lines)
        QVERIFY(!l.contains(QStringLiteral("secret")));
}

// Starting twice must leave one timer, not two, and stopping must end the requests for good.
// Replies come at once here, so the rounds follow the timer.
void TestNimboManagerServer::pollTimerIsSingleAndStops()
{
    TestHome home;
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray("{}")));
    server.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray(R"({"dispatches":[]})")));
    NimboManager m;
    aim(m, server.baseUrl());

    m.startStatusPolling();
    // A QPointer turns null when its object is deleted, which makes it possible to watch the
    // replaced timer go.
    QPointer<QTimer> first = m.statusTimer;
    m.startStatusPolling();
    QVERIFY(m.statusTimer);
    QVERIFY(m.statusTimer != first);
    QCOMPARE(m.statusTimer->interval(), shortTiming().statusPollIntervalMs);
    // Retried because the old timer may be deleted only on a later turn of the event loop.
    QTRY_VERIFY(!first); // the replaced timer is gone
    int active = 0;
    // Looks through the manager's child timers instead of trusting statusTimer: a first timer left
    // running would make the count 2.
    for (QTimer *t : m.findChildren<QTimer *>())
        active += t->isActive() && t->interval() == shortTiming().statusPollIntervalMs;
    QCOMPARE(active, 1);

    // Two immediate rounds, then one round per tick: each round asks for the
    // status first, then the dispatches. The two immediate rounds may overlap, so
    // only the counts are fixed: never more dispatches than status requests so far.
    QVERIFY(server.waitForRequests(8, 5000));
    const QStringList seen = paths(server);
    int statuses = 0, dispatches = 0;
    for (int i = 0; i < 8; ++i) {
        if (seen.at(i) == QStringLiteral("GET /status"))
            ++statuses;
        else if (seen.at(i) == QStringLiteral("GET /dispatches"))
            ++dispatches;
        else
            QFAIL(qPrintable(QStringLiteral("unexpected request ") + seen.at(i)));
        QVERIFY2(dispatches <= statuses, "dispatches asked for before the status of their round");
    }
    // Rounds that do not overlap split the eight requests 4 and 4. When the two immediate rounds
    // overlap, the eighth request may still be a status, giving 5 and 3, so the lower bounds are 4
    // and 3.
    QVERIFY(statuses >= 4 && dispatches >= 3);
    QVERIFY(m.serverStatus().isRunning());

    m.stopStatusPolling();
    QVERIFY(!m.statusTimer);
    // Broader than the check above: it accepts no active child timer of whatever interval.
    const auto anyPollTimer = [&] {
        const QList<QTimer *> timers = m.findChildren<QTimer *>();
        return std::any_of(timers.cbegin(), timers.cend(), [](QTimer *t) { return t->isActive(); });
    };
    QTRY_VERIFY(!anyPollTimer());
    QTest::qWait(300); // requests already under way land
    const qsizetype after = server.requests.size();
    // Three intervals are 450 ms, in which a timer still alive would have sent new requests.
    QTest::qWait(3 * shortTiming().statusPollIntervalMs);
    QCOMPARE(server.requests.size(), after);
}

// A round still waiting on a slow server makes the ticks skip: requests do
// not pile up.
void TestNimboManagerServer::slowStatusRoundSkipsTicks()
{
    TestHome home;
    FakeHttpServer server;
    FakeResponse slow = FakeResponse::json(200, QByteArray("{}"));
    // Six intervals are 900 ms. Only the status is slow, so the round is held at its first step.
    slow.delayMs = 6 * shortTiming().statusPollIntervalMs;
    server.on("GET", QStringLiteral("/status"), slow);
    server.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray(R"({"dispatches":[]})")));
    NimboManager m;
    aim(m, server.baseUrl());
    m.startStatusPolling();
    QVERIFY(server.waitForRequests(1));
    // Five ticks pass while the first status request waits.
    QTest::qWait(5 * shortTiming().statusPollIntervalMs);
    int statuses = 0;
    for (const QString &p : paths(server))
        statuses += p == QStringLiteral("GET /status") ? 1 : 0;
    QCOMPARE(statuses, 1);
    // The skipped ticks do not cancel the waiting round: once the status is in, it still asks for
    // the dispatches.
    QTRY_VERIFY_WITH_TIMEOUT(server.requests.size() >= 2, 5000); // the round goes on to the dispatches
    m.stopStatusPolling();
}

void TestNimboManagerServer::badStatusReplyIsNoReply_data()
{
    using Mode = MisbehavingHttpServer::Mode;
    QTest::addColumn<int>("mode");
    // The mode travels as an int, a type the data table knows without registration, and is cast
    // back in the test.
    for (Mode m : {Mode::CloseMidBody, Mode::ChunkedNoEnd, Mode::HugeBody, Mode::GarbageStatus, Mode::DropAfterRequest})
        QTest::addRow("%s", qPrintable(MisbehavingHttpServer::modeName(m))) << int(m);
}

// A status reply cut short, endless or huge is no reply: the server shows as
// stopped, and the request went out once.
void TestNimboManagerServer::badStatusReplyIsNoReply()
{
    QFETCH(int, mode);
    TestHome home;
    MisbehavingHttpServer server{MisbehavingHttpServer::Mode(mode)};
    const QByteArray good = "{}";
    // While this entry exists, /status gets a well-formed reply. The length is computed from the
    // body so that the two cannot drift apart.
    server.proper.insert("/status", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                        + QByteArray::number(good.size()) + "\r\n\r\n" + good);
    NimboManager m;
    aim(m, server.baseUrl());
    m.checkServerStatus();
    // A running state has to be reached first; otherwise the check for "not running" below would
    // hold before any bad reply had come.
    QTRY_VERIFY(m.serverStatus().isRunning());
    // From here on nothing is left to answer /status properly, so the row's mode takes over.
    server.proper.clear();
    m.checkServerStatus();
    // The longer limit leaves time for replies that do not end by themselves to be given up.
    QTRY_VERIFY_WITH_TIMEOUT(!m.serverStatus().isRunning(), 10000);
    QTest::qWait(100);
    // One good reading and one bad one. A repeated attempt after the bad reply would make it 3.
    QCOMPARE(server.requestsTo("/status"), 2);
}

// The result text follows the server's answer, while the local mark is set whatever the answer
// was. The list holds the ids a, b, a, all running.
void TestNimboManagerServer::cancelWishOutcomes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("clipId");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("statuses"); // of the local list before the refresh lands

    QTest::newRow("stopped") << 200 << QByteArray(R"({"cancelled":true})") << "b" << "Stopped" << QStringList{"running", "cancelled", "running"};
    QTest::newRow("not stopped still marks") << 200 << QByteArray(R"({"cancelled":false})") << "b" << "Could not stop" << QStringList{"running", "cancelled", "running"};
    // A reply that cannot be read gives the same result as a plain refusal.
    QTest::newRow("unreadable reply") << 500 << QByteArray("oops") << "b" << "Could not stop" << QStringList{"running", "cancelled", "running"};
    // The id occurs at index 0 and index 2, and only the first is marked.
    QTest::newRow("first match only") << 200 << QByteArray(R"({"cancelled":true})") << "a" << "Stopped" << QStringList{"cancelled", "running", "running"};
    // No local entry matches, so the list stays as it is, but the request is still sent and its
    // answer reported.
    QTest::newRow("unknown id") << 200 << QByteArray(R"({"cancelled":true})") << "zz" << "Stopped" << QStringList{"running", "running", "running"};
    QTest::newRow("no server") << 0 << QByteArray() << "b" << "Could not stop" << QStringList{"running", "cancelled", "running"};
}

void TestNimboManagerServer::cancelWishOutcomes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, clipId);
    QFETCH(QString, result);
    QFETCH(QStringList, statuses);

    TestHome home;
    FakeHttpServer server;
    server.on("POST", QStringLiteral("/cancel/*"), FakeResponse::json(status, body));
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray("{}")));
    // A dispatch reply that changes nothing, so the local mark stays visible.
    server.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray("[]")));
    NimboManager m;
    aim(m, status ? server.baseUrl() : QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()));
    m.setAllDispatches({dispatch(QStringLiteral("a"), QStringLiteral("running")),
                        dispatch(QStringLiteral("b"), QStringLiteral("running")),
                        dispatch(QStringLiteral("a"), QStringLiteral("running"))});

    m.cancelWish(clipId);
    // Empty until the request has ended, in success or failure, so it marks the moment at which
    // the local list can be compared.
    QVERIFY(QTest::qWaitFor([&] { return m.lastCancelResult().has_value(); }, 5000));
    QCOMPARE(*m.lastCancelResult(), result);
    QStringList got;
    for (const NimboDispatch &d : m.allDispatches())
        got << d.status;
    QCOMPARE(got, statuses);
    // With no server there is no request list to compare.
    if (status) {
        // The refresh follows at once: status, then dispatches.
        QVERIFY(server.waitForRequests(3));
        QCOMPARE(paths(server), (QStringList{QStringLiteral("POST /cancel/") + clipId, QStringLiteral("GET /status"),
                                             QStringLiteral("GET /dispatches")}));
    }
}

// Both commands are answered with an error here, and the refresh has to come all the same. The two
// refreshes differ: cancelling all reads only the status, while a retry reads the status and then
// the dispatches.
void TestNimboManagerServer::cancelAllAndRetryRefreshLater()
{
    TestHome home;
    FakeHttpServer server;
    server.on("POST", QStringLiteral("/cancel-all"), FakeResponse::json(500, QByteArray("{}")));
    server.on("POST", QStringLiteral("/retry/*"), FakeResponse::text(404, "no"));
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray("{}")));
    server.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray(R"({"dispatches":[]})")));
    NimboManager m;
    aim(m, server.baseUrl());
    m.setAllDispatches({dispatch(QStringLiteral("a"), QStringLiteral("running"))});

    m.cancelAllWishes();
    QVERIFY(server.waitForRequests(2));
    // Twice the refresh delay, so a request for the dispatches would have shown up by now.
    QTest::qWait(2 * shortTiming().cancelAllRefreshMs);
    QCOMPARE(paths(server), (QStringList{QStringLiteral("POST /cancel-all"), QStringLiteral("GET /status")}));
    QVERIFY(server.requests.first().body.isEmpty());
    QVERIFY(!m.lastCancelResult().has_value());
    // The dispatch stays listed, since cancelling everything neither marks nor removes local
    // entries.
    QCOMPARE(m.allDispatches().size(), 1);

    // Cleared so that the counts and positions below start with the retry.
    server.requests.clear();
    m.retryWish(QStringLiteral("a b"));
    QVERIFY(server.waitForRequests(3));
    // The raw path is checked because the decoded one would not show whether the space in the id
    // was encoded as %20.
    QCOMPARE(server.requests.first().rawPath, QStringLiteral("/retry/a%20b"));
    QCOMPARE(paths(server).mid(1), (QStringList{QStringLiteral("GET /status"), QStringLiteral("GET /dispatches")}));
    // The empty reply to the dispatch request replaces the list, which shows that the refresh was
    // also applied.
    QTRY_VERIFY(m.allDispatches().isEmpty());
}

// When the port belongs to another user, nothing that carries the token or a command may be sent,
// while plain status and dispatch reads still go out. Local effects of the calls remain.
void TestNimboManagerServer::foreignListenerGetsNoTokenOrCommand()
{
    TestHome home;
    FakeHttpServer server;
    // This server would confirm a cancellation, so "Could not stop" below can only come from the
    // request being held back.
    server.on("POST", QStringLiteral("/*"), FakeResponse::json(200, QByteArray(R"({"cancelled":true})")));
    server.on("GET", QStringLiteral("/*"), FakeResponse::json(200, QByteArray("{}")));
    QTemporaryDir tables;
    // Names the listening port as owned by uid 4321, while the manager is told below to expect
    // 1234.
    writeFile(tables.filePath(QStringLiteral("tcp")),
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0100007F:" + QByteArray::number(server.port(), 16).toUpper().rightJustified(4, '0')
                  + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4321        0 99 1\n");
    NimboManager m;
    aim(m, server.baseUrl());
    m.loopbackOwner.procNetDir = tables.path();
    m.loopbackOwner.uid = 1234;

    m.syncAuth(QStringLiteral("tok"), QStringLiteral("ann"));
    m.cancelWish(QStringLiteral("c"));
    QVERIFY(QTest::qWaitFor([&] { return m.lastCancelResult().has_value(); }, 5000));
    QCOMPARE(*m.lastCancelResult(), QStringLiteral("Could not stop"));
    QVERIFY(server.waitForRequests(2)); // only the refresh reads
    QTest::qWait(50);
    for (const FakeRequest &r : server.requests)
        QCOMPARE(r.method, QByteArray("GET"));
    // The token is still stored locally; only handing it to the server is refused.
    QCOMPARE(m.config().floopAuthToken, std::optional<QString>(QStringLiteral("tok")));
    // Three lines are expected: the sync itself, the refusal to send the token and the refusal to
    // send the cancellation. The refusal names the uid from the table, so a user can tell who
    // holds the port.
    QTRY_COMPARE(m.activityLog().size(), 3);
    QVERIFY(m.activityLog().at(1).contains(QStringLiteral("platform token")));
    QVERIFY(m.activityLog().at(1).contains(QStringLiteral("uid 4321")));
    QVERIFY(m.activityLog().at(2).contains(QStringLiteral("cancellation")));
}

// Starting and stopping go through the recorded launchctl script, and the state shown follows
// later by timer. The in-process server stays up throughout, so a re-check reports running
// whatever the script was told.
void TestNimboManagerServer::serverControlGoesThroughLaunchctl()
{
    TestHome home;
    FakeHttpServer server;
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray(R"({"activeDispatches":1})")));
    QTemporaryDir bin;
    NimboManager m;
    aim(m, server.baseUrl());
    auto locations = m.systemLocations();
    locations.launchctl = fakeLaunchctl(bin.path());
    m.setSystemLocations(locations);
    const QString agents = home.path() + QStringLiteral("/home/Library/LaunchAgents/");

    m.startServer();
    // Holds because no turn of the event loop has passed since the call, so the 60 ms re-check
    // cannot have run.
    QCOMPARE(server.requests.size(), 0); // the re-check comes later
    QVERIFY(QTest::qWaitFor([&] { return m.serverStatus().isRunning(); }, 5000));

    RunningWish w;
    w.clipId = QStringLiteral("r");
    // Gives the stop something to clear: the list must be empty once the state is `stopped`.
    m.setRunningWishes({w});
    m.stopServer();
    QCOMPARE(m.serverStatus().isRunning(), true); // the reset comes later
    QVERIFY(QTest::qWaitFor([&] { return m.serverStatus().kind() == NimboServerStatus::Case::stopped; }, 5000));
    QVERIFY(m.runningWishes().isEmpty());

    // A stop right before a start: the reset lands first, the re-check corrects it.
    m.setServerStatus(NimboServerStatus::running(0, NimboStats{}));
    QList<NimboServerStatus::Case> seen{m.serverStatus().kind()};
    // Serves as the context of the connection. It is declared after `seen` and so destroyed before
    // it, which ends the connection while the list still exists.
    QObject watcher;
    connect(&m, &NimboManager::changed, &watcher, [&] {
        // The signal also fires for changes that leave the kind alone, so only a kind that differs
        // from the last one is recorded.
        if (seen.isEmpty() || seen.last() != m.serverStatus().kind())
            seen << m.serverStatus().kind();
    });
    m.stopServer();
    m.startServer();
    // Both delays run from nearly the same moment: the reset comes after 40 ms and the re-check
    // after 60 ms, which gives running, stopped, running.
    QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 3; }, 5000));
    QCOMPARE(seen, (QList<NimboServerStatus::Case>{NimboServerStatus::Case::running, NimboServerStatus::Case::stopped,
                                                   NimboServerStatus::Case::running}));

    m.startChrome();
    m.stopChrome();
    QVERIFY(m.isServerLoaded());
    // The script inherits this process's environment, so its `list` now exits with 1, which reads
    // as "not loaded".
    qputenv("LIST_EXIT", "1");
    QVERIFY(!m.isChromeLoaded());
    qunsetenv("LIST_EXIT");

    const QString server_ = agents + QStringLiteral("com.duroveveze.server.plist");
    const QString chrome = agents + QStringLiteral("com.duroveveze.chrome.plist");
    // Each call ends its line with a newline, so a plain split would add an empty entry at the
    // end.
    const QStringList calls = QString::fromUtf8(readFile(bin.filePath(QStringLiteral("calls")))).split(
        QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Calls are expected in the order they were made above. Loading and unloading name the plist
    // file, while the query names the bare label.
    QCOMPARE(calls, (QStringList{
                        QStringLiteral("load -w ") + server_, QStringLiteral("unload ") + server_,
                        QStringLiteral("unload ") + server_, QStringLiteral("load -w ") + server_,
                        QStringLiteral("load -w ") + chrome, QStringLiteral("unload ") + chrome,
                        QStringLiteral("list com.duroveveze.server"), QStringLiteral("list com.duroveveze.chrome")}));

    // A tool that cannot be started answers "not loaded".
    locations.launchctl = bin.filePath(QStringLiteral("missing"));
    m.setSystemLocations(locations);
    QVERIFY(!m.isServerLoaded());
}

QTEST_GUILESS_MAIN(TestNimboManagerServer)
#include "tst_nimbo_manager_server.moc"
