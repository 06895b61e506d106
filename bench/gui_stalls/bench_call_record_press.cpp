// The call panel's record button pressed as a user presses it, in the program
// itself (its delegate, tray icon, popover with its home page, monitors and
// single-instance socket; a tray host on a private X server, as on most
// desktops), a fresh program per round in a home of its own, the call opened
// by its link as a user's link opens it, the call page
// (resources/call-host.html) with its microphone live (a private PulseAudio
// server whose microphone beeps), so each press is the first recording of a
// run. For each press: how long the click holds the GUI thread, the longest
// GUI stall from the press to 1.5 s after it (a 5 ms heartbeat, gaps counted
// whole) beside the longest in as long before the press (what the panel does
// without one), and when, from the press, the page was told to record (the
// program's call into the page), when the page began to record (its own clock,
// as its script got the call), when the film's time began, and where in the
// film the page's sound begins (the page's stamp of its first sample). The
// button is pressed as a user presses it: the pointer moved onto it, then
// pressed and let go 80 ms later, through the X server (XTest), so the click
// takes the program's own input path (its overlay's hit test and all); the
// hold is from the release reaching the button to the end of its click
// handler, and the times are from the release (when a click happens).
// Goals: the click holds the GUI thread under 50 ms (median and worst), no GUI
// stall of 100 ms or more from the press on (a call recording's start), the
// page is told to record no later than the film's time begins, and the film's
// sound begins within a frame of its pictures. Each is judged on its own line;
// exits non-zero when one is missed.
// Usage: bench_call_record_press [rounds (5)]
// Run it pinned as the machine it models: taskset -c 6,7 bench_call_record_press
#include "../FreshProcessRounds.h"
#include "../ProgramHome.h"
#include "../StallWatch.h"
#include "AppDelegate.h"
#include "AppMain.h"
#include "CallManager.h"
#include "CallRecorder.h"
#include "CallWindow.h"
#include "DraggablePanel.h"
#include "PrivatePulseAudio.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QWebEngineView>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {
constexpr double kHoldBudgetMs = 50;
// A call recording's start holds no GUI stall of this or more.
constexpr double kStallLimitMs = 100;
// The program up this long before the call's link comes, as a user's program
// has been running a while.
constexpr int kUpBeforeLinkMs = 2000;
constexpr int kAfterPressMs = 1500;
// How long a user's press lasts, from down to up.
constexpr int kPressedMs = 80;
constexpr int kRecordMs = 3000;
constexpr int kPageLimitMs = 120000;
// One picture of the film.
constexpr double kFrameMs = 1000.0 / 24;

// What the page's script answers to `script` (a string), or empty after 10 s.
QString pageAnswer(QWebEngineView *view, const QString &script)
{
    auto answer = std::make_shared<std::optional<QString>>();
    view->page()->runJavaScript(script, [answer](const QVariant &v) { *answer = v.toString(); });
    rounds::runFor(10000, [&] { return answer->has_value(); });
    return answer->value_or(QString());
}

// Times the click the X server hands the program: from the release reaching
// the button to the end of the button's click handlers (this is connected
// after the program's own, so it runs after them).
class ClickTimer : public QObject {
public:
    explicit ClickTimer(QAbstractButton *button) : m_button(button)
    {
        qApp->installEventFilter(this);
        connect(button, &QAbstractButton::clicked, this, [this] {
            if (m_releasedAt.isValid() && m_holdMs < 0)
                m_holdMs = m_releasedAt.nsecsElapsed() / 1e6;
        });
    }
    ~ClickTimer() override { qApp->removeEventFilter(this); }
    double holdMs() const { return m_holdMs; }
    // When the release reached the button, ms since the epoch (0: not yet).
    qint64 releasedAtMs() const { return m_releasedAtMs; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_button && event->type() == QEvent::MouseButtonRelease && !m_releasedAt.isValid()) {
            m_releasedAtMs = QDateTime::currentMSecsSinceEpoch();
            m_releasedAt.start();
        }
        return false;
    }

private:
    QAbstractButton *m_button;
    QElapsedTimer m_releasedAt;
    qint64 m_releasedAtMs = 0;
    double m_holdMs = -1;
};

