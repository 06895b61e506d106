/*
 * Checks the wish detail screen: its text helpers as plain functions, and the screen itself on a
 * real manager wired to a fake agent server and a fake chat socket. A test registers its replies,
 * opens a wish through the Fixture and waits for the conversation to load, from HTTP or, for a
 * wish with a room, from the socket. The screen then shows a message list, or a fallback built
 * from the wish when there are no messages. Later changes are pushed through the manager with
 * setAllDispatches or setLiveChatMessages, and the tests look at the widgets and at the requests
 * received.
 */
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekSymbol.h"
#include "DekWrapLabel.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "LayoutCheck.h"
#include "FakeWebSocketServer.h"
#include "NimboManager.h"
#include "NimboWishDetailView.h"
#include "TestHome.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QJsonArray>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTest>
#include <QWebSocket>
#include <memory>

using Part = NimboWishDetailView::ContentPart;
// Test columns store their values through Qt's meta-type system, which has to know this list type.
// The macro must stand outside any namespace.
Q_DECLARE_METATYPE(QList<Part>)

namespace {
// A message whose user_id equals this account id is drawn as Nimbo's. The JSON texts below repeat
// the value literally, so they have to change together with it.
const QByteArray kAgent = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The clip id is c1 throughout, which is why the tests register /dispatch/c1. An empty room id
// means that there is no live chat to join.
NimboDispatch wish(const QString &status, const QString &roomId = QString())
{
    NimboDispatch d;
    d.clipId = QStringLiteral("c1");
    d.title = QStringLiteral("Post about my launch");
    d.creator = QStringLiteral("ann");
    d.status = status;
    d.roomId = roomId;
    return d;
}

// One message from each side: the first names only a username, the second carries the agent's
// user_id. The first holds bold markers and a link that ends in a full stop, the second a time
// with a fraction.
QByteArray conversationJson()
{
    return QByteArray(R"({"chatMessages":[
        {"id":"m1","content":"Hey Nimbo, post **this** to https://example.com/a.","username":"ann","created_at":"2026-05-01T09:00:00Z"},
        {"id":"m2","content":"Done! See https://example.com/post","user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","created_at":"2026-05-01T09:01:00.250Z"}]})");
}

// A manager aimed at a fake agent server (and, when asked, a fake chat socket),
// with a platform token and short waits; the screen opens external pages into `opened`.
struct Fixture {
    TestHome home;
    FakeHttpServer http;
    FakeWebSocketServer ws;
    std::unique_ptr<NimboManager> m;
    std::unique_ptr<NimboWishDetailView> view;
    QList<QUrl> opened;

    Fixture()
    {
        // The variables, then reload(), then the manager: built earlier, the manager could start
        // out with the real addresses.
        qputenv("FG_CHAT_SOCKET_URL", ws.baseUrl().toUtf8());
        qputenv("FG_AGENT_ACCOUNT_ID", kAgent);
        qputenv("FG_PROGRAM_WEB_URL", "https://site.example");
        Endpoints::reload();
        m = std::make_unique<NimboManager>();
        m->webhookBase = http.baseUrl();
        m->statusURL = QUrl(http.baseUrl() + QStringLiteral("/status"));
        // The timeouts are cut to half a second or less, so a test in which the socket never
        // answers still finishes soon.
        NimboManager::ChatTiming t;
        t.fetchTimeoutMs = 500;
        t.liveOpenTimeoutMs = 500;
        t.closeGraceMs = 200;
        m->setChatTiming(t);
        NimboConfig c;
        c.floopAuthToken = QStringLiteral("tok-123");
        m->setConfig(c);
        // Default replies for everything a screen can send. The reply for loading the conversation
        // is left to each test, since that is what they vary.
        http.on("POST", QStringLiteral("/chat"), FakeResponse::json(200, QByteArray("{}")));
        http.on("POST", QStringLiteral("/cancel/*"), FakeResponse::json(200, QByteArray(R"({"status":"cancelled"})")));
        http.on("POST", QStringLiteral("/retry/*"), FakeResponse::json(200, QByteArray("{}")));
    }
    ~Fixture()
    {
        // The view holds a plain pointer to the manager, so it has to go first. Both are gone
        // before the addresses are cleared.
        view.reset();
        m.reset();
        qunsetenv("FG_CHAT_SOCKET_URL");
        qunsetenv("FG_AGENT_ACCOUNT_ID");
        qunsetenv("FG_PROGRAM_WEB_URL");
        Endpoints::reload();
    }

