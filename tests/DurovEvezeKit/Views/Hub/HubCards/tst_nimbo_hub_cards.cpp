/*
 * Drives the settings page of the hub with taps, typing and state changes, and checks what it
 * shows and what reaches the manager, the fake server and the activity log. Fixture ties the
 * pieces together: it shortens the timings, points service addresses and repair downloads at one
 * FakeHttpServer and builds a NimboManager, over which open() puts a NimboView. A test sets routes
 * or config, acts, then often waits with QTRY macros, because replies and log entries arrive
 * through the event loop. Some tests need no hub and call the diagnostics, card or report code
 * directly.
 */
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekSymbol.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "LayoutCheck.h"
#include "NimboChromeCard.h"
#include "NimboDebugExport.h"
#include "NimboDiagnostics.h"
#include "NimboHubCards.h"
#include "NimboServerActions.h"
#include "NimboManager.h"
#include "NimboServerStatus.h"
#include "NimboTelegramSetupFlow.h"
#include "NimboToolsCard.h"
#include "NimboView.h"
#include "QrCode.h"
#include "TestHome.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <memory>

namespace {
// The constructor sets these variables and the destructor removes them, both by walking this one
// list, so a name added here is handled at both ends.
const char *const kDownloadVariables[] = {"FG_NODE_DOWNLOAD_URL", "FG_FFMPEG_DOWNLOAD_URL", "FG_CHROMIUM_DOWNLOAD_URL"};

// A hub on its settings page over a manager aimed at a fake agent server.
struct Fixture {
    // The home and the server are declared before the manager and the view, which use them, so
    // they are built first and destroyed last.
    TestHome home;
    FakeHttpServer http;
    std::unique_ptr<NimboManager> m;
    std::unique_ptr<NimboView> view;
    // Links the hub wanted to open, in the order of the taps. open() fills it through the view's
    // openURL hook, so no real browser starts.
    QList<QUrl> opened;
    int chatTests = 0;
    // Completion callback of the latest chat test. It is kept instead of called, so a test decides
    // when the send ends and with which result.
    std::function<void(bool)> chatDone;
    // The /status route reads this member at each request, so a test can assign another reply
    // midway and the next request gets it.
    FakeResponse status = FakeResponse::json(200, QByteArray(R"({"activeDispatches":0})"));

    Fixture()
    {
        // The holds and delays are cut to a few milliseconds. They belong to the whole process and
        // not to one hub, which is why the destructor sets the defaults again.
        NimboHubCards::Timing t;
        t.repairRestartMs = 20;
        t.browserRepairMs = 20;
        t.tokenRepairMs = 20;
        t.serverRepairStartMs = 10;
        t.serverRepairEndMs = 20;
        t.reinstallAllEndMs = 20;
        NimboHubCards::setTiming(t);
        NimboServerActions::Timing at;
        at.workDelayMs = 5;
        at.settleMs = 30;
        at.restartStopMs = 20;
        at.restartSyncMs = 10;
        NimboServerActions::timing() = at;
        // Downloads of the repairs go to the fake server, never outside.
        for (const char *name : kDownloadVariables)
            qputenv(name, http.baseUrl().toUtf8());
        // Has to come after the variables are set, so that the addresses are read again with the
        // fake server in them, and before the manager is built.
        Endpoints::reload();

        m = std::make_unique<NimboManager>();
        m->webhookBase = http.baseUrl();
        m->statusURL = QUrl(http.baseUrl() + QStringLiteral("/status"));
        m->signallingBase = http.baseUrl();
        m->devToolsBase = http.baseUrl();
        m->telegramApiBase = http.baseUrl() + QStringLiteral("/tg");
        NimboManager::SystemLocations loc;
        // Stands in for the system's launchctl: a script that reports success at once, so starting
        // and stopping the server leaves the real launch agents of the machine alone.
        loc.launchctl = FakeExecutable::write(home.path() + QStringLiteral("/tool"), QStringLiteral("launchctl"),
                                              "exit 0\n");
        loc.sharedLogDir = home.path() + QStringLiteral("/logs");
        m->setSystemLocations(loc);
        NimboManager::ServerTiming st;
        st.stopResetMs = 10;
        st.startRecheckMs = 10;
        m->setServerTiming(st);
        NimboConfig c;
        // Starts from a finished setup. reinstallAndUninstall() later checks that uninstalling
        // turns this back to false.
        c.setupComplete = true;
        m->setConfig(c);
        http.onHandler("GET", QStringLiteral("/status"), [this](const FakeRequest &) { return status; });
        http.on("GET", QStringLiteral("/dispatches"), FakeResponse::json(200, QByteArray(R"({"dispatches":[]})")));
        http.on("GET", QStringLiteral("/login-status"), FakeResponse::json(200, QByteArray(R"({"services":[]})")));
    }
    ~Fixture()
    {
        // The view holds a plain pointer to the manager, so it goes first. The timings and
        // addresses are restored after both are gone, so neither sees them change while it lives.
        view.reset();
        m.reset();
        NimboHubCards::setTiming({});
        NimboServerActions::timing() = {};
        for (const char *name : kDownloadVariables)
            qunsetenv(name);
        Endpoints::reload();
    }

    // Can be called again for a new hub over the same manager, as after a tab change. Reset the
    // view first in that case: make_unique builds the new hub before the assignment destroys an
    // old one, so two would exist for a moment.
    NimboView &open()
    {
        // The first name is the account that floopChatTest() expects to read as "@ann". The last
        // argument is the function that sends a chat test; it counts the call and stores the
        // callback.
        view = std::make_unique<NimboView>(m.get(), QStringLiteral("ann"), QStringLiteral("Ann Lee"), QString(),
                                           QStringLiteral("tok-1"), [] {}, [this](std::function<void(bool)> done) {
                                               ++chatTests;
                                               chatDone = std::move(done);
                                           });
        view->openURL = [this](const QUrl &u) { opened << u; };
        view->setScreenFactories({}, {});
        view->updateState([](NimboView::State &s) { s.showNimboSettings = true; });
        view->resize(420, 1400);
        view->show();
        return *view;
    }
    void set(const std::function<void(NimboView::State &)> &change) { view->updateState(change); }

