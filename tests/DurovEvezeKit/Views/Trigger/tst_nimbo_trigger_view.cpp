/*
 * Exercises the trigger view on screen against a real manager whose platform and agent servers are
 * fakes in the test process. The view's static helpers are checked as plain functions, mostly from
 * data tables. The screen tests build a Trigger, give the manager floops through a fake page reply
 * or directly with setRecentFloops, click widgets found by object name, then read back the view's
 * state, its widgets and the requests the servers recorded. Replies are registered before the view
 * is shown or the click that needs them, because either can send a request at once.
 */
#include "LayoutCheck.h"
#include "DekClampedText.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "NimboElidedLabel.h"
#include "NimboManager.h"
#include "NimboThumbnail.h"
#include "NimboTriggerView.h"
#include "TestHome.h"

#include <QJsonDocument>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {
// Points the platform at a fake server for one test.
struct PlatformAt {
    explicit PlatformAt(const QString &base)
    {
        // The variables have to be in place before reload(), which is what makes Endpoints take up
        // the new addresses.
        qputenv("FG_PLATFORM_API_URL", base.toUtf8());
        qputenv("FG_PLATFORM_WEB_URL", "https://web.example");
        Endpoints::reload();
    }
    ~PlatformAt()
    {
        // Removing the variables is not enough: without the second reload() the next test would
        // still hold the address of a server that no longer exists.
        qunsetenv("FG_PLATFORM_API_URL");
        qunsetenv("FG_PLATFORM_WEB_URL");
        Endpoints::reload();
    }
};

// Builds one feed entry as the platform sends it. With no word given, the transcript_overlay key
// is left out altogether instead of being sent empty.
QJsonObject floopJson(const QString &id, const QString &transcriptWord = {})
{
    QJsonObject o{{"id", id}, {"title", QStringLiteral("Floop ") + id}};
    if (!transcriptWord.isEmpty())
        o.insert("transcript_overlay",
                 QJsonObject{{"results", QJsonObject{{"channels", QJsonArray{QJsonObject{
                     {"alternatives", QJsonArray{QJsonObject{{"words", QJsonArray{QJsonObject{{"word", transcriptWord}}}}}}}}}}}}});
    return o;
}

// Answers a page request with count floops whose ids are the prefix and a running number from 1,
// so pageOf(3) holds c1, c2 and c3. A count of 0 still answers 200, with an empty list.
FakeResponse pageOf(int count, const QString &prefix = QStringLiteral("c"))
{
    QJsonArray floops;
    for (int i = 1; i <= count; ++i)
        floops.append(floopJson(prefix + QString::number(i)));
    return FakeResponse::json(200, QJsonObject{{"floops", floops}});
}

// Builds a floop as the manager holds it, for tests that skip the platform and call
// setRecentFloops.
NimboFloop floop(const QString &id, const QString &transcript = {}, bool hasNimbo = false)
{
    NimboFloop f;
    f.clipId = id;
    f.title = QStringLiteral("Floop ") + id;
    f.creator = QStringLiteral("maria");
    f.transcript = transcript;
    f.hasNimbo = hasNimbo;
    // Two minutes before the real clock. A row reads "2m ago" from 120 to 179 seconds, so a test
    // has most of a minute before the text would change.
    f.postedAt = QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate);
    return f;
}

// The ids run c1, c2 and so on, the same as pageOf gives with its default prefix.
QList<NimboFloop> floops(int count)
{
    QList<NimboFloop> out;
    for (int i = 1; i <= count; ++i)
        out << floop(QStringLiteral("c") + QString::number(i));
    return out;
}

