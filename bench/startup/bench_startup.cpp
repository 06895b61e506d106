// How long the program takes to its first window and how much memory it holds
// when idle, against an empty 460x600 Qt Widgets window started the same way in
// the same rounds, every candidate timed to the same event: the X server's
// map of its first window of 100x100 or more (the window a user sees appear;
// no window manager, so mapped is on screen), seen on a connection of the
// benchmark's own and timed on one clock from the process's launch (each its own process, on the same X server as users run it,
// no server answering, pinned to the same two CPUs, the order turning from
// round to round, each ratio taken against the empty window of its own round,
// a round where a start showed no window or where the empty window took over
// 1.5x its median start of the run run again and never counted), and
// the same empty window linked with every library the program loads: once for
// a returning user and once for a new one (a fresh HOME on every start, so the
// first-run window opens too). The reference is the empty window in the run's
// own home for both users: with a fresh home of its own it moves by what a
// first start in a home costs the machine at that moment (it is printed too).
// Then the memory of the program and its web-engine helpers: idle for a
// returning user who has had a call here lately (the program starts the web
// engine once nobody uses it: the popover closed, no input), while a call page
// is open and 5 s after it closed, and after five calls opened and closed in
// turn. Each side's first window is printed as its median and spread (min,
// quartiles, max) over the counted rounds, and so is its ratio to the reference:
// a figure near the goal's line moves from run to run on shared cores, and the
// spread shows by how much. Goals: the first window within 2x the empty window's, the idle memory
// within 2.5x (also with the engine held for a recent caller, a trade the
// project chose, printed as one), nothing added by later calls; exits
// non-zero when one is missed. The program runs from this executable (the
// same start-up code as the app's main()), driven through its standard input.
// Arguments: [cpus, default "0,1"] [rounds, default and least 15].
#include "AppDelegate.h"
#include "AppMain.h"
#include "BenchWindow.h"
#include "../ProgramHome.h"
#include "../ProcessMemory.h"
#include "CallManager.h"
#include "CallWindow.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <thread>
#include <vector>

namespace {
// Rounds counted for each user: a median over fewer moved across the 2x line
// from run to run at the same load.
constexpr int kLeastRounds = 15;
int kRounds = kLeastRounds;
// The idle memory is taken in the first rounds only: it moves little, and
// each idle start holds the rounds up by its idle wait.
constexpr int kIdleRounds = 5;
constexpr int kIdleSeconds = 10;
constexpr int kSettleSeconds = 5;
constexpr int kCalls = 5;
constexpr double kWindowGoal = 2.0;       // the program's first window against the empty window
constexpr double kIdleMemoryGoal = 2.5;   // its idle memory against the empty window's
constexpr double kCallsMemoryGoal = 1.05; // after five calls against after the first
constexpr int kXServerStartMs = 20000;
// A reference start this many times its median one in the run was held up.
constexpr double kBrokenReference = 1.5;

int runProgram(char *program)
{
    int argc = 1;
    char *argv[] = {program, nullptr};
    return AppMain::run(argc, argv, [](AppDelegate &delegate) {
        BenchWindow::reportFirstWindow(&delegate);
        BenchWindow::readCommands(&delegate, [&delegate](const QByteArray &text) {
            if (text.contains("hide"))
                delegate.popover()->performClose();
            else if (text.contains("call"))
                delegate.handleURLEvent(QStringLiteral("zoderidez://call/bench"));
            else if (text.contains("close"))
                delegate.callWindow()->close();
        });
    });
}

// ---- the measuring side ----

// Milliseconds on the monotonic clock.
double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Every top-level window mapped on the X server, with when the server's
// notice came and the window's size then. A connection of the benchmark's
// own, read on a thread of its own (started before the benchmark pins
// itself, so it never waits for the CPUs the candidates run on): the same
// event, taken the same way, for every candidate.
class MapWatch {
public:
    struct Map {
        double atMs = 0;
        int width = 0, height = 0;
    };
    static constexpr int kMinSide = 100;