    // Needs an open hub, as the view is used without a check; so do shows(), text() and labels()
    // below. The result is null when no child of that type has the name.
    template <typename W = QWidget> W *child(const QString &name) const { return view->findChild<W *>(name); }
    bool shows(const QString &name) const
    {
        QWidget *w = child(name);
        return w && w->isVisibleTo(view.get());
    }
    QString text(const QString &name) const
    {
        if (auto *l = child<QLabel>(name))
            return l->text();
        if (auto *t = child<DekClampedText>(name))
            return t->text();
        return QStringLiteral("<none>");
    }
    // The texts of the labels inside a widget, in layout order.
    QStringList labels(const QString &name) const
    {
        QStringList out;
        if (QWidget *w = child(name))
            for (auto *l : w->findChildren<QLabel *>())
                if (l->isVisibleTo(w) && !l->text().isEmpty())
                    out << l->text();
        return out;
    }
    // Wrapped texts take their height for the width they get, and the page's
    // scroll area learns it a pass later: events run until no child moves.
    void settle()
    {
        // A hidden child adds an empty rectangle instead of being left out. Hiding or showing one
        // thus counts as a change, and the entries stay comparable between passes.
        auto geometries = [this] {
            QList<QRect> out;
            for (const QWidget *w : view->findChildren<QWidget *>())
                out.append(w->isVisible() ? w->geometry() : QRect());
            return out;
        };
        QList<QRect> before = geometries();
        // The first pass never ends the loop, because a layout request may be answered one round
        // later than it was posted. So at least two passes run, and after 20 the loop gives up
        // waiting and the checks go ahead with what is there.
        for (int pass = 0; pass < 20; ++pass) {
            QCoreApplication::processEvents();
            const QList<QRect> now = geometries();
            if (pass > 0 && now == before)
                return;
            before = now;
        }
    }
    // The hub at the popover's sizes: nothing cut, nothing overlapping. The
    // pictures go to the test's own temporary folder.
    void snapshot(const QString &file)
    {
        // The size is put back at the end so that later steps of the test find the hub as it was.
        // A layout problem leaves the function early, with the narrow size still set.
        const QSize before = view->size();
        for (const int width : {385, 360}) {
            view->resize(width, 600);
            settle();
            const QStringList problems = LayoutCheck::problems(view.get());
            // Saved before the check, so a failing layout leaves its picture behind. The width
            // goes in front of the name: "hubcards-tools.png" becomes "385-hubcards-tools.png" and
            // "360-hubcards-tools.png".
            LayoutCheck::savePicture(view.get(), QString::number(width) + QLatin1Char('-') + file);
            QVERIFY2(problems.isEmpty(), LayoutCheck::message(problems).constData());
        }
        view->resize(before);
        QCoreApplication::processEvents();
    }
};

// A failed check here returns to the test, which then goes on to its next line with the failure
// already recorded. Pass widgets of a hub that is shown, or the visibility check fails.
void click(QWidget *w)
{
    QVERIFY(w);
    QVERIFY(w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

NimboStats stats(qint64 done)
{
    NimboStats s;
    s.done = done;
    return s;
}

// Lets a test write health rows as short tuples of name, passed or not, and detail.
QList<NimboView::HealthResult> rows(const QList<std::tuple<QString, bool, QString>> &list)
{
    QList<NimboView::HealthResult> out;
    for (const auto &[n, ok, d] : list)
        out.append({n, ok, d});
    return out;
}

// Turns the rows into one line that a comparison can print, for example "Node.js ok v22 | Claude
// CLI bad nf". An empty detail still leaves the space after the word, so "Claude CLI bad "
// followed by the separator has two spaces in a row.
QString describe(const QList<NimboView::HealthResult> &r)
{
    QStringList out;
    for (const auto &x : r)
        out << x.name + (x.ok ? QStringLiteral(" ok ") : QStringLiteral(" bad ")) + x.detail;
    return out.join(QStringLiteral(" | "));
}
} // namespace

// Most tests make their own Fixture, so routes, config and log start afresh. Slots ending in _data
// fill the table for the slot of the same name, which then runs once for each row.
class TestNimboHubCards : public QObject {
    Q_OBJECT
private slots:
    void cardsFillTheirSlots();
    void serverStatusRow_data();
    void serverStatusRow();
    void serverActionUnderWay();
    void startStopRunsLabelledAction();
    void modelChoice();
    void diagnosticsGroupFollowsState();
    void parseHealthChecks_data();
    void parseHealthChecks();
    void healthCheckAndFallbacks();
    void nodePathMismatchRegeneratesLaunchAgents();
    void serverRepairEndsWithHealthCheck();
    void failedInstallRepairs_data();
    void failedInstallRepairs();
    void agentTest_data();
    void agentTest();
    void serviceTables();
    void browserCardWithoutChromium();
    void browserCardWithChromium();
    void oneChromiumDownloadAcrossRebuiltHubs();
    void serviceLists();
    void chromeCardAloneAsks_data();
    void chromeCardAloneAsks();
    void floopChatTest();
    void telegramRow();
    void telegramSetupFlow();
    void qrCodes();
    void toolTiles();
    void reinstallAndUninstall();
    void debugReport();
    void debugReportMissingInputs();
    void debugExportToClipboard();
    void debugLogTailIsBounded();
};

void TestNimboHubCards::cardsFillTheirSlots()
{
    Fixture f;
    f.open();
    // The card and the frame around it are looked up separately, since a frame could be there with
    // its slot left empty.
    QVERIFY(f.shows(QStringLiteral("serverCard")));
    QVERIFY(f.shows(QStringLiteral("serverCardFrame")));
    f.snapshot(QStringLiteral("hubcards-settings.png"));
}

void TestNimboHubCards::serverStatusRow_data()
{
    QTest::addColumn<NimboServerStatus>("status");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QString>("counters");
    // An empty counters column means the counters are hidden. In the running row 12 comes from
    // stats(12) and 1 from the first argument of running(). Restart is offered in that row alone,
    // as there is nothing to restart in the other two.
    QTest::newRow("unknown") << NimboServerStatus::unknown() << "Checking..." << "STARTING..." << false << "";
    QTest::newRow("stopped") << NimboServerStatus::stopped() << "Stopped" << "START" << false << "";
    QTest::newRow("running") << NimboServerStatus::running(1, stats(12)) << "Running" << "STOP" << true
                             << "12 wishes fulfilled \u00B7 1 active";
}

void TestNimboHubCards::serverStatusRow()
{
    QFETCH(NimboServerStatus, status);
    QFETCH(QString, word);
    QFETCH(QString, button);
    QFETCH(bool, restart);
    QFETCH(QString, counters);
    Fixture f;
    f.open();
    // Set after the hub is open, so the row has to follow the manager's change by itself. A hub
    // that read the status just once while being built would fail here.
    f.m->setServerStatus(status);
    QCOMPARE(f.text(QStringLiteral("serverStateWord")), word);
    QVERIFY(f.shows(QStringLiteral("serverStateWord")));
    QVERIFY(!f.shows(QStringLiteral("serverCardActionLabel")));
    QCOMPARE(f.labels(QStringLiteral("startStopButton")), QStringList{button});
    QCOMPARE(f.shows(QStringLiteral("restartButton")), restart);
    QCOMPARE(f.shows(QStringLiteral("serverCounters")), !counters.isEmpty());
    if (!counters.isEmpty())
        QCOMPARE(f.text(QStringLiteral("serverCounters")), counters);
    // The version shows only once the server has named one.
    QVERIFY(!f.shows(QStringLiteral("serverVersion")));
    // The manager holds the bare number and the card adds the "v" in front.
    f.m->setNimboServerVersion(QStringLiteral("1.4.2"));
    QCOMPARE(f.text(QStringLiteral("serverVersion")), QStringLiteral("v1.4.2"));
    QVERIFY(f.shows(QStringLiteral("serverVersion")));
}

void TestNimboHubCards::serverActionUnderWay()
{
    Fixture f;
    f.open();
    // A running server has counters and a restart button, so the loop below can tell that an
    // action hides the button but leaves the counters.
    f.m->setServerStatus(NimboServerStatus::running(0, stats(3)));
    // The last entry stands for an action without a label of its own: it gets the general text
    // instead of an empty line.
    const QList<QPair<QString, QString>> table = {{QStringLiteral("stopping"), QStringLiteral("Stopping server...")},
                                                  {QStringLiteral("syncing"), QStringLiteral("Syncing files...")},
                                                  {QStringLiteral("starting"), QStringLiteral("Starting server...")},
                                                  {QStringLiteral("other"), QStringLiteral("Cooking up...")}};
    for (const auto &[action, label] : table) {
        f.set([&](NimboView::State &s) { s.serverAction = action; });
        QCOMPARE(f.text(QStringLiteral("serverCardActionLabel")), label);
        QVERIFY(f.shows(QStringLiteral("serverCardActionLabel")));
        QVERIFY(!f.shows(QStringLiteral("serverStateWord")));
        QVERIFY(!f.shows(QStringLiteral("startStopButton")));
        QVERIFY(!f.shows(QStringLiteral("restartButton")));
        QVERIFY(f.shows(QStringLiteral("serverCounters")));
    }
}

void TestNimboHubCards::startStopRunsLabelledAction()
{
    Fixture f;
    f.open();
    f.m->setServerStatus(NimboServerStatus::stopped());
    click(f.child(QStringLiteral("startStopButton")));
    // Checked without waiting: the label must be up as soon as the tap returns, so that the button
    // is gone before a second tap can start another action.
    QCOMPARE(f.view->state().serverAction, std::optional<QString>(QStringLiteral("starting")));
    QVERIFY(!f.shows(QStringLiteral("startStopButton")));
    // The label comes down after the hold and the status is read again.
    QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().serverAction, 3000);
    // The status was set to stopped by hand. It turns to running when the action reads the fake
    // server's /status route again, which answers with 200.
    QTRY_VERIFY_WITH_TIMEOUT(f.m->serverStatus().isRunning(), 3000);
    QVERIFY(f.shows(QStringLiteral("startStopButton")));
    QCOMPARE(f.labels(QStringLiteral("startStopButton")), QStringList{QStringLiteral("STOP")});

    // Restart walks through its three labels.
    QStringList seen;
    QObject alive; // dies before the locals its connections capture
    // stateChanged also fires for other parts of the state, so a value is added just when it
    // differs from the last one. A cleared action is written as "-", which marks the end of the
    // walk.
    QObject::connect(f.view.get(), &NimboView::stateChanged, &alive, [&] {
        const auto a = f.view->state().serverAction;
        const QString v = a.value_or(QStringLiteral("-"));
        if (seen.isEmpty() || seen.last() != v)
            seen << v;
    });
    click(f.child(QStringLiteral("restartButton")));
    QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().serverAction, 3000);
    QCOMPARE(seen, (QStringList{QStringLiteral("stopping"), QStringLiteral("syncing"), QStringLiteral("starting"),
                                QStringLiteral("-")}));
}

void TestNimboHubCards::modelChoice()
{
    Fixture f;
    f.open();
    // The highlighted option is known by its bold label. A list is returned instead of one name,
    // so that two highlighted options, or none, show up in the comparison.
    auto selected = [&] {
        QStringList out;
        for (const QString &model : {QStringLiteral("sonnet"), QStringLiteral("haiku")}) {
            auto *label = f.child(QStringLiteral("modelOption_") + model)->findChild<QLabel *>();
            if (label->font().weight() == QFont::Bold)
                out << label->text();
        }
        return out;
    };
    // The fixture's config names no model, and the card then highlights Sonnet.
    QCOMPARE(selected(), QStringList{QStringLiteral("Sonnet")});
    click(f.child(QStringLiteral("modelOption_haiku")));
    QCOMPARE(f.m->config().preferredModel, std::optional<QString>(QStringLiteral("haiku")));
    QCOMPARE(selected(), QStringList{QStringLiteral("Haiku")});
    // An identifier outside the list highlights neither option.
    NimboConfig c = f.m->config();
    c.preferredModel = QStringLiteral("opus");
    f.m->setConfig(c);
    // The change comes from the config and not from a tap, so this also shows that the highlight
    // follows the manager.
    QCOMPARE(selected(), QStringList());
    // Tapping the highlighted option still stores it.
    click(f.child(QStringLiteral("modelOption_sonnet")));
    click(f.child(QStringLiteral("modelOption_sonnet")));
    QCOMPARE(f.m->config().preferredModel, std::optional<QString>(QStringLiteral("sonnet")));
    // count() looks for entries equal to the whole text. The two taps on Sonnet make two of them,
    // and the earlier tap on Haiku does not match.
    QTRY_COMPARE(f.m->activityLog().count(QStringLiteral("Model set to sonnet")), 2);
}