// A trigger view on screen over a signed-in manager whose platform and agent server are fakes.
struct Trigger {
    // platform takes its address from api, which works because api is declared, and so built,
    // before it.
    Trigger() : platform(api.baseUrl())
    {
        // Changes the token only; the rest of the configuration stays as the manager already had
        // it.
        NimboConfig c = manager.config();
        c.floopAuthToken = QStringLiteral("tok");
        manager.setConfig(c);
        // Wishes go to the agent server and feed pages to api, so each server's request list can
        // be counted without the other's traffic.
        manager.webhookBase = agent.baseUrl();
        NimboManager::FeedTiming t;
        // Shortens this one wait and leaves the other feed timings at their defaults.
        t.wishRefreshMs = 10;
        manager.setFeedTiming(t);
        // The wildcard lets a test use whatever clip id it likes, including one with an escaped
        // slash.
        agent.on("POST", QStringLiteral("/clip/*"), FakeResponse::json(200, QJsonObject{{"ok", true}}));
        agent.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QJsonObject{{"dispatches", QJsonArray{}}}));
        view = std::make_unique<NimboTriggerView>(&manager, [this] { ++backs; });
        // Records the address instead of handing it to the desktop, so no browser starts during a
        // test.
        view->openURL = [this](const QUrl &url) { opened << url; };
        view->resize(NimboTriggerView::viewWidth, 600);
    }
    // Replaced widgets linger hidden until deleted; the one on screen wins.
    template <typename W = QWidget> W *child(const QString &name) const
    {
        const QList<W *> all = view->findChildren<W *>(name);
        for (W *w : all)
            if (w->isVisibleTo(view.get()))
                return w;
        // With no visible match this falls back to a hidden widget, or to null when the name is
        // unknown. A non-null result therefore does not prove that the widget is on screen; use
        // visible() for that.
        return all.value(0);
    }
    bool visible(const QString &name) const
    {
        auto *w = child(name);
        return w && w->isVisibleTo(view.get());
    }
    void click(QWidget *w) const
    {
        // A failed QVERIFY leaves this helper only. The failure is recorded, but the calling test
        // runs on to its next line.
        QVERIFY(w);
        QVERIFY(w->isVisibleTo(view.get()));
        // Four pixels in from the left edge and half way down, a point that stays inside the
        // widget however wide the row becomes.
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, w->height() / 2));
    }
    void click(const QString &name) const { click(child(name)); }
    QString title() const { return child<QLabel>(QStringLiteral("titleLabel"))->text(); }
    // Reads the page bar as a user would, with the current page in brackets: on page 5 with a full
    // page the result is 1, ..., 4, [5], 6, ...
    QStringList pager() const
    {
        QStringList out;
        auto *bar = child(QStringLiteral("paginationBar"));
        QList<QWidget *> items;
        for (QWidget *w : bar->findChildren<QWidget *>())
            if (w->isVisibleTo(view.get()) && (w->objectName().startsWith(QStringLiteral("page:")) || w->objectName() == QStringLiteral("pageEllipsis")))
                items << w;
        // findChildren does not promise screen order, so the items are sorted by their left edge.
        std::sort(items.begin(), items.end(), [](QWidget *a, QWidget *b) { return a->x() < b->x(); });
        for (QWidget *w : items) {
            // mid(5) drops the "page:" prefix, so "page:12" becomes "12".
            QString s = w->objectName() == QStringLiteral("pageEllipsis") ? QStringLiteral("...") : w->objectName().mid(5);
            if (w->property("current").toBool())
                s = QLatin1Char('[') + s + QLatin1Char(']');
            out << s;
        }
        return out;
    }
    // The widget must exist, as there is no null check here.
    bool enabled(const QString &name) const { return child(name)->isEnabled(); }
    // Saves a picture only when NIMBO_VIEW_GRABS names a folder; otherwise it returns at once and
    // costs the test no time.
    void grab(const QString &file)
    {
        const QString dir = qEnvironmentVariable("NIMBO_VIEW_GRABS");
        if (!dir.isEmpty()) {
            // Lets pending layout and painting finish before the picture is taken.
            QTest::qWait(100);
            view->grab().save(QDir(dir).filePath(file));
        }
    }

    // The order of these members matters. The servers come before platform, which needs an
    // address, and platform before manager, so the manager is built with the fake addresses in
    // force. Destruction runs backwards: the view goes before the manager it points to, and the
    // servers outlive both.
    TestHome home;
    FakeHttpServer api;
    FakeHttpServer agent;
    PlatformAt platform;
    NimboManager manager;
    std::unique_ptr<NimboTriggerView> view;
    // Counts calls to the host's back callback, which tells leaving the view apart from moving
    // between its own screens.
    int backs = 0;
    QList<QUrl> opened;
};
} // namespace