    ~MapWatch()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool start(const QString &display)
    {
        m_display = XOpenDisplay(display.toLocal8Bit().constData());
        if (!m_display)
            return false;
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
        m_thread = std::thread([this] { read(); });
        return true;
    }
    // The first map at or after `fromMs` of a window kMinSide square or more.
    std::optional<Map> firstSince(double fromMs) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Map &m : m_maps)
            if (m.atMs >= fromMs && m.width >= kMinSide && m.height >= kMinSide)
                return m;
        return std::nullopt;
    }

private:
    void read()
    {
        std::map<Window, std::pair<int, int>> sizes;
        while (!m_stop) {
            while (XPending(m_display)) {
                XEvent e;
                XNextEvent(m_display, &e);
                const double now = monotonicMs();
                if (e.type == CreateNotify) {
                    sizes[e.xcreatewindow.window] = {e.xcreatewindow.width, e.xcreatewindow.height};
                } else if (e.type == ConfigureNotify) {
                    sizes[e.xconfigure.window] = {e.xconfigure.width, e.xconfigure.height};
                } else if (e.type == DestroyNotify) {
                    sizes.erase(e.xdestroywindow.window);
                } else if (e.type == MapNotify) {
                    const auto size = sizes.find(e.xmap.window);
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_maps.push_back({now, size == sizes.end() ? 0 : size->second.first,
                                      size == sizes.end() ? 0 : size->second.second});
                }
            }
            pollfd p{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }

    Display *m_display = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Map> m_maps;
};

MapWatch *g_maps = nullptr;

bool hasRenderer(qint64 root)
{
    for (qint64 pid : withDescendants(root)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--type=renderer"))
            return true;
    }
    return false;
}

class Run {
public:
    Run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_clock.start();
        m_launchedAt = monotonicMs();
        m_process.start(program, args);
    }
    ~Run()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("exit\n");
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Seconds from the launch to the X server's map of the process's first
    // window (MapWatch), or -1. Only one candidate runs at a time, on an X
    // server of the benchmark's own: every window mapped since the launch is its.
    double waitForWindow()
    {
        while (m_clock.elapsed() < 60000) {
            if (const std::optional<MapWatch::Map> map = g_maps->firstSince(m_launchedAt)) {
                m_window = *map;
                return (map->atMs - m_launchedAt) / 1e3;
            }
            m_process.readAllStandardOutput();
            if (m_process.state() == QProcess::NotRunning)
                return -1;
            QThread::msleep(2);
        }
        return -1;
    }
    MapWatch::Map window() const { return m_window; }
    qint64 pid() const { return m_process.processId(); }
    double seconds() const { return double(m_clock.nsecsElapsed()) / 1e9; }
    void send(const QByteArray &command)
    {
        m_process.write(command);
        m_process.waitForBytesWritten(1000);
    }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    double m_launchedAt = 0;
    MapWatch::Map m_window;
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

// The spread of a run's values: least, quartiles (nearest rank), most.
struct Spread {
    double min = -1, q1 = -1, median = -1, q3 = -1, max = -1;
};

Spread spreadOf(QList<double> values)
{
    Spread s;
    if (values.isEmpty())
        return s;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    const auto at = [&](double p) { return values.at(std::min<qsizetype>(n - 1, qsizetype(p * double(n - 1) + 0.5))); };
    s.min = values.constFirst();
    s.q1 = at(0.25);
    s.median = median(values);
    s.q3 = at(0.75);
    s.max = values.constLast();
    return s;
}

// An X server of the benchmark's own, so no other program's windows or load
// on a shared display count; ends with the benchmark.
class XServer {
public:
    ~XServer()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(5000)) {
                m_server.kill();
                m_server.waitForFinished(5000);
            }
        }
    }
    // The display name (":N"), or empty when Xvfb does not start.
    QString start()
    {
        m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_server.setStandardErrorFile(QProcess::nullDevice());
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                                QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QElapsedTimer clock;
        clock.start();
        QByteArray out;
        while (!out.contains('\n') && clock.elapsed() < kXServerStartMs && m_server.state() != QProcess::NotRunning) {
            m_server.waitForReadyRead(500);
            out += m_server.readAllStandardOutput();
        }
        const QByteArray number = out.trimmed();
        return number.isEmpty() ? QString() : QStringLiteral(":") + QString::fromLatin1(number);
    }

private:
    QProcess m_server;
};

bool pinTo(const QString &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const QString &c : cpus.split(QLatin1Char(','), Qt::SkipEmptyParts))
        CPU_SET(c.toInt(), &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : -1;
}

