// A call link handed to the running program by a second start, as users do,
// measured in the program itself (popover, tray, monitors, single-instance
// socket and all; a private X server with a tray host) beside the child of
// bench_call_link_panel (the call panel alone) and an empty Qt window, in the
// same rounds: per round a fresh home for each, the order of the three turning
// from round to round. Two links per run: the first call of the run and, once
// it has been closed and has settled, a later one. For each: the panel on
// screen, the page loaded and its first frame, counted from the second start's
// launch, and the GUI thread's longest stall from then to the first frame (a
// 5 ms heartbeat in the program, gaps counted whole and placed on the
// monotonic clock both processes share). Before the link the program is left
// idle: its longest GUI stall from when it first counts as idle to the link,
// watched for 30 s at least (and, for a returning user, to 3 s after the
// engine's start, whichever is later), and its memory (process and helpers)
// against the empty window's at the same time after its start (the earliest
// the program's is taken). Two series: a new user (no page held here yet) and a
// returning one (the program starts the web engine while idle, waited for
// before the link). Goals in the program, each against its own line, for
// both users: every first call's stall under 250 ms and every later one's
// under 100 ms, every panel on screen within 500 ms, no stall of 50 ms or
// more while idle, idle memory at most 2.5x the empty window's. A new user's
// first call carries the engine's start (one step that cannot be split) and
// the returning user's idle carries it instead (the engine held for recent
// callers, a trade the project chose): where either misses its goal it is
// printed as not met, the trade as a trade. Exits non-zero when a goal is
// missed.
// Usage: bench_app_call_link [rounds (3)]
// Run it pinned as the machine it models: taskset -c 6,7 bench_app_call_link
#include "../FreshProcessRounds.h"
#include "../ProcessMemory.h"
#include "../ProgramHome.h"
#include "AppDelegate.h"
#include "AppMain.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "FirstPaint.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kPageLimitMs = 120000;
constexpr int kEngineLimitMs = 90000;
constexpr int kSettleMs = 3000;
// The program is watched idle this long at least before the link.
constexpr int kIdleWatchMs = 30000;
constexpr int kFrameWaitMs = 3000;
constexpr double kFirstStallBudgetMs = 250;
constexpr double kLaterStallBudgetMs = 100;
constexpr double kPanelBudgetMs = 500;
constexpr double kIdleStallLimitMs = 50;
constexpr double kIdleMemoryGoal = 2.5;
// The program counts as idle from this long after its start (its idle start's
// own gate), and is measured idle kIdleWatchMs after that at the earliest.
const int kIdleFromMs = InputIdleGate::Timing{}.earliestMs;
// A reference that shows no window is started again, this many times at most.
constexpr int kReferenceTries = 3;
const QString kLinkScheme = QStringLiteral("zoderidez://call/");

// Milliseconds on the monotonic clock, the same in every process of the machine.
double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void say(const QByteArray &line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// Every gap between two beats of a 5 ms heartbeat on the GUI thread, placed
// on the monotonic clock.
class GapLog : public QObject {
public:
    GapLog()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { beat(); });
        m_last = monotonicMs();
        m_timer.start();
    }
    // The longest gap that overlaps [from, to], counted whole.
    double longestBetween(double from, double to)
    {
        beat();
        double longest = 0;
        for (const auto &[start, end] : m_gaps)
            if (end > from && start < to)
                longest = std::max(longest, end - start);
        return longest;
    }

private:
    void beat()
    {
        const double now = monotonicMs();
        if (now - m_last > 10)
            m_gaps.emplace_back(m_last, now);
        m_last = now;
    }
    QTimer m_timer;
    double m_last = 0;
    std::vector<std::pair<double, double>> m_gaps;
};

