/*
 * Drives a real AppDelegate through launch, tray clicks, links, sign-out and a hand-over from a
 * second start, with HTTP, keyboard hook and audio replaced by fakes. init() gives each test a new
 * home and a local server that all the endpoint variables point to; makeDelegate() then builds the
 * delegate on the shared fakes. Stored state such as tokens, settings and the agent's config goes
 * in before the step that reads it, usually the launch. The tests judge the result by the requests
 * that reached the server, in order and number, and by which windows are shown. Much of the work
 * finishes later than the call that starts it, so tests wait for a signal or poll before they
 * look.
 */
#include "AppDelegate.h"

#include "AudioRecorder.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "DraggablePanel.h"
#include "CameraManager.h"
#include "ChatManager.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FakeHttpServer.h"
#include "FloopAccount.h"
#include "FloopUploader.h"
#include "KeychainHelper.h"
#include "Log.h"
#include "NimboManager.h"
#include "NimboWindow.h"
#include "RecentRecordingList.h"
#include "OnboardingWindowFactory.h"
#include "Paths.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "QuickFloopReel.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "SfuRoomWindow.h"
#include "StatusPopover.h"
#include "TestHome.h"
#include "UpdateChecker.h"
#include "WebViewModule.h"

#include <QScopeGuard>
#include <QAction>
#include <algorithm>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QCoro/QCoroTask>

namespace {

// Callers pass other tokens than the access-1 and refresh-1 that signIn() stores, so a check for
// access-2 or access-3 proves that a refresh took place and that its result was used.
QByteArray sessionJson(const QString &access, const QString &refresh)
{
    QJsonObject o;
    o.insert(QStringLiteral("access_token"), access);
    o.insert(QStringLiteral("refresh_token"), refresh);
    o.insert(QStringLiteral("expires_in"), 3600);
    o.insert(QStringLiteral("token_type"), QStringLiteral("bearer"));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Two adjacent raw literals that the compiler joins into one JSON object. The full name differs
// from the user name, so that the two can be told apart.
const QByteArray kProfile = R"({"status":"success","user":{"userid":"u-1","username":"alice","full_name":"Alice A",)"
                            R"("avatar_url":"","bio":""},"follower_count":1,"following_count":2})";

// init() sets each of these to the same fake server, so a request is told from another by its path
// alone, not by its host. An endpoint that reads a variable not listed here would not be sent to
// the fake server.
const char *const kEndpointVariables[] = {"FG_PLATFORM_API_URL", "FG_AUTH_URL", "FG_PROGRAM_WEB_URL",
                                          "FG_SIGNALLING_URL", "FG_AGENT_SERVER_URL", "FG_CHAT_SOCKET_URL",
                                          "FG_DEVTOOLS_URL"};

// The request paths in arrival order, narrowed to the ones a test follows.
QStringList pathsOf(const FakeHttpServer &server)
{
    // Paths are compared whole. /status is answered by init() but not listed here, so requests for
    // it don't upset the order and the counts that tests compare.
    static const QStringList followed = {QStringLiteral("/auth/v1/token"), QStringLiteral("/user"),
                                         QStringLiteral("/version.json"), QStringLiteral("/auth"),
                                         QStringLiteral("/nimbo/provision")};
    QStringList out;
    for (const FakeRequest &r : server.requests)
        if (followed.contains(r.path))
            out << r.path;
    return out;
}

} // namespace

// Calls `painted` whenever the watched widget is painted.
class PaintWatch : public QObject {
public:
    // The watched widget is also the parent, so the watch is deleted with it and needs no owner of
    // its own.
    explicit PaintWatch(QWidget *widget) : QObject(widget) { widget->installEventFilter(this); }
    std::function<void()> painted;
    bool eventFilter(QObject *, QEvent *event) override
    {
        // An event filter runs before the widget handles the event, so `painted` sees the state as
        // it is just before the widget draws.
        if (event->type() == QEvent::Paint && painted)
            painted();
        // Passes the event on; returning true would swallow it, and the widget would not be
        // painted.
        return false;
    }
};

class TestAppDelegate : public QObject {
    Q_OBJECT

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_server;
    // Shared with the delegate through its options, so a test can read counts such as attachCalls
    // from the very object the delegate works with.
    std::shared_ptr<FakeKeyboardHook> m_hook;
    std::shared_ptr<FakeAudioBackend> m_audio;
    // init() creates this directory empty. The launch then logs that no bundled server was found,
    // unless a test first adds a nimbo-server directory to it.
    QString m_resources;

    // With no tray and no window in its place, a launch builds the popover but leaves it hidden
    // until the test clicks. Tests that want the window opened at launch fill in their own options
    // instead.
    std::unique_ptr<AppDelegate> makeDelegate()
    {
        AppDelegate::Options options;
        options.keyboardHook = m_hook;
        options.audioBackend = m_audio;
        options.trayAvailable = false;
        options.openWindowWithoutTray = false;
        return std::make_unique<AppDelegate>(options);
    }