void TestNimboHubCards::diagnosticsGroupFollowsState()
{
    Fixture f;
    f.open();
    // No rows: nothing follows the diagnostics button, whatever else the state holds.
    f.set([](NimboView::State &s) {
        // An error and a test result are set without any health row, to show that the rows decide
        // whether the group appears.
        s.fixError = QStringLiteral("Node.js: boom");
        s.testResult = NimboView::TestResult{true, QStringLiteral("hi")};
    });
    QVERIFY(f.shows(QStringLiteral("runDiagnosticsButton")));
    QVERIFY(!f.shows(QStringLiteral("diagnosticsGroup")));
    QVERIFY(!f.shows(QStringLiteral("testNimboButton")));

    f.set([](NimboView::State &s) {
        s.healthResults = rows({{QStringLiteral("Node.js"), false, QStringLiteral("missing node")},
                                {QStringLiteral("Claude -p"), true, QStringLiteral("working")},
                                {QStringLiteral("Server version"), false, QStringLiteral("outdated")}});
    });
    QVERIFY(f.shows(QStringLiteral("diagnosticsGroup")));
    QVERIFY(f.shows(QStringLiteral("fixButton_Node.js")));
    // Uses child() and not shows(): the button must not exist at all, which is more than being
    // hidden. The same goes for the row without a repair below.
    QVERIFY(!f.child(QStringLiteral("fixButton_Claude -p"))); // passing rows have none
    QVERIFY(!f.child(QStringLiteral("fixButton_Server version"))); // no repair for it
    // Node.js and Server version are the two. A failing row counts here even when it has no repair
    // of its own.
    QVERIFY(f.shows(QStringLiteral("reinstallEverythingButton"))); // two failing rows
    QCOMPARE(f.text(QStringLiteral("fixErrorText")), QStringLiteral("Node.js: boom"));
    QVERIFY(f.shows(QStringLiteral("testOutcome")));
    f.snapshot(QStringLiteral("hubcards-diagnostics.png"));
    // Long texts wrap and the group grows: every button keeps the height it needs.
    f.set([](NimboView::State &s) {
        // The texts mix long English, an emoji and Hebrew, which runs from right to left and may
        // come from another font with another line height. The snapshot afterwards checks that
        // none of it is cut or overlaps at either width.
        s.fixError = QStringLiteral("Node.js: the download of the runtime failed because the server answered 503 "
                                    "Service Unavailable twice \U0001F62C \u05E9\u05DC\u05D5\u05DD");
        s.testResult = NimboView::TestResult{false, QStringLiteral("Server error: Connection refused while "
                                                                   "talking to the agent on its loopback port 7778")};
        s.healthResults = rows({{QStringLiteral("Node.js"), false, QStringLiteral("missing node binary in the tools folder")},
                                {QStringLiteral("Claude CLI"), false, QStringLiteral("not installed \U0001F916")},
                                {QStringLiteral("Browser CDP"), false, QStringLiteral("\u05D3\u05E4\u05D3\u05E4\u05DF")}});
    });
    f.snapshot(QStringLiteral("hubcards-diagnostics-long.png"));
    // Back to the short rows, of which two fail, so that the next step can take one away.
    f.set([](NimboView::State &s) {
        s.healthResults = rows({{QStringLiteral("Node.js"), false, QStringLiteral("missing node")},
                                {QStringLiteral("Claude -p"), true, QStringLiteral("working")},
                                {QStringLiteral("Server version"), false, QStringLiteral("outdated")}});
    });

    // One failing row: no reinstall-everything.
    f.set([](NimboView::State &s) { s.healthResults.removeLast(); });
    // The row removed was the failing Server version. Node.js is left as the one failure, since
    // Claude -p passes.
    QVERIFY(!f.shows(QStringLiteral("reinstallEverythingButton")));

    // A repair under way: its row reads FIXING..., every repair control is disabled.
    f.set([](NimboView::State &s) {
        // Two failing rows with a repair each are needed here: one to read FIXING... and the other
        // to show that it is disabled while its text stays FIX.
        s.healthResults = rows({{QStringLiteral("Node.js"), false, QString()},
                                {QStringLiteral("Auth Token"), false, QStringLiteral("missing")}});
        s.fixingItem = QStringLiteral("Auth Token");
    });
    QCOMPARE(f.labels(QStringLiteral("fixButton_Auth Token")), QStringList{QStringLiteral("FIXING...")});
    QCOMPARE(f.labels(QStringLiteral("fixButton_Node.js")), QStringList{QStringLiteral("FIX")});
    QVERIFY(!f.child(QStringLiteral("fixButton_Node.js"))->isEnabled());
    QVERIFY(!f.child(QStringLiteral("reinstallEverythingButton"))->isEnabled());
    // The tools card's reinstall: all disabled, no FIXING..., reinstall label kept.
    f.set([](NimboView::State &s) { s.fixingItem = QStringLiteral("reinstall"); });
    // fixingItem is one value shared by the row repairs, the tools card and the full reinstall.
    // "reinstall" matches no row, so the texts stay as they were, but any value at all disables
    // the repair controls.
    QCOMPARE(f.labels(QStringLiteral("fixButton_Auth Token")), QStringList{QStringLiteral("FIX")});
    QCOMPARE(f.labels(QStringLiteral("reinstallEverythingButton")), QStringList{QStringLiteral("REINSTALL EVERYTHING")});
    QVERIFY(!f.child(QStringLiteral("fixButton_Auth Token"))->isEnabled());
    f.set([](NimboView::State &s) { s.fixingItem = QStringLiteral("all"); });
    // The value "all" belongs to this button, so now its text changes, as a row's does when its
    // own name is set.
    QCOMPARE(f.labels(QStringLiteral("reinstallEverythingButton")), QStringList{QStringLiteral("REINSTALLING...")});

    // Test under way and a failed outcome.
    f.set([](NimboView::State &s) {
        // Both are set together: the button shows the running test while the outcome of an earlier
        // one stays visible with its failure mark.
        s.testRunning = true;
        s.testResult = NimboView::TestResult{false, QStringLiteral("nope")};
    });
    QCOMPARE(f.labels(QStringLiteral("testNimboButton")), QStringList{QStringLiteral("TESTING...")});
    QVERIFY(!f.child(QStringLiteral("testNimboButton"))->isEnabled());
    QCOMPARE(f.child<QWidget>(QStringLiteral("testOutcome"))->findChild<DekSymbol *>()->symbolName(),
             QStringLiteral("xmark.circle.fill"));
    f.set([](NimboView::State &s) { s.healthCheckRunning = true; });
    QCOMPARE(f.labels(QStringLiteral("runDiagnosticsButton")), QStringList{QStringLiteral("CHECKING...")});
    QVERIFY(!f.child(QStringLiteral("runDiagnosticsButton"))->isEnabled());
}

void TestNimboHubCards::parseHealthChecks_data()
{
    QTest::addColumn<QByteArray>("checks");
    QTest::addColumn<QString>("rows");
    QTest::newRow("empty") << QByteArray("{}") << "";
    // One entry of each known kind. A detail comes from the reply where it has one, such as the
    // version or the browser, and otherwise from a fixed word: "working" for the spawn check and
    // "set" for the token.
    QTest::newRow("all") << QByteArray(R"({"node":{"ok":true,"version":"v22"},"claude":{"ok":false,"error":"nf"},
        "claudeSpawn":{"ok":true},"chrome":{"ok":true,"browser":"Chrome/1"},"env":{"floopToken":true},
        "polling":{"active":true,"pollCount":7}})")
                         << "Node.js ok v22 | Claude CLI bad nf | Claude -p ok working | Browser CDP ok Chrome/1 | "
                            "Auth Token ok set | Polling ok 7 polls";
    // The reply names env and polling before chrome, yet the expected rows keep the fixed order
    // with the browser ahead of the token. A missing token or a missing "ok" counts as a failure,
    // and the 9 polls are not shown while polling is inactive.
    QTest::newRow("failures") << QByteArray(R"({"claudeSpawn":{"ok":false},"env":{},"polling":{"active":false,
        "pollCount":9},"chrome":{"error":"down"}})")
                              << "Claude -p bad failed | Browser CDP bad down | Auth Token bad missing | "
                                 "Polling bad not started";
    // A "node" that is not an object gives no row. For "claude" the text "yes" is not the boolean
    // true, so the row is bad, and neither a numeric version nor a missing error yields a detail.
    QTest::newRow("wrong types") << QByteArray(R"({"node":"x","claude":{"ok":"yes","version":3},
        "polling":{"active":true}})")
                                 << "Claude CLI bad  | Polling ok 0 polls";
    // A count that is not a whole number is no count.
    QTest::newRow("fractional count") << QByteArray(R"({"polling":{"active":true,"pollCount":7.5}})")
                                      << "Polling ok 0 polls";
}

void TestNimboHubCards::parseHealthChecks()
{
    QFETCH(QByteArray, checks);
    QFETCH(QString, rows);
    Fixture f;
    // The parser takes the manager alone, so no hub is opened here.
    QCOMPARE(describe(NimboDiagnostics::parseHealthChecks(f.m.get(), QJsonDocument::fromJson(checks).object())), rows);
}