    // Shows a wish in a new view and drops the one opened before it, so a test may call this more
    // than once. The reference is valid until the next call.
    NimboWishDetailView &open(const NimboDispatch &d, const QString &username = QStringLiteral("ann"),
                              int refreshMs = 5000)
    {
        view = std::make_unique<NimboWishDetailView>(d, m.get(), username, [this] { ++backs; });
        view->openURL = [this](const QUrl &u) { opened << u; };
        // The callbacks and the refresh interval are set before show(), so nothing the visible
        // screen does uses the defaults.
        view->setTiming({refreshMs});
        view->resize(385, 600); // the hub's size inside the popover
        view->show();
        return *view;
    }

    // Returns the first widget of that name, hidden or not, and null if there is none.
    template <typename W = QWidget> W *child(const QString &name) const { return view->findChild<W *>(name); }
    // A missing widget and a hidden one both count as not shown, so tests need not know which of
    // the two the view uses.
    bool shows(const QString &name) const
    {
        QWidget *w = child(name);
        return w && w->isVisibleTo(view.get());
    }
    // Loading, message list and fallback share one stack, so the name of the current widget tells
    // which of them the user sees.
    QWidget *currentArea() const
    {
        auto *stack = view->findChild<QStackedLayout *>();
        return stack ? stack->currentWidget() : nullptr;
    }
    // Counts requests by path alone, whatever their method.
    int requestsTo(const QString &path) const { return int(http.requestsTo(path).size()); }
    int backs = 0;
};

void click(QWidget *w)
{
    QVERIFY(w);
    // Unlike shows(), this needs the view itself to be on screen, so a click after hide() is
    // reported.
    QVERIFY(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}
} // namespace

namespace {
// The view as shown: nothing cut, nothing overlapping; the picture goes to the
// test's own temporary folder.
void checkLayout(QWidget *view, const QString &name)
{
    // Lets pending layout run first; sizes read too early would report problems that the user
    // never sees.
    QCoreApplication::processEvents();
    const QStringList problems = LayoutCheck::problems(view);
    // The picture is saved before the check, so a failing layout leaves one to look at.
    LayoutCheck::savePicture(view, name);
    QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
}
} // namespace

class TestNimboWishDetailView : public QObject {
    Q_OBJECT
private slots:
    void parseContent_data();
    void parseContent();
    void stripMarkers_data();
    void stripMarkers();
    void formatTimeShort_data();
    void formatTimeShort();
    void metaFacts_data();
    void metaFacts();
    void resultPage_data();
    void resultPage();
    void loadsConversationIntoBubbles();
    void fallbackRebuildsTheWish_data();
    void fallbackRebuildsTheWish();
    void followsTheLiveWish();
    void stopAndRetry();
    void replyField();
    void refreshTimerOnlyForRunningWishes();
    void liveChatReplacesLoadedList();
    void linksAndWatchOpenOnlyWebPages();
    void newMessagesScrollToTheEnd();
};

void TestNimboWishDetailView::parseContent_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<Part>>("parts");
    // Empty text still gives one plain part, so the result is never an empty list.
    QTest::newRow("empty") << QString() << QList<Part>{{QString(), false}};
    QTest::newRow("blank") << QStringLiteral(" \n ") << QList<Part>{{QStringLiteral(" \n "), false}};
    // Spaces around a link stay with the plain parts, and joining the parts gives the text back.
    QTest::newRow("word link word") << QStringLiteral("see https://a.io/x now")
                                    << QList<Part>{{QStringLiteral("see "), false},
                                                   {QStringLiteral("https://a.io/x"), true},
                                                   {QStringLiteral(" now"), false}};
    QTest::newRow("only a link") << QStringLiteral("http://a.io") << QList<Part>{{QStringLiteral("http://a.io"), true}};
    // A gap made only of blanks between two links is dropped, though a text that is blank as a
    // whole is kept.
    QTest::newRow("two links, blank gap dropped")
        << QStringLiteral("https://a.io https://b.io")
        << QList<Part>{{QStringLiteral("https://a.io"), true}, {QStringLiteral("https://b.io"), true}};
    // A link runs up to a blank, a quote or a closing bracket, so punctuation typed right after it
    // becomes part of the address.
    QTest::newRow("full stop stays in the link") << QStringLiteral("https://a.io/x.")
                                                 << QList<Part>{{QStringLiteral("https://a.io/x."), true}};
    // The closing parenthesis ends the link; the full stop above does not.
    QTest::newRow("parentheses") << QStringLiteral("(https://a.io)")
                                 << QList<Part>{{QStringLiteral("("), false},
                                                {QStringLiteral("https://a.io"), true},
                                                {QStringLiteral(")"), false}};
    // Asterisks do not end a link, so the closing pair goes into the address while the opening
    // pair becomes plain text.
    QTest::newRow("link in double asterisks")
        << QStringLiteral("**https://a.io**")
        << QList<Part>{{QStringLiteral("**"), false}, {QStringLiteral("https://a.io**"), true}};
    // The scheme is matched by letter case, so only lower-case http and https make a link.
    QTest::newRow("capital scheme is no link") << QStringLiteral("HTTPS://a.io")
                                               << QList<Part>{{QStringLiteral("HTTPS://a.io"), false}};
    QTest::newRow("other scheme is no link") << QStringLiteral("ftp://a.io")
                                             << QList<Part>{{QStringLiteral("ftp://a.io"), false}};
    // At least one character has to follow the two slashes, or the text stays plain.
    QTest::newRow("bare scheme is no link") << QStringLiteral("go https:// now")
                                            << QList<Part>{{QStringLiteral("go https:// now"), false}};
    QTest::newRow("quote and bracket end a link")
        << QStringLiteral("\"https://a.io\"] x")
        << QList<Part>{{QStringLiteral("\""), false}, {QStringLiteral("https://a.io"), true},
                       {QStringLiteral("\"] x"), false}};
}

