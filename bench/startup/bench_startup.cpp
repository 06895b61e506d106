// How long the program takes to its first window and how much memory it holds
// when idle, against an empty 460x600 Qt Widgets window started the same way in
// the same run (each its own process, on the same X server as users run it,
// same HOME, no server answering, pinned to the same two CPUs, the order
// alternating from round to round), and the same empty window linked with
// every library the program loads: once for a returning user and once for a
// new one (a fresh HOME on every start, so the first-run window opens too).
// Then the memory of the program and its web-engine helpers: idle for a
// returning user who has had a call here lately (the program starts the web
// engine once nobody uses it: the popover closed, no input), while a call page
// is open and 5 s after it closed, and after five calls opened and closed in
// turn. Prints figures and ratios. The program runs from this executable (the
// same start-up code as the app's main()), driven through its standard input.
// Arguments: [cpus, default "0,1"].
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

#include <csignal>
#include <optional>
#include <sched.h>
#include <sys/prctl.h>

namespace {
constexpr int kRounds = 5;
constexpr int kIdleSeconds = 10;
constexpr int kSettleSeconds = 5;
constexpr int kCalls = 5;
constexpr double kWindowGoal = 2.0;       // the program's first window against the empty window
constexpr double kIdleMemoryGoal = 2.5;   // its idle memory against the empty window's
constexpr double kCallsMemoryGoal = 1.05; // after five calls against after the first
constexpr int kXServerStartMs = 20000;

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
    // Seconds from the start to the first window, or -1.
    double waitForWindow()
    {
        while (m_clock.elapsed() < 60000) {
            if (m_process.canReadLine()) {
                if (m_process.readLine().startsWith("window"))
                    return double(m_clock.nsecsElapsed()) / 1e9;
                continue;
            }
            if (!m_process.waitForReadyRead(1000) && m_process.state() == QProcess::NotRunning)
                return -1;
        }
        return -1;
    }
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
};

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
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
};

// First-window times of every candidate, kRounds rounds, each candidate once
// per round; the order turns by one each round. `fresh`: a new HOME per start.
// True when the program's first window is within the goal.
bool timeFirstWindows(const Candidate *all, int count, const QString &display, bool fresh, const QString &sharedHome)
{
    QList<double> times[3];
    int broken = 0;
    for (int i = 0; i < kRounds; ++i) {
        double round[3];
        bool ok = true;
        for (int k = 0; k < count; ++k) {
            const int c = (i + k) % count;
            QTemporaryDir home;
            const QProcessEnvironment env = benchEnvironment(fresh ? home.path() : sharedHome, display, !fresh);
            Run run(all[c].program, all[c].args, env);
            round[c] = run.waitForWindow();
            ok = ok && round[c] > 0;
        }
        // A round where a start showed no window measures nothing: it is run again.
        if (!ok && broken++ < kRounds) {
            --i;
            continue;
        }
        for (int c = 0; c < count; ++c)
            times[c] << round[c];
    }
    const double base = median(times[0]);
    for (int c = 0; c < count; ++c)
        std::printf("first window, %s, median: %-40s %.3f s  %.2fx%s\n", fresh ? "new user" : "returning user",
                    all[c].name, median(times[c]), median(times[c]) / base,
                    c != 2 ? "" : median(times[c]) / base <= kWindowGoal ? "  (goal <= 2x: MET)" : "  (goal <= 2x: NOT MET)");
    std::fflush(stdout);
    return median(times[2]) / base <= kWindowGoal;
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
// tree once it has settled, against the same program without that setting
// (`without`, its tree) and the empty window (`empty`, its process).
bool measureIdleStart(const Candidate &program, const QString &display, const Memory &empty, const Memory &without)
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
    std::printf("returning user with a call here lately, engine started while idle (its helpers up %.1f s after the"
                " start), %d s later, whole process tree:\n"
                "  RSS %6.1f MiB (%.2fx the empty window, +%.1f MiB on the same user without calls lately), PSS %6.1f"
                " MiB (+%.1f MiB), %d processes\n",
                startedAt, kSettleSeconds, tree.rssMiB, tree.rssMiB / empty.rssMiB, tree.rssMiB - without.rssMiB,
                tree.pssMiB, tree.pssMiB - without.pssMiB, processes);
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
    // Everything measured from here runs on the same two CPUs (children inherit it).
    if (!pinTo(cpus)) {
        std::fprintf(stderr, "could not pin to CPUs %s\n", qPrintable(cpus));
        return 1;
    }
    QTemporaryDir dir;
    const QProcessEnvironment env = benchEnvironment(dir.path(), display, true);
    const QString here = QCoreApplication::applicationDirPath();
    const Candidate reference{"empty window", here + QStringLiteral("/empty_window_reference"), {}};
    const Candidate linked{"empty window + the program's libraries", here + QStringLiteral("/empty_window_linked"), {}};
    const Candidate program{"Floop-Grip", QCoreApplication::applicationFilePath(), {QStringLiteral("--child-app")}};
    const Candidate all[] = {reference, linked, program};
    std::printf("platform: xcb on a private Xvfb %s; all pinned to CPUs %s; load %.1f on %d cores; %d rounds, "
                "each candidate once per round, the order turning each round\n",
                qPrintable(display), qPrintable(cpus), loadAverage(), QThread::idealThreadCount(), kRounds);
    std::fflush(stdout);

    bool met = timeFirstWindows(all, 3, display, false, dir.path());
    met = timeFirstWindows(all, 3, display, true, QString()) && met;

    Memory idle[3];
    for (int c = 0; c < 2; ++c) {
        Run run(all[c].program, all[c].args, env);
        if (run.waitForWindow() > 0) {
            sleepSeconds(kIdleSeconds);
            idle[c] = memoryOf(run.pid());
        }
    }
    Run app(program.program, program.args, env);
    if (app.waitForWindow() < 0) {
        std::printf("Floop-Grip showed no window\n");
        return 1;
    }
    sleepSeconds(kIdleSeconds);
    idle[2] = memoryOf(app.pid());
    const bool idleMet = idle[2].rssMiB / idle[0].rssMiB <= kIdleMemoryGoal;
    met = met && idleMet;
    for (int c = 0; c < 3; ++c)
        std::printf("idle %d s after start: %-40s RSS %6.1f MiB  %.2fx  (PSS %.1f MiB)%s\n", kIdleSeconds, all[c].name,
                    idle[c].rssMiB, idle[c].rssMiB / idle[0].rssMiB, idle[c].pssMiB,
                    c != 2 ? "" : idleMet ? "  (goal <= 2.5x: MET)" : "  (goal <= 2.5x: NOT MET)");

    int processes = 0;
    const Memory idleTotal = totalOf(app.pid(), &processes);
    if (!measureIdleStart(program, display, idle[0], idleTotal))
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
    met = met && callsMet;
    std::printf("goals (first window <= 2x, idle memory <= 2.5x, nothing added by later calls): %s\n",
                met ? "MET" : "NOT MET");
    return met ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--child-app")
        return runProgram(argv[0]);
    QCoreApplication app(argc, argv);
    return runBench(argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("0,1"));
}