void TestNimboHubCards::healthCheckAndFallbacks()
{
    Fixture f;
    f.open();
    FakeResponse health = FakeResponse::json(200, QByteArray(R"({"checks":{"env":{"floopToken":false}}})"));
    // The handler refers to the local reply, so assigning to it below changes what the next check
    // receives. The variable must outlive the requests of this test.
    f.http.onHandler("GET", QStringLiteral("/health"), [&](const FakeRequest &) { return health; });
    click(f.child(QStringLiteral("runDiagnosticsButton")));
    // The flag has to be up when the tap returns. Otherwise the wait below would pass at once,
    // before the reply is in.
    QVERIFY(f.view->state().healthCheckRunning);
    QTRY_VERIFY(!f.view->state().healthCheckRunning);
    QCOMPARE(describe(f.view->state().healthResults), QStringLiteral("Auth Token bad missing"));
    QVERIFY(f.shows(QStringLiteral("fixButton_Auth Token")));

    // A health reply without checks falls back to the status route.
    health = FakeResponse::json(500, QByteArray("{}"));
    f.status = FakeResponse::json(200, QByteArray(R"({"activeDispatches":2})"));
    NimboDiagnostics::runHealthCheck(f.view.get());
    // The old rows go when a check starts, so results of the earlier check are not taken for new
    // ones while this one runs.
    QVERIFY(f.view->state().healthResults.isEmpty());
    QTRY_VERIFY(!f.view->state().healthCheckRunning);
    // Without checks the server is known to answer but not to know the newer route. That gives one
    // passing row with the active count from /status and one failing row about the version.
    QCOMPARE(describe(f.view->state().healthResults),
             QStringLiteral("Server ok running (2 active) | Server version bad outdated \u2014 restart app to update"));

    // A count that is not a whole number is no count.
    f.status = FakeResponse::json(200, QByteArray(R"({"activeDispatches":2.5})"));
    NimboDiagnostics::runHealthCheck(f.view.get());
    QTRY_VERIFY(!f.view->state().healthCheckRunning);
    // value(0) gives an empty row when the list is empty, so a missing result fails the comparison
    // instead of stopping the program. The 2.5 is read as 0 and not rounded to 2.
    QCOMPARE(f.view->state().healthResults.value(0).detail, QStringLiteral("running (0 active)"));

    // No server at all.
    f.m->webhookBase = QStringLiteral("http://127.0.0.1:1");
    NimboDiagnostics::runHealthCheck(f.view.get());
    QTRY_VERIFY(!f.view->state().healthCheckRunning);
    // With no answer there is a single failing row for the server. Its detail depends on the
    // network error, so the test asks just for some text.
    QCOMPARE(f.view->state().healthResults.size(), 1);
    QCOMPARE(f.view->state().healthResults[0].name, QStringLiteral("Server"));
    QVERIFY(!f.view->state().healthResults[0].ok);
    QVERIFY(!f.view->state().healthResults[0].detail.isEmpty());
}

void TestNimboHubCards::nodePathMismatchRegeneratesLaunchAgents()
{
    Fixture f;
    const QString plist = NimboManager::launchAgentPath(QString::fromLatin1(NimboManager::serverLabel));
    QDir().mkpath(QFileInfo(plist).path());
    QFile file(plist);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file needs no real launch agent format here: what matters is that it contains the path
    // /opt/node/bin/node.
    file.write("ExecStart=/opt/node/bin/node server.mjs\n");
    file.close();
    const auto checks = [](const char *json) { return QJsonDocument::fromJson(json).object(); };
    // Three replies that must leave the file alone: the same path as in the file, a path from a
    // failed node check, and an empty path.
    NimboDiagnostics::parseHealthChecks(f.m.get(), checks(R"({"node":{"ok":true,"path":"/opt/node/bin/node"}})"));
    NimboDiagnostics::parseHealthChecks(f.m.get(), checks(R"({"node":{"ok":false,"path":"/x/node"}})"));
    NimboDiagnostics::parseHealthChecks(f.m.get(), checks(R"({"node":{"ok":true,"path":""}})"));
    // Lets a queued log entry arrive before the log is checked, so that the empty result means
    // something.
    QCoreApplication::processEvents();
    QVERIFY(f.m->activityLog().filter(QStringLiteral("Node path mismatch")).isEmpty());
    // Node works and its path is not in the file, so this is the one case that regenerates it. The
    // log must hold a single such entry, naming the new path.
    NimboDiagnostics::parseHealthChecks(f.m.get(), checks(R"({"node":{"ok":true,"path":"/usr/new/node"}})"));
    QTRY_COMPARE(f.m->activityLog().filter(QStringLiteral("Node path mismatch")),
                 QStringList{QStringLiteral("Node path mismatch \u2014 plist has wrong path, regenerating with /usr/new/node")});
}

void TestNimboHubCards::serverRepairEndsWithHealthCheck()
{
    Fixture f;
    f.open();
    // The reply keeps saying that polling is inactive, so the row fails again after each check and
    // its FIX button comes back.
    f.http.on("GET", QStringLiteral("/health"),
              FakeResponse::json(200, QByteArray(R"({"checks":{"polling":{"active":false}}})")));
    NimboDiagnostics::runHealthCheck(f.view.get());
    QTRY_VERIFY(f.shows(QStringLiteral("fixButton_Polling")));
    f.set([](NimboView::State &s) { s.fixError = QStringLiteral("old"); });
    // Counted before the tap, because the check above has already sent a request. The repair is
    // proven by a further one.
    const int healthBefore = f.http.requestsTo(QStringLiteral("/health")).size();
    click(f.child(QStringLiteral("fixButton_Polling")));
    // The tap marks the row as being repaired and drops the old error in one go, before any timer
    // runs.
    QCOMPARE(f.view->state().fixingItem, std::optional<QString>(QStringLiteral("Polling")));
    QVERIFY(!f.view->state().fixError);
    QTRY_VERIFY(!f.view->state().fixingItem);
    QTRY_VERIFY(f.http.requestsTo(QStringLiteral("/health")).size() > healthBefore);
    QTRY_VERIFY(f.m->activityLog().contains(QStringLiteral("Restarting server...")));
    // A repair is looked up by the exact row name. "Server version" has none, and "node.js" in
    // lower case is not the row "Node.js"; both give an empty function.
    QVERIFY(NimboDiagnostics::fixAction(f.view.get(), QStringLiteral("Claude -p")));
    QVERIFY(!NimboDiagnostics::fixAction(f.view.get(), QStringLiteral("Server version")));
    QVERIFY(!NimboDiagnostics::fixAction(f.view.get(), QStringLiteral("node.js")));

    // A tab change in the middle (the hub goes away): the closing check runs on
    // the hub that shows next.
    const QList<int> ends = {NimboHubCards::timing().serverRepairEndMs};
    // The function is fetched and called directly, with no button in between, and the view is
    // destroyed right after. The repair must therefore finish without the hub it was started from.
    NimboDiagnostics::fixAction(f.view.get(), QStringLiteral("Polling"))();
    f.view.reset();
    // With the fixture's timings this waits 10 + 20 + 100 = 130 ms, so both steps of the repair
    // are over before a hub exists again.
    QTest::qWait(NimboHubCards::timing().serverRepairStartMs + ends.first() + 100);
    // Counted while no hub is open, so the growth after open() comes from the check that was held
    // back.
    const int healthAway = f.http.requestsTo(QStringLiteral("/health")).size();
    f.open();
    QTRY_VERIFY(f.http.requestsTo(QStringLiteral("/health")).size() > healthAway);
    QTRY_VERIFY(!f.view->state().healthCheckRunning);
    QVERIFY(f.shows(QStringLiteral("fixButton_Polling")));
    // Once only.
    const int healthShown = f.http.requestsTo(QStringLiteral("/health")).size();
    // Hiding and showing fires the same event that ran the held-back check. The count must stay
    // the same, which proves the pending check was used up.
    f.view->hide();
    f.view->show();
    QTest::qWait(100);
    QCOMPARE(f.http.requestsTo(QStringLiteral("/health")).size(), healthShown);
}

void TestNimboHubCards::failedInstallRepairs_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("errorPrefix");
    // The same failure is worded in two ways: the hub's text starts with a short name, such as
    // "Browser: ", and the log entry with a longer one, such as "Browser fix failed: ".
    QTest::addColumn<QString>("logPrefix");
    QTest::newRow("node") << "Node.js" << "Node.js: " << "Node.js install failed: ";
    QTest::newRow("browser") << "Browser CDP" << "Browser: " << "Browser fix failed: ";
}

void TestNimboHubCards::failedInstallRepairs()
{
    QFETCH(QString, row);
    QFETCH(QString, errorPrefix);
    QFETCH(QString, logPrefix);
    Fixture f; // its download service answers nothing useful, so the install fails
    // A check without entries is enough here, as the test only needs to see that the closing
    // request is sent.
    f.http.on("GET", QStringLiteral("/health"), FakeResponse::json(200, QByteArray(R"({"checks":{}})")));
    f.open();
    auto repair = NimboDiagnostics::fixAction(f.view.get(), row);
    QVERIFY(repair);
    repair();
    QCOMPARE(f.view->state().fixingItem, std::optional<QString>(row));
    // A longer limit than usual, because the repair has to go through its download attempts before
    // it can fail.
    QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().fixingItem, 10000);
    // The failure text follows the busy flag by a turn of the event loop.
    QTRY_VERIFY(f.view->state().fixError);
    QVERIFY2(f.view->state().fixError->startsWith(errorPrefix), qPrintable(*f.view->state().fixError));
    // There must be more than the prefix: the reason of the failure has to follow it.
    QVERIFY(f.view->state().fixError->size() > errorPrefix.size());
    QTRY_VERIFY(!f.m->activityLog().filter(logPrefix).isEmpty());
    // The repair ends with a fresh health check.
    QTRY_VERIFY(!f.http.requestsTo(QStringLiteral("/health")).isEmpty());
}

void TestNimboHubCards::agentTest_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("log");
    // On success the message is the agent's output, and the log repeats it behind "Test passed: ".
    QTest::newRow("passed") << 200 << QByteArray(R"({"ok":true,"output":"Hello there"})") << true << "Hello there"
                            << "Test passed: Hello there";
    QTest::newRow("ok false only") << 200 << QByteArray(R"({"ok":false})") << false << "No output"
                                   << "Test failed: No output";
    // The body is read even when the status is 500, so the server's own error text is shown
    // instead of a general one.
    QTest::newRow("error in 500") << 500 << QByteArray(R"({"error":"spawn failed"})") << false << "spawn failed"
                                  << "Test failed: spawn failed";
    // The hub and the log differ for a reply that cannot be parsed: the message speaks of the
    // server, the log entry is shorter.
    QTest::newRow("not json") << 200 << QByteArray("<html>") << false << "Invalid response from server"
                              << "Test failed: invalid response";
    // The cut counts characters as the user sees them: an emoji at the edge stays whole.
    const QString passed = QString(49, QLatin1Char('a')) + QStringLiteral("\U0001F600 and more");
    // The 49 letters and the emoji are 50 visible characters but 51 UTF-16 units, since the emoji
    // takes two. A cut at 50 units would split it. The log stops after the emoji, while the
    // message keeps the whole text.
    QTest::newRow("emoji at the cut of 50")
        << 200 << QJsonDocument(QJsonObject{{"ok", true}, {"output", passed}}).toJson() << true << passed
        << "Test passed: " + QString(49, QLatin1Char('a')) + QStringLiteral("\U0001F600");
    const QString failed = QString(79, QLatin1Char('b')) + QStringLiteral("\U0001F1E9\U0001F1EA!");
    // A flag is two code points, or four UTF-16 units, that count as one character. With 79
    // letters before it the flag is number 80 and stays whole, and the "!" behind it is dropped
    // from the log.
    QTest::newRow("flag at the cut of 80")
        << 500 << QJsonDocument(QJsonObject{{"error", failed}}).toJson() << false << failed
        << "Test failed: " + QString(79, QLatin1Char('b')) + QStringLiteral("\U0001F1E9\U0001F1EA");
}