void TestNimboWishDetailView::parseContent()
{
    QFETCH(QString, text);
    QFETCH(QList<Part>, parts);
    QCOMPARE(NimboWishDetailView::parseContent(text), parts);
}

void TestNimboWishDetailView::stripMarkers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("bold and code") << QStringLiteral("a **b** `c`") << QStringLiteral("a b c");
    // Only doubled asterisks and underscores are markers, so a lone one, as in a file name,
    // survives.
    QTest::newRow("single asterisks stay") << QStringLiteral("*x* _y_ __z__") << QStringLiteral("*x* _y_ z");
    // Backticks are removed one by one and not matched as pairs, so even a run with nothing inside
    // disappears.
    QTest::newRow("four backticks vanish") << QStringLiteral("a````b") << QStringLiteral("ab");
}

void TestNimboWishDetailView::stripMarkers()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(NimboWishDetailView::stripMarkers(text), shown);
}

void TestNimboWishDetailView::formatTimeShort_data()
{
    QTest::addColumn<QString>("timestamp");
    QTest::addColumn<QString>("text");
    // Now is 2026-05-10T12:00:00Z.
    QTest::newRow("now") << QStringLiteral("2026-05-10T12:00:00Z") << QStringLiteral("now");
    // Times ahead of now read "now". The trigger view's formatTime differs: it gives a negative
    // count of seconds.
    QTest::newRow("future") << QStringLiteral("2026-05-10T12:30:00Z") << QStringLiteral("now");
    QTest::newRow("59 s") << QStringLiteral("2026-05-10T11:59:01Z") << QStringLiteral("now");
    // Minutes are rounded down: 59 min 59 s is still 59m, and the hour starts at exactly 60
    // minutes.
    QTest::newRow("59m59s") << QStringLiteral("2026-05-10T11:00:01Z") << QStringLiteral("59m ago");
    QTest::newRow("60m") << QStringLiteral("2026-05-10T11:00:00Z") << QStringLiteral("1h ago");
    QTest::newRow("1439m") << QStringLiteral("2026-05-09T12:01:00Z") << QStringLiteral("23h ago");
    QTest::newRow("1440m") << QStringLiteral("2026-05-09T12:00:00Z") << QStringLiteral("1d ago");
    // 15:00:00.5 at +02:00 is 13:00:00.5 UTC on the 6th, half a second more than 3 days 22 hours
    // 59 minutes before now. Whole days are counted, so it reads 3d.
    QTest::newRow("3d23h, fraction and offset") << QStringLiteral("2026-05-06T15:00:00.500+02:00")
                                                << QStringLiteral("3d ago");
    // A stamp needs a date, a time and a zone; if one is missing, no text is shown.
    QTest::newRow("date only") << QStringLiteral("2026-05-01") << QString();
    QTest::newRow("no zone") << QStringLiteral("2026-05-01T10:00:00") << QString();
    QTest::newRow("junk") << QStringLiteral("yesterday") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestNimboWishDetailView::formatTimeShort()
{
    QFETCH(QString, timestamp);
    QFETCH(QString, text);
    // The same instant that the data table was worked out for.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-05-10T12:00:00Z"), Qt::ISODate);
    QCOMPARE(NimboWishDetailView::formatTimeShort(timestamp, now), text);
}

void TestNimboWishDetailView::metaFacts_data()
{
    QTest::addColumn<qint64>("turns");
    QTest::addColumn<double>("cost");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("chips");
    // Zero turns, zero cost and an empty model mean that the value is unknown, and unknown values
    // get no chip. The qint64 casts are needed because Qt Test rejects a value whose type is not
    // that of its column.
    QTest::newRow("nothing known") << qint64(0) << 0.0 << QString() << QStringList();
    // The word is not adapted to the count, so one turn reads "1 turns".
    QTest::newRow("one turn") << qint64(1) << 0.0 << QString() << QStringList{"1 turns"};
    // Whether there is a chip depends on the cost before rounding. 0.0004 is above zero, so it
    // shows, and three decimals turn it into $0.000.
    QTest::newRow("tiny cost rounds") << qint64(0) << 0.0004 << QString() << QStringList{"$0.000"};
    // The order is fixed: turns, cost, model.
    QTest::newRow("all three") << qint64(12) << 1.5 << QStringLiteral("sonnet")
                               << QStringList{"12 turns", "$1.500", "sonnet"};
}

void TestNimboWishDetailView::metaFacts()
{
    QFETCH(qint64, turns);
    QFETCH(double, cost);
    QFETCH(QString, model);
    QFETCH(QStringList, chips);
    NimboDispatch d;
    d.turns = turns;
    d.usdCost = cost;
    d.model = model;
    QCOMPARE(NimboWishDetailView::metaChipTexts(d), chips);
}

void TestNimboWishDetailView::resultPage_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("clipId");
    QTest::addColumn<QString>("url");
    // The user name becomes the first label of the host, in front of the program site's own name.
    QTest::newRow("user") << QStringLiteral("ann") << QStringLiteral("c1") << QStringLiteral("https://ann.site.example/nimbo/c1");
    // Without a user the page is on the nimbo host, so a signed-out user still gets a link.
    QTest::newRow("no user") << QString() << QStringLiteral("c1") << QStringLiteral("https://nimbo.site.example/nimbo/c1");
    // The slash and the question mark are escaped, so the id cannot climb out of /nimbo/ or start
    // a query.
    QTest::newRow("clip id stays one segment") << QStringLiteral("ann") << QStringLiteral("../x?y")
                                               << QStringLiteral("https://ann.site.example/nimbo/..%2Fx%3Fy");
    // Put in front of the site unchecked, this name would make evil.com the host. A name that is
    // not a plain host label gives no page at all.
    QTest::newRow("user cannot name another host") << QStringLiteral("evil.com/x?") << QStringLiteral("c1") << QString();
    QTest::newRow("user with a space") << QStringLiteral("a b") << QStringLiteral("c1") << QString();
}

