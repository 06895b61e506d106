/*
 * Drives the hub view against a fake agent server and checks which screen it routes to, when it
 * polls, and how its header, settings page and activity log follow the manager. A test builds a
 * Fixture, which aims the manager at the fake server, and then calls open(), which creates the
 * view with recording callbacks. open() has to come before the helpers that look up widgets,
 * because they read the view it creates. From there a test changes state through the manager or
 * updateState, and reads the result back from widgets found by object name.
 */
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekSymbol.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "LayoutCheck.h"
#include "NimboManager.h"
#include "NimboView.h"
#include "NimboWishDetailView.h"
#include "TestHome.h"

#include <QApplication>
#include <QClipboard>
#include <QCoro/QCoroTimer>
#include <QLabel>
#include <QTest>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {
// Title and id share the argument, so wish("c1") is titled "Wish c1" and a test can tell
// dispatches apart by either.
NimboDispatch wish(const QString &clipId)
{
    NimboDispatch d;
    d.clipId = clipId;
    d.title = QStringLiteral("Wish ") + clipId;
    d.status = QStringLiteral("done");
    return d;
}

// A manager aimed at a fake agent server; the hub's screen builders record
// what they were given and build plain named widgets.
struct Fixture {
    // Declared first, so it is constructed before the server and the manager and destroyed after
    // them.
    TestHome home;
    FakeHttpServer http;
    std::unique_ptr<NimboManager> m;
    std::unique_ptr<NimboView> view;
    // Filled by the openURL hook set in open(), so a clicked link is recorded here instead of
    // being opened.
    QList<QUrl> opened;
    // Counts calls of the back callback handed to the view. The back buttons inside the hub must
    // leave it at 0.
    int hostBacks = 0;
    int triggerBuilds = 0;
    QStringList onboardingArgs;
    // Empty until the trigger factory has run. Calling it before that would throw
    // std::bad_function_call.
    std::function<void()> triggerBack;
    // Read anew for each /status request, so a test can change the server's answer while the poll
    // is running.
    QByteArray statusBody = R"({"activeDispatches":0})";

    // The argument keeps three cases apart: no value, false and true. The addresses are set before
    // a view exists, so its first poll already goes to the fake server.
    explicit Fixture(std::optional<bool> setupComplete)
    {
        m = std::make_unique<NimboManager>();
        m->webhookBase = http.baseUrl();
        m->statusURL = QUrl(http.baseUrl() + QStringLiteral("/status"));
        NimboManager::ServerTiming t;
        // Short enough for a test to see several polls; the waits of 150 and 300 ms in the poll
        // test are chosen against this interval.
        t.statusPollIntervalMs = 100;
        m->setServerTiming(t);
        NimboConfig c;
        c.setupComplete = setupComplete;
        m->setConfig(c);
        // A handler rather than a fixed answer, because statusBody may change between requests.
        http.onHandler("GET", QStringLiteral("/status"),
                       [this](const FakeRequest &) { return FakeResponse::json(200, statusBody); });
        http.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray(R"({"dispatches":[]})")));
        http.on("GET", QStringLiteral("/dispatch/*"), FakeResponse::json(200, QByteArray(R"({"chatMessages":[]})")));
        http.on("POST", QStringLiteral("/auth"), FakeResponse::json(200, QByteArray("{}")));
    }
    // The view holds a raw pointer to the manager, so it goes first. Resetting both here also
    // means that the members their callbacks capture through `this` are still alive while they
    // shut down.
    ~Fixture()
    {
        view.reset();
        m.reset();
    }

    // With show false the view exists but is not on screen, so a test can set state before polling
    // begins. The fixture keeps ownership; the reference is good until the view is reset.
    NimboView &open(bool show = true)
    {
        view = std::make_unique<NimboView>(m.get(), QStringLiteral("ann"), QStringLiteral("Ann Lee"), QString(),
                                           QStringLiteral("tok-1"), [this] { ++hostBacks; });
        // Set before the view is shown, so no click can reach the default way of opening a link.
        view->openURL = [this](const QUrl &u) { opened << u; };
        view->setScreenFactories(
            [this](NimboManager *, std::function<void()> onBack) {
                ++triggerBuilds;
                // Kept so that a test can go back the way the real trigger screen would.
                triggerBack = std::move(onBack);
                auto *w = new QWidget;
                w->setObjectName(QStringLiteral("fakeTrigger"));
                return w;
            },
            [this](NimboManager *, const QString &user, const QString &token) {
                // Stored in the order received, so swapped user and token arguments would fail the
                // comparison.
                onboardingArgs = {user, token};
                auto *w = new QWidget;
                w->setObjectName(QStringLiteral("fakeWizard"));
                return w;
            });
        view->resize(385, 600); // the hub's size inside the popover
        if (show)
            view->show();
        return *view;
    }

    // Screens are told apart by name: mainPage, settingsPage, or the fakeTrigger and fakeWizard
    // built by the factories above.
    QString content() const { return view->routedContent()->objectName(); }
    template <typename W = QWidget> W *child(const QString &name) const { return view->findChild<W *>(name); }
    // isVisibleTo() asks whether the widget would show if the view did, so this also works on a
    // view that was never shown. A missing widget counts as not shown, so a negated check passes
    // for hidden and absent alike.
    bool shows(const QString &name) const
    {
        QWidget *w = child(name);
        return w && w->isVisibleTo(view.get());
    }
    // Widgets released with deleteLater() stay findable until their deferred delete event is
    // delivered; this delivers it now.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Needs the window itself on screen, unlike shows(). A failed check returns from this helper only,