    // Leaves the store as a signed-in user has it: both tokens and the user name. It does not mark
    // the onboarding as complete; tests that launch without wanting the onboarding set that key
    // themselves.
    void signIn()
    {
        KeychainHelper::set(QStringLiteral("access-1"), KeychainHelper::accessTokenKey);
        KeychainHelper::set(QStringLiteral("refresh-1"), KeychainHelper::refreshTokenKey);
        Settings::setValue(FloopAccount::usernameKey, QStringLiteral("alice"));
    }

    // Writes the config that marks the agent as set up, which decides whether opening the popover
    // sends /auth and /nimbo/provision. The file is closed, and its content written out, when `f`
    // goes out of scope, so the config is complete once this returns.
    void setAgentSetUp()
    {
        QDir().mkpath(Paths::nimboDir());
        QFile f(Paths::nimboDir() + QStringLiteral("/config.json"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"setupComplete": true})");
    }

private slots:
    // Runs before each test, and before each data row of one. The order matters: the home comes
    // before the paths made from it, the server before the variables that carry its address, and
    // both before the reloads.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        m_server = std::make_unique<FakeHttpServer>();
        for (const char *name : kEndpointVariables)
            qputenv(name, m_server->baseUrl().toUtf8());
        m_resources = m_home->file(QStringLiteral("resources"));
        QDir().mkpath(m_resources);
        qputenv("FG_RESOURCES_DIR", m_resources.toUtf8());
        // A script that does nothing but exit with 0 takes the place of launchctl, so starting or
        // stopping the agent succeeds without touching the machine's own services.
        qputenv("FG_LAUNCHCTL", FakeExecutable::write(m_home->path(), QStringLiteral("launchctl"), "exit 0\n").toUtf8());
        // Has to follow the qputenv calls, because the server is a new one for each test and its
        // address can differ from the one used before.
        Endpoints::reload();
        KeychainHelper::reloadFromDisk();
        // A static member, so it outlives the delegate that set it: the first-run test leaves a
        // path here that would otherwise reach the next test.
        NimboManager::bundledServerURL.reset();
        // Newer than the 0.0.1 that /version.json offers below, so no update is due. It also
        // restores the version after the first-run test, which empties it.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        onboardingWindowFactory() = {};