class TestNimboTriggerView : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs each _data slot with the slot of the same name and runs that test once per
    // row.
    void formatTime_data();
    void formatTime();
    void transcriptPreview_data();
    void transcriptPreview();
    void pageNumbers_data();
    void pageNumbers();
    void watchPageKeepsTheIdOneSegment();
    void firstShowingLoadsPageOne();
    void rowsShowFloopDetails();
    void headerBackOnListLeaves();
    void instructionsScreen();
    void runNimboSendsWish_data();
    void runNimboSendsWish();
    void sentScreenWaysBack();
    void pagerNavigation();
};

void TestNimboTriggerView::formatTime_data()
{
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("expected");
    // Must be the same instant that formatTime() passes as now, or every expected text shifts.
    const QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    const auto ago = [&](int s) { return now.addSecs(-s).toString(Qt::ISODate); };
    // Each unit is rounded down and changes exactly at its limit: 3599 s is 59.98 minutes and
    // reads 59m, while 3600 s reads 1h.
    QTest::newRow("59") << ago(59) << "59s ago";
    QTest::newRow("60") << ago(60) << "1m ago";
    QTest::newRow("3599") << ago(3599) << "59m ago";
    QTest::newRow("3600") << ago(3600) << "1h ago";
    QTest::newRow("86399") << ago(86399) << "23h ago";
    QTest::newRow("86400") << ago(86400) << "1d ago";
    // A stamp ahead of now is not clamped. Minus 30 is below 60, so it falls into the seconds case
    // and keeps its sign.
    QTest::newRow("future") << ago(-30) << "-30s ago";
    // The fraction counts: 11:58:00.250 is 119.75 s before noon, which is 1m. Dropping the .250
    // would make it 120 s and 2m.
    QTest::newRow("fraction") << "2026-05-01T11:58:00.250Z" << "1m ago";
    // 13:00 at +02:00 is 11:00 UTC, one hour before now.
    QTest::newRow("offset") << "2026-05-01T13:00:00+02:00" << "1h ago";
    QTest::newRow("empty") << "" << "";
    // Without a zone the instant is unknown, so the text is empty rather than a guess at local
    // time.
    QTest::newRow("no zone") << "2026-05-01T11:00:00" << "";
    QTest::newRow("garbage") << "yesterday" << "";
}

void TestNimboTriggerView::formatTime()
{
    QFETCH(QString, stamp);
    QFETCH(QString, expected);
    QCOMPARE(NimboTriggerView::formatTime(stamp, QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC)), expected);
}

void TestNimboTriggerView::transcriptPreview_data()
{
    QTest::addColumn<QString>("transcript");
    QTest::addColumn<QString>("preview");
    const QString sixty(60, QLatin1Char('a'));
    // The limit is 60 characters of transcript, and the three dots come on top of it: a cut
    // preview is 63 long.
    QTest::newRow("60 whole") << sixty << sixty;
    QTest::newRow("61 cut") << sixty + QLatin1Char('b') << sixty + QStringLiteral("...");
    // An emoji is one character to the reader, two UTF-16 units to Qt.
    const QString emoji = QStringLiteral("\U0001F916");
    QString sixtyEmoji;
    // Built in a loop because QString's fill constructor repeats a single UTF-16 unit, and this
    // emoji needs two.
    for (int i = 0; i < 60; ++i)
        sixtyEmoji += emoji;
    QTest::newRow("60 emoji whole") << sixtyEmoji << sixtyEmoji;
    // The cut falls after 120 units, which is 60 whole emoji. Counting units would cut at 30
    // emoji.
    QTest::newRow("61 emoji cut") << sixtyEmoji + emoji << sixtyEmoji + QStringLiteral("...");
    QTest::newRow("short") << "hey nimbo" << "hey nimbo";
}