void TestNimboWishDetailView::resultPage()
{
    QFETCH(QString, user);
    QFETCH(QString, clipId);
    QFETCH(QString, url);
    Fixture f; // the program site is site.example
    const auto page = NimboWishDetailView::resultPageURL(user, clipId);
    // A missing page is compared as an empty string, which is how the table writes it.
    QCOMPARE(page ? page->toString(QUrl::FullyEncoded) : QString(), url);
}

void TestNimboWishDetailView::loadsConversationIntoBubbles()
{
    Fixture f;
    FakeResponse slow = FakeResponse::json(200, conversationJson());
    // Holds the reply back long enough for the checks of the loading state to run first.
    slow.delayMs = 300;
    f.http.on("GET", QStringLiteral("/dispatch/c1"), slow);
    NimboWishDetailView &v = f.open(wish(QStringLiteral("done")));

    // Loading: the spinner only, whatever else there is.
    QVERIFY(v.isLoading());
    QCOMPARE(f.currentArea()->objectName(), QStringLiteral("loadingView"));
    QVERIFY(f.child(QStringLiteral("loadingSpinner"))->isVisible());
    QCOMPARE(f.child<DekClampedText>(QStringLiteral("title"))->text(), QStringLiteral("Post about my launch"));
    QCOMPARE(f.child<QLabel>(QStringLiteral("creator"))->text(), QStringLiteral("@ann"));
    QVERIFY(!f.shows(QStringLiteral("watchButton"))); // no floop address

    QVERIFY(QTest::qWaitFor([&] { return !v.isLoading(); }, 5000));
    QCOMPARE(f.currentArea()->objectName(), QStringLiteral("messageList"));
    // Both messages arrive in one reply and replace the spinner together.
    QCOMPARE(v.chatMessages().size(), 2);

    // The user's message: trailing bubble, markers gone, the link on its own row.
    QWidget *user = f.child(QStringLiteral("message:m1"));
    QVERIFY(user);
    QVERIFY(!user->findChild<QWidget *>(QStringLiteral("agentLabel")));
    QVERIFY(!user->findChild<QWidget *>(QStringLiteral("copyButton")));
    QWidget *userBubble = user->findChild<QWidget *>(QStringLiteral("userBubble"));
    // The bubble gets its real width only when the layout has run, so the position checks wait for
    // that.
    QVERIFY(QTest::qWaitFor([&] { return userBubble->width() > 30; }, 2000));
    // The bubble's right edge, measured in the row, has to lie within 20 pixels of the row's right
    // edge.
    QVERIFY(userBubble->mapTo(user, QPoint(userBubble->width(), 0)).x() > user->width() - 20);
    QVERIFY(userBubble->width() < user->width() - 60); // as wide as its text needs
    const auto plains = user->findChildren<DekWrapLabel *>(QStringLiteral("plainText"));
    QCOMPARE(plains.size(), 1);
    // The text splits as in parseContent: the plain part before the link loses its markers, and
    // the link takes the full stop with it. Nothing is left after it, hence one plain label and
    // one link.
    QCOMPARE(plains[0]->plainText(), QStringLiteral("Hey Nimbo, post this to "));
    QCOMPARE(user->findChildren<DekButton *>(QStringLiteral("link")).size(), 1);

    // The agent's: label, short time, copy button copying the raw content.
    QWidget *agent = f.child(QStringLiteral("message:m2"));
    QVERIFY(agent->findChild<QWidget *>(QStringLiteral("agentBubble")));
    QCOMPARE(agent->findChild<QLabel *>(QStringLiteral("agentLabel"))->text(), QStringLiteral("Nimbo"));
    // The age is measured against the real clock and grows from day to day, so only the ending of
    // the text is compared.
    QVERIFY(agent->findChild<QLabel *>(QStringLiteral("messageTime"))->text().endsWith(QStringLiteral("d ago")));
    click(agent->findChild<QWidget *>(QStringLiteral("copyButton")));
    // The copy is the message's content as received, not the parts put together again from the
    // bubble.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Done! See https://example.com/post"));

    // The user bubble's menu copies too.
    auto *copy = userBubble->findChild<QAction *>(QStringLiteral("copyAction"));
    QVERIFY(copy);
    QCOMPARE(copy->text(), QStringLiteral("Copy"));
    copy->trigger();
    // The bubble shows the text without its asterisks, but the copy keeps them.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Hey Nimbo, post **this** to https://example.com/a."));

    QWidget *list = f.child<QScrollArea>(QStringLiteral("messageList"))->widget();
    checkLayout(&v, QStringLiteral("wish-detail-list"));
    QVERIFY(list);
}

