/*
 * Checks how feed items become floops and how NimboManager fetches, claims and triggers them over
 * HTTP. The mapping tests hand JSON straight to the static NimboFloopFeed functions. The others
 * start a fake server, point the manager at it, call one method and then compare both the requests
 * recorded and the lists the manager holds. Replies arrive through the event loop, so results are
 * polled with a time limit, and a fixed wait follows wherever a late reply could still change
 * them. The platform address comes from an environment variable that is shared by the whole
 * process, so it has to be set before a fetch and removed after each case.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "NimboFloopFeed.h"
#include "NimboManager.h"
#include "TestHome.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {
// Text that does not parse gives an empty object and no error, so a typing slip in a test literal
// shows up as missing fields rather than as a parse failure.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Points the platform API at a fake server for one test case.
struct PlatformAt {
    // The variable has to be set before the reload, because the reload is what makes Endpoints
    // take up the new address.
    explicit PlatformAt(const QString &base)
    {
        qputenv("FG_PLATFORM_API_URL", base.toUtf8());
        Endpoints::reload();
    }
    // Clears the variable rather than restoring an earlier value. With two of these alive in one
    // test, the first to be destroyed already removes the override for both.
    ~PlatformAt()
    {
        qunsetenv("FG_PLATFORM_API_URL");
        Endpoints::reload();
    }
};

// Changes a copy of the current configuration, so other settings survive. Both fields are written
// each time: leaving out the username erases one stored by an earlier call, which the claim test
// relies on.
void signIn(NimboManager &m, const std::optional<QString> &token, const std::optional<QString> &username = {})
{
    NimboConfig c = m.config();
    c.floopAuthToken = token;
    c.floopUsername = username;
    m.setConfig(c);
}

// A manager whose agent server is `agent` and whose wish-list refreshes come quickly.
void aimAgent(NimboManager &m, const QString &agent)
{
    // Both the base and the status address must move to the fake server, since they are separate
    // members. The short intervals let the refresh that follows a claim or a test wish arrive
    // within the waiting time of a test.
    m.webhookBase = agent;
    m.statusURL = QUrl(agent + QStringLiteral("/status"));
    NimboManager::FeedTiming t;
    t.wishRefreshMs = 40;
    t.testWishRefreshMs = 60;
    m.setFeedTiming(t);
}

// Keeps order and duplicates, so comparing the result also checks how pages were joined.
QStringList clipIds(const QList<NimboFloop> &floops)
{
    QStringList out;
    for (const NimboFloop &f : floops)
        out << f.clipId;
    return out;
}

// Builds a platform reply, with a comma before each item but the first: "a" and "b" give
// {"floops":[{"id":"a","title":"t"},{"id":"b","title":"t"}]}. The ids are not escaped, so pass
// only ones without quotes or backslashes.
QByteArray page(const QStringList &ids)
{
    QByteArray items;
    for (const QString &id : ids)
        items += (items.isEmpty() ? "" : ",") + QByteArray(R"({"id":")") + id.toUtf8() + R"(","title":"t"})";
    return "{\"floops\":[" + items + "]}";
}

// The three words cover the three cases of text lookup: the first has both forms and the
// punctuated one wins, the second has only the plain form, and the third has neither and adds
// nothing. The expected transcript is therefore "Hey, NIMBO".
const QByteArray transcriptItem = R"({"id":"c1","title":"Hi","transcript_overlay":{"results":{"channels":[
    {"alternatives":[{"words":[{"punctuated_word":"Hey,","word":"hey"},{"word":"NIMBO"},{"start":1}]}]}]}}})";
} // namespace

class TestNimboFloopFeeds : public QObject {
    Q_OBJECT
private slots:
    void recentMapping_data();
    void recentMapping();
    void publicMapping_data();
    void publicMapping();
    void recentFloopsRequestAndReplies_data();
    void recentFloopsRequestAndReplies();
    void recentFloopsWithoutTokenSendsNothing();
    void newestRecentPageWins();
    void publicFeedJoinsBothPagesInArrivalOrder();
    void publicFeedFailureEndsLoading();
    void claimMarksAtOnceAndRefreshesWishes();
    void triggerAndTestWishBodies();
};

// Each row gives an item, whether it is kept, and the full floop expected. Fields not set on the
// expected floop must still have their defaults, so a value that leaks in from bad input fails the
// comparison.
void TestNimboFloopFeeds::recentMapping_data()
{
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<NimboFloop>("expected");

    // When an item wraps its data in "floop", the id inside counts and the outer one is ignored.
    // An empty participants list must leave the creator fields unset.
    NimboFloop wrapped;
    wrapped.clipId = QStringLiteral("w1");
    wrapped.title = QStringLiteral("(untitled)");
    QTest::newRow("wrapped, empty participants")
        << QByteArray(R"({"floop":{"id":"w1","participants":[]},"id":"outer"})") << true << wrapped;

    NimboFloop spoken;
    spoken.clipId = QStringLiteral("c1");
    spoken.title = QStringLiteral("Hi");
    spoken.transcript = QStringLiteral("Hey, NIMBO");
    spoken.hasNimbo = true;
    QTest::newRow("transcript words, name in capitals") << transcriptItem << true << spoken;

    // A title of the wrong type is handled like a missing one and becomes "(untitled)". Only the
    // first participant, ann, supplies the creator fields; bob is ignored.
    NimboFloop creator;
    creator.clipId = QStringLiteral("p1");
    creator.title = QStringLiteral("(untitled)");
    creator.creator = QStringLiteral("ann");
    creator.creatorUserId = QStringLiteral("u-1");
    creator.creatorAvatarURL = QStringLiteral("https://x/a.png");
    creator.thumbnailURL = QStringLiteral("https://x/t.jpg");
    creator.postedAt = QStringLiteral("2026-01-02T03:04:05Z");
    QTest::newRow("first participant, mistyped title")
        << QByteArray(R"({"id":"p1","title":5,"thumbnail_url":"https://x/t.jpg","posted_at":"2026-01-02T03:04:05Z",
                        "participants":[{"username":"ann","id":"u-1","pfp_url":"https://x/a.png"},{"username":"bob"}]})")
        << true << creator;

    // Wrong types deep in the item cost only the fields that depend on them. The floop itself is
    // still kept, with its id and the placeholder title.
    NimboFloop broken;
    broken.clipId = QStringLiteral("b1");
    broken.title = QStringLiteral("(untitled)");
    QTest::newRow("channel that is no object, participants not objects")
        << QByteArray(R"({"id":"b1","participants":["ann"],"transcript_overlay":{"results":{"channels":["x"]}}})")
        << true << broken;

    NimboFloop other;
    other.clipId = QStringLiteral("n1");
    other.title = QStringLiteral("(untitled)");
    other.transcript = QStringLiteral("nimbau please");
    QTest::newRow("rarer spellings are not tested here")
        << QByteArray(R"({"id":"n1","transcript_overlay":{"results":{"channels":[{"alternatives":[{"words":[
                        {"word":"nimbau"},{"word":"please"}]}]}]}}})")
        << true << other;

    // The recent feed needs a string "id". It does not fall back to "ulid" as the public mapping
    // does, and a number is not converted to text.
    QTest::newRow("ulid only is left out") << QByteArray(R"({"ulid":"u1","title":"x"})") << false << NimboFloop();
    QTest::newRow("numeric id is left out") << QByteArray(R"({"id":7})") << false << NimboFloop();
}

void TestNimboFloopFeeds::recentMapping()
{
    QFETCH(QByteArray, item);
    QFETCH(bool, kept);
    QFETCH(NimboFloop, expected);
    const auto floop = NimboFloopFeed::recentFloop(object(item));
    QCOMPARE(floop.has_value(), kept);
    // Rows that are left out have no value to dereference, so their expected floop is just a
    // filler for the column.
    if (kept)
        QCOMPARE(*floop, expected);
}

void TestNimboFloopFeeds::publicMapping_data()
{
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QString>("clipId");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("transcript");
    QTest::addColumn<bool>("hasNimbo");
    QTest::addColumn<bool>("dispatched");

    // A missing title stays empty here, while the recent mapping would put "(untitled)" in its
    // place. The transcript is empty too, as there is neither a summary nor a title to take it
    // from.
    QTest::newRow("ulid, no title, no summary") << QByteArray(R"({"ulid":"u1"})") << "u1" << "" << "" << false << false;
    // Without a summary the title doubles as the transcript. The next row has both, and there the
    // summary "s" is used.
    QTest::newRow("title, no summary") << QByteArray(R"({"id":"a","title":"Plain"})") << "a" << "Plain" << "Plain" << false << false;
    QTest::newRow("keyword in capitals") << QByteArray(R"({"id":"a","title":"Hey NYMBOW help","summary":"s"})")
                                         << "a" << "Hey NYMBOW help" << "s" << true << false;
    // The flag follows the title alone: "Hey NYMBOW help" sets it in the row above, but "ask
    // nimbo" in the summary does not.
    QTest::newRow("name in summary only") << QByteArray(R"({"id":"a","title":"t","summary":"ask nimbo"})")
                                          << "a" << "t" << "ask nimbo" << false << false;
    QTest::newRow("claimed") << QByteArray(R"({"id":"claimed","title":"t"})") << "claimed" << "t" << "t" << false << true;
    QTest::newRow("already a wish, wrapped") << QByteArray(R"({"floop":{"id":"wished"}})") << "wished" << "" << "" << false << true;
    QTest::newRow("id wins over ulid") << QByteArray(R"({"id":"i","ulid":"u"})") << "i" << "" << "" << false << false;
    // A null QString, as opposed to the empty "" in other columns, tells the test that no floop is
    // expected.
    QTest::newRow("neither id") << QByteArray(R"({"id":3,"ulid":null})") << QString() << "" << "" << false << false;
}

void TestNimboFloopFeeds::publicMapping()
{
    QFETCH(QByteArray, item);
    QFETCH(QString, clipId);
    QFETCH(QString, title);
    QFETCH(QString, transcript);
    QFETCH(bool, hasNimbo);
    QFETCH(bool, dispatched);

    NimboDispatch wish;
    wish.clipId = QStringLiteral("wished");
    // The second argument holds the ids claimed locally and the third the wishes already known. A
    // match in either one marks the floop as dispatched, which the "claimed" and "wished" rows
    // check separately.
    const auto floop = NimboFloopFeed::publicWish(object(item), {QStringLiteral("claimed")}, {wish});
    QCOMPARE(floop.has_value(), !clipId.isNull());
    if (!floop)
        return;
    QCOMPARE(floop->clipId, clipId);
    QCOMPARE(floop->title, title);
    QCOMPARE(floop->transcript, transcript);
    QCOMPARE(floop->hasNimbo, hasNimbo);
    QCOMPARE(floop->dispatched, dispatched);
}

void TestNimboFloopFeeds::recentFloopsRequestAndReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("expected");

    const QStringList old{QStringLiteral("old")};
    // The body decides, not the status: a well-formed list sent with status 500 still replaces the
    // old one.
    QTest::newRow("list, error status not read") << 500 << page({"a", "b"}) << QStringList{"a", "b"};
    QTest::newRow("empty list replaces") << 200 << QByteArray(R"({"floops":[]})") << QStringList();
    QTest::newRow("items without id dropped") << 200 << QByteArray(R"({"floops":[{"id":"a"},{"ulid":"b"}]})") << QStringList{"a"};
    QTest::newRow("not json") << 200 << QByteArray("oops") << old;
    QTest::newRow("top-level array") << 200 << QByteArray(R"([{"id":"a"}])") << old;
    QTest::newRow("floops not an array") << 200 << QByteArray(R"({"floops":{"id":"a"}})") << old;
    // An item that is not an object rejects the whole page and the old list stays, whereas an
    // object without a usable id is merely dropped from the result.
    QTest::newRow("one item not an object") << 200 << QByteArray(R"({"floops":[{"id":"a"},"b"]})") << old;
}

void TestNimboFloopFeeds::recentFloopsRequestAndReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);

    TestHome home;
    FakeHttpServer platform;
    platform.on("GET", QStringLiteral("/v3/floop"), FakeResponse::json(status, body));
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok-1"));
    NimboFloop old;
    old.clipId = QStringLiteral("old");
    // Seeds a list so that the rows for unusable replies can tell "kept" from "cleared".
    m.setRecentFloops({old});

    m.fetchRecentFloops(3);
    QVERIFY(platform.waitForRequests(1));
    const FakeRequest &r = platform.requests.first();
    QCOMPARE(r.query.toString(), QStringLiteral("page_size=10&page=3"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-1"));
    // The reply is applied on the next turns of the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(clipIds(m.recentFloops()), expected, 3000);
    // Rows that expect the old list pass the check above at once, perhaps before the reply has
    // been handled. This wait gives a wrong replacement time to show up.
    QTest::qWait(50);
    QCOMPARE(clipIds(m.recentFloops()), expected);
}

void TestNimboFloopFeeds::recentFloopsWithoutTokenSendsNothing()
{
    TestHome home;
    FakeHttpServer platform;
    platform.on("GET", QStringLiteral("/v3/floop"), FakeResponse::json(200, page({"a"})));
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    NimboFloop old;
    old.clipId = QStringLiteral("old");
    m.setRecentFloops({old});
    // A missing token and an empty one must both stop the request before it is sent.
    for (const std::optional<QString> &token : {std::optional<QString>(), std::optional<QString>(QString())}) {
        signIn(m, token);
        m.fetchRecentFloops(1);
    }
    // That nothing is sent cannot be polled for, so the test allows some time in which a stray
    // request would be recorded.
    QTest::qWait(100);
    QVERIFY(platform.requests.isEmpty());
    QCOMPARE(clipIds(m.recentFloops()), QStringList{"old"});
}

void TestNimboFloopFeeds::newestRecentPageWins()
{
    TestHome home;
    FakeHttpServer platform;
    platform.onHandler("GET", QStringLiteral("/v3/floop"), [](const FakeRequest &r) {
        const QString p = r.query.queryItemValue(QStringLiteral("page"));
        FakeResponse reply = FakeResponse::json(200, page({QStringLiteral("p") + p}));
        reply.delayMs = p == QLatin1String("2") ? 300 : 0; // the older request answers last
        return reply;
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok"));
    m.fetchRecentFloops(2);
    m.fetchRecentFloops(3);
    QVERIFY(platform.waitForRequests(2));
    QTRY_COMPARE_WITH_TIMEOUT(clipIds(m.recentFloops()), QStringList{"p3"}, 3000);
    // Page 2 is held back for 300 ms, so after 500 ms its late reply has had time to come in and
    // must have been discarded.
    QTest::qWait(500);
    QCOMPARE(clipIds(m.recentFloops()), QStringList{"p3"});
}

void TestNimboFloopFeeds::publicFeedJoinsBothPagesInArrivalOrder()
{
    TestHome home;
    FakeHttpServer platform;
    platform.onHandler("GET", QStringLiteral("/v3/floop/search"), [](const FakeRequest &r) {
        const bool first = r.query.queryItemValue(QStringLiteral("page")) == QLatin1String("1");
        // Page 1 answers later; page 2 repeats an item of page 1.
        FakeResponse reply = FakeResponse::json(
            200, first ? QByteArray(R"({"floops":[{"id":"a"},{"id":"b","title":"nimbo do it"}]})")
                       : QByteArray(R"({"floops":[{"id":"c"},{"ulid":"a"},{"title":"no id"}]})"));
        reply.delayMs = first ? 200 : 0;
        return reply;
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok"));
    NimboDispatch wish;
    wish.clipId = QStringLiteral("c");
    m.setAllDispatches({wish});

    m.fetchPublicWishes();
    // The flag must already be set when the call returns; otherwise the poll below would succeed
    // at once and the lists would be compared too early.
    QVERIFY(m.isLoadingPublicWishes());
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingPublicWishes(), 3000);

    // Page 2 arrives first with "c" and "a", the latter taken from its ulid, and its item without
    // an id is dropped. Page 1 then adds "a" and "b". The repeated "a" stays, so the pages are
    // joined without removing duplicates.
    QCOMPARE(clipIds(m.publicWishes()), (QStringList{"c", "a", "a", "b"}));
    QCOMPARE(m.publicWishes().at(0).dispatched, true);
    QCOMPARE(m.publicWishes().at(3).hasNimbo, true);
    QCOMPARE(platform.requests.size(), 2);
    QStringList queries;
    for (const FakeRequest &r : platform.requests) {
        queries << r.query.toString();
        QVERIFY2(r.header("Authorization").isEmpty(), "the public feed is read without the token");
    }
    // The two requests may reach the server in either order, so they are sorted before the
    // comparison.
    queries.sort();
    QCOMPARE(queries, (QStringList{"ascending=false&page_size=50&page=1", "ascending=false&page_size=50&page=2"}));

    // A claim marks the floop on the next load, before the server knows of it.
    m.webhookBase = QStringLiteral("http://127.0.0.1:") + QString::number(closedLocalPort());
    NimboFloop b;
    b.clipId = QStringLiteral("b");
    m.claimWish(b);
    m.fetchPublicWishes();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingPublicWishes(), 3000);
    QCOMPARE(m.publicWishes().at(3).clipId, QStringLiteral("b"));
    QVERIFY(m.publicWishes().at(3).dispatched);
}

void TestNimboFloopFeeds::publicFeedFailureEndsLoading()
{
    TestHome home;
    FakeHttpServer platform;
    // The pages fail in different ways: page 1 with an error status and plain text, page 2 with
    // valid JSON whose "floops" is not an array.
    platform.onHandler("GET", QStringLiteral("/v3/floop/search"), [](const FakeRequest &r) {
        return r.query.queryItemValue(QStringLiteral("page")) == QLatin1String("1")
            ? FakeResponse::text(502, "bad gateway")
            : FakeResponse::json(200, QByteArray(R"({"floops":"none"})"));
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    NimboFloop old;
    old.clipId = QStringLiteral("old");
    m.setPublicWishes({old});
    m.fetchPublicWishes();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingPublicWishes(), 3000);
    // Unlike the recent feed, which keeps its old list after an unusable reply, a failed public
    // load leaves the list empty.
    QVERIFY(m.publicWishes().isEmpty());

    // No platform at all: both pages fail and the flag still comes back.
    PlatformAt nowhere(QStringLiteral("http://127.0.0.1:") + QString::number(closedLocalPort()));
    m.setPublicWishes({old});
    m.fetchPublicWishes();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingPublicWishes(), 3000);
    QVERIFY(m.publicWishes().isEmpty());
}

void TestNimboFloopFeeds::claimMarksAtOnceAndRefreshesWishes()
{
    TestHome home;
    FakeHttpServer agent;
    // The server fails the claim; the claim stays and the list is read anyway.
    agent.on("POST", QStringLiteral("/clip/*"), FakeResponse::json(500, QByteArray("{}")));
    agent.on("GET", QStringLiteral("/dispatches"),
             FakeResponse::json(200, QByteArray(R"({"dispatches":[{"clipId":"a/b c"}]})")));
    NimboManager m;
    aimAgent(m, agent.baseUrl());
    signIn(m, QStringLiteral("tok"), QStringLiteral("me"));

    NimboFloop f;
    f.clipId = QStringLiteral("a/b c");
    f.creator = QStringLiteral("ann");
    f.creatorUserId = QStringLiteral("u-1");
    m.claimWish(f);
    // The claim is recorded inside the call itself, before the server has seen any request.
    QVERIFY(m.claimedClipIds().contains(QStringLiteral("a/b c")));
    QVERIFY(agent.requests.isEmpty());

    QVERIFY(agent.waitForRequests(2));
    const FakeRequest &claim = agent.requests.at(0);
    // The id has to stay a single path segment, so its slash becomes %2F and its space %20. The
    // raw path is compared because a decoded one would hide this.
    QCOMPARE(claim.rawPath, QStringLiteral("/clip/a%2Fb%20c"));
    QCOMPARE(claim.query.toString(), QStringLiteral("force=1"));
    QCOMPARE(claim.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(claim.json(), object(R"({"creatorUserId":"u-1","creatorUsername":"ann","claimerUsername":"me"})"));
    QCOMPARE(agent.requests.at(1).path, QStringLiteral("/dispatches"));
    QTRY_COMPARE_WITH_TIMEOUT(m.allDispatches().size(), 1, 3000);

    // Without a stored user name the claimer is empty.
    signIn(m, QStringLiteral("tok"));
    m.claimWish(f);
    QVERIFY(agent.waitForRequests(3));
    // The "?" fallback would be returned if the key were missing or not a string, so this proves
    // that an empty string is really sent.
    QCOMPARE(agent.requests.at(2).json().value(QStringLiteral("claimerUsername")).toString(QStringLiteral("?")),
             QString());
}

// Counts and indexes run on through the whole test. Each call adds two requests, the POST and then
// the refresh of the wishes, so the POSTs are at 0, 2 and 4.
void TestNimboFloopFeeds::triggerAndTestWishBodies()
{
    TestHome home;
    FakeHttpServer agent;
    agent.on("POST", QStringLiteral("/*"), FakeResponse::json(200, QByteArray("{}")));
    agent.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray(R"({"dispatches":[]})")));
    NimboManager m;
    aimAgent(m, agent.baseUrl());

    m.triggerNimbo(QStringLiteral("c1"), QString());
    QVERIFY(agent.waitForRequests(2));
    QCOMPARE(agent.requests.at(0).rawPath, QStringLiteral("/clip/c1"));
    QCOMPARE(agent.requests.at(0).query.toString(), QStringLiteral("force=1"));
    // An empty prompt sends no body at all, not an empty JSON object, and therefore no content
    // type either.
    QVERIFY(agent.requests.at(0).body.isEmpty());
    QVERIFY(agent.requests.at(0).header("Content-Type").isEmpty());
    QCOMPARE(agent.requests.at(1).path, QStringLiteral("/dispatches"));

    // The outer spaces, quotes and line break check that the prompt is passed on without trimming
    // and escaped correctly in the JSON.
    const QString extra = QStringLiteral("  keep it short \"please\"\n");
    m.triggerNimbo(QStringLiteral("c1"), extra);
    QVERIFY(agent.waitForRequests(4));
    QCOMPARE(agent.requests.at(2).json(), QJsonObject({{"prompt", extra}}));

    m.testNimboWish(QStringLiteral("say hi"));
    QVERIFY(agent.waitForRequests(6));
    QCOMPARE(agent.requests.at(4).path, QStringLiteral("/test"));
    QCOMPARE(agent.requests.at(4).json(), QJsonObject({{"prompt", "say hi"}}));
    QCOMPARE(agent.requests.at(5).path, QStringLiteral("/dispatches"));
}

// These tests need an event loop but no display. The include below is required because the class
// with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestNimboFloopFeeds)
#include "tst_nimbo_floop_feeds.moc"