void TestNimboTriggerView::transcriptPreview()
{
    QFETCH(QString, transcript);
    QFETCH(QString, preview);
    QCOMPARE(NimboTriggerView::transcriptPreview(transcript), preview);
}

void TestNimboTriggerView::pageNumbers_data()
{
    QTest::addColumn<int>("current");
    // Whether the current page came back full, the hint that more pages may follow.
    QTest::addColumn<bool>("full");
    QTest::addColumn<QList<int>>("pages");
    // A marker value that stands in the list among the real page numbers, so code that draws the
    // list has to test for it.
    const int e = NimboTriggerView::ellipsis;
    // Up to page 4 the run starts at 1 without a gap. A page that is not full ends the run at
    // itself, while a full one offers up to two more.
    QTest::newRow("1") << 1 << false << QList<int>{1};
    QTest::newRow("1 full") << 1 << true << QList<int>{1, 2, 3};
    QTest::newRow("2") << 2 << false << QList<int>{1, 2};
    QTest::newRow("2 full") << 2 << true << QList<int>{1, 2, 3, 4};
    QTest::newRow("3 full") << 3 << true << QList<int>{1, 2, 3, 4, 5};
    QTest::newRow("4") << 4 << false << QList<int>{1, 2, 3, 4};
    QTest::newRow("4 full") << 4 << true << QList<int>{1, 2, 3, 4, 5, e};
    // From page 5 on, the middle collapses to the current page and its two neighbours. Page 6 is
    // offered even when page 5 is not full; only the closing ellipsis depends on that.
    QTest::newRow("5") << 5 << false << QList<int>{1, e, 4, 5, 6};
    QTest::newRow("5 full") << 5 << true << QList<int>{1, e, 4, 5, 6, e};
    QTest::newRow("9 full") << 9 << true << QList<int>{1, e, 8, 9, 10, e};
}

void TestNimboTriggerView::pageNumbers()
{
    QFETCH(int, current);
    QFETCH(bool, full);
    QFETCH(QList<int>, pages);
    QCOMPARE(NimboTriggerView::pageNumbers(current, full), pages);
}

void TestNimboTriggerView::watchPageKeepsTheIdOneSegment()
{
    // This test has no Trigger, so it sets and clears the one variable it needs by itself.
    qputenv("FG_PLATFORM_WEB_URL", "https://web.example");
    Endpoints::reload();
    QCOMPARE(NimboTriggerView::watchPageURL(QStringLiteral("abc-1"))->toString(),
             QStringLiteral("https://web.example/watch/abc-1"));
    // An id with a character for each way out of its place in the path: a step up, a space, a
    // query and a fragment.
    const auto odd = NimboTriggerView::watchPageURL(QStringLiteral("../a b?x#y"));
    QVERIFY(odd);
    // The slash, space, question mark and hash are escaped, so the whole id remains one segment
    // after /watch/.
    QCOMPARE(odd->path(QUrl::FullyEncoded), QStringLiteral("/watch/..%2Fa%20b%3Fx%23y"));
    QVERIFY(!odd->hasQuery() && !odd->hasFragment());
    // An empty id gives no address at all, not a bare /watch/ page.
    QVERIFY(!NimboTriggerView::watchPageURL(QString()));
    qunsetenv("FG_PLATFORM_WEB_URL");
    Endpoints::reload();
}

