// Opening a call link as the program does (the call panel with the call page),
// the first page of a run, in a fresh process per round on a private X
// server: how long open() holds the GUI thread, the time until the panel is
// on screen (its first paint) and until the call page has loaded, and the
// GUI thread's longest stall in between (a 5 ms heartbeat, gaps counted whole).
// Usage: bench_call_link_panel [rounds (5)]
// Run it pinned as the machine it models: taskset -c 6,7 bench_call_link_panel
#include "../PrivateXServer.h"
#include "../StallWatch.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "Endpoints.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kPageLimitMs = 120000;
constexpr double kPanelBudgetMs = 500;

// The first paint of anything in the call panel: the moment it is on screen.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(const QElapsedTimer &clock) : m_clock(clock) {}
    double atMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && atMs < 0 && m_clock.isValid()) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && widget->window()->objectName() == QLatin1String("callPanel"))
                atMs = m_clock.nsecsElapsed() / 1e6;
        }
        return false;
    }

private:
    const QElapsedTimer &m_clock;
};

void runFor(int ms, const std::function<bool()> &done = [] { return false; })
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// One call link in this process; prints "open <ms> panel <ms> page <ms> stall <ms>".
int oneRound(int argc, char **argv)
{
    QApplication app(argc, argv);
    Endpoints::reload();
    CallManager manager;
    CallWindow window;
    runFor(500);

    QElapsedTimer clock;
    FirstPaint painted(clock);
    StallWatch watch;
    double openMs = -1;
    double pageMs = -1;
    const auto pageLoaded = [&manager] { return bool(manager.jsToggleMute); };
    app.installEventFilter(&painted);
    watch.start();
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        window.open(&manager, nullptr, nullptr, QStringLiteral("bench-call"));
        openMs = clock.nsecsElapsed() / 1e6;
    });
    runFor(kPageLimitMs, [&] {
        if (pageMs < 0 && clock.isValid() && pageLoaded())
            pageMs = clock.nsecsElapsed() / 1e6;
        return pageMs >= 0;
    });
    watch.stop();
    std::printf("open %.1f panel %.1f page %.1f stall %lld\n", openMs, painted.atMs, pageMs,
                static_cast<long long>(watch.longestMs()));
    std::fflush(stdout);
    window.close();
    runFor(300);
    return 0;
}

int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--one")
        return oneRound(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    PrivateXServer x;
    if (!x.start()) {
        std::printf("bench_call_link_panel: skipped, could not start Xvfb (install xvfb)\n");
        return 0;
    }
    QTemporaryDir work;
    QCoreApplication app(argc, argv);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), work.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), work.filePath(QStringLiteral("data")));
    QDir().mkpath(work.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(work.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), work.filePath(QStringLiteral("cache")));
    // The page's signalling server is not reached: the page loads all the same.
    env.insert(QStringLiteral("FG_SIGNALLING_URL"), QStringLiteral("http://127.0.0.1:9"));
    if (geteuid() == 0)
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));

    std::printf("call link -> call panel -> call page, the first page of a fresh process per round, private X server,"
                " %d usable cores\n",
                usableCpus());
    std::fflush(stdout);
    std::vector<double> opens, panels, pages, stalls;
    bool allShown = true;
    for (int r = 0; r < rounds; ++r) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one")});
        const bool ended = child.waitForFinished(kPageLimitMs + 30000);
        if (!ended) {
            child.kill(); // our own child, by its QProcess
            child.waitForFinished(5000);
        }
        const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
        if (!ended || f.size() < 8) {
            std::printf("round %d: failed\n", r + 1);
            allShown = false;
            continue;
        }
        const double open = f[1].toDouble(), panel = f[3].toDouble(), page = f[5].toDouble(), stall = f[7].toDouble();
        allShown = allShown && panel >= 0 && page >= 0;
        opens.push_back(open);
        panels.push_back(panel);
        pages.push_back(page);
        stalls.push_back(stall);
        std::printf("round %d: open() %7.1f ms, panel on screen at %7.1f ms, page loaded at %7.1f ms,"
                    " longest GUI stall %6.0f ms\n",
                    r + 1, open, panel, page, stall);
        std::fflush(stdout);
    }
    if (panels.empty())
        return 1;
    const double worstPanel = *std::max_element(panels.begin(), panels.end());
    std::printf("%d rounds, medians: open() %.1f ms, panel on screen %.1f ms (worst %.1f), page loaded %.1f ms,"
                " longest GUI stall %.0f ms; panel within %.0f ms: %s\n",
                int(panels.size()), median(opens), median(panels), worstPanel, median(pages), median(stalls),
                kPanelBudgetMs, !allShown ? "NOT all shown" : worstPanel <= kPanelBudgetMs ? "met" : "NOT met");
    return allShown ? 0 : 1;
}