void TestNimboHubCards::agentTest()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(QString, log);
    Fixture f;
    f.open();
    f.http.on("POST", QStringLiteral("/test-quick"), FakeResponse::text(status, body));
    NimboDiagnostics::runNimboTest(f.view.get());
    QVERIFY(f.view->state().testRunning);
    QTRY_VERIFY(!f.view->state().testRunning);
    QVERIFY(f.view->state().testResult);
    QCOMPARE(f.view->state().testResult->ok, ok);
    QCOMPARE(f.view->state().testResult->message, message);
    // Looks for an entry equal to the whole text, so a cut one place too early or too late fails.
    QTRY_VERIFY(f.m->activityLog().contains(log));
    QVERIFY(f.m->activityLog().contains(QStringLiteral("Running Nimbo test...")));
}

void writeFile(const QString &path, const QByteArray &content)
{
    // Creates the folders on the way, as the test home starts without them. WriteOnly empties a
    // file that is already there, which the tests use to replace contents. The file is closed when
    // the function returns.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The user name is optional: left out it is unset, while an empty string means that a name was
// sent without text. serviceLists() passes the empty one for Stripe. The sign-in address ends in
// the service name, so a test can tell which row asked.
NimboManager::ServiceStatus service(const QString &name, const QString &icon, bool in, const QString &type,
                                    std::optional<QString> user = {})
{
    NimboManager::ServiceStatus s;
    s.name = name;
    s.icon = icon;
    s.loggedIn = in;
    s.loginUrl = QStringLiteral("https://example.com/login/") + name;
    s.type = type;
    s.username = user;
    return s;
}

void TestNimboHubCards::serviceTables()
{
    // The keys must match exactly: "GitHub" with capitals falls back to the globe and no
    // description, just as an empty key does. The same service has another description under its
    // "cli-" key, because there it is a command line tool.
    const QList<std::tuple<QString, QString, QString>> table = {
        {QStringLiteral("github"), QStringLiteral("\U0001F419"), QStringLiteral("Create repos, push code, PRs")},
        {QStringLiteral("vercel"), QStringLiteral("\u25B2"), QStringLiteral("Deploy websites and apps")},
        {QStringLiteral("cli-vercel"), QStringLiteral("\u25B2"), QStringLiteral("vercel \u2014 deploy, domains")},
        {QStringLiteral("cli-stripe"), QStringLiteral("\U0001F4B3"), QStringLiteral("stripe \u2014 payments, webhooks")},
        {QStringLiteral("opentable"), QStringLiteral("\U0001F37D\uFE0F"), QStringLiteral("Make restaurant reservations")},
        {QStringLiteral("GitHub"), QStringLiteral("\U0001F310"), QString()},
        {QString(), QStringLiteral("\U0001F310"), QString()},
    };
    for (const auto &[icon, emoji, description] : table) {
        QCOMPARE(NimboChromeCard::serviceEmoji(icon), emoji);
        QCOMPARE(NimboChromeCard::serviceDescription(icon), description);
    }
}

void TestNimboHubCards::browserCardWithoutChromium()
{
    Fixture f;
    // A launch agent that names another browser is what brings up the migration warning. It has to
    // be written before the hub opens.
    writeFile(NimboManager::launchAgentPath(QString::fromLatin1(NimboManager::chromeLabel)),
              "<string>/opt/google/chrome/Google Chrome</string>");
    NimboConfig c = f.m->config();
    c.telegramBotToken = QStringLiteral("123:abc");
    f.m->setConfig(c);
    // The token is part of the route, so the reply is given only if the hub asks with the token
    // from the config.
    f.http.on("GET", QStringLiteral("/tg/bot123:abc/getMe"),
              FakeResponse::json(200, QByteArray(R"({"ok":true,"result":{"username":"nimbo_bot"}})")));
    f.open();
    QVERIFY(f.shows(QStringLiteral("migrationWarning")));
    QCOMPARE(f.text(QStringLiteral("chromiumStatus")), QStringLiteral("Not installed"));
    QVERIFY(f.shows(QStringLiteral("installChromiumButton")));
    QVERIFY(f.shows(QStringLiteral("chromiumNote")));
    QVERIFY(!f.shows(QStringLiteral("browserControls")));
    QCOMPARE(f.labels(QStringLiteral("installChromiumButton")), QStringList{QStringLiteral("INSTALL CHROMIUM")});
    // Coming on screen asks for the service logins and the bot's name.
    QTRY_VERIFY(!f.http.requestsTo(QStringLiteral("/login-status")).isEmpty());
    QTRY_COMPARE(f.m->telegramBotUsername(), std::optional<QString>(QStringLiteral("nimbo_bot")));
    f.snapshot(QStringLiteral("hubcards-browser-missing.png"));

    // The flag is set on the manager and no button is tapped, so the card must follow it for a
    // download started by someone else as well. The status text stays "Not installed" until the
    // program is really there.
    f.m->setIsInstallingChromium(true); // a download runs, whoever started it
    QCOMPARE(f.labels(QStringLiteral("installChromiumButton")), QStringList{QStringLiteral("DOWNLOADING...")});
    QVERIFY(!f.child(QStringLiteral("installChromiumButton"))->isEnabled());
    QCOMPARE(f.text(QStringLiteral("chromiumStatus")), QStringLiteral("Not installed"));

    // Once the launch agent names Chromium the warning goes at the next drawing.
    writeFile(NimboManager::launchAgentPath(QString::fromLatin1(NimboManager::chromeLabel)),
              "<string>Chromium</string>");
    // Writing the file does not tell the hub anything. A log entry makes the cards draw again, and
    // that is when the launch agent is read anew.
    f.m->logActivity(QStringLiteral("redraw"));
    QTRY_VERIFY(!f.shows(QStringLiteral("migrationWarning")));
}

void TestNimboHubCards::browserCardWithChromium()
{
    Fixture f;
    // The file's presence at this path is what counts as installed, so a short script is enough
    // and no browser runs.
    writeFile(NimboManager::chromiumBinary(), "#!/bin/sh\n");
    f.open();
    QVERIFY(!f.shows(QStringLiteral("migrationWarning")));
    QCOMPARE(f.text(QStringLiteral("chromiumStatus")), QStringLiteral("Chromium installed"));
    QVERIFY(f.shows(QStringLiteral("browserControls")));
    QVERIFY(!f.shows(QStringLiteral("chromiumNote")));
    QVERIFY(!f.shows(QStringLiteral("installChromiumButton")));
    // Coming on screen may already have asked for the logins, so the test compares with a count
    // and not with zero.
    const int before = f.http.requestsTo(QStringLiteral("/login-status")).size();
    click(f.child(QStringLiteral("refreshLoginsButton")));
    QTRY_VERIFY(f.http.requestsTo(QStringLiteral("/login-status")).size() > before);
}

void TestNimboHubCards::oneChromiumDownloadAcrossRebuiltHubs()
{
    Fixture f;
    // The reply is the revision that the next request asks for, as the path with 1000 below shows.
    // The delay of 300 ms keeps the download running while the hub is taken down and built again.
    FakeResponse last = FakeResponse::text(200, "1000");
    last.delayMs = 300;
    f.http.on("GET", QStringLiteral("/Linux_x64/LAST_CHANGE"), last);
    f.open();
    click(f.child(QStringLiteral("installChromiumButton")));
    QVERIFY(f.m->isInstallingChromium());
    QCOMPARE(f.labels(QStringLiteral("installChromiumButton")), QStringList{QStringLiteral("DOWNLOADING...")});

    // A tab change builds the hub anew: it shows the download that runs, and its
    // browser repair joins that download instead of starting a second one.
    f.view.reset();
    f.open();
    QCOMPARE(f.labels(QStringLiteral("installChromiumButton")), QStringList{QStringLiteral("DOWNLOADING...")});
    // The new hub has not started anything itself. Its button is disabled because the manager,
    // which outlives the hubs, still has the flag set.
    QVERIFY(!f.child(QStringLiteral("installChromiumButton"))->isEnabled());
    const auto repair = NimboDiagnostics::fixAction(f.view.get(), QStringLiteral("Browser CDP"));
    QVERIFY(repair);
    repair();

    // The snapshot is missing on the fake server: both requests share the one failure.
    QTRY_VERIFY(!f.m->isInstallingChromium());
    // One request for the revision and one for the archive: a second download would show up as a
    // count of 2 in either place.
    QCOMPARE(f.http.requestsTo(QStringLiteral("/Linux_x64/LAST_CHANGE")).size(), 1);
    QCOMPARE(f.http.requestsTo(QStringLiteral("/Linux_x64/1000/chrome-linux.zip")).size(), 1);
    // The repair joined late, but it still gets the failure and writes it to the log. Afterwards
    // the button is back, so the user can try again.
    QTRY_VERIFY(f.m->activityLog().join('\n').contains(QStringLiteral("Browser fix failed: ")));
    QCOMPARE(f.labels(QStringLiteral("installChromiumButton")), QStringList{QStringLiteral("INSTALL CHROMIUM")});
    QVERIFY(f.child(QStringLiteral("installChromiumButton"))->isEnabled());
}

void TestNimboHubCards::serviceLists()
{
    Fixture f;
    f.open();
    QVERIFY(!f.shows(QStringLiteral("browserSessions")));
    QVERIFY(!f.shows(QStringLiteral("cliTools")));
    // The loading line shows while a check runs and no services are known yet. It gives way as
    // soon as the list below arrives, although the checking flag is still set.
    f.m->setIsCheckingLogins(true);
    QVERIFY(f.shows(QStringLiteral("loadingServices")));
    // Rows are sorted by the exact type. "browser" goes to the sessions, while "Browser" with a
    // capital and the unknown "web" get no row anywhere.
    f.m->setServiceStatuses({service(QStringLiteral("GitHub"), QStringLiteral("github"), true, QStringLiteral("browser"),
                                     QStringLiteral("octo")),
                             service(QStringLiteral("Stripe"), QStringLiteral("stripe"), false, QStringLiteral("browser"),
                                     QString()),
                             service(QStringLiteral("Odd"), QStringLiteral("x"), true, QStringLiteral("Browser")),
                             service(QStringLiteral("Web"), QStringLiteral("x"), true, QStringLiteral("web"))});
    QVERIFY(!f.shows(QStringLiteral("loadingServices")));
    QVERIFY(f.shows(QStringLiteral("browserSessions")));
    QVERIFY(!f.shows(QStringLiteral("cliTools")));
    QVERIFY(f.shows(QStringLiteral("service_GitHub")));
    QVERIFY(!f.child(QStringLiteral("service_Odd")));
    QVERIFY(!f.child(QStringLiteral("service_Web")));
    QCOMPARE(f.labels(QStringLiteral("service_GitHub")),
             (QStringList{QStringLiteral("\U0001F419"), QStringLiteral("GitHub"), QStringLiteral("octo"),
                          QStringLiteral("Create repos, push code, PRs")}));
    // Stripe's user name is an empty string. It must not leave a blank label in the row.
    QVERIFY(!f.child(QStringLiteral("service_Stripe"))->findChild<QLabel *>(QStringLiteral("serviceUser")));
    // A signed-in web service still opens its sign-in page.
    click(f.child(QStringLiteral("service_GitHub")));
    // Opening a page starts with a question to the browser's DevTools address, which the fixture
    // points at the fake server. The request is therefore the visible trace of the tap.
    QTRY_VERIFY(!f.http.requestsTo(QStringLiteral("/json/version")).isEmpty());

    f.m->setServiceStatuses({service(QStringLiteral("claude"), QStringLiteral("cli-claude"), true, QStringLiteral("cli"))});
    QVERIFY(!f.shows(QStringLiteral("browserSessions")));
    QVERIFY(f.shows(QStringLiteral("cliTools")));
    // A command line tool has no page to open, so its row must not be a button.
    QVERIFY(!qobject_cast<QAbstractButton *>(f.child(QStringLiteral("service_claude"))));
    f.snapshot(QStringLiteral("hubcards-services.png"));
}

void TestNimboHubCards::chromeCardAloneAsks_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("asked");
    // Each row names the state the button needs: installing is offered without Chromium, and the
    // browser controls show with it. The last column is the text that the connections in the test
    // write down.
    QTest::newRow("switch to Chromium") << false << "switchToChromiumButton" << "switch";
    QTest::newRow("install") << false << "installChromiumButton" << "install";
    QTest::newRow("web service") << false << "service_GitHub" << "login https://example.com/login/GitHub";
    QTest::newRow("open browser") << true << "openBrowserButton" << "open";
    QTest::newRow("reset browser") << true << "resetBrowserButton" << "reset";
    QTest::newRow("refresh logins") << true << "refreshLoginsButton" << "refresh";
}

