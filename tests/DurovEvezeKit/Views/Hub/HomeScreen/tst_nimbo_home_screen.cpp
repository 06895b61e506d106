/*
 * Tests the hub's home screen: the wishes card, the public feed, the example prompts and the bar
 * that starts, stops and restarts the server. Fixture stands in for the outside world with two
 * fake servers and a fake launchctl that logs its calls, and cuts the delays to milliseconds. Its
 * open() shows the hub, waits for the first poll to land, stops the poll timer and clears the
 * recorded requests, so that a test starts from a quiet state and sets the manager's lists itself.
 * Tests then click real widgets and compare what is shown, what was requested and which commands
 * ran.
 */
#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "DekWrapLabel.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "LayoutCheck.h"
#include "NimboHomeScreen.h"
#include "NimboManager.h"
#include "NimboPublicWishesFeed.h"
#include "NimboServerActions.h"
#include "NimboView.h"
#include "NimboWishesCard.h"
#include "TestHome.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {
// The creator is filled in so that rows show "@bob" by default; a test that wants the part left
// out clears it.
NimboDispatch wish(const QString &clipId, const QString &status = QStringLiteral("done"))
{
    NimboDispatch d;
    d.clipId = clipId;
    d.title = QStringLiteral("Wish ") + clipId;
    d.creator = QStringLiteral("bob");
    d.status = status;
    return d;
}

// The fixed date in 2020 is far enough back that the card's age is counted in days whenever the
// test runs.
NimboFloop floop(const QString &clipId)
{
    NimboFloop f;
    f.clipId = clipId;
    f.creator = QStringLiteral("carol");
    f.creatorUserId = QStringLiteral("u-") + clipId;
    f.transcript = QStringLiteral("Hello from ") + clipId;
    f.postedAt = QStringLiteral("2020-01-01T00:00:00Z");
    return f;
}

// The tests use only the length of this list; the first field is the index as text and the sixth
// the index as a number, so entries differ.
QList<RunningWish> running(int n)
{
    QList<RunningWish> out;
    for (int i = 0; i < n; ++i)
        out.append(RunningWish{QString::number(i), {}, {}, {}, {}, i, {}});
    return out;
}

// A set-up agent aimed at fake servers; the hub's poll is stopped once its
// first round has landed so each test sets the manager's state itself.
// How much of a widget is drawn in colour, and how wide its ink is, on the
// hub's dark ground.
struct Ink {
    // Pixels with a clear hue, as opposed to grey text.
    int coloured = 0;
    // -1 means that no ink has been found; both ends are then unset.
    int left = -1;
    int right = -1;
    // Both ends are inclusive: ink from column 3 to column 7 is 5 wide.
    int width() const { return left < 0 ? 0 : right - left + 1; }
};

// Paints the widget into an image of its own size and scans each pixel, so the result is what is
// really drawn, not what the widget reports.
Ink inkOf(QWidget *widget)
{
    const QColor bg(20, 20, 20);
    QImage image(widget->size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it has to be filled. Rendering with DrawChildren
    // alone leaves out the window background, so what differs from this colour was drawn by the
    // widget.
    image.fill(bg);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The saturation bound leaves out grey, and the value bound leaves out near-black
            // pixels, whose hue means little.
            if (c.hsvSaturation() > 80 && c.value() > 60)
                ++ink.coloured;
            // Adds up the differences of the three channels: (40, 40, 40) gives 60 and is still
            // ground, (41, 40, 40) gives 61 and is ink.
            if (qAbs(c.red() - bg.red()) + qAbs(c.green() - bg.green()) + qAbs(c.blue() - bg.blue()) > 60) {
                // The first hit has to replace -1 outright, since qMin would keep it. The right
                // end needs no such case, as a column is always larger than -1.
                ink.left = ink.left < 0 ? x : qMin(ink.left, x);
                ink.right = qMax(ink.right, x);
            }
        }
    return ink;
}

// Agent and platform are separate servers, so a test can count the requests to one without those
// to the other.
struct Fixture {
    TestHome home;
    FakeHttpServer agent;
    FakeHttpServer platform;
    // Path of the file the fake launchctl appends to; launchctl() reads it back.
    QString calls;
    std::unique_ptr<NimboManager> m;
    std::unique_ptr<NimboView> view;
    QList<QUrl> opened;
    QByteArray statusBody = R"({"activeDispatches":0})";
    // Like statusBody, read at the time of each request, so a test can prepare the list that the
    // next refresh will bring.
    QByteArray dispatchesBody = R"({"dispatches":[]})";