// Notes, in the page, when its startRecording() is entered and the stamp of the
// first sample it hands over with the recording (both ms since the epoch).
const char *kPageWatch = R"JS(
(function () {
  var start = window.startRecording;
  window.startRecording = function () { window.benchToldAt = Date.now(); return start.apply(this, arguments); };
  var bridge = window.webkit.messageHandlers.callBridge;
  var post = bridge.postMessage;
  bridge.postMessage = function (m) {
    if (m && m.event === "recordingComplete") window.benchSoundAt = m.startedAt === undefined ? -1 : m.startedAt;
    return post.apply(this, arguments);
  };
  return "ok";
})()
)JS";

// One press in the program, started in this process as its main() starts
// it; prints "hold <ms> stall <ms> told <ms> page <ms> film <ms> sound <ms>
// saved <yes|no> idle <ms>", the times from the press (-1: none), idle the
// longest stall in as long before the press.
int pressOnce(AppDelegate &delegate)
{
    rounds::runFor(kUpBeforeLinkMs);
    delegate.handleURLEvent(QStringLiteral("zoderidez://call/bench-press"));
    CallManager &manager = *delegate.callManager();
    CallWindow &window = *delegate.callWindow();
    QWebEngineView *view = nullptr;
    rounds::runFor(kPageLimitMs, [&] {
        if (!view && window.panel())
            view = window.panel()->findChild<QWebEngineView *>();
        return view && bool(manager.jsStartRecording);
    });
    if (!view || !manager.jsStartRecording) {
        std::fprintf(stderr, "the call page did not load\n");
        return 1;
    }
    // The page has the microphone once it waits for the other side.
    QElapsedTimer waiting;
    waiting.start();
    while (pageAnswer(view, QStringLiteral("document.getElementById('status').textContent"))
               != QLatin1String("Waiting for the other side...")) {
        if (waiting.elapsed() > kPageLimitMs) {
            std::fprintf(stderr, "the call page did not get the microphone\n");
            return 1;
        }
        rounds::runFor(200);
    }
    if (pageAnswer(view, QString::fromLatin1(kPageWatch)) != QLatin1String("ok")) {
        std::fprintf(stderr, "the call page could not be watched\n");
        return 1;
    }
    qint64 toldAt = -1;
    {
        auto tell = manager.jsStartRecording;
        manager.jsStartRecording = [&toldAt, tell](const QString &mode, const QString &id) {
            toldAt = QDateTime::currentMSecsSinceEpoch();
            tell(mode, id);
        };
    }
    auto *button = window.panel()->findChild<QAbstractButton *>(QStringLiteral("recordButton"));
    if (!button) {
        std::fprintf(stderr, "no record button\n");
        return 1;
    }
    Display *x = XOpenDisplay(nullptr);
    int xtestEvent = 0, xtestError = 0, xtestMajor = 0, xtestMinor = 0;
    if (!x || !XTestQueryExtension(x, &xtestEvent, &xtestError, &xtestMajor, &xtestMinor)) {
        std::fprintf(stderr, "the X server has no XTest: the button cannot be pressed as a user does\n");
        return 1;
    }
    // The pointer onto the button first, as a user's comes, its hover settled
    // before the idle stretch.
    const QPoint at = button->mapToGlobal(button->rect().center());
    XTestFakeMotionEvent(x, -1, at.x(), at.y(), CurrentTime);
    XFlush(x);
    // The page as a user meets it: loaded and idle a while. The longest stall
    // of the last stretch of it is what the panel does without a press.
    rounds::runFor(2000 - kAfterPressMs);
    StallWatch idle;
    idle.start();
    rounds::runFor(kAfterPressMs);
    idle.stop();

    StallWatch watch;
    ClickTimer click(button);
    watch.start();
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XFlush(x);
    rounds::runFor(kPressedMs);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    rounds::runFor(10000, [&] { return click.holdMs() >= 0; });
    const double holdMs = click.holdMs();
    const qint64 pressedAt = click.releasedAtMs();
    if (holdMs < 0) {
        std::fprintf(stderr, "the click at %d,%d did not reach the record button\n", at.x(), at.y());
        return 1;
    }
    rounds::runFor(kAfterPressMs);
    watch.stop();
    const qint64 stall = watch.longestMs();
    const bool recording = manager.isRecording();
    rounds::runFor(kRecordMs - kAfterPressMs);
    const qint64 filmAt = manager.callRecorder()->filmStartedAtMs();
    button->click();
    rounds::runFor(60000, [&] { return !manager.isRecording() && !manager.isFinishingRecording(); });
    const bool saved = recording && manager.recordingStatus().startsWith(QStringLiteral("Saved"));
    const qint64 pageAt = pageAnswer(view, QStringLiteral("String(window.benchToldAt || -1)")).toLongLong();
    const qint64 soundAt = pageAnswer(view, QStringLiteral("String(window.benchSoundAt || -1)")).toLongLong();
    const auto fromPress = [pressedAt](qint64 at) { return at > 0 ? at - pressedAt : -1; };
    std::printf("hold %.1f stall %lld told %lld page %lld film %lld sound %lld saved %s idle %lld\n", holdMs,
                static_cast<long long>(stall), static_cast<long long>(fromPress(toldAt)),
                static_cast<long long>(fromPress(pageAt)), static_cast<long long>(fromPress(filmAt)),
                static_cast<long long>(fromPress(soundAt)), saved ? "yes" : "no",
                static_cast<long long>(idle.longestMs()));
    std::fflush(stdout);
    window.close();
    rounds::runFor(300);
    XCloseDisplay(x);
    return 0;
}