void sleepSeconds(int s)
{
    QThread::sleep(static_cast<unsigned long>(s));
}

struct Candidate {
    const char *name;
    QString program;
    QStringList args;
    bool freshHome; // a new HOME on every start (a new user), else the run's own
};

// One start: seconds to its first window (-1: none), and, when `idleSeconds`
// is given, the memory of its process that long after the window.
struct Start {
    double window = -1;
    MapWatch::Map map;
    Memory idle;
};

Start startOnce(const Candidate &candidate, const QString &display, const QString &sharedHome, int idleSeconds)
{
    QTemporaryDir home;
    const QProcessEnvironment env = benchEnvironment(candidate.freshHome ? home.path() : sharedHome, display,
                                                     !candidate.freshHome);
    Run run(candidate.program, candidate.args, env);
    Start start;
    start.window = run.waitForWindow();
    start.map = run.window();
    if (start.window > 0 && idleSeconds > 0) {
        sleepSeconds(idleSeconds);
        start.idle = memoryOf(run.pid());
    }
    return start;
}

// Each candidate's starts, kRounds rounds counted, each candidate once per
// round, the order turning by one each round. A round where a start showed no
// window measures nothing, and one where the reference (the first) took more
// than kBrokenReference times the median of all its starts in the run was
// held up by the machine (the empty window does the same on every start):
// either is run again and never counted, up to twice kRounds times. A
// reference faster than usual only makes the program's ratio harsher: kept.
struct Rounds {
    QList<Start> starts[4];
    bool complete = false;
};

Rounds startRounds(const Candidate *all, int count, const QString &display, const QString &sharedHome,
                   int idleSeconds)
{
    Rounds out;
    const int brokenRounds = 2 * kRounds;
    int broken = 0;
    QList<double> references; // every reference start of the run, counted or not
    while (out.starts[0].size() < kRounds && broken <= brokenRounds) {
        const int i = out.starts[0].size() + broken;
        Start round[4];
        bool ok = true;
        for (int k = 0; k < count; ++k) {
            const int c = (i + k) % count;
            round[c] = startOnce(all[c], display, sharedHome, out.starts[0].size() < kIdleRounds ? idleSeconds : 0);
            ok = ok && round[c].window > 0;
        }
        if (!ok) {
            std::printf("  a round where a start showed no window: not counted\n");
            ++broken;
            continue;
        }
        references << round[0].window;
        for (int c = 0; c < count; ++c)
            out.starts[c] << round[c];
        // Judged once there are enough starts for a median, the counted
        // rounds again each time it moves.
        if (references.size() < 3)
            continue;
        const double usual = median(references);
        for (qsizetype r = out.starts[0].size() - 1; r >= 0; --r) {
            const double took = out.starts[0].at(r).window;
            if (took <= kBrokenReference * usual)
                continue;
            std::printf("  a round whose %s took %.3f s, over %.1fx its median start (%.3f s): not counted\n",
                        all[0].name, took, kBrokenReference, usual);
            for (int c = 0; c < count; ++c)
                out.starts[c].removeAt(r);
            ++broken;
        }
    }
    std::fflush(stdout);
    out.complete = out.starts[0].size() == kRounds;
    return out;
}

QList<double> windowTimes(const QList<Start> &starts)
{
    QList<double> out;
    for (const Start &s : starts)
        out << s.window;
    return out;
}

// Each round's time against the reference's in the same round: the two ran
// one beside the other on the same machine, whatever the load did between rounds.
QList<double> ratiosToReference(const QList<Start> &starts, const QList<Start> &reference)
{
    QList<double> out;
    for (qsizetype r = 0; r < starts.size() && r < reference.size(); ++r)
        out << starts.at(r).window / reference.at(r).window;
    return out;
}

const char *verdict(bool met)
{
    return met ? "MET" : "NOT MET";
}

