// Opening a call link as the program does (the call panel with the call page),
// in a fresh process per round on a private X server: the first call of the
// run, then, after it closed, a second one. For each, how long open() holds
// the GUI thread, the time until the panel is on screen (its first paint
// handed to the window system), until the call page has loaded and until the
// page's first frame (the first paint of the web view's drawing after the
// load), and the GUI thread's
// longest stall from the link to that frame (a 5 ms heartbeat, gaps counted
// whole): what the user meets while the panel says it loads. Goals: that
// stall under 250 ms for the first call of a run and under 100 ms for a later
// one, the panel on screen within 500 ms, and no stall of 50 ms or more while
// the program is idle; exits non-zero when one is missed.
// With "room", room links instead (the room panel with the room page).
// Two series, each round with a home of its own as the program finds it: a
// user's first call on this machine, and the first call of a later run of
// someone who has had calls here. The process starts as the program does for
// each: the OpenGL driver loads at start only for the one who has had calls
// lately (a new user's first panel waits for it), and for that user the web
// engine starts once the program is idle, with the program's own timing; each
// round's process is left alone until it has, with the stall watch running
// from when the program first counts as idle through that start, whose
// longest stall is judged (the engine held for recent callers is a trade the
// project chose: it is printed as one, and as not met when it stalls). For
// both, the memory of the process and its helpers while idle before the link,
// so the cost of that early start shows beside what it saves. Every call is
// judged, a new user's very first included (its engine start is one step
// that cannot be split: it misses the goal, and says so).
// FG_STALL_LOG=<ms> prints each longer stall with its time, to line up with a
// profile (see StallWatch.h).
// Usage: bench_call_link_panel [rounds (5)] [room]
// Run it pinned as the machine it models: taskset -c 6,7 bench_call_link_panel
#include "../FreshProcessRounds.h"
#include "FirstPaint.h"
#include "../ProcessMemory.h"
#include "../ProgramHome.h"
#include "../StallWatch.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "Endpoints.h"
#include "SfuRoomManager.h"
#include "SfuRoomWindow.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <functional>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kPageLimitMs = 120000;
constexpr double kPanelBudgetMs = 500;
constexpr double kFirstStallBudgetMs = 250;
constexpr double kLaterStallBudgetMs = 100;
// While the program is idle, no stall of this long or longer.
constexpr double kIdleStallLimitMs = 50;
// A page whose drawing does not paint again after the load is counted to its load.
constexpr int kFrameWaitMs = 3000;
// How long the returning user's program may take to start the engine while
// idle (the program's own delays, then the start), and how long the idle
// process is given to settle after the engine has started.
constexpr int kEngineLimitMs = 90000;
constexpr int kSettleMs = 3000;

bool roomLink() { return qEnvironmentVariableIsSet("FG_BENCH_ROOM_LINK"); }
bool returningUser() { return qEnvironmentVariableIsSet("FG_BENCH_RETURNING_USER"); }

struct Opened {
    double openMs = -1, panelMs = -1, pageMs = -1, frameMs = -1;
    qint64 stallMs = 0;
    bool framed = false;
};

// One link in this process: the panel opened, until the page's first frame
// (or its load and kFrameWaitMs more without one).
Opened openOnce(QApplication &app, CallManager &manager, CallWindow &window, SfuRoomManager &room,
                SfuRoomWindow &roomWindow, const QString &id)
{
    const bool inRoom = roomLink();
    manager.jsToggleMute = nullptr;
    room.jsToggleMute = nullptr;
    const auto pageLoaded = [&] { return inRoom ? bool(room.jsToggleMute) : bool(manager.jsToggleMute); };
    QElapsedTimer clock;
    FirstPaint painted([&clock] { return clock.isValid() ? clock.nsecsElapsed() / 1e6 : -1.0; },
                       inRoom ? QStringLiteral("roomPanel") : QStringLiteral("callPanel"),
                       inRoom ? QStringLiteral("roomWebView") : QStringLiteral("callWebView"), pageLoaded);
    StallWatch watch;
    Opened o;
    app.installEventFilter(&painted);
    watch.start();
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        if (inRoom)
            roomWindow.open(SfuRoomMode::video, &room, nullptr, nullptr, QStringLiteral("bench"),
                            QStringLiteral("Bench"), QString(), id);
        else
            window.open(&manager, nullptr, nullptr, id);
        o.openMs = clock.nsecsElapsed() / 1e6;
    });
    rounds::runFor(kPageLimitMs, [&] {
        if (o.pageMs < 0 && clock.isValid() && pageLoaded())
            o.pageMs = clock.nsecsElapsed() / 1e6;
        return painted.frameMs >= 0 || (o.pageMs >= 0 && clock.nsecsElapsed() / 1e6 > o.pageMs + kFrameWaitMs);
    });
    watch.stop();
    app.removeEventFilter(&painted);
    o.panelMs = painted.atMs;
    o.framed = painted.frameMs >= 0;
    o.frameMs = o.framed ? painted.frameMs : o.pageMs;
    o.stallMs = watch.longestMs();
    return o;
}

