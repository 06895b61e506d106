// How long the program takes to its first window and how much memory it holds
// when idle, against an empty 460x600 Qt Widgets window started the same way in
// the same run (each its own process, same platform plugin, same fresh HOME,
// no server answering), and the same empty window linked with every library
// the program loads; then the memory of the program and its web-engine helpers
// while a call page is open and 5 s after it closed. Prints figures and ratios.
// The program runs from this executable (the same start-up code as the app's
// main()), driven through its standard input.
#include "AppDelegate.h"
#include "AppMain.h"
#include "BenchWindow.h"
#include "CallManager.h"
#include "CallWindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace {
constexpr int kRounds = 5;
constexpr int kIdleSeconds = 10;
constexpr int kSettleSeconds = 5;

int runProgram(char *program)
{
    int argc = 1;
    char *argv[] = {program, nullptr};
    return AppMain::run(argc, argv, [](AppDelegate &delegate) {
        BenchWindow::reportFirstWindow(&delegate);
        BenchWindow::readCommands(&delegate, [&delegate](const QByteArray &text) {
            if (text.contains("call"))
                delegate.handleURLEvent(QStringLiteral("zoderidez://call/bench"));
            else if (text.contains("close"))
                delegate.callWindow()->close();
        });
    });
}

// ---- the measuring side ----

struct Memory {
    double rssMiB = 0;
    double pssMiB = 0;
};

double kibField(const QByteArray &text, const QByteArray &name)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toDouble();
    return 0;
}

Memory memoryOf(qint64 pid)
{
    Memory m;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        m.rssMiB = kibField(status.readAll(), "VmRSS:") / 1024.0;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly))
        m.pssMiB = kibField(rollup.readAll(), "Pss:") / 1024.0;
    return m;
}

QList<qint64> withDescendants(qint64 root)
{
    QHash<qint64, qint64> parentOf;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!ok || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields.at(1).toLongLong());
    }
    QList<qint64> out{root};
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it)
        for (qint64 p = it.value(); p > 1; p = parentOf.value(p, 0))
            if (p == root) {
                out << it.key();
                break;
            }
    return out;
}

Memory totalOf(qint64 root, int *processes = nullptr)
{
    Memory total;
    const QList<qint64> pids = withDescendants(root);
    for (qint64 pid : pids) {
        const Memory m = memoryOf(pid);
        total.rssMiB += m.rssMiB;
        total.pssMiB += m.pssMiB;
    }
    if (processes)
        *processes = int(pids.size());
    return total;
}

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

QProcessEnvironment benchEnvironment(const QTemporaryDir &dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *d : {"home", "config/FloopGrip", "data", "cache", "runtime", "tmp"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(d)));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A returning user: the first-run window stays closed.
    QFile settings(dir.filePath(QStringLiteral("config/FloopGrip/Floop-Grip.ini")));
    if (settings.open(QIODevice::WriteOnly))
        settings.write("[General]\nzoderidez_onboarding_complete=true\n");
    settings.close();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    // No server answers (a refused loopback port), no sound server, no session bus.
    for (const char *name : {"FG_PLATFORM_API_URL", "FG_PLATFORM_WEB_URL", "FG_CHAT_SOCKET_URL", "FG_PROGRAM_WEB_URL",
                             "FG_SIGNALLING_URL", "FG_AUTH_URL", "FG_TELEGRAM_API_URL", "FG_AGENT_SERVER_URL",
                             "FG_DEVTOOLS_URL"})
        env.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:1"));
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("no-sound")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")));
    return env;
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

int runBench()
{
    QTemporaryDir dir;
    const QProcessEnvironment env = benchEnvironment(dir);
    const QString here = QCoreApplication::applicationDirPath();
    const Candidate reference{"empty window", here + QStringLiteral("/empty_window_reference"), {}};
    const Candidate linked{"empty window + the program's libraries", here + QStringLiteral("/empty_window_linked"), {}};
    const Candidate program{"Floop-Grip", QCoreApplication::applicationFilePath(), {QStringLiteral("--child-app")}};
    const Candidate all[] = {reference, linked, program};
    std::printf("platform: %s; %d rounds, each candidate once per round\n",
                qPrintable(env.value(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("(default)"))), kRounds);

    QList<double> times[3];
    for (int i = 0; i < kRounds; ++i)
        for (int c = 0; c < 3; ++c) {
            Run run(all[c].program, all[c].args, env);
            times[c] << run.waitForWindow();
        }
    const double base = median(times[0]);
    for (int c = 0; c < 3; ++c)
        std::printf("first window, median: %-40s %.3f s  %.2fx%s\n", all[c].name, median(times[c]),
                    median(times[c]) / base, c == 2 ? "  (goal <= 2x)" : "");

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
    for (int c = 0; c < 3; ++c)
        std::printf("idle %d s after start: %-40s RSS %6.1f MiB  %.2fx  (PSS %.1f MiB)%s\n", kIdleSeconds, all[c].name,
                    idle[c].rssMiB, idle[c].rssMiB / idle[0].rssMiB, idle[c].pssMiB, c == 2 ? "  (goal <= 2.5x)" : "");

    int processes = 0;
    const Memory idleTotal = totalOf(app.pid(), &processes);
    app.send("call\n");
    QElapsedTimer waited;
    waited.start();
    while (!hasRenderer(app.pid()) && waited.elapsed() < 60000)
        QThread::msleep(100);
    if (!hasRenderer(app.pid())) {
        std::printf("the call page started no renderer\n");
        return 1;
    }
    sleepSeconds(kSettleSeconds);
    int callProcesses = 0;
    const Memory callTotal = totalOf(app.pid(), &callProcesses);
    app.send("close\n");
    sleepSeconds(kSettleSeconds);
    int afterProcesses = 0;
    const Memory afterTotal = totalOf(app.pid(), &afterProcesses);
    std::printf("Floop-Grip with its helper processes, RSS / PSS in MiB:\n"
                "  idle                       %6.1f / %6.1f  (%d processes)\n"
                "  call page open             %6.1f / %6.1f  (%d)\n"
                "  %d s after the page closed  %6.1f / %6.1f  (%d): %.2fx idle RSS, %.2fx idle PSS (goal <= 1.10x)\n",
                idleTotal.rssMiB, idleTotal.pssMiB, processes, callTotal.rssMiB, callTotal.pssMiB, callProcesses,
                kSettleSeconds, afterTotal.rssMiB, afterTotal.pssMiB, afterProcesses, afterTotal.rssMiB / idleTotal.rssMiB,
                afterTotal.pssMiB / idleTotal.pssMiB);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--child-app")
        return runProgram(argv[0]);
    QCoreApplication app(argc, argv);
    return runBench();
}