// First-window times of every candidate; the first is the reference: the
// empty window in the run's own home, a process started as the others, pinned
// to the same CPUs, in the same rounds. The program (the last) is judged
// against it. Returns the rounds.
Rounds timeFirstWindows(const Candidate *all, int count, const QString &display, const QString &sharedHome,
                        const char *user, int idleSeconds, bool *met)
{
    const Rounds rounds = startRounds(all, count, display, sharedHome, idleSeconds);
    if (!rounds.complete) {
        std::printf("first window, %s: %lld of %d rounds counted after %d not counted: NOT MET\n", user,
                    static_cast<long long>(rounds.starts[0].size()), kRounds, 2 * kRounds);
        *met = false;
        if (rounds.starts[0].isEmpty())
            return rounds;
    }
    std::printf("first window, %s, over %lld counted rounds (load %.1f now): seconds from launch to the map, and the"
                " ratio to the reference of the same round, as min / Q1 / median / Q3 / max\n",
                user, static_cast<long long>(rounds.starts[0].size()), loadAverage());
    for (int c = 0; c < count; ++c) {
        const Spread time = spreadOf(windowTimes(rounds.starts[c]));
        const Spread ratio = spreadOf(ratiosToReference(rounds.starts[c], rounds.starts[0]));
        const bool judged = c == count - 1;
        const MapWatch::Map &map = rounds.starts[c].constLast().map;
        std::printf("  %-52s (%dx%d) %.3f / %.3f / %.3f / %.3f / %.3f s", all[c].name, map.width, map.height,
                    time.min, time.q1, time.median, time.q3, time.max);
        if (c == 0)
            std::printf("  (the reference)\n");
        else
            std::printf("  ratio %.2f / %.2f / %.2fx / %.2f / %.2f%s\n", ratio.min, ratio.q1, ratio.median, ratio.q3,
                        ratio.max,
                        !judged ? "" : ratio.median <= kWindowGoal ? "  (goal median <= 2x: MET)"
                                                                   : "  (goal median <= 2x: NOT MET)");
        if (judged) {
            *met = *met && ratio.median <= kWindowGoal;
            std::printf("first window, %s: Floop-Grip %.3f s median against the empty window's %.3f s, ratio %.2fx "
                        "median (quartiles %.2f-%.2fx, %.2f-%.2fx in all): %s\n",
                        user, time.median, spreadOf(windowTimes(rounds.starts[0])).median, ratio.median, ratio.q1,
                        ratio.q3, ratio.min, ratio.max, verdict(*met));
        }
    }
    std::fflush(stdout);
    return rounds;
}

// Opens a call page and waits for its renderer and for the engine to settle.
bool openCall(Run &app)
{
    app.send("call\n");
    QElapsedTimer waited;
    waited.start();
    while (!hasRenderer(app.pid()) && waited.elapsed() < 60000)
        QThread::msleep(100);
    if (!hasRenderer(app.pid()))
        return false;
    sleepSeconds(kSettleSeconds);
    return true;
}

// A returning user who has had a call here lately, with the program left
// alone once its window is up (its popover closed, as a user leaves it): the
// program starts the web engine while idle. The memory of the whole process
// tree once it has settled, against the empty window (`empty`, its process,
// the idle goal's reference) and the same program without that setting
// (`without`, its tree). False when it did not run; `met` says the goal.
bool measureIdleStart(const Candidate &program, const QString &display, const Memory &empty, const Memory &without,
                      bool *met)
{
    QTemporaryDir root;
    Run run(program.program, program.args, benchEnvironment(root.path(), display, true, true));
    if (run.waitForWindow() < 0) {
        std::printf("Floop-Grip showed no window\n");
        return false;
    }
    run.send("hide\n");
    while (withDescendants(run.pid()).size() < 2 && run.seconds() < 90)
        QThread::msleep(100);
    const double startedAt = run.seconds();
    if (withDescendants(run.pid()).size() < 2) {
        std::printf("the engine was not started while idle within 90 s\n");
        return false;
    }
    sleepSeconds(kSettleSeconds);
    int processes = 0;
    const Memory tree = totalOf(run.pid(), &processes);
    *met = tree.rssMiB / empty.rssMiB <= kIdleMemoryGoal;
    std::printf("returning user with a call here lately, engine started while idle (its helpers up %.1f s after the"
                " start), %d s later, whole process tree:\n"
                "  RSS %6.1f MiB (%.2fx the empty window, +%.1f MiB on the same user without calls lately), PSS %6.1f"
                " MiB (+%.1f MiB), %d processes; idle memory goal <= %.1fx: %s%s\n",
                startedAt, kSettleSeconds, tree.rssMiB, tree.rssMiB / empty.rssMiB, tree.rssMiB - without.rssMiB,
                tree.pssMiB, tree.pssMiB - without.pssMiB, processes, kIdleMemoryGoal, verdict(*met),
                *met ? "" : " (a trade the project chose: the engine is held for recent callers, started while idle"
                            " so that their first call does not start it)");
    std::fflush(stdout);
    return true;
}