// The first call link of this process and a later one; prints
// "first <open> <panel> <page> <frame> <stall> later <open> <panel> <page> <frame> <stall>
// idle <RSS MiB> <PSS MiB> <processes> idlestart <engine started at ms> <longest stall ms>",
// the last the longest stall from when the program first counts as idle to
// kSettleMs after the engine's start.
int oneRound(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    StallWatch idleWatch;
    QApplication app(argc, argv);
    Endpoints::reload();
    CallManager manager;
    CallWindow window;
    SfuRoomManager room;
    SfuRoomWindow roomWindow;
    {
        // The program has built its popup by the time a link comes: the
        // widget style and the font list are set up (not the link's to pay).
        QLabel popup(QStringLiteral("Floop-Grip"));
        popup.adjustSize();
    }
    // As the program does at start, with what the round's home says of the
    // user: the driver now only for someone who has had a page here lately.
    if (WebViewModule::pageHeldLately(QDateTime::currentDateTimeUtc()))
        WebViewModule::loadGraphics();
    // Idle before the link: a returning user's program starts the engine then.
    double engineAtMs = -1;
    if (returningUser()) {
        WebViewModule::startEngineWhenIdle(&app);
        // Until then the program is starting, not idle.
        QTimer::singleShot(InputIdleGate::Timing{}.earliestMs, &app, [&idleWatch] { idleWatch.start(); });
        rounds::runFor(kEngineLimitMs, [] { return WebViewModule::engineStarted(); });
        if (!WebViewModule::engineStarted())
            return 1;
        engineAtMs = sinceStart.nsecsElapsed() / 1e6;
        rounds::runFor(kSettleMs);
    } else {
        rounds::runFor(500);
    }
    idleWatch.stop();
    int processes = 0;
    const Memory idle = totalOf(QCoreApplication::applicationPid(), &processes);

    const bool inRoom = roomLink();
    const Opened first = openOnce(app, manager, window, room, roomWindow,
                                  inRoom ? QStringLiteral("bench-room") : QStringLiteral("bench-call"));
    window.close();
    roomWindow.close();
    // The panel and its page gone, the engine settled, as between two calls.
    rounds::runFor(3000);
    const Opened later = openOnce(app, manager, window, room, roomWindow,
                                  inRoom ? QStringLiteral("bench-room-2") : QStringLiteral("bench-call-2"));
    for (const auto &[name, o] : {std::pair{"first", first}, std::pair{"later", later}})
        std::printf("%s %.1f %.1f %.1f %.1f %lld ", name, o.openMs, o.panelMs, o.pageMs, o.framed ? o.frameMs : -1.0,
                    static_cast<long long>(o.stallMs));
    // A new user's process has no idle start: its stall is not watched (-1).
    std::printf("idle %.1f %.1f %d idlestart %.1f %lld\n", idle.rssMiB, idle.pssMiB, processes, engineAtMs,
                returningUser() ? static_cast<long long>(idleWatch.longestMs()) : -1LL);
    std::fflush(stdout);
    window.close();
    roomWindow.close();
    rounds::runFor(300);
    return 0;
}

struct SeriesResult {
    bool shown = true;
    bool met = true;
};