    Fixture()
    {
        // The variables are set and reloaded before the manager is built, so it can't start out
        // with the addresses of an earlier test.
        qputenv("FG_PLATFORM_API_URL", platform.baseUrl().toUtf8());
        qputenv("FG_PLATFORM_WEB_URL", "https://web.example");
        Endpoints::reload();
        m = std::make_unique<NimboManager>();
        m->webhookBase = agent.baseUrl();
        m->statusURL = QUrl(agent.baseUrl() + QStringLiteral("/status"));
        NimboManager::ServerTiming st;
        // A few milliseconds each, so follow-up work ends well inside a test's waits.
        st.stopResetMs = 20;
        st.startRecheckMs = 20;
        st.cancelAllRefreshMs = 20;
        m->setServerTiming(st);
        NimboManager::FeedTiming ft;
        ft.wishRefreshMs = 20;
        m->setFeedTiming(ft);
        calls = home.path() + QStringLiteral("/launchctl-calls");
        NimboManager::SystemLocations loc;
        // The script writes its first argument on a line of its own. Appending keeps earlier
        // calls, so the order of load and unload can be checked.
        loc.launchctl = FakeExecutable::write(home.path() + QStringLiteral("/tool"), "launchctl",
                                              "echo \"$1\" >> '" + calls.toUtf8() + "'\n");
        m->setSystemLocations(loc);
        NimboConfig c;
        c.setupComplete = true;
        // The same name as the user the view is opened with, and the one a claim is expected to
        // carry.
        c.floopUsername = QStringLiteral("ann");
        m->setConfig(c);
        agent.onHandler("GET", QStringLiteral("/status"),
                        [this](const FakeRequest &) { return FakeResponse::json(200, statusBody); });
        agent.onHandler("GET", QStringLiteral("/dispatches"),
                        [this](const FakeRequest &) { return FakeResponse::json(200, dispatchesBody); });
        agent.on("GET", QStringLiteral("/dispatch/*"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
        agent.on("POST", QStringLiteral("/cancel-all"), FakeResponse::json(200, QByteArray("{}")));
        agent.on("POST", QStringLiteral("/clip/*"), FakeResponse::json(200, QByteArray("{}")));
        // The same single floop answers each search, so a load that asks for two pages ends with
        // two entries.
        platform.on("GET", QStringLiteral("/v3/floop/search"),
                    FakeResponse::json(200, QByteArray(R"({"floops":[{"id":"p1","title":"nimbo hi"}]})")));

        NimboServerActions::Timing at;
        at.workDelayMs = 10;
        // Also the lower bound that the start/stop test measures with its clock.
        at.settleMs = 300;
        at.restartStopMs = 150;
        at.restartSyncMs = 150;
        // Assigned through the returned reference, so this is shared state that outlives the
        // fixture; each new fixture writes it again.
        NimboServerActions::timing() = at;
        // The claim test is built around this: it looks after 400 ms, inside the wait, and after
        // 1000 ms, past it.
        NimboPublicWishesFeed::timing().claimWaitMs = 800;
    }
    // The view goes before the manager it points to. The environment is then restored and
    // reloaded, so that the next test doesn't inherit the address of a server that is gone.
    ~Fixture()
    {
        view.reset();
        m.reset();
        qunsetenv("FG_PLATFORM_API_URL");
        qunsetenv("FG_PLATFORM_WEB_URL");
        Endpoints::reload();
    }

    // Returns only after the first poll has been taken in and the timer stopped. Tests can then
    // set lists and statuses without a poll overwriting them, and count requests from zero.
    NimboView &open()
    {
        // A list no answer of the agent holds: once it has gone, the first
        // round of polling has taken its answer, and none still on its way
        // (a busy machine is slow to answer) can replace what a test sets.
        NimboDispatch unpolled;
        unpolled.clipId = QStringLiteral("not-polled-yet");
        m->setAllDispatches({unpolled});
        view = std::make_unique<NimboView>(m.get(), QStringLiteral("ann"), QString(), QString(),
                                           QStringLiteral("tok"), [] {});
        view->openURL = [this](const QUrl &u) { opened << u; };
        view->setScreenFactories(
            [](NimboManager *, std::function<void()>) -> QWidget * {
                auto *w = new QWidget;
                w->setObjectName(QStringLiteral("fakeTrigger"));
                return w;
            },
            {});
        view->resize(385, 600); // the hub's size inside the popover
        view->show();
        // QVERIFY returns without a value, which a function returning a reference can't do, so it
        // sits in a lambda. A failure is recorded, but open() carries on.
        [&] { QVERIFY(agent.waitForRequests(2)); }();
        [&] { QTRY_VERIFY(m->serverStatus().kind() != NimboServerStatus::Case::unknown); }();
        // Prevents further rounds; the one already under way is waited for next.
        if (m->statusTimer)
            m->statusTimer->stop();
        // value(0) gives a default dispatch for an empty list, so an empty answer ends the wait as
        // well.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(m->allDispatches().value(0).clipId != unpolled.clipId, 30000); }();
        QTest::qWait(30);
        // Requests of the first round are forgotten, so requests.at(0) is the first one a test
        // causes.
        agent.requests.clear();
        return *view;
    }

    template <typename W = QWidget> W *child(const QString &name) const { return view->findChild<W *>(name); }
    // False for a missing widget too, and independent of whether the hub itself is on screen.
    bool shows(const QString &name) const
    {
        QWidget *w = child(name);
        return w && w->isVisibleTo(view.get());
    }
    // Leaves out widgets that exist but are hidden, so its size is the number a user would see.
    QList<QWidget *> visible(const QString &name) const
    {
        QList<QWidget *> out;
        for (QWidget *w : view->findChildren<QWidget *>(name))
            if (w->isVisibleTo(view.get()))
                out << w;
        return out;
    }
    // Screens that were replaced go once control is back in the event loop.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    QString content() const { return view->routedContent()->objectName(); }
    // A missing label reads as an empty string, so a comparison fails cleanly instead of crashing.
    QString label(const QString &name) const { return child<QLabel>(name) ? child<QLabel>(name)->text() : QString(); }
    // Before the first call there is no file, which reads as an empty list. Skipping empty parts
    // drops the piece after the last line feed, so "unload\nload\n" gives two entries.
    QStringList launchctl() const
    {
        QFile f(calls);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The hub as shown: nothing cut, nothing overlapping; the picture goes to the
    // test's own temporary folder.
    void snapshot(const QString &name) const
    {
        // Layouts settle on the next turn of the event loop.
        QTest::qWait(50);
        const QStringList problems = LayoutCheck::problems(view.get());
        // Written before the verdict, so a failed layout can be looked at.
        LayoutCheck::savePicture(view.get(), name);
        QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
    }
};

// The visibility check includes the window, so it fails on a hidden hub. When a check fails, only
// this helper returns.
void click(QWidget *w)
{
    QVERIFY(w);
    QVERIFY(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// Takes the text from either kind of label. A widget with neither is skipped, so the result can be
// shorter than the input: four rows with one creator left out give three texts.
QStringList texts(const QList<QWidget *> &widgets, const QString &labelName)
{
    QStringList out;
    for (QWidget *w : widgets) {
        if (auto *l = w->findChild<QLabel *>(labelName))
            out << l->text();
        else if (auto *c = w->findChild<DekClampedText *>(labelName))
            out << c->text();
    }
    return out;
}
} // namespace

// Each slot builds what it needs afresh, so no test relies on what another has left in the
// manager.
class TestNimboHomeScreen : public QObject {
    Q_OBJECT
private slots:
    void publicTime_data();
    void publicTime();
    void excerpt_data();
    void excerpt();
    void listedWishes();
    void homeScreenTabsAndEntry();
    void homeScreenAloneShowsItsStateAndAsks();
    void examples();
    void wishesCard_data();
    void wishesCard();
    void wishRowsAndActions();
    void joinedEmojiAreOnePicture_data();
    void joinedEmojiAreOnePicture();
    void longTextsStayInsideThePopover();
    void publicFeedStates();
    void publicCards();
    void claimOpensTheNewWish();
    void statusBarLooks();
    void startStopAction();
    void restartSequence();
};

// Each unit is tested at its last and first moment, with the age rounded down. Text that can't be
// read as a full date with a zone comes back unchanged.
void TestNimboHomeScreen::publicTime_data()
{
    QTest::addColumn<QString>("posted");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("expected");
    const QString at = QStringLiteral("2026-03-01T12:00:00Z");
    QTest::newRow("59.9 s") << at << qint64(59900) << "now";
    QTest::newRow("60 s") << at << qint64(60000) << "1m ago";
    QTest::newRow("3599 s") << at << qint64(3599000) << "59m ago";
    QTest::newRow("3600 s") << at << qint64(3600000) << "1h ago";
    QTest::newRow("86399 s") << at << qint64(86399000) << "23h ago";
    QTest::newRow("86400 s") << at << qint64(86400000) << "1d ago";
    // Days are the largest unit; there are no weeks or months.
    QTest::newRow("40 days") << at << qint64(40) * 86400000 << "40d ago";
    // A post dated 10 seconds ahead, as clocks that disagree can give, reads "now" rather than a
    // negative age.
    QTest::newRow("future") << at << qint64(-10000) << "now";
    // 13:00:00.250+02:00 is 11:00:00.250 UTC, and the current time is 14:00 UTC. The age is a
    // quarter second short of 3 hours, so it rounds down to 2.
    QTest::newRow("fraction and offset") << QStringLiteral("2026-03-01T13:00:00.250+02:00") << qint64(7200000)
                                         << "2h ago";
    QTest::newRow("no zone") << QStringLiteral("2026-03-01T12:00:00") << qint64(0) << "2026-03-01T12:00:00";
    QTest::newRow("lower-case t") << QStringLiteral("2026-03-01t12:00:00Z") << qint64(0) << "2026-03-01t12:00:00Z";
    QTest::newRow("lower-case z") << QStringLiteral("2026-03-01T12:00:00z") << qint64(0) << "2026-03-01T12:00:00z";
    QTest::newRow("date only") << QStringLiteral("2026-03-01") << qint64(0) << "2026-03-01";
    QTest::newRow("junk") << QStringLiteral("yesterday") << qint64(0) << "yesterday";
    QTest::newRow("empty") << QString() << qint64(0) << "";
}

void TestNimboHomeScreen::publicTime()
{
    QFETCH(QString, posted);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, expected);
    const QDateTime base = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    // The current time is passed in, so the result doesn't depend on the clock. The elapsed time
    // counts from the fixed base, not from the posted time.
    QCOMPARE(NimboPublicWishesFeed::formatPublicTime(posted, base.addMSecs(elapsedMs)), expected);
}

// The limit is 120 characters; the dots are added only when something was cut, so exactly 120 stay
// as they are.
void TestNimboHomeScreen::excerpt_data()
{
    QTest::addColumn<QString>("transcript");
    QTest::addColumn<QString>("expected");
    const QString a120(120, QLatin1Char('a'));
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("120") << a120 << a120;
    QTest::newRow("121") << a120 + QLatin1Char('b') << a120 + QStringLiteral("...");
    // Emoji count as one character each, never cut in half.
    const QString faces = QString(119, QLatin1Char('x')) + QStringLiteral("\U0001F600\U0001F44D\U0001F3FD");
    // 119 letters, a face and a thumb with skin tone are 121 characters. The face is number 120
    // and stays; the thumb goes whole, together with its tone.
    QTest::newRow("emoji at the cut") << faces << QString(119, QLatin1Char('x')) + QStringLiteral("\U0001F600...");
    // 120 characters although it is 123 UTF-16 units long, so counting units would cut it wrongly.
    QTest::newRow("120 with emoji")
        << QString(119, QLatin1Char('x')) + QStringLiteral("\U0001F44D\U0001F3FD")
        << QString(119, QLatin1Char('x')) + QStringLiteral("\U0001F44D\U0001F3FD");
}

void TestNimboHomeScreen::excerpt()
{
    QFETCH(QString, transcript);
    QFETCH(QString, expected);
    QCOMPARE(NimboPublicWishesFeed::transcriptExcerpt(transcript), expected);
}

// Replies ("Re:") and chats ("chat-") are left out. Both prefixes must match in case and stand at
// the very start, so "re: kept" and "xchat-2" stay.
void TestNimboHomeScreen::listedWishes()
{
    QList<NimboDispatch> all;
    NimboDispatch reply = wish(QStringLiteral("r"));
    reply.title = QStringLiteral("Re: hello");
    NimboDispatch lower = wish(QStringLiteral("l"));
    lower.title = QStringLiteral("re: kept");
    all << reply << wish(QStringLiteral("chat-1")) << lower << wish(QStringLiteral("xchat-2"));
    // Brings the list to 24, of which 22 pass the filter, more than the card takes.
    for (int i = 0; i < 20; ++i)
        all << wish(QStringLiteral("w%1").arg(i));
    QStringList ids;
    for (const NimboDispatch &d : NimboWishesCard::listedWishes(all))
        ids << d.clipId;
    QStringList expected{QStringLiteral("l"), QStringLiteral("xchat-2")};
    // The limit of 15 applies after filtering: two kept from the first four, then w0 to w12.
    for (int i = 0; i < 13; ++i)
        expected << QStringLiteral("w%1").arg(i);
    QCOMPARE(ids, expected);
}

void TestNimboHomeScreen::homeScreenTabsAndEntry()
{
    Fixture f;
    // A known status set beforehand lets open() pass its status wait at once; the placeholder list
    // is then what holds it until the poll has landed.
    f.m->setServerStatus(NimboServerStatus::stopped());
    NimboView &v = f.open();
    QCOMPARE(f.content(), QStringLiteral("mainPage"));
    QVERIFY(f.shows(QStringLiteral("serverStatusBar")));
    QVERIFY(f.shows(QStringLiteral("runOnFloopEntry")));
    QVERIFY(f.shows(QStringLiteral("wishesTab")));
    QVERIFY(!f.shows(QStringLiteral("publicFeed")));
    QVERIFY(f.child(QStringLiteral("wishesTabButton"))->property("selected").toBool());
    f.snapshot(QStringLiteral("home-wishes"));

    // Wishes again changes nothing.
    click(f.child(QStringLiteral("wishesTabButton")));
    QVERIFY(v.state().feedTab == NimboView::FeedTab::wishes);
    // Tapping the tab that is already chosen must not load the public feed.
    QCOMPARE(f.platform.requests.size(), 0);

    // Public with an empty list loads (both pages), each time it is tapped.
    click(f.child(QStringLiteral("publicTabButton")));
    QVERIFY(v.state().feedTab == NimboView::FeedTab::publicFeed);
    QVERIFY(f.shows(QStringLiteral("publicFeed")));
    QVERIFY(!f.shows(QStringLiteral("wishesTab")));
    QVERIFY(f.child(QStringLiteral("publicTabButton"))->property("selected").toBool());
    QVERIFY(!f.child(QStringLiteral("wishesTabButton"))->property("selected").toBool());
    // Checked straight after the click, as loading has to begin before an answer arrives.
    QVERIFY(f.m->isLoadingPublicWishes());
    QVERIFY(f.platform.waitForRequests(2));
    QTRY_VERIFY(!f.m->isLoadingPublicWishes());
    // Both pages return the same floop and both copies are kept.
    QCOMPARE(f.m->publicWishes().size(), 2);
    // Emptied by hand, so that tapping the tab already on show has a reason to load again.
    f.m->setPublicWishes({});
    click(f.child(QStringLiteral("publicTabButton")));
    // Counts from the start of the test: two requests from the first load and two from this one.
    QVERIFY(f.platform.waitForRequests(4));
    QTRY_VERIFY(!f.m->isLoadingPublicWishes());

    // With items the tabs only switch.
    click(f.child(QStringLiteral("wishesTabButton")));
    click(f.child(QStringLiteral("publicTabButton")));
    // Leaves time for a request that should not be sent to show up in the count.
    QTest::qWait(50);
    QCOMPARE(f.platform.requests.size(), 4);

    // The entry works whatever the server says.
    f.m->setServerStatus(NimboServerStatus::unknown());
    click(f.child(QStringLiteral("runOnFloopEntry")));
    QVERIFY(v.state().showTrigger);
    QCOMPARE(f.content(), QStringLiteral("fakeTrigger"));
    // The tab survives another screen.
    v.updateState([](NimboView::State &s) { s.showTrigger = false; });
    // Delivers the delete of the trigger screen before the page is looked at again.
    f.settle();
    QVERIFY(f.shows(QStringLiteral("publicFeed")));
}

// Without a hub: taps only ask, and what shows follows the state handed in.
void TestNimboHomeScreen::homeScreenAloneShowsItsStateAndAsks()
{
    NimboHomeScreen screen(nullptr, {}, {});
    screen.resize(460, 600);
    screen.show();
    // The click helper needs visible widgets, so the window has to be on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    const auto child = [&screen](const QString &name) { return screen.findChild<QWidget *>(name); };
    // The spies stand in for the hub: they record what was asked for, and nothing answers by
    // changing the screen.
    QSignalSpy tabs(&screen, &NimboHomeScreen::feedTabChosen);
    QSignalSpy examples(&screen, &NimboHomeScreen::exampleChosen);
    QSignalSpy entry(&screen, &NimboHomeScreen::runOnFloopRequested);

    click(child(QStringLiteral("publicTabButton")));
    QCOMPARE(tabs.size(), 1);
    QVERIFY(tabs.at(0).at(0).value<NimboHomeScreen::FeedTab>() == NimboHomeScreen::FeedTab::publicFeed);
    // The tap sent its signal, yet the selection stays on wishes until setState() says otherwise.
    QVERIFY(child(QStringLiteral("wishesTabButton"))->property("selected").toBool());
    QVERIFY(child(QStringLiteral("wishesTab"))->isVisible());

    // The two values are the chosen tab and the index of the example page.
    screen.setState({NimboHomeScreen::FeedTab::publicFeed, 2});
    QVERIFY(child(QStringLiteral("publicTabButton"))->property("selected").toBool());
    QVERIFY(!child(QStringLiteral("wishesTab"))->isVisible());
    QCOMPARE(screen.findChild<QStackedWidget *>(QStringLiteral("examplePages"))->currentIndex(), 2);

    screen.setState({NimboHomeScreen::FeedTab::wishes, 2});
    const QList<QWidget *> dots = screen.findChildren<QWidget *>(QStringLiteral("exampleDot"));
    QCOMPARE(dots.size(), NimboHomeScreen::examplePrompts().size());
    QVERIFY(dots.at(2)->property("current").toBool());
    click(dots.at(4));
    QCOMPARE(examples.size(), 1);
    QCOMPARE(examples.at(0).at(0).toInt(), 4);
    // The tap on dot 4 was reported, but dot 2 stays current, because no new state was handed in.
    QVERIFY(dots.at(2)->property("current").toBool());
    click(child(QStringLiteral("runOnFloopEntry")));
    QCOMPARE(entry.size(), 1);
}

// The page index lives in the view's state. Dots and swipes change it there, and the pages follow.
void TestNimboHomeScreen::examples()
{
    Fixture f;
    NimboView &v = f.open();
    QVERIFY(f.shows(QStringLiteral("examplePromptsCard")));
    auto *pages = f.child<QStackedWidget>(QStringLiteral("examplePages"));
    QCOMPARE(pages->height(), 100);
    QCOMPARE(pages->count(), 5);
    // Looks up the current page at each call, so it can be used again after a page turn.
    auto sentence = [&] {
        return pages->currentWidget()->findChild<DekClampedText *>(QStringLiteral("exampleSentence"))->text();
    };
    QCOMPARE(sentence(), QStringLiteral("\"Hey Nimbo, post to LinkedIn about what I'm building\""));
    const QList<QWidget *> dots = f.visible(QStringLiteral("exampleDot"));
    QCOMPARE(dots.size(), 5);
    // Returns all marked dots rather than the first, so two marked at once would fail the
    // comparison.
    auto current = [&] {
        QList<int> out;
        for (int i = 0; i < dots.size(); ++i)
            if (dots[i]->property("current").toBool())
                out << i;
        return out;
    };
    QCOMPARE(current(), QList<int>{0});
    QCOMPARE(static_cast<DekButton *>(dots[0])->size(), QSize(5, 5));

    click(dots[3]);
    QCOMPARE(v.state().exampleIndex, 3);
    QCOMPARE(current(), QList<int>{3});
    QCOMPARE(sentence(), QStringLiteral("\"Hey Nimbo, order me lunch from Uber Eats\""));
    f.snapshot(QStringLiteral("home-examples"));

    // A horizontal swipe turns one page; none goes past the last.
    QWheelEvent swipe(QPointF(10, 10), pages->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(-120, 0), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // The horizontal delta of -120 is one wheel step and moves forward, from page 3 to page 4.
    QApplication::sendEvent(pages, &swipe);
    QCOMPARE(v.state().exampleIndex, 4);
    // Page 4 is the last of five, so the same step must change nothing, neither running past the
    // end nor starting over.
    QApplication::sendEvent(pages, &swipe);
    QCOMPARE(v.state().exampleIndex, 4);

    // Gone with the first wish, back when the list empties; the page is kept.
    f.m->setAllDispatches({wish(QStringLiteral("a"))});
    QVERIFY(!f.shows(QStringLiteral("examplePromptsCard")));
    f.m->setAllDispatches({});
    QVERIFY(f.shows(QStringLiteral("examplePromptsCard")));
    // Hiding the card must not reset its page.
    QCOMPARE(pages->currentIndex(), 4);
}

// Shows which list each part goes by. The empty text and the footer follow the unfiltered list,
// the rows follow the filtered one, and Cancel All follows the number of running wishes alone,
// from two upwards.
void TestNimboHomeScreen::wishesCard_data()
{
    QTest::addColumn<QList<NimboDispatch>>("all");
    QTest::addColumn<int>("running");
    QTest::addColumn<bool>("empty");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("cancelAll");
    QTest::addColumn<bool>("footer");
    NimboDispatch reply = wish(QStringLiteral("r"));
    reply.title = QStringLiteral("Re: x");
    QTest::newRow("nothing") << QList<NimboDispatch>{} << 0 << true << 0 << false << false;
    QTest::newRow("running without wishes") << QList<NimboDispatch>{} << 2 << true << 0 << true << false;
    // Both wishes are filtered out, so there are no rows, but the empty text stays away because
    // the list itself isn't empty.
    QTest::newRow("all filtered") << QList<NimboDispatch>{reply, wish(QStringLiteral("chat-9"))} << 0 << false << 0
                                  << false << true;
    QTest::newRow("one running") << QList<NimboDispatch>{wish(QStringLiteral("a"))} << 1 << false << 1 << false
                                 << true;
    QTest::newRow("two running") << QList<NimboDispatch>{wish(QStringLiteral("a")), wish(QStringLiteral("b"))} << 2
                                 << false << 2 << true << true;
}

void TestNimboHomeScreen::wishesCard()
{
    QFETCH(QList<NimboDispatch>, all);
    QFETCH(int, running);
    Fixture f;
    f.open();
    f.m->setAllDispatches(all);
    // The local variable hides the helper of the same name; the leading :: reaches the function.
    f.m->setRunningWishes(::running(running));
    // QTEST compares with the table column named in its second argument.
    QTEST(f.shows(QStringLiteral("wishesEmpty")), "empty");
    QTEST(int(f.visible(QStringLiteral("wishRow")).size()), "rows");
    QTEST(f.shows(QStringLiteral("cancelAllButton")), "cancelAll");
    QTEST(f.shows(QStringLiteral("wishesFooter")), "footer");
    QVERIFY(f.shows(QStringLiteral("wishesHeading")));
}

// Covers one row of each kind, then the card's actions: keeping rows across a poll, cancelling,
// and opening a wish.
void TestNimboHomeScreen::wishRowsAndActions()
{
    Fixture f;
    NimboView &v = f.open();
    NimboDispatch done = wish(QStringLiteral("d"));
    // 125 seconds is two full minutes and 5 seconds over, so the row reads "2m ago".
    done.createdAt = QDateTime::currentDateTimeUtc().addSecs(-125).toString(Qt::ISODate);
    NimboDispatch run = wish(QStringLiteral("r"), QStringLiteral("running"));
    run.creator.clear();
    NimboDispatch failed = wish(QStringLiteral("e"), QStringLiteral("error"));
    // A date that can't be read leaves the time empty, just like a date that isn't there.
    failed.createdAt = QStringLiteral("not a date");
    // Status is matched with its case, so "Running" gets neither the spinner nor the tick.
    NimboDispatch capital = wish(QStringLiteral("c"), QStringLiteral("Running"));
    f.m->setAllDispatches({done, run, failed, capital});
    // Three running wishes bring up the Cancel All button that is clicked further down.
    f.m->setRunningWishes(running(3));
    f.snapshot(QStringLiteral("home-wishes-rows"));

    const QList<QWidget *> rows = f.visible(QStringLiteral("wishRow"));
    QCOMPARE(rows.size(), 4);
    QCOMPARE(texts(rows, QStringLiteral("wishTitle")),
             (QStringList{"Wish d", "Wish r", "Wish e", "Wish c"}));
    QCOMPARE(texts(rows, QStringLiteral("wishTime")), (QStringList{"2m ago", "", "", ""}));
    // The creator part is left out when empty; the bullet stays.
    QCOMPARE(texts(rows, QStringLiteral("wishCreator")), (QStringList{"@bob", "@bob", "@bob"}));
    // Joins what it finds, so a row with both marks would read "done,running" and fail.
    auto indicator = [&](int i) {
        QStringList s;
        if (rows[i]->findChild<DekSymbol *>(QStringLiteral("wishDone")))
            s << QStringLiteral("done");
        if (rows[i]->findChild<DekSpinner *>(QStringLiteral("wishRunning")))
            s << QStringLiteral("running");
        return s.join(QLatin1Char(','));
    };
    QCOMPARE(indicator(0), QStringLiteral("done"));
    QCOMPARE(indicator(1), QStringLiteral("running"));
    QCOMPARE(indicator(2), QString());
    QCOMPARE(indicator(3), QString());

    // A poll that brings the same list keeps the rows.
    f.m->setAllDispatches({done, run, failed, capital});
    // Compares widget pointers, not texts: the very same rows must still be there. Rebuilding them
    // on each poll would lose hover and press state, and the pointers used below.
    QCOMPARE(f.visible(QStringLiteral("wishRow")), rows);

    click(f.child(QStringLiteral("cancelAllButton")));
    QVERIFY(f.agent.waitForRequests(1));
    // The first entry belongs to this click, as open() cleared the earlier requests.
    QCOMPARE(f.agent.requests.at(0).path, QStringLiteral("/cancel-all"));

    // An errored wish opens like any other; back brings the card again.
    click(rows[2]);
    QVERIFY(v.state().selectedDispatch);
    QCOMPARE(v.state().selectedDispatch->clipId, QStringLiteral("e"));
    QCOMPARE(f.content(), QStringLiteral("NimboWishDetailView"));
    v.updateState([](NimboView::State &s) { s.selectedDispatch.reset(); });
    f.settle();
    QCOMPARE(f.content(), QStringLiteral("mainPage"));
    // The rows are counted on the page as it is after the return, since the earlier pointers may
    // no longer be good.
    QCOMPARE(f.visible(QStringLiteral("wishRow")).size(), 4);
}

// Three ways of joining: a joiner with a variation selector, a skin tone on a character that text
// fonts also have, and a joiner between two emoji.
void TestNimboHomeScreen::joinedEmojiAreOnePicture_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("rainbow flag") << QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308");
    QTest::newRow("victory hand, skin tone") << QStringLiteral("\u270C\U0001F3FD");
    QTest::newRow("woman technologist") << QStringLiteral("\U0001F469\u200D\U0001F4BB");
}

// A joined emoji in a wish's title and creator, on its row and in its detail,
// and in a message, is one picture in colour, not a grey piece beside a
// coloured one; the detail's status mark is in colour too.
void TestNimboHomeScreen::joinedEmojiAreOnePicture()
{
    QFETCH(QString, text);
    Fixture f;
    NimboView &v = f.open();
    NimboDispatch d = wish(QStringLiteral("d"));
    d.title = text;
    d.creator = text;
    // A running wish's mark (a lightning bolt) is in text fonts too, in grey.
    d.status = QStringLiteral("running");
    f.m->setAllDispatches({d});
    QApplication::processEvents();
    const QList<QWidget *> rows = f.visible(QStringLiteral("wishRow"));
    QCOMPARE(rows.size(), 1);
    auto *title = rows.first()->findChild<DekClampedText *>(QStringLiteral("wishTitle"));
    QVERIFY(title);
    // `lead` is plain text drawn before the emoji, whose width is allowed on top.
    const auto check = [&](QWidget *widget, const QString &where, const QString &lead = QString()) {
        // Measures the painted pixels, because the widget's text is the same whether or not the
        // glyphs were joined.
        const Ink ink = inkOf(widget);
        // A glyph from a text font is grey and gives no coloured pixels; a small minimum is enough
        // to tell the two apart.
        QVERIFY2(ink.coloured >= 10, qPrintable(where + QStringLiteral(": %1 pixels in colour").arg(ink.coloured)));
        const QFontMetrics metrics(widget->font());
        const int size = metrics.height();
        // Allows 1.6 line heights: at a line of 15 that is 24 pixels, while two pictures of about
        // a line's width each would need some 30.
        const int allowed = size * 8 / 5 + metrics.horizontalAdvance(lead);
        QVERIFY2(ink.width() <= allowed, qPrintable(where + QStringLiteral(": %1 pixels wide at a line of %2, %3 allowed")
                                                                .arg(ink.width())
                                                                .arg(size)
                                                                .arg(allowed)));
    };
    check(title, QStringLiteral("wish row"));
    check(rows.first()->findChild<QWidget *>(QStringLiteral("wishCreator")), QStringLiteral("wish row's creator"),
          QStringLiteral("@"));
    // One visible line equal to the whole text means it was neither wrapped nor shortened.
    QCOMPARE(title->visibleLines(title->width()), QStringList{text});

    QTest::mouseClick(rows.first(), Qt::LeftButton);
    QTRY_VERIFY(v.route() == NimboView::Route::wishDetail);
    DekClampedText *detailTitle = nullptr;
    // The assignment is part of the condition, so the title is searched for again on each try
    // until it exists and is visible.
    QTRY_VERIFY((detailTitle = v.findChild<DekClampedText *>(QStringLiteral("title"))) && detailTitle->isVisible());
    check(detailTitle, QStringLiteral("wish detail"));
    QWidget *creator = v.findChild<QWidget *>(QStringLiteral("creator"));
    QVERIFY(creator);
    check(creator, QStringLiteral("wish detail's creator"), QStringLiteral("@"));
    QWidget *status = v.findChild<QWidget *>(QStringLiteral("statusIcon"));
    QVERIFY(status);
    check(status, QStringLiteral("wish detail's status"));

    DekWrapLabel message(text, DekLook::font(11, QFont::Normal), Qt::white);
    // No layout sizes this widget, so it gets its preferred size before it is painted.
    message.resize(message.sizeHint());
    check(&message, QStringLiteral("message"));
}

// Uses a sentence that can wrap, a long creator name without spaces and a single endless word,
// since each could push the row wider in its own way.
void TestNimboHomeScreen::longTextsStayInsideThePopover()
{
    Fixture f;
    NimboView &v = f.open();
    const QString sentence = QStringLiteral("Find every invoice from last quarter, total them by client, and draft a "
                                            "friendly reminder email to each client whose payment is overdue");
    NimboDispatch longTitle = wish(QStringLiteral("l"));
    longTitle.title = sentence;
    longTitle.creator = QStringLiteral("someone_with_a_remarkably_long_user_name_indeed");
    NimboDispatch oneWord = wish(QStringLiteral("w"), QStringLiteral("running"));
    // 34 letters four times over: 136 characters without a place to break.
    oneWord.title = QStringLiteral("Supercalifragilisticexpialidocious").repeated(4);
    f.m->setAllDispatches({longTitle, oneWord});
    f.snapshot(QStringLiteral("home-long-titles"));

    // Nothing reaches past the popover's right edge: the hub keeps its width
    // and every shown widget lies inside it.
    QCOMPARE(v.width(), 385);
    for (QWidget *w : v.findChildren<QWidget *>()) {
        // Hidden widgets may have stale geometry, and separate windows aren't laid out inside the
        // hub.
        if (!w->isVisibleTo(&v) || w->isWindow())
            continue;
        // Turned into the hub's coordinates, as a widget's own position is relative to its parent.
        const QRect r(w->mapTo(&v, QPoint(0, 0)), w->size());
        // QRect::right() is left + width - 1, so a widget filling all 385 pixels ends at 384 and
        // passes.
        QVERIFY2(r.right() < v.width(), qPrintable(LayoutCheck::describe(w) + QStringLiteral(" ends at %1").arg(r.right())));
    }
    // The title wraps at word boundaries and ends in an ellipsis.
    const QList<QWidget *> rows = f.visible(QStringLiteral("wishRow"));
    QVERIFY(!rows.isEmpty());
    auto *title = rows.at(0)->findChild<DekClampedText *>(QStringLiteral("wishTitle"));
    QVERIFY(title);
    const QStringList lines = title->visibleLines(title->width());
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
    // The sentence must go on with a space after the first line, which shows that the break fell
    // between words.
    QVERIFY2(sentence.startsWith(lines.first().trimmed() + QLatin1Char(' ')), qPrintable(lines.first()));
}

// Loading, empty and list exclude one another, and loading outranks the other two.
void TestNimboHomeScreen::publicFeedStates()
{
    Fixture f;
    NimboView &v = f.open();
    // Changes the state directly instead of tapping the tab, so no load starts and the empty text
    // can be seen.
    v.updateState([](NimboView::State &s) { s.feedTab = NimboView::FeedTab::publicFeed; });
    QVERIFY(f.shows(QStringLiteral("publicEmpty")));
    QVERIFY(!f.shows(QStringLiteral("publicLoading")));
    QVERIFY(!f.shows(QStringLiteral("publicList")));

    // Loading hides existing cards.
    f.m->setPublicWishes({floop(QStringLiteral("a"))});
    f.m->setIsLoadingPublicWishes(true);
    QVERIFY(f.shows(QStringLiteral("publicLoading")));
    QVERIFY(!f.shows(QStringLiteral("publicList")));
    QVERIFY(!f.shows(QStringLiteral("publicEmpty")));
    f.m->setIsLoadingPublicWishes(false);
    QVERIFY(f.shows(QStringLiteral("publicList")));

    // Empty state's Refresh loads; loading shows until the manager is done.
    f.m->setPublicWishes({});
    click(f.child(QStringLiteral("publicRefreshEmpty")));
    // The click itself has to show the loading state, before an answer has come in.
    QVERIFY(f.shows(QStringLiteral("publicLoading")));
    QVERIFY(f.platform.waitForRequests(2));
    QTRY_VERIFY(f.shows(QStringLiteral("publicList")));
    QCOMPARE(f.visible(QStringLiteral("publicWishCard")).size(), 2);
    // The list's Refresh loads again.
    click(f.child(QStringLiteral("publicRefreshList")));
    // Four in total: two pages for the first refresh and two for this one.
    QVERIFY(f.platform.waitForRequests(4));
    QTRY_VERIFY(!f.m->isLoadingPublicWishes());
}

void TestNimboHomeScreen::publicCards()
{
    Fixture f;
    NimboView &v = f.open();
    v.updateState([](NimboView::State &s) { s.feedTab = NimboView::FeedTab::publicFeed; });
    NimboFloop plain = floop(QStringLiteral("plain"));
    // The slash in the id is there for the watch link below, where it must be encoded.
    NimboFloop rich = floop(QStringLiteral("rich/1"));
    rich.hasNimbo = true;
    // No answer is set up for the two pictures; the checks need only the addresses to be present.
    rich.creatorAvatarURL = f.platform.baseUrl() + QStringLiteral("/avatar.png");
    rich.thumbnailURL = f.platform.baseUrl() + QStringLiteral("/thumb.png");
    rich.transcript = QString(130, QLatin1Char('t'));
    NimboFloop dispatched = floop(QStringLiteral("sent"));
    dispatched.dispatched = true;
    NimboFloop claimed = floop(QStringLiteral("mine"));
    // Set before the list, so the cards are built with the claim already known.
    f.m->setClaimedClipIds({QStringLiteral("mine")});
    f.m->setPublicWishes({plain, rich, dispatched, claimed});
    f.snapshot(QStringLiteral("home-public"));

    const QList<QWidget *> cards = f.visible(QStringLiteral("publicWishCard"));
    QCOMPARE(cards.size(), 4);
    // Asks for visibility within the card, so the result depends only on what the card itself
    // shows or hides.
    auto has = [&](int i, const QString &name) {
        QWidget *w = cards[i]->findChild<QWidget *>(name);
        return w && w->isVisibleTo(cards[i]);
    };
    QCOMPARE(texts(cards, QStringLiteral("creatorName")),
             (QStringList{"@carol", "@carol", "@carol", "@carol"}));
    QVERIFY(has(0, QStringLiteral("creatorPlaceholder")) && !has(0, QStringLiteral("creatorAvatar")));
    QVERIFY(!has(0, QStringLiteral("thumbnailButton")));
    QVERIFY(!has(0, QStringLiteral("nimboMark")));
    QVERIFY(has(1, QStringLiteral("creatorAvatar")) && has(1, QStringLiteral("nimboMark")));
    // 130 letters are cut to 120, and the dots are added.
    QCOMPARE(cards[1]->findChild<DekClampedText *>(QStringLiteral("transcriptExcerpt"))->text(),
             QString(120, QLatin1Char('t')) + QStringLiteral("..."));
    QVERIFY(texts(cards, QStringLiteral("postedTime")).at(0).endsWith(QStringLiteral("d ago")));
    // A floop counts as claimed for either of two reasons: its own dispatched flag (card 2) or its
    // id among the claimed ones (card 3).
    const QList<bool> claimedRows{has(0, "claimedRow"), has(1, "claimedRow"), has(2, "claimedRow"),
                                  has(3, "claimedRow")};
    QCOMPARE(claimedRows, (QList<bool>{false, false, true, true}));
    const QList<bool> claimButtons{has(0, "claimButton"), has(1, "claimButton"), has(2, "claimButton"),
                                   has(3, "claimButton")};
    QCOMPARE(claimButtons, (QList<bool>{true, true, false, false}));

    // The thumbnail opens the watch page, the clip id kept as one segment.
    click(cards[1]->findChild<QWidget *>(QStringLiteral("thumbnailButton")));
    QCOMPARE(f.opened, QList<QUrl>{QUrl(QStringLiteral("https://web.example/watch/rich%2F1"))});

    // A floop listed twice (the two pages overlap) shows the same state on both cards.
    f.m->setPublicWishes({claimed, plain, claimed});
    const QList<QWidget *> repeated = f.visible(QStringLiteral("publicWishCard"));
    QCOMPARE(repeated.size(), 3);
    // The first and last cards share one id, so finding a single card by id would leave the other
    // with a stale button.
    for (int i : {0, 2}) {
        QVERIFY(repeated[i]->findChild<QWidget *>(QStringLiteral("claimedRow"))->isVisibleTo(repeated[i]));
        QVERIFY(!repeated[i]->findChild<QWidget *>(QStringLiteral("claimButton"))->isVisibleTo(repeated[i]));
    }
}

// Goes through the three outcomes of a claim: the wish is in the next list, it turns up late but
// within the wait, or it comes after the wait has ended.
void TestNimboHomeScreen::claimOpensTheNewWish()
{
    Fixture f;
    NimboView &v = f.open();
    v.updateState([](NimboView::State &s) { s.feedTab = NimboView::FeedTab::publicFeed; });
    f.m->setPublicWishes({floop(QStringLiteral("a")), floop(QStringLiteral("b")), floop(QStringLiteral("c"))});
    QList<QWidget *> cards = f.visible(QStringLiteral("publicWishCard"));
    // Served when the claim asks for the list again. "z" shows that the search goes by id, and the
    // two entries with id "a" show that the first match wins.
    f.dispatchesBody = R"({"dispatches":[{"clipId":"z","title":"z"},{"clipId":"a","title":"first"},)"
                       R"({"clipId":"a","title":"second"}]})";

    // Claimed at once, before the server answers; the wish is found in time and opened
    // (the first of two with that clip id).
    click(cards[0]->findChild<QWidget *>(QStringLiteral("claimButton")));
    // Checked with no wait in between: the card changes on the click, not on the server's answer.
    QVERIFY(f.m->claimedClipIds().contains(QStringLiteral("a")));
    QVERIFY(cards[0]->findChild<QWidget *>(QStringLiteral("claimedRow"))->isVisibleTo(cards[0]));
    QVERIFY(!cards[0]->findChild<QWidget *>(QStringLiteral("claimButton"))->isVisibleTo(cards[0]));
    QVERIFY(f.agent.waitForRequests(1));
    const FakeRequest claim = f.agent.requests.at(0);
    QCOMPARE(claim.path, QStringLiteral("/clip/a"));
    QCOMPARE(claim.json().value(QStringLiteral("claimerUsername")).toString(), QStringLiteral("ann"));
    // The claim leaves the feed tab as it was, so coming back from the wish lands on the public
    // list.
    QVERIFY(v.state().feedTab == NimboView::FeedTab::publicFeed);
    QTRY_VERIFY_WITH_TIMEOUT(v.state().selectedDispatch.has_value(), 2000);
    QCOMPARE(v.state().selectedDispatch->title, QStringLiteral("first"));
    QCOMPARE(f.content(), QStringLiteral("NimboWishDetailView"));

    // A wish that shows up in a list refreshed later (a slow reply) still opens.
    v.updateState([](NimboView::State &s) { s.selectedDispatch.reset(); });
    f.settle();
    f.dispatchesBody = R"({"dispatches":[]})";
    // Also removes "a", so that nothing in the list can match while the second claim waits.
    f.m->setAllDispatches({});
    // Looked up again, because the earlier cards belonged to the page that the wish screen
    // replaced.
    cards = f.visible(QStringLiteral("publicWishCard"));
    click(cards[1]->findChild<QWidget *>(QStringLiteral("claimButton")));
    // Long enough for the 20 ms refresh to have come back empty, and only half of the 800 ms the
    // claim goes on waiting.
    QTest::qWait(400);
    QVERIFY(!v.state().selectedDispatch);
    // Plays the part of a later refresh by handing the manager the list directly.
    f.m->setAllDispatches({wish(QStringLiteral("b"))});
    QTRY_VERIFY(v.state().selectedDispatch.has_value());
    QCOMPARE(v.state().selectedDispatch->clipId, QStringLiteral("b"));

    // After the wait, a wish that shows up opens nothing.
    v.updateState([](NimboView::State &s) { s.selectedDispatch.reset(); });
    f.settle();
    f.m->setAllDispatches({});
    cards = f.visible(QStringLiteral("publicWishCard"));
    click(cards[2]->findChild<QWidget *>(QStringLiteral("claimButton")));
    // Beyond the 800 ms wait, so the claim has been given up by now.
    QTest::qWait(1000);
    f.m->setAllDispatches({wish(QStringLiteral("c"))});
    // Gives a wrong opening time to happen before its absence is checked.
    QTest::qWait(50);
    QVERIFY(!v.state().selectedDispatch);
    QCOMPARE(f.content(), QStringLiteral("mainPage"));
}

void TestNimboHomeScreen::statusBarLooks()
{
    QCOMPARE(NimboServerActions::serverActionLabel(QStringLiteral("stopping")), QStringLiteral("Stopping server..."));
    QCOMPARE(NimboServerActions::serverActionLabel(QStringLiteral("syncing")), QStringLiteral("Syncing files..."));
    QCOMPARE(NimboServerActions::serverActionLabel(QStringLiteral("starting")), QStringLiteral("Starting server..."));
    // Labels match with their case, so "Starting" falls through to the general text.
    QCOMPARE(NimboServerActions::serverActionLabel(QStringLiteral("Starting")), QStringLiteral("Cooking up..."));

    Fixture f;
    NimboView &v = f.open();
    // Gathers what the bar shows, so each status can be checked as one picture.
    struct Look {
        bool spinner, dot, startStop, restart;
        QString text;
    };
    // Reads the action's label if it shows and the status text otherwise, as only one of them
    // speaks for the bar at a time.
    auto look = [&] {
        return Look{f.shows(QStringLiteral("serverActionSpinner")), f.shows(QStringLiteral("serverDot")),
                    f.shows(QStringLiteral("serverStartStopButton")), f.shows(QStringLiteral("serverRestartButton")),
                    f.shows(QStringLiteral("serverActionLabel")) ? f.label(QStringLiteral("serverActionLabel"))
                                                                 : f.label(QStringLiteral("serverStatusText"))};
    };

    f.m->setServerStatus(NimboServerStatus::unknown());
    Look l = look();
    // While the status is unknown there is nothing sensible to start or stop, so neither button
    // shows.
    QVERIFY(l.spinner && !l.dot && !l.startStop && !l.restart);
    QCOMPARE(l.text, QStringLiteral("Cooking up..."));

    f.m->setServerStatus(NimboServerStatus::stopped());
    l = look();
    // A stopped server can be started but not restarted.
    QVERIFY(!l.spinner && l.dot && l.startStop && !l.restart);
    QCOMPARE(l.text, QStringLiteral("Server stopped"));
    QCOMPARE(f.label(QStringLiteral("serverStartStopLabel")), QStringLiteral("START"));
    QCOMPARE(f.child<QLabel>(QStringLiteral("serverStatusText"))->palette().color(QPalette::WindowText).red(), 234);

    f.m->setServerStatus(NimboServerStatus::running(1, {}));
    l = look();
    QVERIFY(!l.spinner && l.dot && l.startStop && l.restart);
    QCOMPARE(l.text, QStringLiteral("Server running"));
    QCOMPARE(f.label(QStringLiteral("serverStartStopLabel")), QStringLiteral("STOP"));
    f.snapshot(QStringLiteral("home-running"));

    // An action's label wins over the status; an unknown value reads "Cooking up...".
    v.updateState([](NimboView::State &s) { s.serverAction = QStringLiteral("elsewhere"); });
    l = look();
    // The server is still set to running, so it is the action alone that hides the dot and the
    // button.
    QVERIFY(l.spinner && !l.dot && !l.startStop);
    QCOMPARE(l.text, QStringLiteral("Cooking up..."));
}

// Runs one stop and one start, checking that the label comes first, the command next, and that the
// action clears only after the settling time.
void TestNimboHomeScreen::startStopAction()
{
    Fixture f;
    NimboView &v = f.open();
    f.statusBody = R"({"activeDispatches":0})";
    f.m->setServerStatus(NimboServerStatus::running(0, {}));

    QElapsedTimer clock;
    // Started before the click, so the measured time can't come out shorter than the action
    // itself.
    clock.start();
    click(f.child(QStringLiteral("serverStartStopButton")));
    QCOMPARE(v.state().serverAction, std::optional<QString>(QStringLiteral("stopping")));
    QCOMPARE(f.label(QStringLiteral("serverActionLabel")), QStringLiteral("Stopping server..."));
    // The command follows after a 10 ms delay, so the label is up before the work begins.
    QVERIFY(f.launchctl().isEmpty());
    QTRY_COMPARE(f.launchctl(), QStringList{QStringLiteral("unload")});
    // The command has run but the action is still on, so the bar doesn't switch to a result too
    // early.
    QVERIFY(v.state().serverAction.has_value());
    QTRY_VERIFY(!v.state().serverAction.has_value());
    QVERIFY(clock.elapsed() >= 300);
    // The view reads the status itself at the end.
    QVERIFY(f.agent.waitForRequests(1));
    QCOMPARE(f.agent.requests.at(0).path, QStringLiteral("/status"));
    // The fake agent goes on answering after the unload, so this read finds a running server.
    QTRY_VERIFY(f.m->serverStatus().isRunning());

    // An unknown status counts as stopped: START.
    f.m->setServerStatus(NimboServerStatus::unknown());
    // Called directly, because the bar has no start/stop button to click while the status is
    // unknown.
    NimboServerActions::startOrStop(&v);
    QCOMPARE(v.state().serverAction, std::optional<QString>(QStringLiteral("starting")));
    // The log still holds the earlier stop; only one "load" has been added.
    QTRY_COMPARE(f.launchctl(), (QStringList{QStringLiteral("unload"), QStringLiteral("load")}));
    QTRY_VERIFY(!v.state().serverAction.has_value());
}

void TestNimboHomeScreen::restartSequence()
{
    Fixture f;
    NimboView &v = f.open();
    f.m->setServerStatus(NimboServerStatus::running(0, {}));
    QStringList labels;
    QObject alive; // dies before the locals its connections capture
    QObject::connect(&v, &NimboView::stateChanged, &alive, [&] {
        // "-" stands for no action, so the end of the sequence appears in the list too.
        const QString shown = v.state().serverAction.value_or(QStringLiteral("-"));
        // stateChanged can come for other reasons, so a label is noted only when it differs from
        // the last one.
        if (labels.isEmpty() || labels.last() != shown)
            labels << shown;
    });

    click(f.child(QStringLiteral("serverRestartButton")));
    QCOMPARE(f.label(QStringLiteral("serverActionLabel")), QStringLiteral("Stopping server..."));
    // The restart goes on after the hub leaves the screen.
    v.hide();
    QTRY_COMPARE(labels, (QStringList{"stopping", "syncing", "starting", "-"}));
    // The order matters: the server has to be unloaded before it is loaded again.
    QCOMPARE(f.launchctl(), (QStringList{"unload", "load"}));
    // The sync ran between them (it logs why it had nothing to do).
    QTRY_VERIFY(f.m->activityLog().join(QLatin1Char('\n')).contains(QStringLiteral("Sync skipped")));
    // One status read by the manager after its start, one by the view at the end.
    QTRY_COMPARE(f.agent.requestsTo(QStringLiteral("/status")).size(), 2);

    // A hub that is closed mid-way does not leave the server stopped.
    NimboServerActions::restartServer(&v);
    // Waits for the second unload, so that the view goes away exactly between stop and start.
    QTRY_COMPARE(f.launchctl(), (QStringList{"unload", "load", "unload"}));
    // From here on v refers to a destroyed view; only the fixture's own members may be used.
    f.view.reset();
    // The final load has to come although the view that asked for it is gone.
    QTRY_COMPARE(f.launchctl(), (QStringList{"unload", "load", "unload", "load"}));
}

QTEST_MAIN(TestNimboHomeScreen)
#include "tst_nimbo_home_screen.moc"