// Without a hub: what shows follows the state handed in, coming on screen asks
// for the sign-in states once, and each button asks for its own action only.
void TestNimboHubCards::chromeCardAloneAsks()
{
    QFETCH(bool, installed);
    QFETCH(QString, button);
    NimboChromeCard::State state;
    // The warning is on in each row, also with Chromium installed, because the card has to follow
    // the flag and not work it out from the rest of the state.
    state.needsChromiumMigration = true;
    state.chromiumInstalled = installed;
    state.services = {service(QStringLiteral("GitHub"), QStringLiteral("github"), true, QStringLiteral("browser")),
                      service(QStringLiteral("claude"), QStringLiteral("cli-claude"), true, QStringLiteral("cli"))};
    NimboChromeCard card(state);
    QStringList asked;
    QObject alive; // dies before the locals its connections capture
    // Every request is written to one list, so the order and a second signal from the same tap can
    // be seen.
    connect(&card, &NimboChromeCard::appeared, &alive, [&] { asked << QStringLiteral("appeared"); });
    connect(&card, &NimboChromeCard::switchToChromiumRequested, &alive, [&] { asked << QStringLiteral("switch"); });
    connect(&card, &NimboChromeCard::installChromiumRequested, &alive, [&] { asked << QStringLiteral("install"); });
    connect(&card, &NimboChromeCard::openBrowserRequested, &alive, [&] { asked << QStringLiteral("open"); });
    connect(&card, &NimboChromeCard::resetBrowserRequested, &alive, [&] { asked << QStringLiteral("reset"); });
    connect(&card, &NimboChromeCard::refreshLoginsRequested, &alive, [&] { asked << QStringLiteral("refresh"); });
    connect(&card, &NimboChromeCard::loginPageRequested, &alive,
            [&](const QString &url) { asked << QStringLiteral("login ") + url; });
    card.resize(385, card.sizeHint().height());
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    // Checked before the tap: "appeared" has to be the first entry and must have come just once.
    QCOMPARE(asked, QStringList{QStringLiteral("appeared")});

    const auto child = [&card](const QString &name) { return card.findChild<QWidget *>(name); };
    QCOMPARE(card.findChild<QLabel *>(QStringLiteral("chromiumStatus"))->text(),
             installed ? QStringLiteral("Chromium installed") : QStringLiteral("Not installed"));
    QCOMPARE(child(QStringLiteral("installChromiumButton"))->isVisible(), !installed);
    QCOMPARE(child(QStringLiteral("browserControls"))->isVisible(), installed);
    QVERIFY(child(QStringLiteral("migrationWarning"))->isVisible());
    QVERIFY(child(QStringLiteral("browserSessions"))->isVisible() && child(QStringLiteral("cliTools"))->isVisible());

    click(child(button));
    // QTEST compares with the column "asked" of the current row. value(1) gives an empty text when
    // the tap asked for nothing, so that case fails without reading past the end.
    QTEST(asked.value(1), "asked");
    // Two entries, "appeared" and the one request, so a button that also triggers a neighbour is
    // caught.
    QCOMPARE(asked.size(), 2);
}

void TestNimboHubCards::floopChatTest()
{
    Fixture f;
    f.open();
    QCOMPARE(f.text(QStringLiteral("floopChatAccount")), QStringLiteral("@ann"));
    QVERIFY(f.shows(QStringLiteral("floopChatTestButton")));
    QVERIFY(!f.shows(QStringLiteral("floopChatTestSent")));
    click(f.child(QStringLiteral("floopChatTestButton")));
    // The first tap has had no answer yet, and the button still takes another. Both reach the
    // sender, and chatDone then holds the callback of the second.
    click(f.child(QStringLiteral("floopChatTestButton")));
    QCOMPARE(f.chatTests, 2);
    // Nothing went out: no mark, however long one waits.
    f.chatDone(false);
    // A failed send must not bring up the mark later either, so the test gives a delayed change
    // the time to happen.
    QTest::qWait(100);
    QVERIFY(!f.view->state().floopChatTestSent);
    QVERIFY(f.shows(QStringLiteral("floopChatTestButton")));
    // Sent: the mark replaces the button.
    f.chatDone(true);
    QVERIFY(f.shows(QStringLiteral("floopChatTestSent")));
    QVERIFY(!f.shows(QStringLiteral("floopChatTestButton")));
}

void TestNimboHubCards::telegramRow()
{
    Fixture f;
    f.open();
    // Changes the token in a copy of the current config and sets the whole, so the other values
    // stay as they are.
    auto setToken = [&](std::optional<QString> token) {
        NimboConfig c = f.m->config();
        c.telegramBotToken = token;
        f.m->setConfig(c);
    };
    QVERIFY(f.shows(QStringLiteral("telegramSetupButton")));
    QVERIFY(!f.shows(QStringLiteral("telegramStatus")));
    // An empty token counts as none, but one made of blanks counts as set: the text is not
    // trimmed.
    setToken(QString());
    QVERIFY(f.shows(QStringLiteral("telegramSetupButton")));
    setToken(QStringLiteral("  "));
    QVERIFY(f.shows(QStringLiteral("telegramDisconnectButton")));
    QCOMPARE(f.text(QStringLiteral("telegramStatus")), QStringLiteral("connected"));
    f.m->setTelegramBotUsername(QStringLiteral("nimbo_bot"));
    // The general word "connected" gives way to the bot's name once the manager knows it.
    QCOMPARE(f.text(QStringLiteral("telegramStatus")), QStringLiteral("@nimbo_bot"));
    // Puts the setup flow in its last step first, to show that disconnecting clears the token and
    // the bot's name but does not touch the flow.
    f.set([](NimboView::State &s) {
        s.showTelegramSetup = true;
        s.telegramStep = NimboView::TelegramSetupStep::done;
    });
    click(f.child(QStringLiteral("telegramDisconnectButton")));
    QVERIFY(!f.m->config().telegramBotToken);
    QVERIFY(!f.m->telegramBotUsername());
    QVERIFY(f.shows(QStringLiteral("telegramSetupButton")));
    // The flow is left as it was.
    QVERIFY(f.view->state().showTelegramSetup);
    QCOMPARE(f.view->state().telegramStep, NimboView::TelegramSetupStep::done);
}