void TestNimboTriggerView::firstShowingLoadsPageOne()
{
    Trigger t;
    t.api.on("GET", QStringLiteral("/v3/floop"), pageOf(3));
    QCOMPARE(t.title(), QStringLiteral("your floops"));
    // Nothing runs the event loop between here and the loading checks, so the reply cannot have
    // been handled yet and the loading state is certain to be seen.
    t.view->show();
    QVERIFY(t.visible(QStringLiteral("loadingBlock")));
    // Until a reply tells how full the page is, only the current page is offered and both arrows
    // are off.
    QCOMPARE(t.pager(), QStringList({"[1]"}));
    QVERIFY(!t.enabled(QStringLiteral("pagerBack")));
    QVERIFY(!t.enabled(QStringLiteral("pagerNext")));
    t.grab(QStringLiteral("trigger-loading.png"));
    QVERIFY(t.api.waitForRequests(1));
    QCOMPARE(t.api.requests[0].query.queryItemValue(QStringLiteral("page")), QStringLiteral("1"));
    // Polls while the event loop runs, because the rows appear only once the reply has been
    // handled.
    QTRY_VERIFY(t.child(QStringLiteral("floopRow:c1")));
    QVERIFY(!t.visible(QStringLiteral("loadingBlock")));
    QVERIFY(t.visible(QStringLiteral("floopRow:c3")));
}

void TestNimboTriggerView::rowsShowFloopDetails()
{
    Trigger t;
    // The last letter differs from the rest, so a preview cut one character late would show it.
    const QString sixtyOne = QString(60, QLatin1Char('w')) + QLatin1Char('x');
    NimboFloop a = floop(QStringLiteral("a"), sixtyOne, true);
    a.thumbnailURL = t.api.baseUrl() + QStringLiteral("/thumb.png");
    NimboFloop b = floop(QStringLiteral("b"));
    b.postedAt = QStringLiteral("not a time");
    b.title = QStringLiteral("A long title going on about a quietly joyful spring day by the glassy lake up in "
                             "the hills, longer than two lines of the list");
    b.thumbnailURL = QStringLiteral("javascript:alert(1)");
    // A tiny picture encoded in memory, so the test needs no image file on disk.
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    t.api.on("GET", QStringLiteral("/thumb.png"), FakeResponse{200, png, {{"Content-Type", "image/png"}}});
    t.manager.setRecentFloops({a, b});
    t.view->show();

    auto *rowA = t.child(QStringLiteral("floopRow:a"));
    auto *rowB = t.child(QStringLiteral("floopRow:b"));
    // fullText() is the preview before it is shortened to the row's width, so the check does not
    // depend on fonts or layout.
    QCOMPARE(rowA->findChild<NimboElidedLabel *>(QStringLiteral("rowPreview"))->fullText(), QString(60, QLatin1Char('w')) + QStringLiteral("..."));
    // Without a transcript the label is not created at all, so no blank line is left in the row.
    // The time label below is different: it exists and is empty when the stamp cannot be read.
    QVERIFY(!rowB->findChild<QLabel *>(QStringLiteral("rowPreview")));
    QVERIFY(rowA->findChild<QLabel *>(QStringLiteral("rowNimboMark")));
    QVERIFY(!rowB->findChild<QLabel *>(QStringLiteral("rowNimboMark")));
    QCOMPARE(rowA->findChild<QLabel *>(QStringLiteral("rowTime"))->text(), QStringLiteral("2m ago"));
    QCOMPARE(rowB->findChild<QLabel *>(QStringLiteral("rowTime"))->text(), QString());
    // The picture comes over HTTP, so it arrives some time after the row does.
    QTRY_VERIFY(rowA->findChild<NimboThumbnail *>()->hasImage());
    // Only http(s) pictures are fetched; the fill stays and the button still opens the watch page.
    QVERIFY(!rowB->findChild<NimboThumbnail *>()->hasSource());
    t.grab(QStringLiteral("trigger-list.png"));
    // A title longer than two lines: two whole lines, the second ending in "…".
    QCoreApplication::processEvents();
    auto *title = rowB->findChild<DekClampedText *>(QStringLiteral("rowTitle"));
    QVERIFY(title);
    const QStringList lines = title->visibleLines(title->width());
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.join(QLatin1Char('|'))));
    // The widget is at least as tall as its text needs at this width, so the second line is not
    // clipped at the bottom.
    QVERIFY(title->height() >= title->heightForWidth(title->width()));
    const QStringList problems = LayoutCheck::problems(t.view.get());
    QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());

    // Floop b is clicked first and a second, and opened has to keep that order.
    t.click(rowB->findChild<QPushButton *>(QStringLiteral("thumbnailButton")));
    t.click(rowA->findChild<QPushButton *>(QStringLiteral("watchButton")));
    QCOMPARE(t.opened, QList<QUrl>({QUrl(QStringLiteral("https://web.example/watch/b")),
                                    QUrl(QStringLiteral("https://web.example/watch/a"))}));
    QVERIFY(!t.view->selectedFloop()); // the inner buttons do not select the floop
    t.click(rowA);
    QCOMPARE(t.view->selectedFloop()->clipId, QStringLiteral("a"));
}

