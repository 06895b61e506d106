#include "AppMain.h"

#include "AppDelegate.h"
#include "AppFactories.h"
#include "CallManager.h"
#include "CallRecorder.h"
#include "CallWindow.h"
#include "DraggablePanel.h"
#include "FloopAccount.h"
#include "Log.h"
#include "MediaBackend.h"
#include "OnboardingWindowFactory.h"
#include "Paths.h"
#include "RecordingRecovery.h"
#include "SessionKeyboardHook.h"
#include "Settings.h"
#include "SfuRoomWindow.h"
#include "SingleInstance.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <optional>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {
// How often Quit looks whether the panels have let their closes go.
constexpr int kQuitCheckMs = 50;
// The panels bound their own waits; this bounds Quit should one never let go.
constexpr int kQuitHoldBoundMs = 60000;

bool holdsClose(DraggablePanel *panel)
{
    return panel && panel->isHoldingClose();
}

// The write end of the pipe the signal handler wakes the GUI thread through.
int gSignalPipe[2] = {-1, -1};
// And the one it wakes the end's watch through: a thread of its own, so that
// the bound holds where the GUI thread gets little of a processor.
int gWatchPipe[2] = {-1, -1};
// Lock-free, so the handler may count with it.
std::atomic<int> gInterrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: only a count, a write of one byte, and _exit for a
// second Ctrl-C (whoever presses it again does not want to wait). A session
// that ends sends SIGHUP right after SIGTERM: that one changes nothing.
void onEndSignal(int sig)
{
    const int saved = errno;
    if (sig == SIGINT && gInterrupts.fetch_add(1) > 0)
        ::_exit(128 + sig);
    const char byte = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    if (gWatchPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t w = ::write(gWatchPipe[1], &byte, 1);
    }
    errno = saved;
}
} // namespace

bool AppMain::chooseWebEngineSandbox()
{
    if (::geteuid() != 0)
        return false;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return true;
}

void AppMain::terminate()
{
    terminateWithin(kQuitHoldBoundMs);
}