void TestNimboHubCards::telegramSetupFlow()
{
    Fixture f;
    QByteArray reply = R"({"ok":false,"description":"chat not found"})";
    // The handler refers to the local reply, so the same route can first refuse and later accept
    // the message. The token typed below is part of the route.
    f.http.onHandler("POST", QStringLiteral("/tg/bot123:abc/sendMessage"),
                     [&](const FakeRequest &) { return FakeResponse::json(200, reply); });
    f.open();
    QVERIFY(!f.shows(QStringLiteral("telegramSetupFlow")));
    click(f.child(QStringLiteral("telegramSetupButton")));
    QVERIFY(f.shows(QStringLiteral("telegramSetupFlow")));
    QVERIFY(!f.shows(QStringLiteral("telegramFailure")));
    QVERIFY(!f.shows(QStringLiteral("telegramStartOverButton")));
    // This pointer and the two fields are used to the end of the test. That works because the flow
    // updates its widgets in place; building them anew on a state change would leave the pointers
    // dangling.
    auto *connectButton = f.child(QStringLiteral("connectTelegramButton"));
    QVERIFY(!connectButton->isEnabled());
    auto *token = f.child<QLineEdit>(QStringLiteral("telegramTokenField"));
    auto *chat = f.child<QLineEdit>(QStringLiteral("telegramChatIdField"));
    QTest::keyClicks(token, QStringLiteral("123:abc"));
    QCOMPARE(f.view->state().telegramToken, QStringLiteral("123:abc"));
    // The token alone is not enough; the button waits for the chat id too.
    QVERIFY(!connectButton->isEnabled());
    QTest::keyClicks(chat, QStringLiteral("42"));
    QVERIFY(connectButton->isEnabled());
    f.snapshot(QStringLiteral("hubcards-telegram.png"));

    // A failed test stores nothing and offers the button and "Start over".
    click(connectButton);
    QCOMPARE(f.view->state().telegramStep, NimboView::TelegramSetupStep::testing);
    QVERIFY(f.shows(QStringLiteral("telegramTesting")));
    QVERIFY(f.shows(QStringLiteral("telegramStartOverButton")));
    // After a failure the step goes back to the entry of the chat id, with the typed values kept,
    // so the user can correct them and tap again.
    QTRY_COMPARE(f.view->state().telegramStep, NimboView::TelegramSetupStep::pasteChatId);
    QVERIFY(f.shows(QStringLiteral("telegramFailure")));
    QVERIFY(f.shows(QStringLiteral("connectTelegramButton")));
    QVERIFY(!f.m->config().telegramBotToken);

    // A delivered test stores the values; the failure row stays until the result arrives.
    reply = R"({"ok":true})";
    click(connectButton);
    // The second test is already running here, and the old failure is still shown until its result
    // replaces it.
    QVERIFY(f.shows(QStringLiteral("telegramFailure")));
    QTRY_COMPARE(f.view->state().telegramStep, NimboView::TelegramSetupStep::done);
    QVERIFY(!f.shows(QStringLiteral("telegramFailure")));
    QCOMPARE(f.m->config().telegramBotToken, std::optional<QString>(QStringLiteral("123:abc")));
    QCOMPARE(f.m->config().telegramChatId, std::optional<QString>(QStringLiteral("42")));
    QVERIFY(f.shows(QStringLiteral("telegramConnected")));
    QVERIFY(!f.shows(QStringLiteral("telegramStartOverButton")));
    QVERIFY(f.shows(QStringLiteral("telegramDisconnectButton")));
    click(f.child(QStringLiteral("telegramDoneButton")));
    QVERIFY(!f.view->state().showTelegramSetup);
    // Done closes the flow and sets the step back to the start, but leaves the typed token in the
    // state.
    QCOMPARE(f.view->state().telegramStep, NimboView::TelegramSetupStep::intro);
    QCOMPARE(f.view->state().telegramToken, QStringLiteral("123:abc"));

    // Start over empties the fields and keeps the flow open.
    f.set([](NimboView::State &s) {
        // Done has closed the flow, so a failed attempt is put together by hand to have the "Start
        // over" button on screen.
        s.showTelegramSetup = true;
        s.telegramStep = NimboView::TelegramSetupStep::pasteChatId;
        s.telegramTestResult = false;
    });
    click(f.child(QStringLiteral("telegramStartOverButton")));
    QVERIFY(f.view->state().showTelegramSetup);
    QCOMPARE(token->text(), QString());
    QCOMPARE(chat->text(), QString());
    QVERIFY(!f.view->state().telegramTestResult);
    QVERIFY(!f.shows(QStringLiteral("telegramFailure")));
    // Blanks count as filled.
    QTest::keyClicks(token, QStringLiteral(" "));
    QTest::keyClicks(chat, QStringLiteral(" "));
    QVERIFY(connectButton->isEnabled());
}

void TestNimboHubCards::qrCodes()
{
    const QImage code = QrCode::image(QStringLiteral("https://t.me/BotFather"));
    QVERIFY(!code.isNull());
    // A QR code is a square, and its side here has to be a multiple of 10 pixels. An empty text
    // gives a null image instead of a code without content.
    QCOMPARE(code.width(), code.height());
    QCOMPARE(code.width() % 10, 0);
    QVERIFY(QrCode::image(QString()).isNull());
    Fixture f;
    f.open();
    f.set([](NimboView::State &s) { s.showTelegramSetup = true; });
    auto *qr = f.child<QLabel>(QStringLiteral("openBotFatherButtonQrCode"));
    QVERIFY(qr);
    // The label has a fixed size of its own, whatever the size of the code for its link.
    QCOMPARE(qr->size(), QSize(70, 70));
    QVERIFY(f.child(QStringLiteral("openUserInfoBotButtonQrCode")));
    click(f.child(QStringLiteral("openBotFatherButton")));
    click(f.child(QStringLiteral("openUserInfoBotButton")));
    // The order follows the two taps, so swapped links would fail as well.
    QCOMPARE(f.opened, (QList<QUrl>{NimboTelegramSetupFlow::botFatherLink(), NimboTelegramSetupFlow::userInfoBotLink()}));
    QCOMPARE(NimboTelegramSetupFlow::botFatherLink().toString(), QStringLiteral("https://t.me/BotFather"));
}

void TestNimboHubCards::toolTiles()
{
    Fixture f;
    f.http.on("POST", QStringLiteral("/logs/clear"), FakeResponse::json(200, QByteArray("{}")));
    f.open();
    QStringList revealed;
    // Replaces the hook after open() has built the view. Without it the App Folder tap would reach
    // the real file manager.
    f.view->revealFile = [&](const QString &path) { revealed << path; };
    QCoreApplication::processEvents();
    f.snapshot(QStringLiteral("hubcards-tools.png"));
    // Export is left out, as debugExportToClipboard() covers it.
    for (const char *tile : {"View Logs", "Full Debug", "Files", "App Folder", "Server", "Clear Logs"})
        click(f.child(QStringLiteral("tool_") + QLatin1String(tile)));
    // Six taps give four links. App Folder goes through revealFile, and Clear Logs sends a request
    // to the server instead of opening something.
    QCOMPARE(f.opened, (QList<QUrl>{QUrl(f.http.baseUrl() + QStringLiteral("/logs?lines=200")),
                                    QUrl(f.http.baseUrl() + QStringLiteral("/debug")),
                                    QUrl::fromLocalFile(NimboManager::nimboDir()),
                                    QUrl::fromLocalFile(NimboManager::serverDir())}));
    // The app folder is shown selected in the folder that holds it, not opened.
    QCOMPARE(revealed, QStringList{QCoreApplication::applicationDirPath()});
    QTRY_COMPARE(f.http.requestsTo(QStringLiteral("/logs/clear")).size(), 1);
    QCOMPARE(f.labels(QStringLiteral("tool_View Logs")), QStringList{QStringLiteral("View Logs")});
}

void TestNimboHubCards::reinstallAndUninstall()
{
    Fixture f;
    f.open();
    QCOMPARE(f.labels(QStringLiteral("reinstallButton")), QStringList{QStringLiteral("Cleanse & Reinstall")});
    // Another repair disables the button but keeps its text, as the value is not "reinstall".
    f.set([](NimboView::State &s) { s.fixingItem = QStringLiteral("Node.js"); });
    QVERIFY(!f.child(QStringLiteral("reinstallButton"))->isEnabled());
    QCOMPARE(f.labels(QStringLiteral("reinstallButton")), QStringList{QStringLiteral("Cleanse & Reinstall")});
    f.set([](NimboView::State &s) { s.fixingItem.reset(); });
    click(f.child(QStringLiteral("reinstallButton")));
    QCOMPARE(f.view->state().fixingItem, std::optional<QString>(QStringLiteral("reinstall")));
    QCOMPARE(f.labels(QStringLiteral("reinstallButton")), QStringList{QStringLiteral("Reinstalling...")});
    QVERIFY(!f.child(QStringLiteral("reinstallButton"))->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!f.view->state().fixingItem, 10000);
    // The config has no auth token, so the reinstall stops with this entry, clears the busy flag
    // and makes the button usable again.
    QTRY_VERIFY(f.m->activityLog().contains(QStringLiteral("Cannot reinstall \u2014 no auth token")));
    QVERIFY(f.child(QStringLiteral("reinstallButton"))->isEnabled());

    // A setup that runs in the manager shows in a hub built while it runs.
    f.m->setIsInstallingServer(true);
    f.view.reset();
    f.open();
    QCOMPARE(f.labels(QStringLiteral("reinstallButton")), QStringList{QStringLiteral("Reinstalling...")});
    QVERIFY(!f.child(QStringLiteral("reinstallButton"))->isEnabled());
    f.m->setIsInstallingServer(false);
    QVERIFY(f.child(QStringLiteral("reinstallButton"))->isEnabled());

    click(f.child(QStringLiteral("uninstallButton")));
    // The fixture started with true, so the value shows that the uninstall went through.
    QCOMPARE(f.m->config().setupComplete, std::optional<bool>(false));
    QVERIFY(f.shows(QStringLiteral("toolsCardFrame"))); // the settings page stays
}