int runBench(const QString &cpus)
{
    XServer xserver;
    const QString display = xserver.start();
    if (display.isEmpty()) {
        std::printf("skipped: no X server (Xvfb, package xvfb) started\n");
        return 0;
    }
    MapWatch maps;
    if (!maps.start(display)) {
        std::printf("skipped: the X server %s could not be watched\n", qPrintable(display));
        return 0;
    }
    g_maps = &maps;
    // Everything measured from here runs on the same two CPUs (children inherit
    // it; the map watch's thread, started before, does not).
    if (!pinTo(cpus)) {
        std::fprintf(stderr, "could not pin to CPUs %s\n", qPrintable(cpus));
        return 1;
    }
    QTemporaryDir dir;
    const QProcessEnvironment env = benchEnvironment(dir.path(), display, true);
    const QString here = QCoreApplication::applicationDirPath();
    const QString emptyWindow = here + QStringLiteral("/empty_window_reference");
    const QString linkedWindow = here + QStringLiteral("/empty_window_linked");
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList appArgs{QStringLiteral("--child-app")};
    // The reference of every goal: the empty window in the run's own home,
    // where it does the same from start to start (a fresh home moves it by
    // whatever the first start in a home costs on the machine at that moment).
    const Candidate reference{"empty window", emptyWindow, {}, false};
    const Candidate returningAll[] = {reference,
                                      {"empty window + the program's libraries", linkedWindow, {}, false},
                                      {"Floop-Grip", self, appArgs, false}};
    const Candidate newAll[] = {reference,
                                {"empty window, a new HOME on every start", emptyWindow, {}, true},
                                {"empty window + libraries, a new HOME on every start", linkedWindow, {}, true},
                                {"Floop-Grip, a new HOME on every start", self, appArgs, true}};
    const Candidate program{"Floop-Grip", self, appArgs, false};
    std::printf("platform: xcb on a private Xvfb %s; all pinned to CPUs %s; load %.1f on %d cores; %d rounds counted per user, "
                "each candidate once per round, the order turning each round, every ratio against the empty window"
                " of the same round; every first window is the X server's map of the process's first window of %dx%d"
                " or more, timed from its launch\n",
                qPrintable(display), qPrintable(cpus), loadAverage(), QThread::idealThreadCount(), kRounds,
                MapWatch::kMinSide, MapWatch::kMinSide);
    std::fflush(stdout);

    bool windowReturningMet = true, windowNewMet = true;
    // The returning user's starts are left idle kIdleSeconds after their window: the idle memory.
    const Rounds returning =
        timeFirstWindows(returningAll, 3, display, dir.path(), "returning user", kIdleSeconds, &windowReturningMet);
    timeFirstWindows(newAll, 4, display, dir.path(), "new user", 0, &windowNewMet);
    if (returning.starts[0].isEmpty())
        return 1;

    QList<double> idleRatios, idleRss[3], idlePss[3];
    for (qsizetype r = 0; r < returning.starts[0].size(); ++r) {
        if (std::any_of(returning.starts, returning.starts + 3,
                        [r](const QList<Start> &starts) { return starts.at(r).idle.rssMiB <= 0; }))
            continue;
        idleRatios << returning.starts[2].at(r).idle.rssMiB / returning.starts[0].at(r).idle.rssMiB;
        for (int c = 0; c < 3; ++c) {
            idleRss[c] << returning.starts[c].at(r).idle.rssMiB;
            idlePss[c] << returning.starts[c].at(r).idle.pssMiB;
        }
    }
    const double idleRatio = median(idleRatios);
    const bool idleMet = idleRatio <= kIdleMemoryGoal;
    for (int c = 0; c < 3; ++c) {
        QList<double> ratios;
        for (qsizetype r = 0; r < idleRss[c].size(); ++r)
            ratios << idleRss[c].at(r) / idleRss[0].at(r);
        std::printf("idle %d s after the window, medians of %lld rounds: %-40s RSS %6.1f MiB  %.2fx  (PSS %.1f MiB)%s\n",
                    kIdleSeconds, static_cast<long long>(idleRss[c].size()), returningAll[c].name, median(idleRss[c]), median(ratios), median(idlePss[c]),
                    c != 2 ? "" : idleMet ? "  (goal <= 2.5x: MET)" : "  (goal <= 2.5x: NOT MET)");
    }
    Memory emptyIdle;
    emptyIdle.rssMiB = median(idleRss[0]);
    emptyIdle.pssMiB = median(idlePss[0]);

    Run app(program.program, program.args, env);
    if (app.waitForWindow() < 0) {
        std::printf("Floop-Grip showed no window\n");
        return 1;
    }
    sleepSeconds(kIdleSeconds);
    int processes = 0;
    const Memory idleTotal = totalOf(app.pid(), &processes);
    bool heldMet = false;
    if (!measureIdleStart(program, display, emptyIdle, idleTotal, &heldMet))
        return 1;
    if (!openCall(app)) {
        std::printf("the call page started no renderer\n");
        return 1;
    }
    int callProcesses = 0;
    const Memory callTotal = totalOf(app.pid(), &callProcesses);
    app.send("close\n");
    sleepSeconds(kSettleSeconds);
    int afterProcesses = 0;
    const Memory afterTotal = totalOf(app.pid(), &afterProcesses);
    std::printf("Floop-Grip with its helper processes, RSS / PSS in MiB:\n"
                "  idle                       %6.1f / %6.1f  (%d processes)\n"
                "  call page open             %6.1f / %6.1f  (%d)\n"
                "  %d s after the page closed  %6.1f / %6.1f  (%d): %.2fx idle RSS, %.2fx idle PSS\n",
                idleTotal.rssMiB, idleTotal.pssMiB, processes, callTotal.rssMiB, callTotal.pssMiB, callProcesses,
                kSettleSeconds, afterTotal.rssMiB, afterTotal.pssMiB, afterProcesses, afterTotal.rssMiB / idleTotal.rssMiB,
                afterTotal.pssMiB / idleTotal.pssMiB);
    std::fflush(stdout);

    // The engine stays loaded after the first call (Qt 6.4 cannot shut it
    // down); the calls after it must add nothing. The first call was above.
    for (int call = 2; call <= kCalls; ++call) {
        if (!openCall(app)) {
            std::printf("call %d started no renderer\n", call);
            return 1;
        }
        app.send("close\n");
        sleepSeconds(kSettleSeconds);
    }
    int lastProcesses = 0;
    const Memory lastTotal = totalOf(app.pid(), &lastProcesses);
    // Nothing added: within what the allocator and the engine's caches move by themselves.
    const bool callsMet = lastTotal.pssMiB / afterTotal.pssMiB <= kCallsMemoryGoal;
    std::printf("  %d s after the %dth call closed %6.1f / %6.1f  (%d): %.2fx RSS, %.2fx PSS of after the first call "
                "(goal: nothing added, PSS <= %.2fx: %s)\n",
                kSettleSeconds, kCalls, lastTotal.rssMiB, lastTotal.pssMiB, lastProcesses,
                lastTotal.rssMiB / afterTotal.rssMiB, lastTotal.pssMiB / afterTotal.pssMiB, kCallsMemoryGoal,
                callsMet ? "MET" : "NOT MET");
    const bool met = windowReturningMet && windowNewMet && idleMet && heldMet && callsMet;
    std::printf("goals: first window <= 2x: returning user %s, new user %s; idle memory <= 2.5x: %s, with the engine"
                " held for a recent caller %s%s; nothing added by later calls: %s; all: %s\n",
                verdict(windowReturningMet), verdict(windowNewMet), verdict(idleMet), verdict(heldMet),
                heldMet ? "" : " (a trade the project chose)", verdict(callsMet), verdict(met));
    return met ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--child-app")
        return runProgram(argv[0]);
    QCoreApplication app(argc, argv);
    if (argc > 2)
        kRounds = std::max(kLeastRounds, std::atoi(argv[2]));
    return runBench(argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("0,1"));
}