void TestNimboTriggerView::headerBackOnListLeaves()
{
    Trigger t;
    t.view->show();
    t.click(QStringLiteral("backButton"));
    // On the list there is no earlier screen in the view, so the header button tells the host.
    QCOMPARE(t.backs, 1);
}

void TestNimboTriggerView::instructionsScreen()
{
    Trigger t;
    QString longTranscript;
    // 80 numbered words make about 550 characters, more than the transcript block shows.
    for (int i = 0; i < 80; ++i)
        longTranscript += QStringLiteral("word%1 ").arg(i);
    t.manager.setRecentFloops({floop(QStringLiteral("a"), longTranscript.trimmed()), floop(QStringLiteral("b"))});
    t.view->show();
    t.click(QStringLiteral("floopRow:a"));
    QCOMPARE(t.title(), QStringLiteral("add a prompt"));
    QVERIFY(!t.visible(QStringLiteral("floopList")));
    QVERIFY(t.visible(QStringLiteral("promptView")));
    QCOMPARE(t.child<QLabel>(QStringLiteral("cardCreator"))->text(), QStringLiteral("@maria"));
    // The floop has no thumbnail address, so the card leaves the picture out instead of showing an
    // empty frame.
    QVERIFY(!t.child(QStringLiteral("cardThumbnail")));
    const QString shown = t.child<QLabel>(QStringLiteral("transcriptText"))->text();
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(shown.size() < longTranscript.size());
    auto *field = t.child<QLineEdit>(QStringLiteral("extraPromptField"));
    QCOMPARE(field->placeholderText(), QStringLiteral("e.g. post it to LinkedIn, make it funny..."));
    QTest::keyClicks(field, QStringLiteral("make it funny"));
    QTest::keyClick(field, Qt::Key_Return); // Return sends nothing
    QCOMPARE(t.view->extraPrompt(), QStringLiteral("make it funny"));
    QVERIFY(!t.view->triggered());
    t.grab(QStringLiteral("trigger-prompt.png"));
    t.click(QStringLiteral("cardWatchButton"));
    QCOMPARE(t.opened.size(), 1);

    // Back clears the instructions; the same floop comes back with an empty field.
    t.click(QStringLiteral("backButton"));
    // From the instructions screen back leads to the list inside the view, so the host's callback
    // is not called.
    QCOMPARE(t.backs, 0);
    QVERIFY(!t.view->selectedFloop());
    QCOMPARE(t.view->extraPrompt(), QString());
    QCOMPARE(t.title(), QStringLiteral("your floops"));
    t.click(QStringLiteral("floopRow:a"));
    QCOMPARE(t.child<QLineEdit>(QStringLiteral("extraPromptField"))->text(), QString());

    // No transcript: no "what you said" block.
    t.click(QStringLiteral("backButton"));
    t.click(QStringLiteral("floopRow:b"));
    // Replaced widgets are deleted later, and child() also returns hidden ones. Without this flush
    // the block left over from floop a would be found and the check below would fail.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!t.child(QStringLiteral("whatYouSaid")));
}