// Inside the program: says "ready ..." once idle, then for each "link <ms>"
// line (the second start's launch on the monotonic clock) waits for the call
// page's first frame, says "call ...", closes the panel and says "settled"
// once it has settled. "quit" ends the program.
class AppProbe : public QObject {
public:
    AppProbe(AppDelegate &delegate, bool returning, double startedAt)
        : QObject(&delegate), m_delegate(delegate), m_startedAt(startedAt)
    {
        auto *commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        connect(commands, &QSocketNotifier::activated, this, [this, commands] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                commands->setEnabled(false);
                return;
            }
            for (const QByteArray &line : QByteArray(buffer, int(n)).split('\n')) {
                if (line.startsWith("link "))
                    expectLink(line.mid(5).trimmed().toDouble());
                else if (line.trimmed() == "quit")
                    QCoreApplication::exit(0);
            }
        });
        if (returning) {
            poll([] { return WebViewModule::engineStarted(); }, kEngineLimitMs, [this] {
                if (WebViewModule::engineStarted())
                    m_engineAt = monotonicMs() - m_startedAt;
                // Settled after the engine's start, and watched idle long enough.
                QTimer::singleShot(std::max(kSettleMs, untilWatchedMs()), Qt::PreciseTimer, this, [this] { ready(); });
            });
        } else {
            // A precise timer: a coarse one may fire 5% early, short of the watch.
            QTimer::singleShot(untilWatchedMs(), Qt::PreciseTimer, this, [this] { ready(); });
        }
    }

private:
    // How long from now until the program has been watched idle kIdleWatchMs.
    int untilWatchedMs() const { return std::max(0, int(m_startedAt + kIdleFromMs + kIdleWatchMs - monotonicMs())); }

    // Runs `then` once `done` holds, or after `limitMs`.
    void poll(std::function<bool()> done, int limitMs, std::function<void()> then)
    {
        auto *timer = new QTimer(this);
        auto *clock = new QElapsedTimer;
        clock->start();
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, this, [timer, clock, done, then, limitMs] {
            if (!done() && !clock->hasExpired(limitMs))
                return;
            timer->stop();
            timer->deleteLater();
            delete clock;
            then();
        });
        timer->start();
    }

    void ready()
    {
        int processes = 0;
        const Memory idle = totalOf(QCoreApplication::applicationPid(), &processes);
        const double now = monotonicMs();
        const double idleStall = m_gaps.longestBetween(m_startedAt + kIdleFromMs, now);
        say(QStringLiteral("ready %1 %2 %3 %4 %5 %6")
                .arg(idle.rssMiB, 0, 'f', 1)
                .arg(idle.pssMiB, 0, 'f', 1)
                .arg(processes)
                .arg(m_engineAt, 0, 'f', 1)
                .arg(idleStall, 0, 'f', 0)
                .arg(now - m_startedAt - kIdleFromMs, 0, 'f', 0)
                .toUtf8());
    }

    void expectLink(double launchedAt)
    {
        CallManager *manager = m_delegate.callManager();
        manager->jsToggleMute = nullptr;
        m_linkAt = launchedAt;
        m_pageMs = -1;
        m_paint = std::make_unique<FirstPaint>([this] { return monotonicMs() - m_linkAt; },
                                               QStringLiteral("callPanel"), QStringLiteral("callWebView"),
                                               [manager] { return bool(manager->jsToggleMute); });
        qApp->installEventFilter(m_paint.get());
        auto *timer = new QTimer(this);
        timer->setInterval(10);
        connect(timer, &QTimer::timeout, this, [this, timer, manager] {
            const double now = monotonicMs() - m_linkAt;
            if (m_pageMs < 0 && manager->jsToggleMute)
                m_pageMs = now;
            const bool done = m_paint->frameMs >= 0 || (m_pageMs >= 0 && now > m_pageMs + kFrameWaitMs)
                || now > kPageLimitMs;
            if (!done)
                return;
            timer->stop();
            timer->deleteLater();
            qApp->removeEventFilter(m_paint.get());
            const double frame = m_paint->frameMs >= 0 ? m_paint->frameMs : m_pageMs;
            const double stall = m_gaps.longestBetween(m_linkAt, m_linkAt + std::max(frame, 0.0));
            say(QStringLiteral("call %1 %2 %3 %4")
                    .arg(m_paint->atMs, 0, 'f', 1)
                    .arg(m_pageMs, 0, 'f', 1)
                    .arg(frame, 0, 'f', 1)
                    .arg(stall, 0, 'f', 0)
                    .toUtf8());
            m_delegate.callWindow()->close();
            // The panel and its page gone, the engine settled, as between two calls.
            QTimer::singleShot(kSettleMs, this, [] { say("settled"); });
        });
        timer->start();
    }

    AppDelegate &m_delegate;
    const double m_startedAt;
    GapLog m_gaps;
    double m_engineAt = -1;
    double m_linkAt = 0;
    double m_pageMs = -1;
    std::unique_ptr<FirstPaint> m_paint;
};

