/*
 * Drives the manager's paged clip listing and its reel request against in-process HTTP servers,
 * and checks the clip mapping and the reel texts as plain function calls. A listing test points
 * the platform address at its server, signs the manager in, and then pairs a fetch call with a
 * wait for the loading flag to drop, because replies arrive through the event loop. Reel tests aim
 * the webhook address at an agent server and compare the posted body with the activity log. Where
 * a server is used, the manager is declared last, so it is destroyed before the server and the
 * temporary home it works with.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "NimboFloopFeed.h"
#include "NimboManager.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using FloopClip = NimboManager::FloopClip;

namespace {
// Malformed text and a top-level value that is not an object both come out as an empty object, so
// a typo in a test row shows up as an item without an id.
QJsonObject object(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Holds the platform address for one scope. The variable alone is not enough: Endpoints is
// reloaded after each change, and without the reload in the destructor a later test could still
// see the address of a closed server. The variable is removed at the end, not put back, so two of
// these must not be nested.
struct PlatformAt {
    explicit PlatformAt(const QString &base)
    {
        qputenv("FG_PLATFORM_API_URL", base.toUtf8());
        Endpoints::reload();
    }
    ~PlatformAt()
    {
        qunsetenv("FG_PLATFORM_API_URL");
        Endpoints::reload();
    }
};

// Copies the whole configuration, changes the token and sets it back, so the other settings
// survive. Passing std::nullopt would clear the token.
void signIn(NimboManager &m, const std::optional<QString> &token)
{
    NimboConfig c = m.config();
    c.floopAuthToken = token;
    m.setConfig(c);
}

// A page of `count` items named <prefix>0, <prefix>1, ...; `missingId` items lack their id.
QByteArray page(const QString &prefix, int count, int missingId = 0)
{
    QByteArray items;
    for (int i = 0; i < count; ++i) {
        items += i ? "," : "";
        // The first `missingId` items carry only a title: page("b", 30, 1) gives one item without
        // an id, followed by b1 to b29.
        items += i < missingId ? QByteArray(R"({"title":"no id"})")
                               : R"({"id":")" + (prefix + QString::number(i)).toUtf8() + "\"}";
    }
    return "{\"floops\":[" + items + "]}";
}

FloopClip clip(const QString &id, const QString &title)
{
    FloopClip c;
    c.id = id;
    c.title = title;
    return c;
}

// Creates the parent directories first, since opening a file does not. A failed QVERIFY marks the
// test as failed but returns only from this helper, so the caller carries on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
} // namespace

// Each private slot runs as a test of its own, except clipMapping_data, which supplies the rows
// for clipMapping.
class TestNimboUserFloops : public QObject {
    Q_OBJECT
private slots:
    void clipMapping_data();
    void clipMapping();
    void pagingToTheEnd();
    void pageWithAMissingIdEndsPaging();
    void failedPageKeepsListAndPaging();
    void signedOutFetchOnlyEmptiesTheList();
    void restartDropsTheEarlierListingsPage();
    void reelTexts();
    void createReelPostsTaskAndLogs();
    void reelToForeignListenerIsNotClaimedDispatched();
};

void TestNimboUserFloops::clipMapping_data()
{
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<FloopClip>("expected");

    // With no title the mapping fills in "(untitled)", and with no video_url the stream address is
    // taken as the video address.
    FloopClip hls = clip(QStringLiteral("a"), QStringLiteral("(untitled)"));
    hls.videoURL = QStringLiteral("https://v/a.m3u8");
    QTest::newRow("hls only") << QByteArray(R"({"id":"a","hls_url":"https://v/a.m3u8"})") << true << hls;

    FloopClip both = clip(QStringLiteral("b"), QStringLiteral("B"));
    both.videoURL = QStringLiteral("https://v/b.mp4");
    both.thumbnailURL = QStringLiteral("https://v/b.jpg");
    both.postedAt = QStringLiteral("2026-05-01");
    QTest::newRow("video_url wins")
        << QByteArray(R"({"id":"b","title":"B","video_url":"https://v/b.mp4","hls_url":"https://v/b.m3u8",
                        "thumbnail_url":"https://v/b.jpg","posted_at":"2026-05-01"})")
        << true << both;

    // A number in video_url counts as absent: it is neither turned into text nor a reason to drop
    // the clip.
    FloopClip mistypedVideo = clip(QStringLiteral("c"), QStringLiteral("(untitled)"));
    mistypedVideo.videoURL = QStringLiteral("https://v/c.m3u8");
    QTest::newRow("mistyped video_url falls back")
        << QByteArray(R"({"id":"c","video_url":1,"hls_url":"https://v/c.m3u8"})") << true << mistypedVideo;

    // Only entries with a `word` member reach the transcript, joined by single spaces. The middle
    // entry has just a punctuated_word, so the result is "hello there".
    FloopClip words = clip(QStringLiteral("d"), QStringLiteral("(untitled)"));
    words.transcript = QStringLiteral("hello there");
    QTest::newRow("words without a word are skipped")
        << QByteArray(R"({"id":"d","transcript_overlay":{"words":[{"word":"hello"},{"punctuated_word":"x"},{"word":"there"}]}})")
        << true << words;

    // Stricter than the row above: one element that is not an object costs the whole transcript,
    // even though the first element is good. The clip itself is kept.
    QTest::newRow("word list holding a non-object")
        << QByteArray(R"({"id":"e","transcript_overlay":{"words":[{"word":"hello"},"there"]}})") << true
        << clip(QStringLiteral("e"), QStringLiteral("(untitled)"));
    // The id is looked up at the top level only, and without one there is no clip. The expected
    // value of this row is never compared.
    QTest::newRow("nested floop is not read") << QByteArray(R"({"floop":{"id":"f"}})") << false << FloopClip();
}

void TestNimboUserFloops::clipMapping()
{
    QFETCH(QByteArray, item);
    QFETCH(bool, kept);
    QFETCH(FloopClip, expected);
    const auto c = NimboFloopFeed::userFloop(object(item));
    // Compared before the dereference below: a mismatch returns here, so `*c` is reached only when
    // the optional holds a clip.
    QCOMPARE(c.has_value(), kept);
    if (kept)
        QCOMPARE(*c, expected);
}

// Walks through one full page and one empty page. Thirty clips fill the page size and leave
// hasMoreFloops set; the empty second page clears it.
void TestNimboUserFloops::pagingToTheEnd()
{
    TestHome home;
    FakeHttpServer platform;
    platform.onHandler("GET", QStringLiteral("/v3/floop"), [](const FakeRequest &r) {
        const bool first = r.query.queryItemValue(QStringLiteral("page")) == QLatin1String("1");
        return FakeResponse::json(200, first ? page(QStringLiteral("a"), 30) : page(QString(), 0));
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok"));

    m.fetchUserFloops();
    // The flag is already up when the call returns, with no turn of the event loop in between.
    // That is what lets the next line be refused.
    QVERIFY(m.isLoadingFloops());
    m.fetchMoreFloops(); // refused while a page loads
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    QCOMPARE(m.userFloops().size(), 30);
    QVERIFY(m.hasMoreFloops);
    // One request shows that the refused call was dropped, not queued behind the running one.
    QCOMPARE(platform.requests.size(), 1);
    // Compared as text, so the order of the two parameters is fixed as well as their values.
    QCOMPARE(platform.requests.at(0).query.toString(), QStringLiteral("page_size=30&page=1"));
    QCOMPARE(platform.requests.at(0).header("Authorization"), QByteArray("Bearer tok"));

    m.fetchMoreFloops();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    QCOMPARE(platform.requests.at(1).query.toString(), QStringLiteral("page_size=30&page=2"));
    // The page counter moves on even though page 2 brought no clips.
    QCOMPARE(m.floopsPage, 2);
    QVERIFY(!m.hasMoreFloops);
    QCOMPARE(m.userFloops().size(), 30);

    m.fetchMoreFloops();
    // Nothing signals that a call was ignored, so a short wait gives a stray request time to show
    // up before the count is checked.
    QTest::qWait(50);
    QCOMPARE(platform.requests.size(), 2);
}

// Page 2 carries 30 items, but the one without an id is left out of the list, so 30 + 29 = 59
// clips remain. Paging ends there although the reply itself was as long as a full page.
void TestNimboUserFloops::pageWithAMissingIdEndsPaging()
{
    TestHome home;
    FakeHttpServer platform;
    platform.onHandler("GET", QStringLiteral("/v3/floop"), [](const FakeRequest &r) {
        const bool first = r.query.queryItemValue(QStringLiteral("page")) == QLatin1String("1");
        return FakeResponse::json(200, first ? page(QStringLiteral("a"), 30) : page(QStringLiteral("b"), 30, 1));
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok"));
    m.fetchUserFloops();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    m.fetchMoreFloops();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    QCOMPARE(m.userFloops().size(), 59);
    // Index 30 is the first clip after the 30 of page 1. It is b1 because b0 is the item without
    // an id.
    QCOMPARE(m.userFloops().at(30).id, QStringLiteral("b1")); // pages append in order
    QVERIFY(!m.hasMoreFloops);
}

// A failed page costs neither the clips already listed nor the right to ask for more. The page
// number does move, though: after the failure on page 2 the next request asks for page 3.
void TestNimboUserFloops::failedPageKeepsListAndPaging()
{
    TestHome home;
    FakeHttpServer platform;
    platform.onHandler("GET", QStringLiteral("/v3/floop"), [](const FakeRequest &r) {
        const QString p = r.query.queryItemValue(QStringLiteral("page"));
        if (p == QLatin1String("1"))
            return FakeResponse::json(200, page(QStringLiteral("a"), 30));
        if (p == QLatin1String("2"))
            return FakeResponse::text(500, "<html>down</html>");
        return FakeResponse::json(200, page(QStringLiteral("c"), 2));
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok"));
    m.fetchUserFloops();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    m.fetchMoreFloops();
    // Waits for the second request as well as for the flag, so the checks below follow a failed
    // exchange that really took place.
    QTRY_COMPARE_WITH_TIMEOUT(platform.requests.size(), 2, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    QCOMPARE(m.userFloops().size(), 30);
    QVERIFY(m.hasMoreFloops);

    m.fetchMoreFloops();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops() && platform.requests.size() == 3, 3000);
    QCOMPARE(platform.requests.at(2).query.queryItemValue(QStringLiteral("page")), QStringLiteral("3"));
    // The 30 clips of page 1 and the 2 of page 3. Two clips are fewer than a full page, so paging
    // ends.
    QCOMPARE(m.userFloops().size(), 32);
    QVERIFY(!m.hasMoreFloops);
}

// No token is set here. The preset list, page number and flag stand for an earlier listing, and
// all three must be reset although nothing may be sent.
void TestNimboUserFloops::signedOutFetchOnlyEmptiesTheList()
{
    TestHome home;
    FakeHttpServer platform;
    platform.on("GET", QStringLiteral("/v3/floop"), FakeResponse::json(200, page(QStringLiteral("a"), 3)));
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    m.setUserFloops({clip(QStringLiteral("old"), QStringLiteral("Old"))});
    m.hasMoreFloops = false;
    m.floopsPage = 4;

    m.fetchUserFloops();
    // Checked straight after the call: without a token the reset is done before fetchUserFloops
    // returns, and loading never begins.
    QVERIFY(m.userFloops().isEmpty());
    QCOMPARE(m.floopsPage, 1);
    QVERIFY(m.hasMoreFloops);
    QVERIFY(!m.isLoadingFloops());
    // hasMoreFloops is true at this point, so it is the missing token that keeps this call from
    // sending.
    m.fetchMoreFloops();
    QTest::qWait(50);
    QVERIFY(platform.requests.isEmpty());
}

// A reload while page 2 is still under way must win. The late page belongs to the earlier listing,
// so its clips may neither join the new list nor move the page number.
void TestNimboUserFloops::restartDropsTheEarlierListingsPage()
{
    TestHome home;
    FakeHttpServer platform;
    platform.onHandler("GET", QStringLiteral("/v3/floop"), [](const FakeRequest &r) {
        const QString p = r.query.queryItemValue(QStringLiteral("page"));
        // The prefix carries the page number, so an id such as p1-0 or p2-0 tells which reply a
        // clip came from.
        FakeResponse reply = FakeResponse::json(200, page(QStringLiteral("p") + p + QLatin1Char('-'), 30));
        reply.delayMs = p == QLatin1String("2") ? 300 : 0;
        return reply;
    });
    PlatformAt at(platform.baseUrl());
    NimboManager m;
    signIn(m, QStringLiteral("tok"));
    m.fetchUserFloops();
    QTRY_VERIFY_WITH_TIMEOUT(!m.isLoadingFloops(), 3000);
    m.fetchMoreFloops(); // page 2, slow
    // The reload has to start after page 2 was asked for; otherwise there would be no late reply
    // to drop.
    QVERIFY(platform.waitForRequests(2));
    m.fetchUserFloops(); // the user reloads the grid meanwhile
    QVERIFY(platform.waitForRequests(3));
    // Longer than the 300 ms delay of page 2, so its reply has come in by now. Had it been
    // appended, the list would hold 60 clips.
    QTest::qWait(500);
    QCOMPARE(m.userFloops().size(), 30);
    QCOMPARE(m.userFloops().first().id, QStringLiteral("p1-0"));
    QVERIFY(!m.isLoadingFloops());
    QCOMPARE(m.floopsPage, 1);
}

// Both functions only build text, so an address without a server behind it will do.
void TestNimboUserFloops::reelTexts()
{
    PlatformAt at(QStringLiteral("https://api.example.test"));
    const QString base = Endpoints::current().platformApi;

    const QList<FloopClip> one{clip(QStringLiteral("id1"), QStringLiteral("Morning"))};
    QCOMPARE(NimboFloopFeed::reelTitle(one), QStringLiteral("Create reel from \"Morning\""));
    // The whole text is compared for a single clip, so a change of wording, line breaks or step
    // order must be made here too.
    const QString expected = QStringLiteral(
        "Create a catchy 30s reel from these 1 FloopFloop clips.\n\n"
        "Clip 1: ID=id1 Title=\"Morning\"\n\n"
        "Steps:\n"
        "1. For each clip ID, fetch the video from: curl -s \"https://api.example.test/v3/floop/id1\" to get the video_url and transcript\n"
        "2. Download each video with curl\n"
        "3. Analyze the transcripts and pick the best 10-15 second moment from each\n"
        "4. Use ffmpeg to cut each clip at the chosen timestamps\n"
        "5. Concatenate them with crossfade transitions\n"
        "6. Burn subtitles from the transcript onto the video\n"
        "7. Output as 9:16 vertical format (1080x1920)\n"
        "8. Save to ~/Downloads/floop-grip/reels/reel-{timestamp}.mp4\n\n"
        "Make it punchy and engaging. Pick the most interesting, funny, or insightful moments.");
    QCOMPARE(NimboFloopFeed::reelPrompt(one, QStringLiteral("30s"), base), expected);

    // The first id holds a quote, spaces, a semicolon and a hash. It stays as it is in the clip
    // line but is percent-encoded in the curl address, where a bare quote would end the quoted
    // word and leave the rest to the shell.
    const QList<FloopClip> three{clip(QStringLiteral("x\" ; rm -rf ~ #"), QStringLiteral("A")),
                                 clip(QStringLiteral("y"), QStringLiteral("B")),
                                 clip(QStringLiteral("z"), QStringLiteral("C"))};
    // The count covers the clips after the first: 3 - 1 = 2.
    QCOMPARE(NimboFloopFeed::reelTitle(three), QStringLiteral("Create reel from \"A\" + 2 more"));
    const QString prompt = NimboFloopFeed::reelPrompt(three, QStringLiteral("1 minute"), base);
    QVERIFY(prompt.startsWith(QStringLiteral("Create a catchy 1 minute reel from these 3 FloopFloop clips.\n\n"
                                             "Clip 1: ID=x\" ; rm -rf ~ # Title=\"A\"\nClip 2: ID=y Title=\"B\"\n"
                                             "Clip 3: ID=z Title=\"C\"\n\nSteps:\n")));
    // Only the first clip's address, with the ID kept inside the quoted word.
    QVERIFY(prompt.contains(QStringLiteral(
        "curl -s \"https://api.example.test/v3/floop/x%22%20%3B%20rm%20-rf%20~%20%23\" to get")));
    QVERIFY(!prompt.contains(QStringLiteral("/v3/floop/y")));
}

void TestNimboUserFloops::createReelPostsTaskAndLogs()
{
    TestHome home;
    FakeHttpServer agent;
    agent.on("POST", QStringLiteral("/test"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    m.webhookBase = agent.baseUrl();

    // An empty selection sends and logs nothing; the single request and single log line checked
    // below belong to the next call.
    m.createReel({}, QStringLiteral("30s"));
    const QList<FloopClip> clips{clip(QStringLiteral("a"), QStringLiteral("First")), clip(QStringLiteral("b"), QStringLiteral("Second"))};
    m.createReel(clips, QStringLiteral("30s"));
    QVERIFY(agent.waitForRequests(1));
    QTest::qWait(50);
    QCOMPARE(agent.requests.size(), 1);
    const QJsonObject body = agent.requests.first().json();
    QCOMPARE(body.value(QStringLiteral("title")).toString(), QStringLiteral("Create reel from \"First\" + 1 more"));
    // The prompt is built with the platform address, not with the agent's address that the task is
    // posted to.
    QCOMPARE(body.value(QStringLiteral("prompt")).toString(),
             NimboFloopFeed::reelPrompt(clips, QStringLiteral("30s"), Endpoints::current().platformApi));
    QCOMPARE(m.activityLog(), QStringList{"Reel creation dispatched: Create reel from \"First\" + 1 more"});

    // A server that is not running still gets the line: the request was started.
    m.webhookBase = QStringLiteral("http://127.0.0.1:") + QString::number(closedLocalPort());
    m.createReel(clips, QStringLiteral("30s"));
    // The second line appears although nobody listens on that port.
    QTRY_COMPARE_WITH_TIMEOUT(m.activityLog().size(), 2, 3000);

    // An address that cannot be formed sends and logs nothing.
    m.webhookBase = QStringLiteral("not a url");
    m.createReel(clips, QStringLiteral("30s"));
    QTest::qWait(50);
    QCOMPARE(m.activityLog().size(), 2);
}

// A webhook port held by another user's process must not receive the task. The manager reads the
// owner from a socket table, which this test writes itself so that the owner differs from the
// expected one.
void TestNimboUserFloops::reelToForeignListenerIsNotClaimedDispatched()
{
    TestHome home;
    FakeHttpServer agent;
    agent.on("POST", QStringLiteral("/test"), FakeResponse::json(200, QByteArray("{}")));
    QTemporaryDir tables;
    writeFile(tables.filePath(QStringLiteral("tcp")),
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0100007F:" + QByteArray::number(agent.port(), 16).toUpper().rightJustified(4, '0')
                  + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4321        0 99 1\n");
    NimboManager m;
    m.webhookBase = agent.baseUrl();
    m.loopbackOwner.procNetDir = tables.path();
    // Differs from the 4321 in the table, which makes the listener a foreign one.
    m.loopbackOwner.uid = 1234;

    m.createReel({clip(QStringLiteral("a"), QStringLiteral("First"))}, QStringLiteral("30s"));
    // The refusal leaves one log line. Waiting for it first means the decision has been made
    // before the request list is checked.
    QTRY_COMPARE_WITH_TIMEOUT(m.activityLog().size(), 1, 3000);
    QTest::qWait(50);
    QVERIFY(agent.requests.isEmpty());
    QVERIFY(!m.activityLog().first().startsWith(QStringLiteral("Reel creation dispatched")));
    QCOMPARE(m.activityLog().size(), 1);
}

// No window is needed, only an event loop. The .moc include follows because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TestNimboUserFloops)
#include "tst_nimbo_user_floops.moc"