void TestNimboTriggerView::runNimboSendsWish_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty: no body") << "" << QByteArray();
    // Blanks are not trimmed: three spaces count as a prompt and are sent as typed.
    QTest::newRow("spaces kept") << "   " << QByteArray(R"({"prompt":"   "})");
    QTest::newRow("text") << "post it" << QByteArray(R"({"prompt":"post it"})");
}

void TestNimboTriggerView::runNimboSendsWish()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, body);
    Trigger t;
    // The slash in the id shows whether the request path escapes it; an unescaped one would split
    // the id into two segments.
    t.manager.setRecentFloops({floop(QStringLiteral("c/1"))});
    t.view->show();
    t.click(QStringLiteral("floopRow:c/1"));
    QTest::keyClicks(t.child(QStringLiteral("extraPromptField")), typed);
    t.click(QStringLiteral("runNimboButton"));
    // The sent screen shows at once, before any reply.
    QVERIFY(t.view->triggered());
    QVERIFY(t.visible(QStringLiteral("triggeredView")));
    QCOMPARE(t.child<QLabel>(QStringLiteral("sentTitle"))->text(), QStringLiteral("Wish sent!"));
    QCOMPARE(t.title(), QStringLiteral("add a prompt"));
    QVERIFY(t.agent.waitForRequests(1));
    const FakeRequest r = t.agent.requests[0];
    QCOMPARE(r.rawPath, QStringLiteral("/clip/c%2F1"));
    QCOMPARE(r.query.queryItemValue(QStringLiteral("force")), QStringLiteral("1"));
    // Parsing and writing again makes spacing irrelevant. An empty body parses to a null document,
    // which is written as an empty string, but so is invalid JSON; that is why the raw body is
    // checked as well.
    QCOMPARE(QJsonDocument::fromJson(r.body).toJson(QJsonDocument::Compact), body.isEmpty() ? QByteArray() : body);
    if (body.isEmpty())
        QVERIFY(r.body.isEmpty());
    if (typed.isEmpty())
        t.grab(QStringLiteral("trigger-sent.png"));
}

void TestNimboTriggerView::sentScreenWaysBack()
{
    Trigger t;
    t.manager.setRecentFloops({floop(QStringLiteral("a"))});
    t.view->show();
    t.click(QStringLiteral("floopRow:a"));
    QTest::keyClicks(t.child(QStringLiteral("extraPromptField")), QStringLiteral("x"));
    t.click(QStringLiteral("runNimboButton"));
    // Header back: to the list, nothing kept, the host not told.
    t.click(QStringLiteral("backButton"));
    QVERIFY(!t.view->triggered());
    QVERIFY(!t.view->selectedFloop());
    QCOMPARE(t.view->extraPrompt(), QString());
    QVERIFY(t.visible(QStringLiteral("floopList")));
    QCOMPARE(t.backs, 0);

    t.click(QStringLiteral("floopRow:a"));
    QCOMPARE(t.child<QLineEdit>(QStringLiteral("extraPromptField"))->text(), QString());
    t.click(QStringLiteral("runNimboButton"));
    // Stays -1 if the callback is never called.
    int backsWhenCalled = -1;
    bool resetWhenCalled = false;
    // The state is read inside the callback, since the view has to be reset before it tells the
    // host. Checking after the click would miss a reset that came too late.
    t.view->onBack = [&] {
        backsWhenCalled = ++t.backs;
        resetWhenCalled = !t.view->triggered() && !t.view->selectedFloop() && t.view->extraPrompt().isEmpty();
    };
    t.click(QStringLiteral("backToNimboButton"));
    QCOMPARE(backsWhenCalled, 1);
    QVERIFY(resetWhenCalled);
}