        // The answers each test starts from. A later registration for the same method and path
        // takes over, which is how the launch test gets access-3 from the same endpoint.
        m_server->on("POST", QStringLiteral("/auth/v1/token"),
                     FakeResponse::json(200, sessionJson(QStringLiteral("access-2"), QStringLiteral("refresh-2"))));
        m_server->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kProfile));
        m_server->on("GET", QStringLiteral("/version.json"),
                     FakeResponse::json(200, QByteArray("{\"version\":\"0.0.1\",\"url\":\"https://example.invalid/r\"}")));
        m_server->on("POST", QStringLiteral("/auth"), FakeResponse::json(200, QByteArray("{}")));
        m_server->on("POST", QStringLiteral("/nimbo/provision"), FakeResponse::json(200, QByteArray("{}")));
        m_server->on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray(R"({"running":true})")));

        m_hook = std::make_shared<FakeKeyboardHook>();
        m_audio = std::make_shared<FakeAudioBackend>();
    }

    // Runs after a failed test too. The factory is emptied because its lambda refers to local
    // variables of the test that has just ended.
    void cleanup()
    {
        onboardingWindowFactory() = {};
        NimboManager::bundledServerURL.reset();
        m_server.reset();
        m_home.reset();
    }

    void objectGraphIsBuiltOnceInOrder()
    {
        const auto delegate = makeDelegate();
        QCOMPARE(AppDelegate::shared(), delegate.get());
        const QStringList expected = {
            QStringLiteral("AudioRecorder"), QStringLiteral("FloopUploader"), QStringLiteral("CameraManager"),
            QStringLiteral("CallManager"),   QStringLiteral("ChatManager"),   QStringLiteral("CallWindow"),
            QStringLiteral("SfuRoomWindow"), QStringLiteral("SfuRoomManager"), QStringLiteral("NimboWindow"),   QStringLiteral("FloopAccount"),
            QStringLiteral("NimboManager"),  QStringLiteral("UpdateChecker"), QStringLiteral("QuickFloop"),
            QStringLiteral("QuickFloopReel")};
        // children() lists the objects in the order in which they were given their parent, which
        // stands for the order of construction. Children of other classes are skipped, while a
        // missing, doubled or misplaced object makes the two lists differ.
        QStringList made;
        for (QObject *child : delegate->children()) {
            const QString name = QString::fromLatin1(child->metaObject()->className());
            if (expected.contains(name))
                made << name;
        }
        QCOMPARE(made, expected);
        // Nothing of the launch exists before the launch.
        QVERIFY(!delegate->statusItem());
        QVERIFY(!delegate->popover());
        QVERIFY(!delegate->nimboMonitor());
        QVERIFY(!delegate->onboardingWindow());
        QVERIFY(m_server->requests.isEmpty());
    }

    void signedInLaunchRunsItsStepsInOrder()
    {
        signIn();
        Settings::setValue(FloopAccount::onboardingCompleteKey, true);
        setAgentSetUp();
        int onboardingOpened = 0;
        onboardingWindowFactory() = [&](FloopAccount *, std::function<void()>) {
            ++onboardingOpened;
            return new QWidget;
        };
        const auto delegate = makeDelegate();
        // The spy is connected before the launch, and wait() comes after it, so the signal has to
        // arrive while the test waits: it is sent from the event loop and not from within the
        // launch call.
        QSignalSpy finished(delegate.get(), &AppDelegate::launchTaskFinished);
        delegate->applicationDidFinishLaunching();
        // The task waits for the launch to return.
        QVERIFY(m_server->requests.isEmpty());
        QVERIFY(finished.wait(10000));

        const QStringList paths = pathsOf(*m_server);
        // Just the first three requests have a fixed order: refresh, then the profile with the new
        // token, then the update check. The agent's two requests may arrive after
        // launchTaskFinished, so they are polled for and checked for presence alone.
        QCOMPARE(paths.mid(0, 3),
                 (QStringList{QStringLiteral("/auth/v1/token"), QStringLiteral("/user"), QStringLiteral("/version.json")}));
        QTRY_VERIFY(pathsOf(*m_server).contains(QStringLiteral("/auth")));
        QTRY_VERIFY(pathsOf(*m_server).contains(QStringLiteral("/nimbo/provision")));
        // The agent got the refreshed token.
        QCOMPARE(m_server->requestsTo(QStringLiteral("/auth")).first().json().value(QStringLiteral("token")).toString(),
                 QStringLiteral("access-2"));
        QVERIFY(delegate->nimboMonitor());
        QVERIFY(delegate->nimboManager()->refreshAndPushToken);
        QCOMPARE(onboardingOpened, 0);
        QTRY_VERIFY(delegate->nimboManager()->activityLog().contains(QStringLiteral("App launched — v1.2.3")));
        // m_resources is empty in this test, so the warning is the expected outcome and not a sign
        // of a failed launch.
        QVERIFY(delegate->nimboManager()->activityLog().contains(
            QStringLiteral("WARNING: Bundled server NOT found in app bundle")));

        // The quick floops read the account at each use.
        QCOMPARE(delegate->quickFloop()->floopToken(), QStringLiteral("access-2"));
        QCOMPARE(delegate->quickFloopReel()->floopUsername(), QStringLiteral("alice"));
        QCOMPARE(delegate->quickFloop()->uploader.data(), delegate->uploader());
        QCOMPARE(delegate->quickFloop()->audioRecorder.data(), delegate->recorder());
        QVERIFY(delegate->quickFloop()->reelDelegate);
        QCOMPARE(m_hook->attachCalls, 1);

        // The token refresher refreshes and answers the new token.
        m_server->onHandler("POST", QStringLiteral("/auth/v1/token"), [](const FakeRequest &) {
            return FakeResponse::json(200, sessionJson(QStringLiteral("access-3"), QStringLiteral("refresh-3")));
        });
        // waitFor() runs an event loop until the coroutine is done, so requests and answers go on
        // being handled while the test stands on this line.
        const std::optional<QString> token = QCoro::waitFor(delegate->nimboManager()->refreshAndPushToken());
        QCOMPARE(token, std::optional<QString>(QStringLiteral("access-3")));
        // A static method that takes a QPointer, which turns null if the delegate is deleted while
        // the refresh is under way. The result is empty when there is no session, as the
        // signed-out test shows; otherwise its second part is the user name.
        const auto auth = QCoro::waitFor(AppDelegate::refreshAuthToken(QPointer<AppDelegate>(delegate.get())));
        QVERIFY(auth);
        QCOMPARE(auth->second, QStringLiteral("alice"));
    }

    void launchWithoutTrayAsksOnceForEach()
    {
        // The window opens at launch beside the launch task: one refresh, one
        // profile and one update check between them.
        signIn();
        Settings::setValue(FloopAccount::onboardingCompleteKey, true);
        m_server->onHandler("POST", QStringLiteral("/auth/v1/token"), [](const FakeRequest &) {
            FakeResponse r = FakeResponse::json(200, sessionJson(QStringLiteral("access-2"), QStringLiteral("refresh-2")));
            // Holds the refresh open for 100 ms, so that the launch task and the window opened
            // beside it can both ask while the first request is still under way. With an instant
            // answer the two might not overlap.
            r.delayMs = 100;
            return r;
        });
        AppDelegate::Options options;
        options.keyboardHook = m_hook;
        options.audioBackend = m_audio;
        options.trayAvailable = false;
        options.openWindowWithoutTray = true;
        AppDelegate delegate(options);
        QSignalSpy finished(&delegate, &AppDelegate::launchTaskFinished);
        delegate.applicationDidFinishLaunching();
        QVERIFY(delegate.popover()->isShown());
        QVERIFY(finished.wait(10000));
        QTest::qWait(300); // room for a second round to show itself
        const QStringList paths = pathsOf(*m_server);
        QCOMPARE(paths.count(QStringLiteral("/auth/v1/token")), 1);
        QCOMPARE(paths.count(QStringLiteral("/user")), 1);
        QCOMPARE(paths.count(QStringLiteral("/version.json")), 1);

        // A later opening by the user refreshes as usual.
        delegate.popover()->performClose();
        // An empty link names no room or call, so it just shows the popover. That counts as an
        // opening by the user, and the counts of /version.json and /auth/v1/token go from 1 to 2.
        delegate.handleURLEvent(QString());
        QTRY_COMPARE(pathsOf(*m_server).count(QStringLiteral("/version.json")), 2);
        QTRY_COMPARE(pathsOf(*m_server).count(QStringLiteral("/auth/v1/token")), 2);
    }

    void anUntouchedWindowLetsTheEngineStartWhileIdle()
    {
        // Without a tray the popover is the program's window, opened at launch
        // and active; left alone, it keeps the web engine's idle start from
        // nobody who has had calls here.
        Settings::setValue(FloopAccount::onboardingCompleteKey, true);
        // Records that a call page was held before, which makes this user one for whom the
        // engine's idle start is meant.
        WebViewModule::rememberPageHeld();
        AppDelegate::Options options;
        options.keyboardHook = m_hook;
        options.audioBackend = m_audio;
        options.trayAvailable = false;
        options.openWindowWithoutTray = true;
        // All three are short, in milliseconds, so that the start comes far inside the 5000 ms the
        // test allows for it.
        options.idleStart = {.earliestMs = 300, .quietMs = 300, .checkMs = 20};
        auto delegate = std::make_unique<AppDelegate>(options);
        bool starting = false;
        QObject alive; // dies before the locals its timers capture
        // The sink goes with the locals it captures, however the test ends.
        const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
        // The start is recognised by the exact text of its log line, so a change to that wording
        // makes this test run into its timeout.
        Log::setSink([&](const QString &line) {
            if (line != QStringLiteral("[WebViews] starting the web engine while idle"))
                return;
            // The delegate is deleted from a zero timer, not here, because the code that wrote the
            // line is still running below this call.
            starting = true;
            // Gone before the engine itself starts: its start is not this test's.
            QTimer::singleShot(0, &alive, [&] { delegate.reset(); });
        });
        delegate->applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowActive(delegate->popover()));
        // A QPointer, because the popover goes away with the delegate, and the wait below may look
        // at it after that.
        QPointer<StatusPopover> popover = delegate->popover();
        // Ends on the start, but also when the popover is gone or no longer the active window.
        // Losing the focus to another program then fails at once, with the message below, instead
        // of after five seconds.
        QTRY_VERIFY_WITH_TIMEOUT(starting || !popover || !popover->isActiveWindow(), 5000);
        Log::setSink({});
        QVERIFY2(starting, "the active window was left before the start");
        QTRY_VERIFY(!delegate);
        QVERIFY(!WebViewModule::engineStarted());
    }

    void firstRunSignedOutOpensOnboardingAndSkipsTheAgent()
    {
        // With this directory in place the launch finds a bundled server: it stores the path in
        // bundledServerURL and logs the directory's name.
        QDir().mkpath(m_resources + QStringLiteral("/nimbo-server"));
        // An empty version is logged as "v?", which is checked below.
        QCoreApplication::setApplicationVersion(QString());
        int onboardingOpened = 0;
        std::function<void()> complete;
        onboardingWindowFactory() = [&](FloopAccount *account, std::function<void()> onComplete) {
            ++onboardingOpened;
            complete = onComplete;
            // Sets the flag while the window is still being made, so the rest of the launch sees
            // the onboarding as complete although its window is open. The window has to stay
            // visible all the same.
            account->setOnboardingComplete(true);
            return new QWidget;
        };
        const auto delegate = makeDelegate();
        QSignalSpy finished(delegate.get(), &AppDelegate::launchTaskFinished);
        delegate->applicationDidFinishLaunching();
        QCOMPARE(onboardingOpened, 1);
        QPointer<QWidget> window = delegate->onboardingWindow();
        QVERIFY(window && window->isVisible());
        QVERIFY(finished.wait(10000));

        // No refresh token, no session: only the update check goes out.
        QCOMPARE(pathsOf(*m_server), QStringList{QStringLiteral("/version.json")});
        // No agent config was written and nobody is signed in, so the launch makes no monitor. The
        // refresher is installed nevertheless, and answers with an empty value while there is no
        // refresh token.
        QVERIFY(!delegate->nimboMonitor());
        QVERIFY(delegate->nimboManager()->refreshAndPushToken);
        QCOMPARE(QCoro::waitFor(delegate->nimboManager()->refreshAndPushToken()), std::optional<QString>());
        QVERIFY(!QCoro::waitFor(AppDelegate::refreshAuthToken(QPointer<AppDelegate>(delegate.get()))));
        QCOMPARE(NimboManager::bundledServerURL, std::optional<QString>(m_resources + QStringLiteral("/nimbo-server")));
        QTRY_VERIFY(delegate->nimboManager()->activityLog().contains(QStringLiteral("App launched — v?")));
        QVERIFY(delegate->nimboManager()->activityLog().contains(QStringLiteral("Bundled server found at nimbo-server")));

        // Finishing makes the delegate forget the window at once, but the widget itself is deleted
        // later, hence one direct check and one that polls.
        complete();
        QVERIFY(!delegate->onboardingWindow());
        QTRY_VERIFY(!window);
    }

    // The onboarding is drawn before the window that opens behind it is
    // built: the first window a new user sees waits for no second one.
    void firstRunWithoutTrayLeavesTheOnboardingActive()
    {
        // Empty until the first paint and fixed from then on, so later paints, when the popover
        // does exist, can't change the answer.
        std::optional<bool> popoverBuiltAtFirstPaint;
        AppDelegate *opener = nullptr;
        onboardingWindowFactory() = [&](FloopAccount *, std::function<void()>) {
            // Like the real one, all of it covered by an opaque view: only
            // the view is painted.
            auto *window = new QWidget;
            auto *view = new QWidget(window);
            view->setAutoFillBackground(true);
            auto *layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(view);
            window->resize(200, 300);
            auto *watch = new PaintWatch(view);
            watch->painted = [&] {
                if (!popoverBuiltAtFirstPaint && opener)
                    popoverBuiltAtFirstPaint = opener->popover() != nullptr;
            };
            return window;
        };
        AppDelegate::Options options;
        options.keyboardHook = m_hook;
        options.audioBackend = m_audio;
        options.trayAvailable = false;
        options.openWindowWithoutTray = true;
        AppDelegate delegate(options);
        // Set once the delegate exists and before the launch makes the window. A paint that found
        // it null would be passed over.
        opener = &delegate;
        delegate.applicationDidFinishLaunching();
        QPointer<QWidget> window = delegate.onboardingWindow();
        QVERIFY(window && window->isVisible());
        QTRY_VERIFY(popoverBuiltAtFirstPaint.has_value());
        QVERIFY(!*popoverBuiltAtFirstPaint);
        QTRY_VERIFY(delegate.popover() && delegate.popover()->isShown());
        // The popover has to open without taking the focus. The check is repeated after 100 ms to
        // catch an activation that arrives late.
        QTRY_COMPARE(QApplication::activeWindow(), window.data());
        QTest::qWait(100);
        QCOMPARE(QApplication::activeWindow(), window.data());
    }

    // Asked for before the onboarding is drawn, the popover is built then,
    // and it stays the one popover once the onboarding has drawn.
    void aClickBeforeTheOnboardingIsDrawnOpensThePopover()
    {
        onboardingWindowFactory() = [](FloopAccount *, std::function<void()>) { return new QWidget; };
        const auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        QVERIFY(delegate->onboardingWindow());
        // Comes straight after the launch returns, without waiting for a paint, so the popover has
        // to be built on demand.
        delegate->handleClick(QSystemTrayIcon::Trigger);
        QPointer<StatusPopover> popover = delegate->popover();
        QVERIFY(popover && popover->isShown());
        // The icon may be set after the popover has opened. Once it is there, the delegate must
        // still hold the same popover, and it must still be shown.
        QTRY_VERIFY(!popover->windowIcon().isNull());
        QCOMPARE(delegate->popover(), popover.data());
        QVERIFY(popover->isShown());
    }

    void oneOnboardingWindowAtATime()
    {
        // A sign-out or "Sign In" while the onboarding is open: the new window
        // takes the place of the old one, which closes.
        Settings::setValue(FloopAccount::onboardingCompleteKey, true);
        QList<std::function<void()>> completions;
        QList<QPointer<QWidget>> made;
        onboardingWindowFactory() = [&](FloopAccount *, std::function<void()> onComplete) {
            completions << onComplete;
            auto *w = new QWidget;
            made << w;
            return w;
        };
        const auto delegate = makeDelegate();
        // Counts the windows that both still exist and are visible. A deleted one leaves a null
        // QPointer and adds 0.
        const auto open = [&] {
            int n = 0;
            for (const QPointer<QWidget> &w : made)
                n += w && w->isVisible();
            return n;
        };
        // Three calls make three windows, yet one is visible right after the last call: the older
        // ones are hidden immediately, while their deletion is polled for at the end.
        delegate->showOnboarding();
        delegate->showOnboarding();
        delegate->showOnboarding();
        QCOMPARE(made.size(), 3);
        QCOMPARE(open(), 1);
        QCOMPARE(delegate->onboardingWindow(), made.last().data());
        QVERIFY(made.last()->isVisible());
        // Finishing it leaves no onboarding window behind.
        completions.last()();
        QVERIFY(!delegate->onboardingWindow());
        QTRY_COMPARE(open(), 0);
        QTRY_VERIFY(std::none_of(made.cbegin(), made.cend(), [](const QPointer<QWidget> &w) { return bool(w); }));
    }

    // init() has emptied the factory, so showOnboarding() has nothing to call and must return
    // without a window.
    void withoutAFactoryNoOnboardingOpens()
    {
        const auto delegate = makeDelegate();
        delegate->showOnboarding();
        QVERIFY(!delegate->onboardingWindow());
    }

    void clicksOpenAndCloseThePopover()
    {
        Settings::setValue(FloopAccount::onboardingCompleteKey, true);
        const auto delegate = makeDelegate();
        QSignalSpy finished(delegate.get(), &AppDelegate::launchTaskFinished);
        delegate->applicationDidFinishLaunching();
        QVERIFY(finished.wait(10000));
        StatusPopover *popover = delegate->popover();
        QVERIFY(popover && !popover->isShown());
        QCOMPARE(popover->size(), QSize(460, 600));
        // The launch has already made an update check of its own, so openings are counted from
        // here: before + 1 after the first, before + 2 after the second.
        const qsizetype before = m_server->requestsTo(QStringLiteral("/version.json")).size();

        delegate->handleClick(QSystemTrayIcon::Trigger);
        QVERIFY(popover->isShown());
        // Each opening checks for an update; signed out it does nothing else.
        QTRY_COMPARE(m_server->requestsTo(QStringLiteral("/version.json")).size(), before + 1);
        // A Trigger click on an open popover leaves it open, while a Context click toggles it. The
        // sequence is open, still open, closed, open, which makes two openings and so two update
        // checks.
        delegate->handleClick(QSystemTrayIcon::Trigger);
        QVERIFY(popover->isShown());
        delegate->handleClick(QSystemTrayIcon::Context);
        QVERIFY(!popover->isShown());
        delegate->handleClick(QSystemTrayIcon::Context);
        QVERIFY(popover->isShown());
        QTRY_COMPARE(m_server->requestsTo(QStringLiteral("/version.json")).size(), before + 2);
        QCOMPARE(pathsOf(*m_server).count(QStringLiteral("/user")), 0);

        // The quick floop closes it before recording.
        delegate->quickFloop()->closePopover();
        QVERIFY(!popover->isShown());
    }

    // Supplies the rows for the test of the same name below, which runs once for each row, with
    // its own init() and cleanup().
    void openingSignedInRefreshesAndSyncsOnlyASetUpAgent_data()
    {
        QTest::addColumn<bool>("agentSetUp");
        QTest::newRow("agent not set up") << false;
        QTest::newRow("agent set up") << true;
    }
    void openingSignedInRefreshesAndSyncsOnlyASetUpAgent()
    {
        QFETCH(bool, agentSetUp);
        signIn();
        if (agentSetUp)
            setAgentSetUp();
        const auto delegate = makeDelegate();
        // A loaded profile is not loaded again.
        QVERIFY(QCoro::waitFor(delegate->account()->fetchProfile()));
        // Drops the profile request just made, so that the count of 0 for /user covers the opening
        // alone.
        m_server->requests.clear();
        QSignalSpy refreshed(delegate.get(), &AppDelegate::popoverRefreshFinished);
        // Called directly, without a launch or a visible popover, so the requests that follow come
        // from the opening step alone.
        delegate->popoverWillShow();
        QVERIFY(refreshed.wait(10000));
        QTRY_VERIFY(pathsOf(*m_server).contains(QStringLiteral("/version.json")));
        const QStringList paths = pathsOf(*m_server);
        QCOMPARE(paths.count(QStringLiteral("/auth/v1/token")), 1);
        QCOMPARE(paths.count(QStringLiteral("/user")), 0);
        if (agentSetUp) {
            QTRY_VERIFY(pathsOf(*m_server).contains(QStringLiteral("/auth")));
            QTRY_VERIFY(pathsOf(*m_server).contains(QStringLiteral("/nimbo/provision")));
        } else {
            // A request that must not come can't be polled for, so the test gives it 100 ms to
            // turn up.
            QTest::qWait(100);
            QVERIFY(!pathsOf(*m_server).contains(QStringLiteral("/auth")));
            QVERIFY(!pathsOf(*m_server).contains(QStringLiteral("/nimbo/provision")));
        }
    }

    void signOutTakesTheTokenFromTheAgent()
    {
        signIn();
        setAgentSetUp();
        const auto delegate = makeDelegate();
        NimboManager *m = delegate->nimboManager();
        QDir().mkpath(NimboManager::serverDir());
        QFile env(NimboManager::serverDir() + QStringLiteral("/.env"));
        QVERIFY(env.open(QIODevice::WriteOnly));
        env.write("FLOOP_AUTH_TOKEN=placeholder\nPORT=7778\n");
        // Closed before the manager touches the file; otherwise the lines could still sit in the
        // buffer of `env`.
        env.close();
        m->syncAuth(QStringLiteral("access-1"), QStringLiteral("alice"));
        QCOMPARE(NimboConfig::load().floopAuthToken, std::optional<QString>(QStringLiteral("access-1")));

        delegate->account()->signOut();
        // Checked without waiting: the token must be gone from both the config and the .env file
        // by the time signOut() returns. The user name stays in the config.
        QCOMPARE(NimboConfig::load().floopAuthToken, std::nullopt);
        QCOMPARE(NimboConfig::load().floopUsername, std::optional<QString>(QStringLiteral("alice")));
        QCOMPARE(m->readEnvToken(), std::nullopt);

    }

    void editCommandsReachTheFocusedField()
    {
        const auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        StatusPopover *popover = delegate->popover();
        QStringList titles;
        for (QAction *a : popover->editActions())
            titles << a->text();
        QCOMPARE(titles, (QStringList{QStringLiteral("Cut"), QStringLiteral("Copy"), QStringLiteral("Paste"),
                                      QStringLiteral("Select All")}));
        auto *field = new QLineEdit(QStringLiteral("floop link"), popover);
        popover->layout()->addWidget(field);
        delegate->handleClick(QSystemTrayIcon::Trigger);
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        // Emptied first, so that the text found after Copy can't be left over from earlier.
        QApplication::clipboard()->clear();
        // The actions are picked by position, which relies on the order of titles checked above.
        // Copy keeps the selection, so the Cut that follows removes the whole text and Paste
        // brings it back.
        popover->editActions().at(3)->trigger(); // Select All
        popover->editActions().at(1)->trigger(); // Copy
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("floop link"));
        popover->editActions().at(0)->trigger(); // Cut
        QCOMPARE(field->text(), QString());
        popover->editActions().at(2)->trigger(); // Paste
        QCOMPARE(field->text(), QStringLiteral("floop link"));
    }

    void popoverHostsTheMainViewBuiltFromTheSharedObjects()
    {
        ContentViewContext seen;
        int built = 0;
        contentViewFactory() = [&](const ContentViewContext &context, QWidget *parent) {
            ++built;
            // Keeps a copy of the context, because the test calls its isPopoverShown and
            // closePopover long after the factory has returned.
            seen = context;
            auto *view = new QWidget(parent);
            view->setObjectName(QStringLiteral("mainView"));
            return view;
        };
        const auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        // init() and cleanup() leave this factory alone, so it is emptied here, as soon as the
        // launch has built the view. Its lambda refers to local variables of this test.
        contentViewFactory() = {};
        QCOMPARE(built, 1);
        QVERIFY(delegate->popover()->findChild<QWidget *>(QStringLiteral("mainView")));
        QCOMPARE(seen.recorder, delegate->recorder());
        QCOMPARE(seen.account, delegate->account());
        QCOMPARE(seen.nimboManager, delegate->nimboManager());
        QCOMPARE(seen.quickFloopReel, delegate->quickFloopReel());
        QCOMPARE(seen.nimboWindow, delegate->nimboWindow());
        QCOMPARE(seen.sfuRoomManager, delegate->sfuRoomManager());
        QCOMPARE(seen.callManager, delegate->callManager());
        delegate->handleClick(QSystemTrayIcon::Trigger);
        QVERIFY(seen.isPopoverShown());
        seen.closePopover();
        QVERIFY(!delegate->popover()->isShown());
        // Opening again shows the same view: it is built once.
        delegate->handleClick(QSystemTrayIcon::Trigger);
        QCOMPARE(built, 1);
    }

    void agentWindowOpensAndCloses()
    {
        const auto delegate = makeDelegate();
        NimboWindow *window = delegate->nimboWindow();
        QVERIFY(!window->isOpen());
        // The window takes the delegate's shared objects when it opens, so it works here without a
        // launch.
        window->open(delegate->nimboManager(), delegate->account(), delegate->uploader(), delegate->chatManager());
        QVERIFY(window->isOpen());
        window->close();
        QVERIFY(!window->isOpen());
    }

    void linksThatOpenNothingAreIgnored()
    {
        const auto delegate = makeDelegate();
        // Three ways to be no usable link: a call without an identifier, an identifier with a
        // double quote in it, and text that is no link at all. None may open the call panel or set
        // a host name.
        delegate->handleURLEvent(QStringLiteral("zoderidez://call"));
        delegate->handleURLEvent(QStringLiteral("zoderidez://call/a\"b"));
        delegate->handleURLEvent(QStringLiteral("not a link"));
        QVERIFY(!delegate->callWindow()->panel());
        QVERIFY(delegate->callManager()->hostUsername.isEmpty());
    }

    void roomLinksCarryTheHostDetails()
    {
        Settings::setValue(FloopAccount::usernameKey, QStringLiteral("alice"));
        const auto delegate = makeDelegate();
        QList<AppDelegate::RoomRequest> opened;
        // Takes the place of opening a real room, so the test can read the details each link would
        // have passed on. Here voice/r1/listen gives the id r1 with voice set, and room/r2 gives
        // r2 without it.
        delegate->openRoom = [&](const AppDelegate::RoomRequest &r) { opened << r; };
        // Without a profile the user name stands in for the full name.
        delegate->handleURLEvent(QStringLiteral("https://alice.floop-grip.com/voice/r1/listen"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].roomID, QStringLiteral("r1"));
        QVERIFY(opened[0].voice);
        QCOMPARE(opened[0].hostName, QStringLiteral("alice"));
        QCOMPARE(opened[0].hostFullName, QStringLiteral("alice"));
        QCOMPARE(opened[0].hostAvatar, QString());

        KeychainHelper::set(QStringLiteral("access-1"), KeychainHelper::accessTokenKey);
        // Replaces the profile from init(), whose avatar is empty, so that a picture carried over
        // can be told from none.
        m_server->onHandler("GET", QStringLiteral("/user"), [](const FakeRequest &) {
            return FakeResponse::json(200, QByteArray("{\"status\":\"success\",\"user\":{\"userid\":\"u-1\",\"username\":\"alice\","
                                                      "\"full_name\":\"Alice A\",\"avatar_url\":\"https://img.example/a.png\"}}"));
        });
        QVERIFY(QCoro::waitFor(delegate->account()->fetchProfile()));
        delegate->handleURLEvent(QStringLiteral("zoderidez://room/r2"));
        QCOMPARE(opened.size(), 2);
        QVERIFY(!opened[1].voice);
        QCOMPARE(opened[1].hostFullName, QStringLiteral("Alice A"));
        QCOMPARE(opened[1].hostAvatar, QStringLiteral("https://img.example/a.png"));
    }

    void aSecondStartHandsOverItsLink()
    {
        const auto delegate = makeDelegate();
        QList<AppDelegate::RoomRequest> opened;
        delegate->openRoom = [&](const AppDelegate::RoomRequest &r) { opened << r; };
        delegate->applicationDidFinishLaunching();
        QVERIFY(!delegate->popover()->isShown());
        // Plays the second start: it sends one line and collects the answer up to its newline, or
        // gives up after three seconds. A failed connection comes back as text, so that the
        // comparison shows the cause.
        const auto handOver = [](const QByteArray &line) {
            QLocalSocket socket;
            socket.connectToServer(SingleInstance::socketPath());
            if (!socket.waitForConnected(2000))
                return QByteArray("no connection");
            socket.write(line);
            QByteArray answer;
            QElapsedTimer t;
            t.start();
            while (!answer.endsWith('\n') && t.elapsed() < 3000) {
                // The running copy lives in this same thread. Without handling events here it
                // could not accept the connection or answer, and the loop would run to its time
                // limit.
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                socket.waitForReadyRead(20);
                answer += socket.readAll();
            }
            return answer;
        };
        QCOMPARE(handOver("zoderidez://room/r9\n"), QByteArray("ok\n"));
        // Polled, since the answer may reach the second start before the room is opened.
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened[0].roomID, QStringLiteral("r9"));
        // Without a link the running copy shows itself.
        QCOMPARE(handOver("\n"), QByteArray("ok\n"));
        QTRY_VERIFY(delegate->popover()->isShown());
    }

    void popoverPlacementStaysOnScreen()
    {
        const QRect screen(0, 0, 1920, 1080);
        const QSize size(460, 600);
        // An icon at the top right: under it, pulled inside the screen.
        const QPoint top = StatusPopover::placement(QRect(1880, 0, 24, 24), size, screen);
        // Starting at the icon's x of 1880, a popover 460 wide would reach 2340, beyond the
        // screen's 1920. It is moved left to 1460 less the margin.
        QCOMPARE(top.x(), 1920 - 460 - StatusPopover::screenMargin);
        QVERIFY(top.y() >= 24);
        // An icon at the bottom left: above it.
        const QPoint bottom = StatusPopover::placement(QRect(10, 1056, 24, 24), size, screen);
        QCOMPARE(bottom.x(), StatusPopover::screenMargin);
        // The lower edge may reach the icon's top at 1056 but not pass it, so y is at most 456.
        QVERIFY(bottom.y() + 600 <= 1056);
    }
};

// Makes a QApplication, which the widgets need, and runs all the tests in one process. Static
// state therefore carries over from test to test unless it is reset.
QTEST_MAIN(TestAppDelegate)
#include "tst_appdelegate.moc"