void TestNimboWishDetailView::fallbackRebuildsTheWish_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown"); // the reply row's bubble, or empty
    // The row holds both texts to show which one wins; the late error is not shown next to the
    // result.
    QTest::newRow("result beats error") << "done" << "All posted" << "late failure" << "resultBubble";
    QTest::newRow("error") << "error" << "" << "No browser" << "errorBubble";
    QTest::newRow("running waits") << "running" << "" << "" << "waitingBubble";
    // A finished wish with neither text shows the transcript alone, with no reply row.
    QTest::newRow("finished with nothing") << "cancelled" << "" << "" << "";
}

void TestNimboWishDetailView::fallbackRebuildsTheWish()
{
    QFETCH(QString, status);
    QFETCH(QString, result);
    QFETCH(QString, error);
    QFETCH(QString, shown);
    Fixture f;
    // An empty conversation is a successful load. It ends the spinner and brings up the fallback,
    // not an empty message list.
    f.http.on("GET", QStringLiteral("/dispatch/c1"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
    NimboDispatch d = wish(status);
    d.transcript = QStringLiteral("Hey Nimbo, post it");
    d.result = result;
    d.errorMessage = error;
    NimboWishDetailView &v = f.open(d);
    QVERIFY(QTest::qWaitFor([&] { return !v.isLoading(); }, 5000));
    QCOMPARE(f.currentArea()->objectName(), QStringLiteral("fallbackView"));
    QWidget *content = f.child<QScrollArea>(QStringLiteral("fallbackView"))->widget();
    // What the user said is shown in each of the cases, whatever the reply row holds.
    QVERIFY(content->findChild<QWidget *>(QStringLiteral("transcriptBubble")));
    const QStringList rows = {"resultBubble", "errorBubble", "waitingBubble"};
    // Checks each kind of bubble, so exactly the expected one exists, or none when shown is empty.
    for (const QString &row : rows)
        QCOMPARE(bool(content->findChild<QWidget *>(row)), row == shown);
    checkLayout(&v, QStringLiteral("wish-detail-fallback-") + status);
}

void TestNimboWishDetailView::followsTheLiveWish()
{
    Fixture f;
    f.http.on("GET", QStringLiteral("/dispatch/c1"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
    // The manager has to list the wish before the view opens, since the screen follows the
    // manager's entry for that clip.
    f.m->setAllDispatches({wish(QStringLiteral("pending"))});
    f.open(wish(QStringLiteral("pending")));
    // A pending wish offers neither button: nothing runs that could be stopped, and nothing has
    // ended that could be retried.
    QVERIFY(!f.shows(QStringLiteral("runningBanner")));
    QVERIFY(!f.shows(QStringLiteral("retryButton")));
    QVERIFY(!f.shows(QStringLiteral("stopButton")));

    NimboDispatch running = wish(QStringLiteral("running"));
    running.turns = 3;
    running.model = QStringLiteral("haiku");
    // The open screen changes within this call, so the checks follow without waiting.
    f.m->setAllDispatches({running});
    QVERIFY(f.shows(QStringLiteral("runningBanner")));
    QVERIFY(f.shows(QStringLiteral("stopButton")));
    QVERIFY(!f.shows(QStringLiteral("retryButton")));
    QStringList chips;
    for (QWidget *chip : f.view->findChildren<QWidget *>(QStringLiteral("metaChip")))
        chips << chip->findChild<QLabel *>()->text();
    // The cost was never set, so it gets no chip between the other two.
    QCOMPARE(chips, (QStringList{"3 turns", "haiku"}));
    checkLayout(f.view.get(), QStringLiteral("wish-detail-running"));

    // Letter case counts: "Running" is not running.
    running.status = QStringLiteral("Running");
    f.m->setAllDispatches({running});
    QVERIFY(!f.shows(QStringLiteral("stopButton")));
    QVERIFY(f.shows(QStringLiteral("retryButton")));

    // A wish the manager no longer lists shows as it was opened.
    f.m->setAllDispatches({});
    QVERIFY(!f.shows(QStringLiteral("retryButton")));
    QVERIFY(f.view->findChildren<QWidget *>(QStringLiteral("metaChip")).isEmpty());
}

void TestNimboWishDetailView::stopAndRetry()
{
    Fixture f;
    f.http.on("GET", QStringLiteral("/dispatch/c1"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
    // Both refresh requests fail on purpose. A list from the server could otherwise replace the
    // manager's entry, and the test is about the manager marking the wish by itself.
    f.http.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(500, QByteArray("{}")));
    f.http.on("GET", QStringLiteral("/status"), FakeResponse::json(500, QByteArray("{}")));
    f.m->setAllDispatches({wish(QStringLiteral("running"))});
    f.open(wish(QStringLiteral("running")));

    // Without a live-chat room the "stop" text is dropped, the cancel still goes out.
    click(f.child(QStringLiteral("stopButton")));
    QVERIFY(QTest::qWaitFor([&] { return f.requestsTo(QStringLiteral("/cancel/c1")) == 1; }, 5000));
    // Checked once the cancel has arrived, since the text would have gone out with the same click.
    QCOMPARE(f.requestsTo(QStringLiteral("/chat")), 0);
    // The manager marks it cancelled: STOP goes, RETRY comes.
    QVERIFY(QTest::qWaitFor([&] { return !f.shows(QStringLiteral("stopButton")); }, 5000));
    QVERIFY(f.shows(QStringLiteral("retryButton")));
    click(f.child(QStringLiteral("retryButton")));
    QVERIFY(QTest::qWaitFor([&] { return f.requestsTo(QStringLiteral("/retry/c1")) == 1; }, 5000));
    // Neither STOP nor RETRY leaves the screen; only the header button below tells the host.
    QCOMPARE(f.backs, 0);
    click(f.child(QStringLiteral("backButton")));
    QCOMPARE(f.backs, 1);
}

void TestNimboWishDetailView::replyField()
{
    Fixture f;
    f.http.on("GET", QStringLiteral("/dispatch/c1"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
    f.m->liveChatRoomId = QStringLiteral("room-9"); // as a live chat would have left it
    f.open(wish(QStringLiteral("done")));
    auto *field = f.child<QLineEdit>(QStringLiteral("replyField"));
    auto *send = f.child<DekButton>(QStringLiteral("sendButton"));
    QCOMPARE(field->placeholderText(), QStringLiteral("Reply to Nimbo..."));
    // An empty field keeps the button off, which the field's contents alone decide.
    QVERIFY(!send->isEnabled());

    // Spaces enable a blue button that sends nothing and keeps the field.
    QTest::keyClicks(field, QStringLiteral("   "));
    QVERIFY(send->isEnabled());
    QCOMPARE(send->findChild<DekSymbol *>()->color().rgb(), QColor(74, 133, 255).rgb());
    click(send);
    QTest::keyClick(field, Qt::Key_Return);
    // Both ways of sending, the button and Return, leave a blank reply where it is.
    QCOMPARE(field->text(), QStringLiteral("   "));

    // Blanks at the ends are trimmed before sending, so the server gets "thanks!".
    field->setText(QStringLiteral("  thanks!  "));
    QTest::keyClick(field, Qt::Key_Return);
    // The field clears at once, without waiting for the server to take the reply.
    QCOMPARE(field->text(), QString());
    QVERIFY(!send->isEnabled());
    // One request is the load of the conversation, the other the reply.
    QVERIFY(f.http.waitForRequests(2));
    QVERIFY(QTest::qWaitFor([&] { return f.requestsTo(QStringLiteral("/chat")) == 1; }, 5000));
    const QJsonObject body = f.http.requestsTo(QStringLiteral("/chat")).first().json();
    QCOMPARE(body.value(QStringLiteral("content")).toString(), QStringLiteral("thanks!"));
    QCOMPARE(body.value(QStringLiteral("room_id")).toString(), QStringLiteral("room-9"));
}

void TestNimboWishDetailView::refreshTimerOnlyForRunningWishes()
{
    Fixture f;
    f.http.on("GET", QStringLiteral("/dispatch/c1"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
    f.m->setAllDispatches({wish(QStringLiteral("pending"))});
    // A 60 ms interval lets a timer fire several times within the waits below.
    f.open(wish(QStringLiteral("pending")), QStringLiteral("ann"), 60);
    QVERIFY(!f.view->hasRefreshTimer());
    // Starting to run later gives no timer.
    f.m->setAllDispatches({wish(QStringLiteral("running"))});
    QTest::qWait(250);
    // In 250 ms a running timer would have fired about four times, so a single request proves that
    // there was only the first load.
    QCOMPARE(f.requestsTo(QStringLiteral("/dispatch/c1")), 1);
    f.view->hide();
    QVERIFY(!f.view->hasRefreshTimer());

    // Opened while running: reloads until the view leaves, also after the wish ends.
    f.open(wish(QStringLiteral("running")), QStringLiteral("ann"), 60);
    QVERIFY(f.view->hasRefreshTimer());
    f.m->setAllDispatches({wish(QStringLiteral("done"))});
    // The first load may still be on its way when this is read and would then count as one more.
    // Waiting for two more makes sure that at least one came from the timer.
    const int before = f.requestsTo(QStringLiteral("/dispatch/c1"));
    QVERIFY(QTest::qWaitFor([&] { return f.requestsTo(QStringLiteral("/dispatch/c1")) >= before + 2; }, 5000));
    f.view->hide();
    QVERIFY(!f.view->hasRefreshTimer());
    // A request already sent when the view was hidden may still arrive, so it gets time to do so
    // before the count is taken.
    QTest::qWait(100);
    const int after = f.requestsTo(QStringLiteral("/dispatch/c1"));
    // Several intervals long, so a timer still running would show up as a higher count.
    QTest::qWait(250);
    QCOMPARE(f.requestsTo(QStringLiteral("/dispatch/c1")), after);
}

void TestNimboWishDetailView::liveChatReplacesLoadedList()
{
    Fixture f;
    // Sent to each client as it connects; the manager waits for this before it treats the chat as
    // ready.
    f.ws.greeting = {QStringLiteral(R"({"type":"connection.ready"})")};
    int fetches = 0;
    // The manager connects twice, once to load the history and once to stay live, and both ask for
    // messages. Only the first request is answered, which keeps the two lists apart.
    f.ws.onText = [&](QWebSocket *s, const QString &text) {
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        // Only the one-time load gets a history; the live socket starts empty.
        if (o.value(QStringLiteral("type")).toString() == QLatin1String("message.fetch") && ++fetches == 1)
            s->sendTextMessage(QStringLiteral(R"({"type":"message.history","data":{"messages":[
                {"id":"h1","content":"loaded one","username":"ann","created_at":"2026-05-01T09:00:00Z"}]}})"));
    };
    NimboDispatch d = wish(QStringLiteral("running"), QStringLiteral("room-1"));
    f.m->setAllDispatches({d});
    NimboWishDetailView &v = f.open(d);
    QVERIFY(QTest::qWaitFor([&] { return !v.isLoading(); }, 5000));
    // The load and the live connection finish independently, so each gets a wait of its own.
    QVERIFY(QTest::qWaitFor([&] { return f.m->liveChatConnected(); }, 5000));
    // Connected but empty live list: the fallback, not the loaded message.
    QCOMPARE(v.chatMessages().size(), 1);
    QCOMPARE(f.currentArea()->objectName(), QStringLiteral("fallbackView"));

    NimboChatMessage live;
    live.id = QStringLiteral("l1");
    live.content = QStringLiteral("working on it");
    live.isNimbo = true;
    // Stands in for a message from the socket. The list is replaced as a whole, so the loaded
    // message h1 does not come back beside l1.
    f.m->setLiveChatMessages({live});
    QCOMPARE(f.currentArea()->objectName(), QStringLiteral("messageList"));
    QVERIFY(f.child(QStringLiteral("message:l1")));
    QVERIFY(!f.child(QStringLiteral("message:h1")));

    // STOP: the "stop" text goes to the room before the cancel request.
    f.http.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(500, QByteArray("{}")));
    f.http.on("GET", QStringLiteral("/status"), FakeResponse::json(500, QByteArray("{}")));
    click(f.child(QStringLiteral("stopButton")));
    QVERIFY(QTest::qWaitFor([&] { return f.requestsTo(QStringLiteral("/cancel/c1")) == 1; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return f.requestsTo(QStringLiteral("/chat")) == 1; }, 5000));
    QCOMPARE(f.http.requestsTo(QStringLiteral("/chat")).first().json().value(QStringLiteral("content")).toString(),
             QStringLiteral("stop"));
    // The text also goes over the socket, exactly once, besides the /chat request.
    QVERIFY(QTest::qWaitFor([&] {
        return f.ws.received.filter(QStringLiteral("message.send")).size() == 1;
    }, 5000));

    // Leaving disconnects: the loaded list shows again.
    f.view->hide();
    QVERIFY(!f.m->liveChatConnected());
    QVERIFY(!f.m->liveChatRoomId);
    // Showing the same view again joins the room anew, so a hidden view can be reused.
    f.view->show();
    QVERIFY(QTest::qWaitFor([&] { return f.m->liveChatConnected(); }, 5000));
}

void TestNimboWishDetailView::linksAndWatchOpenOnlyWebPages()
{
    Fixture f;
    f.http.on("GET", QStringLiteral("/dispatch/c1"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[
        {"id":"a","content":"see https://example.com/p.","user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}]})")));
    NimboDispatch d = wish(QStringLiteral("done"));
    // The address is not empty, so the watch button appears, but its scheme is not a web one, so a
    // click must open nothing.
    d.floopUrl = QStringLiteral("javascript:alert(1)");
    // The empty user name sends the result link to the nimbo host.
    NimboWishDetailView &v = f.open(d, QString());
    QVERIFY(QTest::qWaitFor([&] { return !v.isLoading(); }, 5000));
    QCOMPARE(f.child(QStringLiteral("watchButton"))->toolTip(), QStringLiteral("Watch floop"));
    click(f.child(QStringLiteral("watchButton")));
    QVERIFY(f.opened.isEmpty());

    click(f.child(QStringLiteral("link")));
    click(f.child(QStringLiteral("resultLink")));
    // The link opens exactly as parsed, with its full stop. These two are also the only addresses
    // so far, which shows that the first watch click opened nothing.
    QCOMPARE(f.opened, (QList<QUrl>{QUrl(QStringLiteral("https://example.com/p.")),
                                    QUrl(QStringLiteral("https://nimbo.site.example/nimbo/c1"))}));

    // The same wish with a web address, pushed into the open screen: the button uses the current
    // address and not the one it was opened with.
    d.floopUrl = QStringLiteral("https://floop.example/watch/c1");
    f.m->setAllDispatches({d});
    click(f.child(QStringLiteral("watchButton")));
    QCOMPARE(f.opened.last(), QUrl(QStringLiteral("https://floop.example/watch/c1")));
}

void TestNimboWishDetailView::newMessagesScrollToTheEnd()
{
    Fixture f;
    int count = 40;
    // Each request gets the number of messages that count holds at that moment, so raising count
    // makes the next reload bring a new one.
    f.http.onHandler("GET", QStringLiteral("/dispatch/c1"), [&count](const FakeRequest &) {
        QJsonArray list;
        for (int i = 0; i < count; ++i)
            list.append(QJsonObject{{"id", QString::number(i)},
                                    {"content", QStringLiteral("message number %1").arg(i)},
                                    {"created_at", QStringLiteral("2026-05-01T09:%1:00Z").arg(i, 2, 10, QLatin1Char('0'))}});
        return FakeResponse::json(200, QJsonObject{{"chatMessages", list}});
    });
    f.m->setAllDispatches({wish(QStringLiteral("running"))});
    // Opened as running, so the refresh timer reloads every 150 ms without a click.
    NimboWishDetailView &v = f.open(wish(QStringLiteral("running")), QStringLiteral("ann"), 150);
    QVERIFY(QTest::qWaitFor([&] { return v.chatMessages().size() == 40; }, 5000));
    QScrollBar *bar = f.child<QScrollArea>(QStringLiteral("messageList"))->verticalScrollBar();
    // A maximum above zero means that the list is taller than its area. Before that a scroll check
    // would prove nothing.
    QVERIFY(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 2000));
    // A reload with the same messages moves nothing: the start of the list stays.
    QTest::qWait(400);
    QCOMPARE(bar->value(), 0);
    count = 41;
    QVERIFY(QTest::qWaitFor([&] { return v.chatMessages().size() == 41; }, 5000));
    // The bar has to stand at its maximum, not just have moved. The new row also raises the
    // maximum, so scrolling before the layout has grown would stop one message short.
    QVERIFY(QTest::qWaitFor([&] { return bar->value() > 0 && bar->value() == bar->maximum(); }, 3000));
}

// Supplies main() with the QApplication that the widgets and the clipboard need, and runs the
// private slots in order.
QTEST_MAIN(TestNimboWishDetailView)
#include "tst_nimbo_wish_detail_view.moc"