// One series of rounds (a new user's or a returning user's program); prints
// each round and the medians, and judges every call.
SeriesResult runSeries(rounds::Parent &parent, int count, bool returning)
{
    if (returning)
        parent.env.insert(QStringLiteral("FG_BENCH_RETURNING_USER"), QStringLiteral("1"));
    else
        parent.env.remove(QStringLiteral("FG_BENCH_RETURNING_USER"));
    const char *who = returning ? "returning user (engine started while idle)" : "new user";
    std::printf("-- %s\n", who);
    std::fflush(stdout);
    rounds::Series panels[2], pages[2], frames[2], stalls[2], idleRss, idlePss, idleStartAt, idleStartStall;
    SeriesResult result;
    const bool allRan = parent.run(count, kEngineLimitMs + 2 * kPageLimitMs + 30000, 19,
                                   [&](int r, const QList<QByteArray> &f) {
        for (int k = 0; k < 2; ++k) {
            const int at = k * 6;
            const double open = f[at + 1].toDouble(), panel = f[at + 2].toDouble(), page = f[at + 3].toDouble(),
                         frame = f[at + 4].toDouble(), stall = f[at + 5].toDouble();
            result.shown = result.shown && panel >= 0 && page >= 0;
            panels[k].add(panel);
            pages[k].add(page);
            frames[k].add(frame >= 0 ? frame : page);
            stalls[k].add(stall);
            std::printf("round %d, %s call: open() %7.1f ms, panel on screen at %7.1f ms, page loaded at %7.1f ms,"
                        " first frame at %7.1f ms%s, longest GUI stall to it %6.0f ms\n",
                        r, k == 0 ? "first" : "later", open, panel, page, frame >= 0 ? frame : page,
                        frame >= 0 ? "" : " (none after the load: the load)", stall);
        }
        idleRss.add(f[13].toDouble());
        idlePss.add(f[14].toDouble());
        std::printf("round %d, idle before the link: RSS %.1f MiB, PSS %.1f MiB, %s processes\n", r,
                    f[13].toDouble(), f[14].toDouble(), f[15].constData());
        if (returning) {
            idleStartAt.add(f[17].toDouble());
            idleStartStall.add(f[18].toDouble());
            std::printf("round %d, engine started while idle at %.1f ms after the process's start; longest GUI stall"
                        " from %.1f s after the start (when the program first counts as idle) until %d ms after"
                        " the engine's start: %.0f ms\n",
                        r, f[17].toDouble(), InputIdleGate::Timing{}.earliestMs / 1000.0, kSettleMs,
                        f[18].toDouble());
        }
        std::printf("  load %s\n", rounds::loadAverage().constData());
    });
    result.shown = result.shown && allRan && !panels[0].empty();
    if (panels[0].empty()) {
        result.met = false;
        return result;
    }
    const double budgets[2] = {kFirstStallBudgetMs, kLaterStallBudgetMs};
    for (int k = 0; k < 2; ++k) {
        const bool panelMet = panels[k].max() <= kPanelBudgetMs;
        const bool stallMet = stalls[k].max() < budgets[k];
        result.met = result.met && panelMet && stallMet;
        std::printf("%s, %s call, %d rounds, medians: panel on screen %.1f ms (worst %.1f, within %.0f ms: %s), page"
                    " loaded %.1f ms, first frame %.1f ms; longest GUI stall from the link to the first frame %.0f ms"
                    " median, %.0f ms worst (under %.0f ms: %s)\n",
                    who, k == 0 ? "first" : "later", panels[k].size(), panels[k].median(), panels[k].max(),
                    kPanelBudgetMs, panelMet ? "MET" : "NOT MET", pages[k].median(), frames[k].median(),
                    stalls[k].median(), stalls[k].max(), budgets[k], stallMet ? "MET" : "NOT MET");
    }
    std::printf("%s, idle before the link, medians: RSS %.1f MiB, PSS %.1f MiB (process and helpers)\n", who,
                idleRss.median(), idlePss.median());
    if (returning) {
        const bool idleMet = idleStartStall.max() < kIdleStallLimitMs;
        result.met = result.met && idleMet;
        std::printf("%s, the idle start, medians: engine started %.1f ms after the process's start; longest GUI"
                    " stall while idle, through that start, %.0f ms (worst %.0f ms; what someone coming back to the"
                    " program then meets); no stall of %.0f ms or more while idle: %s\n",
                    who, idleStartAt.median(), idleStartStall.median(), idleStartStall.max(), kIdleStallLimitMs,
                    idleMet ? "MET"
                            : "NOT MET (a trade the project chose: the engine is held for recent callers, started"
                              " while idle so that their first call does not start it)");
    }
    std::fflush(stdout);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (rounds::isChild(argc, argv))
        return oneRound(argc, argv);
    const int count = rounds::count(argc, argv);

    rounds::Parent parent;
    if (!parent.start("bench_call_link_panel"))
        return 0;
    QCoreApplication app(argc, argv);
    if (geteuid() == 0)
        parent.env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    const bool inRoom = argc > 2 && QByteArray(argv[2]) == "room";
    if (inRoom)
        parent.env.insert(QStringLiteral("FG_BENCH_ROOM_LINK"), QStringLiteral("1"));
    // Each round's process finds a home as the program would: the first-run
    // window done, and for a returning user a page held here a day ago. Its
    // own, so a page held in one round makes no returning user of the next.
    parent.homeOfItsOwn = [](const QString &folder, const QProcessEnvironment &base) {
        const bool returning = base.contains(QStringLiteral("FG_BENCH_RETURNING_USER"));
        QProcessEnvironment env = benchEnvironment(folder, base.value(QStringLiteral("DISPLAY")), true, returning);
        for (const QString &name : {QStringLiteral("FG_BENCH_RETURNING_USER"), QStringLiteral("FG_BENCH_ROOM_LINK"),
                                    QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")})
            if (base.contains(name))
                env.insert(name, base.value(name));
        return env;
    };

    std::printf("%s, the first and a later page of a fresh process per round, private X server,"
                " %d usable cores; load %s\n",
                inRoom ? "room link -> room panel -> room page" : "call link -> call panel -> call page",
                rounds::usableCpus(), rounds::loadAverage().constData());
    std::fflush(stdout);
    const SeriesResult fresh = runSeries(parent, count, false);
    const SeriesResult returning = runSeries(parent, count, true);
    const bool shown = fresh.shown && returning.shown;
    const bool met = shown && fresh.met && returning.met;
    std::printf("%s\n", !shown ? "NOT all shown" : met ? "goals MET" : "goals NOT MET");
    return met ? 0 : 1;
}