// ---- the parent ----

struct Call {
    double panel = -1, page = -1, frame = -1, stall = -1;
    double handOver = -1; // the second start, from its launch to its end
};
struct RoundResult {
    bool ok = false;
    Call calls[2];
    double rss = 0, pss = 0, engineAt = -1, idleStall = -1;
    double idleWatched = -1; // how long the idle stall was watched, ms
};

QByteArray readLineStarting(QProcess &p, const QByteArray &start, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        while (p.canReadLine()) {
            const QByteArray line = p.readLine().trimmed();
            if (line.startsWith(start))
                return line;
        }
        if (p.state() == QProcess::NotRunning)
            return {};
        p.waitForReadyRead(100);
    }
    return {};
}

// A fresh home for one process (and its second starts): the first-run window
// done, and for a returning user a call page held here a day ago. No server
// answers; the web engine runs without its sandbox as root, as the program
// has it.
QProcessEnvironment homeEnvironment(const QProcessEnvironment &base, const QTemporaryDir &dir)
{
    const bool returning = base.contains(QStringLiteral("FG_BENCH_RETURNING_USER"));
    QProcessEnvironment env = benchEnvironment(dir.path(), base.value(QStringLiteral("DISPLAY")), true, returning);
    for (const QString &name : {QStringLiteral("FG_BENCH_RETURNING_USER"), QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")})
        if (base.contains(name))
            env.insert(name, base.value(name));
    return env;
}

RoundResult programRound(const QProcessEnvironment &base)
{
    QTemporaryDir dir;
    const QProcessEnvironment env = homeEnvironment(base, dir);
    RoundResult r;
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--app")});
    const QByteArray ready = readLineStarting(app, "ready ", kEngineLimitMs + 60000);
    bool ok = !ready.isEmpty();
    if (ok) {
        const QList<QByteArray> f = ready.split(' ');
        r.rss = f.value(1).toDouble();
        r.pss = f.value(2).toDouble();
        r.engineAt = f.value(4).toDouble();
        r.idleStall = f.value(5).toDouble();
        r.idleWatched = f.value(6).toDouble();
        if (env.contains(QStringLiteral("FG_BENCH_RETURNING_USER")) && r.engineAt < 0) {
            std::printf("the program did not start the web engine while idle within %d s\n", kEngineLimitMs / 1000);
            ok = false;
        }
    }
    for (int k = 0; ok && k < 2; ++k) {
        const double launched = monotonicMs();
        app.write(QByteArray("link ") + QByteArray::number(launched, 'f', 3) + '\n');
        app.waitForBytesWritten(1000);
        // The second start hands the link over and ends.
        QProcess second;
        second.setProcessEnvironment(env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QStringLiteral(FG_APP_BINARY), {kLinkScheme + QStringLiteral("bench-call-%1").arg(k + 1)});
        second.waitForFinished(30000);
        const double handOver = monotonicMs() - launched;
        const QByteArray call = readLineStarting(app, "call ", kPageLimitMs + 10000);
        ok = !call.isEmpty();
        if (ok) {
            const QList<QByteArray> f = call.split(' ');
            r.calls[k] = {f.value(1).toDouble(), f.value(2).toDouble(), f.value(3).toDouble(), f.value(4).toDouble(),
                          handOver};
            ok = !readLineStarting(app, "settled", kSettleMs + 30000).isEmpty();
        }
    }
    app.write("quit\n");
    if (!app.waitForFinished(20000)) {
        app.kill(); // our own child, by its QProcess
        app.waitForFinished(5000);
    }
    r.ok = ok;
    return r;
}

RoundResult bareRound(const QProcessEnvironment &base)
{
    QTemporaryDir dir;
    RoundResult r;
    QProcess child;
    child.setProcessEnvironment(homeEnvironment(base, dir));
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(FG_BARE_BENCH), {QStringLiteral("--one")});
    if (!child.waitForFinished(kEngineLimitMs + 2 * kPageLimitMs + 30000) || child.exitCode() != 0) {
        child.kill(); // our own child, by its QProcess
        child.waitForFinished(5000);
        return r;
    }
    const QByteArray out = child.readAllStandardOutput().trimmed();
    const QList<QByteArray> f = out.mid(out.lastIndexOf('\n') + 1).split(' ');
    if (f.size() < 19)
        return r;
    // "first <open> <panel> <page> <frame> <stall> later ... idle <rss> <pss> <n> idlestart <at> <stall>"
    for (int k = 0; k < 2; ++k) {
        const int at = k * 6;
        const double frame = f[at + 4].toDouble();
        r.calls[k] = {f[at + 2].toDouble(), f[at + 3].toDouble(), frame >= 0 ? frame : f[at + 3].toDouble(),
                      f[at + 5].toDouble()};
    }
    r.rss = f[13].toDouble();
    r.pss = f[14].toDouble();
    r.engineAt = f[17].toDouble();
    r.idleStall = f[18].toDouble();
    r.ok = true;
    return r;
}

// The empty window in a home like the program's, left as long as the program
// is left idle at the earliest (its memory is taken then): the memory of its
// process, or none when it showed no window (a broken reference round,
// started again, never counted).
std::optional<Memory> referenceRound(const QProcessEnvironment &base)
{
    QTemporaryDir dir;
    QProcess window;
    window.setProcessEnvironment(homeEnvironment(base, dir));
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double startedAt = monotonicMs();
    window.start(QStringLiteral(FG_EMPTY_WINDOW), {});
    std::optional<Memory> idle;
    if (!readLineStarting(window, "window", 30000).isEmpty()) {
        const double wait = startedAt + kIdleFromMs + kIdleWatchMs - monotonicMs();
        if (wait > 0)
            QThread::msleep(static_cast<unsigned long>(wait));
        if (window.state() == QProcess::Running)
            idle = totalOf(window.processId());
    }
    window.write("exit\n");
    if (!window.waitForFinished(10000)) {
        window.kill(); // our own child, by its QProcess
        window.waitForFinished(5000);
    }
    return idle;
}

struct Totals {
    rounds::Series panel[2], frame[2], stall[2], rss, pss, idleStall, idleWatched, handOver;
    void add(const RoundResult &r)
    {
        for (int k = 0; k < 2; ++k) {
            if (r.calls[k].handOver >= 0)
                handOver.add(r.calls[k].handOver);
            panel[k].add(r.calls[k].panel);
            frame[k].add(r.calls[k].frame);
            stall[k].add(r.calls[k].stall);
        }
        rss.add(r.rss);
        pss.add(r.pss);
        if (r.idleStall >= 0)
            idleStall.add(r.idleStall);
        if (r.idleWatched >= 0)
            idleWatched.add(r.idleWatched);
    }
};

void printRound(int round, const char *who, const RoundResult &r)
{
    if (!r.ok) {
        std::printf("round %d, %s: failed\n", round, who);
        return;
    }
    for (int k = 0; k < 2; ++k) {
        std::printf("round %d, %s, %s call: panel on screen at %7.1f ms, page loaded at %7.1f ms, first frame at"
                    " %7.1f ms, longest GUI stall to it %5.0f ms",
                    round, who, k == 0 ? "first" : "later", r.calls[k].panel, r.calls[k].page, r.calls[k].frame,
                    r.calls[k].stall);
        if (r.calls[k].handOver >= 0)
            std::printf("; the second start ended %.1f ms after its launch", r.calls[k].handOver);
        std::printf("\n");
    }
    std::printf("round %d, %s: idle before the link RSS %.1f MiB, PSS %.1f MiB", round, who, r.rss, r.pss);
    if (r.idleStall >= 0)
        std::printf("; longest GUI stall while idle %.0f ms", r.idleStall);
    if (r.idleWatched >= 0)
        std::printf(" (watched %.1f s)", r.idleWatched / 1000);
    std::printf("\n");
    std::fflush(stdout);
}

const char *verdict(bool met)
{
    return met ? "MET" : "NOT MET";
}

// The project chose to hold the web engine for recent callers: what that costs
// while idle is printed as that trade, and judged all the same.
const char *kTrade = " (a trade the project chose: the engine is held for recent callers, started while idle so that"
                     " their first call does not start it)";

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--app") {
        const double startedAt = monotonicMs();
        // Someone who has had calls here: the program starts the engine while idle.
        const bool returning = qEnvironmentVariableIsSet("FG_BENCH_RETURNING_USER");
        return AppMain::run(argc, argv, [returning, startedAt](AppDelegate &delegate) {
            new AppProbe(delegate, returning, startedAt);
        });
    }
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    rounds::Parent parent;
    if (!parent.start("bench_app_call_link"))
        return 0;
    QCoreApplication app(argc, argv);
    QProcessEnvironment base = parent.env;
    // A tray host, as on most desktops: the program's popup waits in the tray
    // instead of opening at start (an open, active popup counts as in use and
    // would hold off the returning user's idle start).
    QProcess tray;
    tray.setProcessEnvironment(base);
    tray.start(QStringLiteral(FG_TRAY_HOST), {});
    const bool withTray = !readLineStarting(tray, "ready", 10000).isEmpty();
    if (geteuid() == 0)
        base.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));

    std::printf("call link by a second start -> call panel -> call page, in the program, in the panel alone and"
                " beside an empty window, %d rounds, private X server %s, %d usable cores; load %s\n",
                count, withTray ? "with a tray host" : "WITHOUT a tray host", rounds::usableCpus(),
                rounds::loadAverage().constData());
    std::fflush(stdout);
    QStringList missed;
    bool allRan = true;
    for (const bool returning : {true, false}) {
        QProcessEnvironment env = base;
        if (returning)
            env.insert(QStringLiteral("FG_BENCH_RETURNING_USER"), QStringLiteral("1"));
        const char *who = returning ? "returning user (engine started while idle)" : "new user";
        const QString user = QString::fromLatin1(returning ? "returning user" : "new user");
        std::printf("-- %s\n", who);
        Totals program, bare;
        rounds::Series emptyRss, emptyPss;
        for (int r = 1; r <= count; ++r) {
            // The order turns, so none of the three always runs on the warmer machine.
            for (int i = 0; i < 3; ++i) {
                const int candidate = (r - 1 + i) % 3;
                if (candidate == 0) {
                    const RoundResult result = programRound(env);
                    printRound(r, "program", result);
                    allRan = allRan && result.ok;
                    if (result.ok)
                        program.add(result);
                } else if (candidate == 1) {
                    RoundResult result;
                    for (int tries = 0; !result.ok && tries < kReferenceTries; ++tries) {
                        result = bareRound(env);
                        printRound(r, "panel alone", result);
                    }
                    allRan = allRan && result.ok;
                    if (result.ok)
                        bare.add(result);
                } else {
                    std::optional<Memory> idle;
                    for (int tries = 0; !idle && tries < kReferenceTries; ++tries) {
                        idle = referenceRound(env);
                        if (idle)
                            std::printf("round %d, empty window: idle RSS %.1f MiB, PSS %.1f MiB\n", r, idle->rssMiB,
                                        idle->pssMiB);
                        else
                            std::printf("round %d, empty window: showed no window, not counted\n", r);
                    }
                    allRan = allRan && idle;
                    if (idle) {
                        emptyRss.add(idle->rssMiB);
                        emptyPss.add(idle->pssMiB);
                    }
                }
                std::fflush(stdout);
            }
            std::printf("  load %s\n", rounds::loadAverage().constData());
        }
        if (program.stall[0].empty() || bare.stall[0].empty() || emptyRss.empty()) {
            missed << user + QStringLiteral(": no figures");
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            std::printf("%s, %s call, medians: program: panel %.1f ms, first frame %.1f ms, longest GUI stall %.0f ms"
                        " (worst %.0f); panel alone: panel %.1f ms, first frame %.1f ms, longest GUI stall %.0f ms"
                        " (worst %.0f); stall program/alone %.2f\n",
                        who, k == 0 ? "first" : "later", program.panel[k].median(), program.frame[k].median(),
                        program.stall[k].median(), program.stall[k].max(), bare.panel[k].median(),
                        bare.frame[k].median(), bare.stall[k].median(), bare.stall[k].max(),
                        bare.stall[k].median() > 0 ? program.stall[k].median() / bare.stall[k].median() : 0.0);
        }
        std::printf("%s, idle before the link, medians: program RSS %.1f MiB, PSS %.1f MiB; panel alone RSS %.1f MiB,"
                    " PSS %.1f MiB; empty window RSS %.1f MiB, PSS %.1f MiB\n",
                    who, program.rss.median(), program.pss.median(), bare.rss.median(), bare.pss.median(),
                    emptyRss.median(), emptyPss.median());
        std::printf("%s, the second start, from its launch to its end once it has handed the link over: %.1f ms"
                    " median, %.1f ms worst\n",
                    who, program.handOver.median(), program.handOver.max());

        // Each goal against its own line, every round counted.
        const double stallBudgets[2] = {kFirstStallBudgetMs, kLaterStallBudgetMs};
        for (int k = 0; k < 2; ++k) {
            const char *call = k == 0 ? "first" : "later";
            const bool panelMet = program.panel[k].max() <= kPanelBudgetMs;
            const bool stallMet = program.stall[k].max() < stallBudgets[k];
            std::printf("%s, program, %s call: panel on screen within %.0f ms: %s (median %.1f ms, worst %.1f ms);"
                        " longest GUI stall to the first frame under %.0f ms: %s (median %.0f ms, worst %.0f ms)%s\n",
                        who, call, kPanelBudgetMs, verdict(panelMet), program.panel[k].median(),
                        program.panel[k].max(), stallBudgets[k], verdict(stallMet), program.stall[k].median(),
                        program.stall[k].max(),
                        !stallMet && k == 0 && !returning ? ", the engine's start in the link's wake" : "");
            if (!panelMet)
                missed << user + QStringLiteral(" %1 call's panel").arg(QLatin1String(call));
            if (!stallMet)
                missed << user + QStringLiteral(" %1 call's stall").arg(QLatin1String(call));
        }
        // Watched too briefly, an idle stall goal is not judged met.
        const bool watchedLongEnough = program.idleWatched.min() >= kIdleWatchMs;
        const bool idleStallMet = watchedLongEnough && program.idleStall.max() < kIdleStallLimitMs;
        std::printf("%s, program, longest GUI stall while idle (from %.1f s after the start, when it first counts as"
                    " idle, to the link, watched %.1f-%.1f s, at least %.0f s) under %.0f ms: %s (median %.0f ms, worst"
                    " %.0f ms)%s\n",
                    who, kIdleFromMs / 1000.0, program.idleWatched.min() / 1000, program.idleWatched.max() / 1000,
                    kIdleWatchMs / 1000.0, kIdleStallLimitMs, verdict(idleStallMet), program.idleStall.median(),
                    program.idleStall.max(),
                    !watchedLongEnough ? " (watched too briefly)" : !idleStallMet && returning ? kTrade : "");
        if (!idleStallMet)
            missed << user + QStringLiteral(" idle stall");
        const double memoryRatio = program.rss.median() / emptyRss.median();
        const bool memoryMet = memoryRatio <= kIdleMemoryGoal;
        std::printf("%s, program, idle memory (process and helpers, RSS) at most %.1fx the empty window's: %s"
                    " (%.2fx: %.1f MiB against %.1f MiB, medians)%s\n",
                    who, kIdleMemoryGoal, verdict(memoryMet), memoryRatio, program.rss.median(), emptyRss.median(),
                    !memoryMet && returning ? kTrade : "");
        if (!memoryMet)
            missed << user + QStringLiteral(" idle memory");
        std::fflush(stdout);
    }
    tray.kill(); // our own child, by its QProcess
    tray.waitForFinished(5000);
    if (!allRan)
        std::printf("NOT all ran; ");
    std::printf("%s\n", missed.isEmpty() ? "goals MET" : qPrintable(QStringLiteral("goals NOT MET: ") + missed.join(QStringLiteral(", "))));
    return missed.isEmpty() && allRan ? 0 : 1;
}