// so the calling test goes on with the failure recorded.
void click(QWidget *w)
{
    QVERIFY(w);
    QVERIFY(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

QStringList logTexts(const NimboView &view)
{
    QStringList out;
    // findChildren follows the order of the children, which lets the caller treat the first and
    // last entries as the top and bottom rows.
    for (auto *row : view.findChildren<QWidget *>(QStringLiteral("logRow")))
        out << row->findChild<QLabel *>(QStringLiteral("logNumber"))->text() + QLatin1Char(' ')
                   + row->findChild<DekClampedText *>(QStringLiteral("logText"))->text();
    return out;
}
} // namespace

namespace {
// The hub as shown: nothing cut, nothing overlapping; the picture goes to the
// test's own temporary folder.
void checkLayout(QWidget *view, const QString &name)
{
    // Pending layout requests have to be handled first, or the geometry measured would be out of
    // date.
    QCoreApplication::processEvents();
    const QStringList problems = LayoutCheck::problems(view);
    // Saved before the check, so a failing layout leaves its picture behind too.
    LayoutCheck::savePicture(view, name);
    QVERIFY2(problems.isEmpty(), qPrintable(name + QLatin1Char('\n') + problems.join(QLatin1Char('\n'))));
}
} // namespace

// Qt Test runs the private slots in this order; a slot ending in _data fills the table for the
// slot it is named after.
class TestNimboHubView : public QObject {
    Q_OBJECT
private slots:
    void routesBySetupState_data();
    void routesBySetupState();
    void screensTakeTurns();
    void settingsPageOutlivesSetup();
    void pollRunsOnlyOnScreen();
    void statusDot_data();
    void statusDot();
    void keepAwakeSwitch();
    void tokenBanner();
    void tokenRefreshWithoutTokenStoresNothing();
    void activityLog();
    void examplePrompts();
};

// A missing flag counts as not set up, so it leads to the wizard just as false does.
void TestNimboHubView::routesBySetupState_data()
{
    QTest::addColumn<std::optional<bool>>("setup");
    QTest::addColumn<QString>("content");
    QTest::newRow("absent") << std::optional<bool>() << "fakeWizard";
    QTest::newRow("false") << std::optional<bool>(false) << "fakeWizard";
    QTest::newRow("true") << std::optional<bool>(true) << "mainPage";
}

void TestNimboHubView::routesBySetupState()
{
    QFETCH(std::optional<bool>, setup);
    QFETCH(QString, content);
    Fixture f(setup);
    f.open();
    QCOMPARE(f.content(), content);
    // Comparing an empty optional with true gives false, so the absent and false rows share one
    // expectation.
    const bool setUp = setup == true;
    QVERIFY(f.shows(QStringLiteral("wordmark")));
    // The spark is drawn 2 pt left of and 8 pt above its place in the wordmark's row.
    auto *spark = f.view->findChild<QWidget *>(QStringLiteral("wordmarkSparkles"));
    auto *place = f.view->findChild<QWidget *>(QStringLiteral("wordmarkSparklesPlace"));
    QVERIFY(spark && place);
    QVERIFY(spark->isVisible());
    // pos() is relative to the parent, so the offset below means something only if both have the
    // same one.
    QCOMPARE(spark->parentWidget(), place->parentWidget());
    // With the place at (100, 20) the spark must be at (98, 12).
    QCOMPARE(spark->pos(), place->pos() + QPoint(-2, -8));
    QVERIFY(f.shows(QStringLiteral("statusDot")));
    // Both buttons belong to a hub that is set up; the wizard's header does without them.
    QCOMPARE(f.shows(QStringLiteral("keepAwakeButton")), setUp);
    QCOMPARE(f.shows(QStringLiteral("settingsButton")), setUp);
    QVERIFY(!f.shows(QStringLiteral("settingsBackButton")));
    if (!setUp)
        QCOMPARE(f.onboardingArgs, (QStringList{"ann", "tok-1"}));

    // The wizard goes once the pipeline stores the flag.
    NimboConfig c = f.m->config();
    // Changes a copy of the current configuration and stores it whole, so the other fields keep
    // their values.
    c.setupComplete = true;
    f.m->setConfig(c);
    // Read without a wait: the view has to change its route within setConfig().
    QCOMPARE(f.content(), QStringLiteral("mainPage"));
    QVERIFY(f.shows(QStringLiteral("settingsButton")));
    // Only the row that began set up is measured, so the picture's name is used once.
    if (setUp)
        checkLayout(f.view.get(), QStringLiteral("hub-main"));
}

// Sets both screens' conditions in one update to show the order of precedence: the trigger covers
// the selected wish, and the wish appears once the trigger steps back.
void TestNimboHubView::screensTakeTurns()
{
    Fixture f(true);
    NimboView &v = f.open();
    v.updateState([](NimboView::State &s) {
        s.showTrigger = true;
        s.selectedDispatch = wish(QStringLiteral("c1"));
    });
    QCOMPARE(v.route(), NimboView::Route::trigger);
    QCOMPARE(f.content(), QStringLiteral("fakeTrigger"));
    QVERIFY(f.shows(QStringLiteral("wordmark"))); // the header stays over every screen

    // Clears only the trigger; the wish selected earlier is still in the state and takes its turn.
    f.triggerBack();
    QCOMPARE(v.route(), NimboView::Route::wishDetail);
    auto *detail = qobject_cast<NimboWishDetailView *>(v.routedContent());
    QVERIFY(detail);
    QCOMPARE(detail->dispatch().clipId, QStringLiteral("c1"));
    QVERIFY(detail->isVisible());
    // Gives the new screen some turns of the event loop before its geometry is judged.
    QTest::qWait(100);
    checkLayout(f.view.get(), QStringLiteral("hub-wish"));
    // It got the user name: the result link names the user's page.
    click(detail->findChild<QWidget *>(QStringLiteral("resultLink")));
    QCOMPARE(f.opened.size(), 1);
    // The dot is part of the prefix, so a host starting with a longer name such as "anna." would
    // not pass.
    QVERIFY(f.opened.first().host().startsWith(QStringLiteral("ann.")));

    // The wish screen's back button returns to the main content.
    click(detail->findChild<QWidget *>(QStringLiteral("backButton")));
    QCOMPARE(f.content(), QStringLiteral("mainPage"));
    // Back has to clear the selection itself; otherwise the next routing would bring the wish up
    // again.
    QVERIFY(!v.state().selectedDispatch);
    // The replaced screen is still a child of the view until its deferred delete is delivered.
    f.settle();
    QVERIFY(!v.findChild<NimboWishDetailView *>());
    QCOMPARE(f.hostBacks, 0);
    QCOMPARE(f.triggerBuilds, 1);
}

// An open settings page wins over the setup state: withdrawing the flag leaves it up, and the
// wizard appears only after its back button is used.
void TestNimboHubView::settingsPageOutlivesSetup()
{
    Fixture f(true);
    NimboView &v = f.open();
    click(f.child(QStringLiteral("settingsButton")));
    QCOMPARE(f.content(), QStringLiteral("settingsPage"));
    QVERIFY(f.shows(QStringLiteral("settingsTitle")));
    QCOMPARE(f.child<QLabel>(QStringLiteral("settingsTitle"))->text(), QStringLiteral("settings"));
    QVERIFY(!f.shows(QStringLiteral("wordmark")));
    QVERIFY(!f.shows(QStringLiteral("keepAwakeButton")));
    QVERIFY(!f.shows(QStringLiteral("settingsButton")));
    // The cards' places, in order.
    QStringList order;
    // children() lists direct children in order and includes the layout object, which
    // isWidgetType() leaves out.
    for (QObject *o : f.child(QStringLiteral("nimboSettingsContent"))->children())
        if (o->isWidgetType())
            order << o->objectName();
    QCOMPARE(order, (QStringList{"serverCard", "chromeCard", "notificationsCard", "toolsCard", "activityLogCard"}));

    NimboConfig c = f.m->config();
    c.setupComplete = false;
    f.m->setConfig(c);
    QCOMPARE(f.content(), QStringLiteral("settingsPage"));
    // With the settings flag cleared the route is worked out afresh, and setupComplete is now
    // false.
    click(f.child(QStringLiteral("settingsBackButton")));
    QCOMPARE(f.content(), QStringLiteral("fakeWizard"));
    QVERIFY(!v.state().showNimboSettings);
    QCOMPARE(f.hostBacks, 0);
}

// The poll needs two things at once, a finished setup and a visible hub. The tests take away each
// in turn and use statusTimer being null as the sign of no poll.
void TestNimboHubView::pollRunsOnlyOnScreen()
{
    {
        // Lives in its own scope, so this view, manager and server are gone before the second
        // fixture starts.
        Fixture f(false);
        f.open();
        // Longer than the 100 ms poll interval, so a poll running by mistake would have sent
        // something by now.
        QTest::qWait(150);
        QVERIFY(!f.m->statusTimer);
        QCOMPARE(f.http.requests.size(), 0);
        // The setup finishing while the hub shows starts the poll.
        NimboConfig c = f.m->config();
        c.setupComplete = true;
        f.m->setConfig(c);
        QVERIFY(f.m->statusTimer);
        QVERIFY(f.http.waitForRequests(1));
        f.view->hide();
        QVERIFY(!f.m->statusTimer);
    }
    Fixture f(true);
    f.open(false);
    QVERIFY(!f.m->statusTimer);
    f.view->show();
    QVERIFY(f.m->statusTimer);
    // Two requests show that the poll repeats; one could be just the first read on show.
    QVERIFY(QTest::qWaitFor([&] { return f.http.requestsTo(QStringLiteral("/status")).size() >= 2; }, 5000));
    QVERIFY(!f.http.requestsTo(QStringLiteral("/dispatches")).isEmpty());
    f.view->hide();
    QVERIFY(!f.m->statusTimer);
    // Lets requests already under way arrive before they are counted. The 300 ms after that cover
    // three poll intervals, so a live poll would raise the count.
    QTest::qWait(50);
    const qsizetype seen = f.http.requests.size();
    QTest::qWait(300);
    QCOMPARE(f.http.requests.size(), seen);
    f.view->hide(); // again, with no timer: nothing to stop
    QVERIFY(!f.m->statusTimer);
}

// An expired token outranks the server's state: the same orange appears whether the server runs or
// is stopped.
void TestNimboHubView::statusDot_data()
{
    QTest::addColumn<int>("server"); // 0 unknown, 1 running, 2 stopped
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QColor>("color");
    const QColor orange(234, 130, 56);
    QTest::newRow("unknown") << 0 << false << orange;
    QTest::newRow("running") << 1 << false << QColor(52, 199, 89);
    QTest::newRow("stopped") << 2 << false << QColor::fromRgbF(244 / 255.0f, 241 / 255.0f, 234 / 255.0f, 0.2f);
    QTest::newRow("expired while running") << 1 << true << orange;
    QTest::newRow("expired while stopped") << 2 << true << orange;
}

void TestNimboHubView::statusDot()
{
    QFETCH(int, server);
    QFETCH(bool, expired);
    QFETCH(QColor, color);
    Fixture f(true);
    // Left unshown so that no poll replaces the status the test is about to set.
    NimboView &v = f.open(false);
    f.m->setServerStatus(server == 1   ? NimboServerStatus::running(0, {})
                         : server == 2 ? NimboServerStatus::stopped()
                                       : NimboServerStatus::unknown());
    f.m->setNimboTokenExpired(expired);
    // rgba() reduces both colours to 8 bits a channel, so one built from fractions can equal the
    // painted one; an alpha of 0.2 becomes 51.
    QCOMPARE(v.statusColor().rgba(), color.rgba());
    QCOMPARE(f.child(QStringLiteral("statusDot"))->property("dotColor").value<QColor>().rgba(), color.rgba());
}

void TestNimboHubView::keepAwakeSwitch()
{
    Fixture f(true);
    f.open();
    auto *button = f.child<DekButton>(QStringLiteral("keepAwakeButton"));
    QCOMPARE(button->toolTip(), QStringLiteral("Keep computer awake for Nimbo"));
    QCOMPARE(button->findChild<DekSymbol *>()->symbolName(), QStringLiteral("bolt"));
    // Held (as the manager reports it): the switch releases it.
    f.m->setCaffeineActive(true);
    QCOMPARE(button->toolTip(), QStringLiteral("Computer won't sleep \u2014 tap to disable"));
    QCOMPARE(button->findChild<DekSymbol *>()->symbolName(), QStringLiteral("bolt.fill"));
    // Goes the whole way round: the button asks the manager, and the manager's new state changes
    // the symbol back.
    click(button);
    QVERIFY(!f.m->caffeineActive());
    QCOMPARE(button->findChild<DekSymbol *>()->symbolName(), QStringLiteral("bolt"));
    QCOMPARE(f.child(QStringLiteral("settingsButton"))->toolTip(), QStringLiteral("Nimbo Settings"));
}

// Follows a refresh from the expired flag through the busy state and the posted token to the
// status check that takes the banner down.
void TestNimboHubView::tokenBanner()
{
    Fixture f(true);
    // Keeps the poll reporting an error; with the default body it would clear the flag and hide
    // the banner early.
    f.statusBody = R"({"authError":"token rejected"})";
    NimboView &v = f.open();
    // A slow callback, so the busy state can be seen.
    f.m->refreshAndPushToken = []() -> QCoro::Task<std::optional<QString>> {
        // Suspends the coroutine and returns to the event loop, so click() comes back while the
        // button is still disabled.
        co_await QCoro::sleepFor(150ms);
        co_return std::optional<QString>(QString::fromLatin1("fresh-token"));
    };
    v.updateState([](NimboView::State &s) { s.showNimboSettings = true; });
    QVERIFY(!f.shows(QStringLiteral("tokenExpiredBanner")));
    f.m->setNimboTokenExpired(true);
    QVERIFY(f.shows(QStringLiteral("tokenExpiredBanner")));
    // Only writes a picture when the variable is set; nothing is checked here.
    if (qEnvironmentVariableIsSet("FG_VIEW_SNAPSHOTS")) {
        f.m->setActivityLog({QStringLiteral("Server started"), QStringLiteral("Model set to haiku")});
        QTest::qWait(50);
        f.view->grab().save(QStringLiteral("/tmp/hub-settings.png"));
    }

    auto *refresh = f.child<DekButton>(QStringLiteral("refreshTokenButton"));
    click(refresh);
    QVERIFY(!refresh->isEnabled());
    QVERIFY(f.shows(QStringLiteral("refreshSpinner")));
    QVERIFY(QTest::qWaitFor([&] { return refresh->isEnabled(); }, 5000));
    QVERIFY(!f.shows(QStringLiteral("refreshSpinner")));
    // syncAuth and pushAuthToken each post the token; no user name in the configuration means "".
    QVERIFY(QTest::qWaitFor([&] { return f.http.requestsTo(QStringLiteral("/auth")).size() == 2; }, 5000));
    for (const FakeRequest &r : f.http.requestsTo(QStringLiteral("/auth")))
        QCOMPARE(r.json().value(QStringLiteral("token")).toString(), QStringLiteral("fresh-token"));
    // An optional that holds an empty string, which is not the same as the missing value expected
    // in the next test.
    QCOMPARE(f.m->config().floopUsername, std::optional<QString>(QString()));
    // The banner stays until a status check clears the flag.
    QVERIFY(f.shows(QStringLiteral("tokenExpiredBanner")));
    f.statusBody = R"({"activeDispatches":0})";
    QVERIFY(QTest::qWaitFor([&] { return !f.shows(QStringLiteral("tokenExpiredBanner")); }, 5000));
}

// Covers both ways of getting no token, no callback and a callback that returns nothing. Neither
// may post to /auth or touch the stored user name.
void TestNimboHubView::tokenRefreshWithoutTokenStoresNothing()
{
    Fixture f(true);
    NimboView &v = f.open(false);
    v.updateState([](NimboView::State &s) { s.showNimboSettings = true; });
    f.m->setNimboTokenExpired(true);
    // The default status answer clears the expired flag, so both clicks below come before the test
    // first waits.
    f.view->show();
    auto *refresh = f.child<DekButton>(QStringLiteral("refreshTokenButton"));
    // No callback: back at once.
    click(refresh);
    QVERIFY(refresh->isEnabled());
    QVERIFY(!v.state().isManuallyRefreshing);
    // A callback without a token.
    f.m->refreshAndPushToken = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    click(refresh);
    QVERIFY(QTest::qWaitFor([&] { return refresh->isEnabled(); }, 5000));
    // Something that must not happen can't be waited for, so a wrongly sent request gets 100 ms to
    // arrive.
    QTest::qWait(100);
    QVERIFY(f.http.requestsTo(QStringLiteral("/auth")).isEmpty());
    QVERIFY(!f.m->config().floopUsername);
}

void TestNimboHubView::activityLog()
{
    Fixture f(true);
    NimboView &v = f.open();
    v.updateState([](NimboView::State &s) { s.showNimboSettings = true; });
    QVERIFY(f.shows(QStringLiteral("noActivity")));
    QCOMPARE(f.child<QLabel>(QStringLiteral("noActivity"))->text(), QStringLiteral("No activity yet"));
    QVERIFY(!f.shows(QStringLiteral("copyLogButton")));
    click(f.child(QStringLiteral("fullDebugButton")));
    QCOMPARE(f.opened, QList<QUrl>{QUrl(f.http.baseUrl() + QStringLiteral("/debug"))});

    f.m->logActivity(QStringLiteral("only line"));
    // Polled rather than read at once, so the page may follow a logged line on a later turn of the
    // event loop.
    QVERIFY(QTest::qWaitFor([&] { return f.shows(QStringLiteral("copyLogButton")); }, 2000));
    QVERIFY(!f.shows(QStringLiteral("noActivity")));
    click(f.child(QStringLiteral("copyLogButton")));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("only line"));

    // Fifty kept, numbered from 1; one more drops the oldest.
    for (int i = 2; i <= 51; ++i)
        f.m->logActivity(QStringLiteral("line %1").arg(i));
    QVERIFY(QTest::qWaitFor([&] { return f.m->activityLog().size() == 50 && f.m->activityLog().first() == "line 2"; }, 2000));
    const QStringList rows = logTexts(v);
    QCOMPARE(rows.size(), 50);
    QCOMPARE(rows.first(), QStringLiteral("1 line 2"));
    QCOMPARE(rows.last(), QStringLiteral("50 line 51"));
    click(f.child(QStringLiteral("copyLogButton")));
    // None of these entries holds a line feed, so the pieces match the entries one to one.
    QCOMPARE(QApplication::clipboard()->text().split(QLatin1Char('\n')).size(), 50);
    // The list scrolls inside the card past 200.
    QVERIFY(QTest::qWaitFor([&] { return f.child(QStringLiteral("activityLogRows"))->height() == 200; }, 2000));

    // At most two lines per entry, line feeds included.
    f.m->setActivityLog({QStringLiteral("one\ntwo\nthree")});
    auto *text = f.child<DekClampedText>(QStringLiteral("logText"));
    // The entry has three lines and two are allowed, so the second must end in an ellipsis to show
    // that "three" was cut.
    const QStringList lines = text->visibleLines(300);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first(), QStringLiteral("one"));
    QVERIFY(lines.last().endsWith(QChar(0x2026)));
    // A cut never splits an emoji: what is kept ends on a whole character.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // One family is three emoji of two UTF-16 units and two joiners, 8 units in all, so forty of
    // them make 320.
    QString many;
    for (int i = 0; i < 40; ++i)
        many += family;
    f.m->setActivityLog({QStringLiteral("a\n") + many + QStringLiteral("\nc")});
    text = f.child<DekClampedText>(QStringLiteral("logText"));
    // Several widths move the cut to different places in the text.
    for (const int width : {60, 97, 151}) {
        const QString last = text->visibleLines(width).last();
        QVERIFY(last.endsWith(QChar(0x2026)));
        const QString kept = last.chopped(1);
        // A length of 16 is two whole families; 19 would leave 3 units, a family cut in the
        // middle.
        QCOMPARE(kept.size() % family.size(), 0);
    }
}

// Checks the count and both ends of the list, so a change of order at either end shows.
void TestNimboHubView::examplePrompts()
{
    const auto &prompts = NimboView::examplePrompts();
    QCOMPARE(prompts.size(), 5);
    QCOMPARE(prompts.first().emoji, QStringLiteral("\U0001F4DD"));
    QCOMPARE(prompts.first().prompt, QStringLiteral("Hey Nimbo, post to LinkedIn about what I'm building"));
    QCOMPARE(prompts.last().prompt, QStringLiteral("Hey Nimbo, draft an email to my team about tomorrow"));
}

// Expands to main() with an application object; the generated moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestNimboHubView)
#include "tst_nimbo_hub_view.moc"