namespace {
// Once an end signal has come, the process ends within the bound whatever the
// GUI thread is doing: a film not saved by then is recovered at the next
// start, as after a kill, which is what a session does to a program that takes
// longer.
void watchTheEnd()
{
    if (::pipe2(gWatchPipe, O_CLOEXEC) != 0) {
        gWatchPipe[0] = gWatchPipe[1] = -1;
        return;
    }
    // The watch reads one byte; signals after it must not block the handler.
    ::fcntl(gWatchPipe[1], F_SETFL, ::fcntl(gWatchPipe[1], F_GETFL) | O_NONBLOCK);
    std::thread([] {
        const QByteArray said = QStringLiteral("[App] not ended %1 s after the signal: ending now; a recording not "
                                               "saved yet is recovered at the next start\n")
                                    .arg(AppMain::kSignalQuitBoundMs / 1000.0)
                                    .toUtf8();
        char byte = 0;
        ssize_t n = 0;
        while ((n = ::read(gWatchPipe[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(AppMain::kSignalQuitBoundMs));
        // Straight to the descriptor: the GUI thread may hold the stream's lock.
        [[maybe_unused]] const ssize_t w = ::write(STDOUT_FILENO, said.constData(), size_t(said.size()));
        ::_exit(0);
    }).detach();
}
} // namespace

void AppMain::watchEndSignals()
{
    if (gSignalPipe[0] >= 0)
        return;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log::line(QStringLiteral("App"), QStringLiteral("cannot watch for the end signals: ")
                                             + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    auto *notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte = 0;
        int sig = 0;
        // The first of them is the one that ends the program (a session sends
        // SIGHUP right after SIGTERM).
        while (::read(gSignalPipe[0], &byte, 1) == 1)
            if (sig == 0)
                sig = byte;
        static bool ending = false;
        if (sig == 0 || std::exchange(ending, true))
            return;
        // A log-out or shut-down ends the program as Quit does: a recording
        // in progress is saved whole, with its thumbnail.
        Log::line(QStringLiteral("App"), QStringLiteral("ending on signal ") + QString::number(sig)
                                             + QStringLiteral(" as Quit does"));
        terminateWithin(kSignalQuitBoundMs);
    });
    watchTheEnd();
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

void AppMain::terminateWithin(int boundMs)
{
    AppDelegate *delegate = AppDelegate::shared();
    if (!delegate) {
        QCoreApplication::exit(0);
        return;
    }
    if (delegate->statusItem())
        delegate->statusItem()->hide();
    // The call and room panels close as the user would close them: they go
    // out of sight, a recording in progress is stopped and saved first (their
    // close hold), a call page still to hand a film's sound over is kept
    // (hidden) until it has, a page that does not stop its camera and
    // microphone when told is ended (so a stuck page holds Quit up for
    // seconds, not for the whole bound), and the pages go while the web
    // engine still runs.
    CallWindow *call = delegate->callWindow();
    SfuRoomWindow *room = delegate->sfuRoomWindow();
    if (call)
        call->close();
    if (room)
        room->close();
    auto *wait = new QTimer(delegate);
    wait->setInterval(kQuitCheckMs);
    const QDeadlineTimer bound(boundMs);
    QObject::connect(wait, &QTimer::timeout, delegate, [wait, call, room, bound] {
        if (!bound.hasExpired() && ((call && call->isHoldingClose()) || (room && holdsClose(room->panel()))))
            return;
        wait->stop();
        wait->deleteLater();
        // quit() asks every window to close first and gives up when one stays
        // visible, which a docked tray icon's window does; exit() ends the loop.
        QCoreApplication::exit(0);
    });
    wait->start();
}

void AppMain::endProcess(int code)
{
    Settings::sync();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void AppMain::loadFontConfiguration()
{
    // The first text drawn reads the font configuration (some milliseconds of
    // parsing and cache loading); it is read here beside the application's
    // own set-up instead. Whoever comes second finds it read.
    std::thread([] { FcInit(); }).detach();
}

namespace {
// What a start does once it has tried to claim the program: nothing more when
// a running copy took the link (or will), else it runs (no value).
std::optional<int> endAfterClaim(SingleInstance::Start start, const QString &link)
{
    switch (start) {
    case SingleInstance::Start::handedOver:
        return 0;
    case SingleInstance::Start::queued:
        // Trying again would open the link twice once the copy responds.
        Log::line(QStringLiteral("SingleInstance"),
                  link.isEmpty() ? QStringLiteral("Floop-Grip is running but busy; it comes to the front when it "
                                                  "responds")
                                 : QStringLiteral("Floop-Grip is running but busy; the link is queued and opens "
                                                  "when it responds"));
        return 0;
    case SingleInstance::Start::noAnswer:
        Log::line(QStringLiteral("SingleInstance"),
                  QStringLiteral("Floop-Grip is already running but did not answer; try again"));
        return 1;
    case SingleInstance::Start::running:
        break;
    }
    return std::nullopt;
}
} // namespace

int AppMain::run(int &argc, char **argv, const std::function<void(AppDelegate &)> &launched)
{
    // A copy already running is handed the link before this start makes its
    // application object (the display's connection, the platform's plugins,
    // input method and theme): most of what a second start would spend on the
    // way to the link's panel. Only the plain forms (no argument, or the link
    // alone) go this way; other arguments may be Qt's own.
    if (argc <= 2 && !SingleInstance::holdLock()) {
        std::optional<int> code;
        {
            QCoreApplication early(argc, argv);
            const QStringList args = QCoreApplication::arguments();
            const QString link = args.size() > 1 ? args.at(1) : QString();
            code = endAfterClaim(SingleInstance::claim(link), link);
        }
        if (code)
            return *code;
        // The copy ended meanwhile: this one runs, holding the lock now.
    }
    // Qt reads the media backend choice once, with the first multimedia object,
    // which may be made on any thread (the reel recorder's, say): it is set
    // first, before any thread of ours runs.
    MediaBackend::preferFFmpeg();
    const QDateTime started = QDateTime::currentDateTime();
    const bool withoutSandbox = chooseWebEngineSandbox();
    SessionKeyboardHook::preferXWaylandWindows();
    // Only once the environment is set: the font library reads it while it
    // loads, and a variable set meanwhile moves the environment's table under
    // that read (a crash at start, one in several hundred).
    loadFontConfiguration();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Floop-Grip"));
    QApplication::setOrganizationName(QStringLiteral("FloopGrip"));
    QApplication::setApplicationVersion(QStringLiteral(FG_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("floop-grip"));
    // A status-bar app: closing its windows does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    watchEndSignals();

    // The desktop hands a link over as the one argument.
    const QStringList args = QApplication::arguments();
    const QString link = args.size() > 1 ? args.at(1) : QString();
    if (const std::optional<int> code = endAfterClaim(SingleInstance::claim(link), link))
        return *code;
    // Saves a kill or a power cut cut off are settled by the copy that holds
    // the single-instance lock: no other copy writes recordings meanwhile, and
    // this one has written none from before its start. Off the GUI thread; the
    // pool is waited for when the application goes, after the settling has
    // been told to stop (it is itself safe to cut off: the next start goes on
    // from where it stopped), so a Quit never waits for it holding the lock.
    // The folder is found here: the environment is read on this thread only.
    // A call recording the program's end cut off is joined up there too, and
    // the user is told of it once the shell is up. It starts once the first
    // window has drawn its first frame: that window does not wait for the scan.
    static std::atomic<bool> stopSettling;
    stopSettling = false;
    static QPointer<AppDelegate> teller;
    const auto settle = [started, root = Paths::recordings(),
                         notes = RecordingRecovery::notesFolder(Paths::applicationSupport())] {
        QThreadPool::globalInstance()->start([started, root, notes] {
            RecordingRecovery::Recovery recovery;
            recovery.notes = notes;
            recovery.join = [](const QString &film, const QString &sound, const QString &output) {
                return CallRecorder::muxVideoAndAudio(film, sound, output);
            };
            recovery.thumbnail = [](const QString &film) { return CallRecorder::thumbnailOfFilm(film); };
            RecordingRecovery::settleLeftoverParts(root, started, &stopSettling, &recovery);
            if (recovery.recovered.isEmpty() && recovery.soundKeptApart.isEmpty())
                return;
            QStringList lines;
            for (const QString &path : std::as_const(recovery.recovered))
                lines << RecordingRecovery::recoveredText(path, recovery.soundBeside.contains(path));
            for (const QString &folder : std::as_const(recovery.soundKeptApart))
                lines << RecordingRecovery::keptApartText(folder);
            // In the log, and as the tray's message where the desktop shows one;
            // the Library lists the recording at its next scan.
            QMetaObject::invokeMethod(qApp, [lines] {
                for (const QString &line : lines)
                    Log::line(QStringLiteral("App"), line);
                if (QSystemTrayIcon *tray = teller ? teller->statusItem() : nullptr;
                    tray && QSystemTrayIcon::supportsMessages())
                    tray->showMessage(QCoreApplication::applicationName(), lines.join(QLatin1Char('\n')));
            }, Qt::QueuedConnection);
        });
    };
    // Said once by the copy that runs, not by every start that hands over to it.
    if (withoutSandbox)
        Log::line(QStringLiteral("App"), QStringLiteral("running as root: the web engine runs without its sandbox"));

    AppFactories::install();
    // A first run opens the onboarding, whose backdrop takes long to make: it
    // starts before the shared objects are made, beside them, rather than
    // after (the launch asks again, which then finds it under way).
    if (!Settings::boolean(FloopAccount::onboardingCompleteKey, false)) {
        if (const OnboardingPreparer &prepare = onboardingPreparer())
            prepare();
    }
    std::optional<AppDelegate> delegate(std::in_place);
    teller = &*delegate;
    delegate->afterFirstFrame(settle);
    delegate->applicationDidFinishLaunching();
    if (!link.isEmpty())
        QTimer::singleShot(0, &*delegate, [d = &*delegate, link] { d->handleURLEvent(link); });
    if (launched)
        QTimer::singleShot(0, &*delegate, [d = &*delegate, launched] { launched(*d); });
    const int code = app.exec();
    stopSettling = true;
    // Our own objects go first: whatever they still write is written.
    delegate.reset();
    // Once a page has run, the web engine's shutdown joins its audio thread,
    // which may be waiting on the sound server's client lock for ever (or trip
    // its assertions): the process would hang with the single-instance lock
    // held. Nothing of ours is left to write, so it ends without that shutdown;
    // the engine's helper processes end with their connection to this one.
    // Its libraries may still be loading on a thread of their own: their
    // start-up code must not race the program's exit either.
    if (WebViewModule::requested())
        endProcess(code);
    return code;
}