int oneRound(char *program)
{
    int argc = 1;
    char *argv[] = {program, nullptr};
    return AppMain::run(argc, argv, [](AppDelegate &delegate) {
        QTimer::singleShot(0, &delegate, [&delegate] {
            const int result = pressOnce(delegate);
            std::fflush(stdout);
            std::fflush(stderr);
            AppMain::endProcess(result);
        });
    });
}

} // namespace

int main(int argc, char **argv)
{
    if (rounds::isChild(argc, argv))
        return oneRound(argv[0]);
    const int count = rounds::count(argc, argv);
    if (PrivatePulseAudio::executable().isEmpty()) {
        std::printf("bench_call_record_press: skipped, pulseaudio is not installed (the page's microphone)\n");
        return 0;
    }

    rounds::Parent parent;
    if (!parent.start("bench_call_record_press"))
        return 0;
    QCoreApplication app(argc, argv);
    // One sound server for the run, whose microphone beeps on: each round's
    // program is the first of its own to use it.
    PrivatePulseAudio microphone;
    QString error;
    if (!microphone.start(&error, PrivatePulseAudio::Microphone::beeps)) {
        std::printf("bench_call_record_press: no sound server: %s\n", qPrintable(error));
        return 1;
    }
    const QString pulseServer = qEnvironmentVariable("PULSE_SERVER");
    // A tray host, as on most desktops: the popover waits in the tray.
    QProcess tray;
    tray.setProcessEnvironment(parent.env);
    tray.start(QStringLiteral(FG_TRAY_HOST), {});
    bool withTray = tray.waitForReadyRead(10000) && tray.readAll().contains("ready");
    // Each round a returning user in a home of its own (its films there too),
    // no server answering: the page loads all the same.
    parent.homeOfItsOwn = [pulseServer](const QString &folder, const QProcessEnvironment &env) {
        QProcessEnvironment own = benchEnvironment(folder, env.value(QStringLiteral("DISPLAY")), true);
        own.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
        if (geteuid() == 0)
            own.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        return own;
    };

    std::printf("the program's call panel record button (Full A/V) with the call page and a live microphone, a fresh"
                " program per round on a private X server %s, %d usable cores; load %s\n",
                withTray ? "with a tray host" : "WITHOUT a tray host", rounds::usableCpus(),
                rounds::loadAverage().constData());
    std::printf("the button pressed through the X server (XTest), let go %d ms later; hold = from the release reaching"
                " the button to the end of its click handlers; stall = longest gap of a %d ms heartbeat from the press"
                " to %d ms after the release; times from the release\n",
                kPressedMs, StallWatch::heartbeatMs, kAfterPressMs);
    std::fflush(stdout);
    rounds::Series holds, stalls, idles, told, pages, films, sounds;
    bool allSaved = true;
    bool inOrder = true;
    bool inStep = true;
    const bool allRan = parent.run(count, 4 * kPageLimitMs, 16, [&](int r, const QList<QByteArray> &f) {
        const double hold = f[1].toDouble();
        const double stall = f[3].toDouble();
        const qint64 toldMs = f[5].toLongLong(), pageMs = f[7].toLongLong(), filmMs = f[9].toLongLong(),
                     soundMs = f[11].toLongLong();
        const bool saved = f[13] == "yes";
        const double idleStall = f[15].toDouble();
        // The page is told first, and its sound (where its stamp is known)
        // begins within a frame of the film's start: the page's script runs
        // as the program goes on to start the film, so a stamp a little before
        // the film's start is laid from it, early by as much.
        const bool ordered = toldMs >= 0 && filmMs >= 0 && toldMs <= filmMs;
        const bool together = soundMs < 0 || std::abs(soundMs - filmMs) <= kFrameMs;
        allSaved = allSaved && saved;
        inOrder = inOrder && ordered;
        inStep = inStep && together;
        holds.add(hold);
        stalls.add(stall);
        idles.add(idleStall);
        told.add(double(toldMs));
        pages.add(double(pageMs));
        films.add(double(filmMs));
        if (soundMs >= 0)
            sounds.add(double(soundMs - filmMs));
        std::printf("round %d: click %6.1f ms on the GUI thread, longest GUI stall %4.0f ms (%.0f ms idle before);"
                    " page told at %lld ms, page records at %lld ms, film starts at %lld ms, its sound begins %s ms"
                    " into the film; %s%s%s\n",
                    r, hold, stall, idleStall, static_cast<long long>(toldMs), static_cast<long long>(pageMs),
                    static_cast<long long>(filmMs),
                    soundMs >= 0 ? QByteArray::number(soundMs - filmMs).constData() : "(no stamp)",
                    saved ? "saved" : "NOT saved", ordered ? "" : ", page NOT told first",
                    together ? "" : ", sound NOT with the pictures");
        std::printf("  load %s\n", rounds::loadAverage().constData());
    });
    tray.kill(); // our own child, by its QProcess
    tray.waitForFinished(5000);
    if (holds.empty())
        return 1;
    const bool holdMet = holds.median() < kHoldBudgetMs && holds.max() < kHoldBudgetMs;
    const bool stallMet = stalls.max() < kStallLimitMs;
    std::printf("%d presses in the program: click on the GUI thread %.1f ms median, %.1f ms worst (goal under %.0f ms,"
                " median and worst: %s)\n",
                holds.size(), holds.median(), holds.max(), kHoldBudgetMs, holdMet ? "met" : "NOT MET");
    std::printf("%d presses in the program: longest GUI stall from the press to %d ms after the release %.0f ms median, %.0f ms"
                " worst (goal: no stall of %.0f ms or more: %s); idle before the press: %.0f ms median, %.0f ms worst\n",
                stalls.size(), kAfterPressMs, stalls.median(), stalls.max(), kStallLimitMs,
                stallMet ? "met" : "NOT MET", idles.median(), idles.max());
    std::printf("from the press, medians: page told %.0f ms, page records %.0f ms, film starts %.0f ms (worst %.0f);"
                " the film's sound begins %s ms into it (from %s to %s); page told no later than the film starts: %s;"
                " the film's sound begins within a frame (%.0f ms) of its pictures: %s\n",
                told.median(), pages.median(), films.median(), films.max(),
                sounds.empty() ? "?" : QByteArray::number(sounds.median()).constData(),
                sounds.empty() ? "?" : QByteArray::number(sounds.min()).constData(),
                sounds.empty() ? "?" : QByteArray::number(sounds.max()).constData(), inOrder ? "met" : "NOT MET",
                kFrameMs, inStep ? "met" : "NOT MET");
    const bool met = allRan && allSaved && holdMet && stallMet && inOrder && inStep;
    QStringList missed;
    if (!holdMet)
        missed << QStringLiteral("the click's hold");
    if (!stallMet)
        missed << QStringLiteral("the stall after the press");
    if (!inOrder)
        missed << QStringLiteral("the page told first");
    if (!inStep)
        missed << QStringLiteral("the sound with the pictures");
    if (!allRan || !allSaved)
        missed << QStringLiteral("NOT all rounds ran and saved");
    std::printf("%s\n", met ? "goals met (in the program)"
                            : qPrintable(QStringLiteral("goals NOT MET (in the program): ") + missed.join(QStringLiteral(", "))));
    return met ? 0 : 1;
}