void TestNimboHubCards::debugReport()
{
    Fixture f;
    // The report only reads the job logs: it makes no log folder.
    const QString logDir = QFileInfo(f.m->serverLogPath()).path();
    // The folder must be missing before the report as well, or the check after it would prove
    // nothing.
    QVERIFY(!QFileInfo::exists(logDir));
    NimboDebugExport::report(f.m.get());
    QVERIFY(!QFileInfo::exists(logDir));
    // The same secret goes into the .env file, the launch agent, the server log and the activity
    // log, so one search through the report covers the four places.
    const QString secret = QStringLiteral("abcdefghijkl"); // 12 characters
    writeFile(NimboManager::serverDir() + QStringLiteral("/.env"),
              QStringLiteral("FLOOP_AUTH_TOKEN=%1\n# comment without equals\n\n# ANTHROPIC_API_KEY=\n"
                             "NIMBO_KEYWORD=nimbo\nPORT=7778\n=orphan\nURL=a=b=c\nlower_token=hunter22\n")
                  .arg(secret)
                  .toUtf8());
    writeFile(NimboManager::serverDir() + QStringLiteral("/package.json"), R"({"name":"srv","version":"2.1.0"})");
    // Gives the list of files one entry with a check mark, and the folder below another. The
    // server's main file is not written, so it gets the cross.
    writeFile(NimboManager::nimboDir() + QStringLiteral("/node/bin/node"), "x");
    QDir().mkpath(NimboManager::nimboDir() + QStringLiteral("/browser-profile/Default"));
    writeFile(NimboManager::launchAgentPath(QString::fromLatin1(NimboManager::serverLabel)),
              QStringLiteral("<dict>\n<key>ProgramArguments</key>\n<array>\n<string>node</string>\n"
                             "<string>--token=%1</string>\n</array>\n<key>X</key><array></array></dict>")
                  .arg(secret)
                  .toUtf8());
    QByteArray log;
    for (int i = 1; i <= 25; ++i)
        log += "line " + QByteArray::number(i) + "\n";
    log += "auth " + secret.toUtf8() + "\n";
    writeFile(f.m->serverLogPath(), log);
    f.m->setNimboServerVersion(QStringLiteral("1.2.3"));
    f.m->setActivityLog({QStringLiteral("first"), QStringLiteral("token ") + secret});

    const QString report = NimboDebugExport::report(f.m.get());
    QVERIFY2(!report.contains(secret), qPrintable(report));
    QVERIFY(!report.contains(QStringLiteral("hunter22")));
    QVERIFY(report.startsWith(QStringLiteral("=== FLOOP-GRIP NIMBO DEBUG EXPORT ===\nDate: ")));
    QVERIFY(report.contains(QStringLiteral(" +0000\nApp: ")));
    // A name that looks like a secret shows the length of its value, 12 for the token and 8 for
    // hunter22, whatever its case. A commented-out key with no value reads EMPTY. PORT and URL are
    // shown in full, and the URL line keeps its later equals signs. The comment without an equals
    // sign and the blank line are dropped.
    QVERIFY2(report.contains(QStringLiteral("\nServer: 1.2.3\n\n=== .ENV ===\n"
                                           "FLOOP_AUTH_TOKEN=set(12ch)\n"
                                           "# ANTHROPIC_API_KEY=EMPTY\n"
                                           "NIMBO_KEYWORD=set(5ch)\n"
                                           "PORT=7778\n"
                                           "=orphan\n"
                                           "URL=a=b=c\n"
                                           "lower_token=set(8ch)\n"
                                           "\nPACKAGE: v2.1.0\n"
                                           "\n=== FILES ===\n"
                                           "\u2717 server/src/core/server.mjs\n")),
             qPrintable(report));
    QVERIFY(report.contains(QStringLiteral("\u2713 node/bin/node\n")));
    QVERIFY(report.contains(QStringLiteral("\u2713 browser-profile/Default\n")));
    // Of the launch agent just the program arguments are shown, with the secret masked inside the
    // longer argument. The key X after them does not appear.
    QVERIFY(report.contains(QStringLiteral("\n=== LAUNCHAGENTS ===\ncom.duroveveze.server.plist:\n"
                                           "<key>ProgramArguments</key>\n<array>\n<string>node</string>\n"
                                           "<string>--token=[masked]</string>\n</array>\n"
                                           "com.duroveveze.chrome.plist: NOT FOUND\n")));
    // The last 20 pieces, the empty one after the final line feed included.
    QVERIFY(report.contains(QStringLiteral("\n=== LOGS (last 20) ===\nline 8\n")));
    QVERIFY(!report.contains(QStringLiteral("line 7\n")));
    // The first line feed belongs to the log itself and the other two separate the sections.
    QVERIFY(report.endsWith(QStringLiteral("auth [masked]\n\n\n=== ACTIVITY ===\nfirst\ntoken [masked]")));
}

void TestNimboHubCards::debugReportMissingInputs()
{
    Fixture f;
    // Valid JSON, but a list and not an object, so the report has no package line at all.
    writeFile(NimboManager::serverDir() + QStringLiteral("/package.json"), "[1,2]");
    writeFile(NimboManager::launchAgentPath(QString::fromLatin1(NimboManager::chromeLabel)), "<dict></dict>");
    const QString report = NimboDebugExport::report(f.m.get());
    QVERIFY(report.contains(QStringLiteral("\nServer: \n\n.ENV: NOT FOUND\n\n=== FILES ===\n")));
    QVERIFY(!report.contains(QStringLiteral("PACKAGE")));
    QVERIFY(report.contains(QStringLiteral("com.duroveveze.server.plist: NOT FOUND\ncom.duroveveze.chrome.plist: exists\n")));
    // A missing log file leaves its section empty instead of dropping it, and the activity section
    // ends right after its heading.
    QVERIFY(report.endsWith(QStringLiteral("\n=== LOGS (last 20) ===\n\n\n=== ACTIVITY ===\n")));
    // Now an object without a version, which reads "v?". The .env file exists but is empty, so its
    // heading comes without entries, unlike the NOT FOUND above.
    writeFile(NimboManager::serverDir() + QStringLiteral("/package.json"), R"({"name":"x"})");
    writeFile(NimboManager::serverDir() + QStringLiteral("/.env"), "");
    const QString second = NimboDebugExport::report(f.m.get());
    QVERIFY(second.contains(QStringLiteral("=== .ENV ===\n\nPACKAGE: v?\n")));
}

void TestNimboHubCards::debugExportToClipboard()
{
    Fixture f;
    f.open();
    // A known text to start from: the export is complete once the clipboard holds something else.
    QGuiApplication::clipboard()->setText(QStringLiteral("old"));
    click(f.child(QStringLiteral("tool_Export")));
    // The report is put together off the GUI thread and lands a moment later.
    QTRY_VERIFY(QGuiApplication::clipboard()->text() != QStringLiteral("old"));
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY(copied.startsWith(QStringLiteral("=== FLOOP-GRIP NIMBO DEBUG EXPORT ===")));
    // Check and cross marks count as one character each.
    QTRY_VERIFY(!f.m->activityLog().isEmpty());
    // The number must equal the length of the copied text, not its UTF-8 bytes, where a check mark
    // takes three.
    QCOMPARE(f.m->activityLog().last(), QStringLiteral("Debug exported to clipboard (%1 chars)").arg(copied.size()));
    // The entry about the export is written after the report is put together, so it cannot appear
    // in the report itself.
    QVERIFY(!copied.contains(QStringLiteral("Debug exported")));
}

void TestNimboHubCards::debugLogTailIsBounded()
{
    TestHome home;
    const QString path = home.path() + QStringLiteral("/big.log");
    const qint64 cap = NimboDebugExport::logTailBytes;
    // Far more than the cap before the last lines; an "é" cut in two right at the cap's edge.
    QByteArray text(cap * 3, 'x');
    QByteArray tail;
    for (int i = 1; i <= 25; ++i)
        tail += "line " + QByteArray::number(i) + "\n";
    text += "\n" + tail;
    writeFile(path, text);
    QCOMPARE(NimboDebugExport::tailOfFile(path, 20),
             std::optional<QString>(QString::fromLatin1(tail).split('\n').mid(6).join('\n')));

    // One line longer than the cap: only its end comes back, from a whole character on.
    QByteArray longLine(cap - 1, 'y');
    longLine.prepend("\xc3\xa9");
    writeFile(path, QByteArray(cap, 'z') + longLine);
    const auto cut = NimboDebugExport::tailOfFile(path, 20);
    QVERIFY(cut);
    // The half character is dropped, which leaves the cap - 1 letters. Had it been decoded, a
    // replacement character would stand at the front.
    QCOMPARE(cut->size(), cap - 1);
    QVERIFY(!cut->contains(QChar(0xFFFD)));
    // A file that cannot be found gives no value, which is not the same as the empty text of an
    // empty log.
    QCOMPARE(NimboDebugExport::tailOfFile(home.path() + QStringLiteral("/none.log"), 20), std::nullopt);
}

// The class with Q_OBJECT is declared in this source file and not in a header, so the generated
// moc code has to be included at the end.
QTEST_MAIN(TestNimboHubCards)
#include "tst_nimbo_hub_cards.moc"
