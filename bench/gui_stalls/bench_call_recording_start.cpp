// Starting a call recording that films the call panel (Full A/V), as the
// recording button does: how long the start holds the GUI thread, and the
// longest GUI stall from the start to 1.5 s after it (a 5 ms heartbeat, gaps
// counted whole). Each round is a fresh process on a private X server, so each
// start is the first of its run, as a user's first recording after launch is.
// Usage: bench_call_recording_start [rounds (5)]
// Run it pinned as the machine it models: taskset -c 6,7 bench_call_recording_start
#include "../PrivateXServer.h"
#include "../StallWatch.h"
#include "CallRecordingController.h"
#include "RecordingMode.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <vector>

namespace {
constexpr qint64 kBudgetMs = 50;
constexpr int kAfterStartMs = 1500;

// A call panel whose content moves 30 times a second, as a call's video does.
class LivePanel : public QWidget {
public:
    LivePanel()
    {
        setObjectName(QStringLiteral("callPanel"));
        resize(400, 700);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            ++m_step;
            update();
        });
        m_timer.start(33);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(10, 30, 56));
        p.setBrush(QColor::fromHsv(m_step * 7 % 360, 200, 230));
        p.drawEllipse(QPoint(200 + int(120 * std::sin(m_step / 15.0)), 350), 60, 60);
        p.setPen(Qt::white);
        p.drawText(rect().adjusted(0, 20, 0, 0), Qt::AlignHCenter | Qt::AlignTop, QString::number(m_step));
    }

private:
    QTimer m_timer;
    int m_step = 0;
};

void runFor(int ms, const std::function<bool()> &done = [] { return false; })
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// One start in this process; prints "start <ms> stall <ms> frames <n> film <yes|no>".
int oneRound(int argc, char **argv)
{
    QApplication app(argc, argv);
    LivePanel panel;
    panel.move(40, 40);
    panel.show();
    runFor(1500);

    CallRecordingController::Timing timing;
    timing.finishDelayMs = 0; // the bench's page sends no audio: the film is finished at once
    timing.audioWaitMs = 0;
    timing.audioWaitPerRecordedSecondMs = 0;
    CallRecordingController controller(timing);
    StallWatch watch;
    double startMs = -1;
    watch.start();
    QTimer::singleShot(0, &panel, [&] {
        QElapsedTimer call;
        call.start();
        controller.startRecording(RecordingMode::fullAV, &panel, {});
        startMs = call.nsecsElapsed() / 1e6;
    });
    runFor(kAfterStartMs + 100, [&] { return false; });
    watch.stop();
    const qint64 stall = watch.longestMs();
    const std::optional<QString> film = controller.savedRecordingPath();
    controller.stopRecording(&panel, {});
    runFor(60000, [&] { return !controller.isRecording() && !controller.isFinishing(); });
    const long long frames = controller.callRecorder()->frameCount();
    const bool written = film && QFileInfo(*film).size() > 0;
    std::printf("start %.1f stall %lld frames %lld film %s\n", startMs, static_cast<long long>(stall), frames,
                written ? "yes" : "no");
    return 0;
}

int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--one")
        return oneRound(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    PrivateXServer x;
    if (!x.start()) {
        std::printf("bench_call_recording_start: skipped, could not start Xvfb (install xvfb)\n");
        return 0;
    }
    QTemporaryDir work;
    QCoreApplication app(argc, argv);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), work.path()); // the films go to the run's own folder
    env.insert(QStringLiteral("XDG_DATA_HOME"), work.filePath(QStringLiteral("data")));
    QDir().mkpath(work.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(work.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.filePath(QStringLiteral("runtime")));

    std::printf("call recording start (Full A/V: films the 400x700 call panel), a fresh process per round on a"
                " private X server, %d usable cores\n",
                usableCpus());
    std::printf("GUI stall = longest gap of a %d ms heartbeat from the start to %d ms after it; budget %lld ms\n",
                StallWatch::heartbeatMs, kAfterStartMs, static_cast<long long>(kBudgetMs));
    std::fflush(stdout);
    std::vector<double> starts;
    std::vector<qint64> stalls;
    bool allFilmed = true;
    for (int r = 0; r < rounds; ++r) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one")});
        if (!child.waitForFinished(120000) || child.exitCode() != 0) {
            child.kill(); // our own child, by its QProcess
            child.waitForFinished(5000);
            std::printf("round %d: failed\n", r + 1);
            allFilmed = false;
            continue;
        }
        const QByteArray line = child.readAllStandardOutput().trimmed();
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 8) {
            std::printf("round %d: no result (%s)\n", r + 1, line.constData());
            allFilmed = false;
            continue;
        }
        const double start = f[1].toDouble();
        const qint64 stall = f[3].toLongLong();
        const bool filmed = f[7] == "yes" && f[5].toLongLong() > 0;
        allFilmed = allFilmed && filmed;
        starts.push_back(start);
        stalls.push_back(stall);
        std::printf("round %d: startRecording() %6.1f ms on the GUI thread, longest GUI stall %4lld ms, film %s"
                    " (%s frames)\n",
                    r + 1, start, static_cast<long long>(stall), filmed ? "written" : "MISSING", f[5].constData());
        std::fflush(stdout);
    }
    if (stalls.empty())
        return 1;
    std::sort(starts.begin(), starts.end());
    std::sort(stalls.begin(), stalls.end());
    std::printf("%d rounds: start on the GUI thread %.1f ms median (%.1f-%.1f), under %lld ms: %s;"
                " longest GUI stall %lld ms median, %lld ms worst, under %lld ms: %s\n",
                int(stalls.size()), starts[starts.size() / 2], starts.front(), starts.back(),
                static_cast<long long>(kBudgetMs), !allFilmed ? "NOT all filmed" : starts.back() < kBudgetMs ? "met" : "NOT met",
                static_cast<long long>(stalls[stalls.size() / 2]), static_cast<long long>(stalls.back()),
                static_cast<long long>(kBudgetMs), stalls.back() < kBudgetMs ? "met" : "NOT met");
    return allFilmed ? 0 : 1;
}