void TestNimboTriggerView::pagerNavigation()
{
    Trigger t;
    // Floops per page; a page not listed is empty.
    QHash<QString, int> sizes{{"1", 10}, {"2", 4}};
    // The handler holds sizes by reference, so pages added later in the test are served. Ids carry
    // the page number, such as p2-1, which shows whose rows are on screen.
    t.api.onHandler("GET", QStringLiteral("/v3/floop"), [&](const FakeRequest &r) {
        const QString page = r.query.queryItemValue(QStringLiteral("page"));
        return pageOf(sizes.value(page), QStringLiteral("p") + page + QLatin1Char('-'));
    });
    t.view->show();
    QVERIFY(t.api.waitForRequests(1));
    // Ten floops count as a full page, so page 1 offers pages 2 and 3.
    QTRY_COMPARE(t.pager(), QStringList({"[1]", "2", "3"}));
    QVERIFY(t.enabled(QStringLiteral("pagerNext")));
    QVERIFY(!t.enabled(QStringLiteral("pagerBack")));

    // NEXT marks page 2 at once and asks for it; a short page 2 ends the run of pages.
    t.click(QStringLiteral("pagerNext"));
    QCOMPARE(t.view->currentPage(), 2);
    QVERIFY(t.api.waitForRequests(2));
    QCOMPARE(t.api.requests[1].query.queryItemValue(QStringLiteral("page")), QStringLiteral("2"));
    QTRY_VERIFY(t.child(QStringLiteral("floopRow:p2-1")));
    // Four floops are fewer than ten, so nothing is offered after page 2.
    QCOMPARE(t.pager(), QStringList({"1", "[2]"}));
    QVERIFY(!t.enabled(QStringLiteral("pagerNext")));
    QVERIFY(t.enabled(QStringLiteral("pagerBack")));

    // The current page's number loads it again.
    t.click(QStringLiteral("page:2"));
    QVERIFY(t.api.waitForRequests(3));
    QCOMPARE(t.api.requests[2].query.queryItemValue(QStringLiteral("page")), QStringLiteral("2"));

    // Far pages: two ellipses with a full page, page c + 1 offered even without one.
    sizes.insert(QStringLiteral("4"), 10);
    sizes.insert(QStringLiteral("5"), 10);
    // Page 2 really has four floops. Ten in the manager make it look full, and the bar then offers
    // 1 to 4, which is what makes page 4 clickable.
    t.manager.setRecentFloops(floops(10));
    t.click(QStringLiteral("page:4"));
    QTRY_VERIFY(t.child(QStringLiteral("floopRow:p4-1")));
    t.click(QStringLiteral("page:5"));
    QTRY_VERIFY(t.child(QStringLiteral("floopRow:p5-1")));
    QCOMPARE(t.pager(), QStringList({"1", "...", "4", "[5]", "6", "..."}));
    t.grab(QStringLiteral("trigger-pager.png"));
    // Three floops make page 5 no longer full: the closing ellipsis goes and page 6 stays.
    t.manager.setRecentFloops(floops(3));
    QCOMPARE(t.pager(), QStringList({"1", "...", "4", "[5]", "6"}));
    t.click(QStringLiteral("page:6"));
    QTRY_VERIFY(t.visible(QStringLiteral("loadingBlock")));
    QVERIFY(!t.enabled(QStringLiteral("pagerNext")));

    // BACK steps down one page at a time; on page 1 it disables itself.
    for (int page = 5; page >= 1; --page) {
        QVERIFY(t.enabled(QStringLiteral("pagerBack")));
        t.click(QStringLiteral("pagerBack"));
        QCOMPARE(t.view->currentPage(), page);
    }
    QVERIFY(!t.enabled(QStringLiteral("pagerBack")));
    // Three requests came from the first load, NEXT and the reload, three from pages 4, 5 and 6,
    // and five from the way back: 11 in all.
    QVERIFY(t.api.waitForRequests(11));
    QCOMPARE(t.api.requests.last().query.queryItemValue(QStringLiteral("page")), QStringLiteral("1"));
}

// Supplies main() with a QApplication. The .moc file is included below because the Q_OBJECT class
// is declared in this .cpp and not in a header.
QTEST_MAIN(TestNimboTriggerView)
#include "tst_nimbo_trigger_view.moc"
