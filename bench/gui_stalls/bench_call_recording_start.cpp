// Starting a call recording that films the call panel (Full A/V), as the
// recording button does: how long the start holds the GUI thread, and the
// longest GUI stall from the start to 1.5 s after it (a 5 ms heartbeat, gaps
// counted whole). Each round is a fresh process on a private X server, so each
// start is the first of its run, as a user's first recording after launch is.
// Usage: bench_call_recording_start [rounds (5)]
// Run it pinned as the machine it models: taskset -c 6,7 bench_call_recording_start
#include "../FreshProcessRounds.h"
#include "../StallWatch.h"
#include "CallRecordingController.h"
#include "RecordingMode.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <cstdio>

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

// One start in this process; prints "start <ms> stall <ms> frames <n> film <yes|no>".
int oneRound(int argc, char **argv)
{
    QApplication app(argc, argv);
    LivePanel panel;
    panel.move(40, 40);
    panel.show();
    rounds::runFor(1500);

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
    rounds::runFor(kAfterStartMs + 100, [&] { return false; });
    watch.stop();
    const qint64 stall = watch.longestMs();
    const std::optional<QString> film = controller.savedRecordingPath();
    controller.stopRecording(&panel, {});
    rounds::runFor(60000, [&] { return !controller.isRecording() && !controller.isFinishing(); });
    const long long frames = controller.callRecorder()->frameCount();
    const bool written = film && QFileInfo(*film).size() > 0;
    std::printf("start %.1f stall %lld frames %lld film %s\n", startMs, static_cast<long long>(stall), frames,
                written ? "yes" : "no");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (rounds::isChild(argc, argv))
        return oneRound(argc, argv);
    const int count = rounds::count(argc, argv);

    rounds::Parent parent; // the films go to the run's own folder
    if (!parent.start("bench_call_recording_start"))
        return 0;
    QCoreApplication app(argc, argv);

    std::printf("call recording start (Full A/V: films the 400x700 call panel), a fresh process per round on a"
                " private X server, %d usable cores\n",
                rounds::usableCpus());
    std::printf("GUI stall = longest gap of a %d ms heartbeat from the start to %d ms after it; budget %lld ms\n",
                StallWatch::heartbeatMs, kAfterStartMs, static_cast<long long>(kBudgetMs));
    std::fflush(stdout);
    rounds::Series starts, stalls;
    bool allFilmed = true;
    const bool allRan = parent.run(count, 120000, 8, [&](int r, const QList<QByteArray> &f) {
        const double start = f[1].toDouble();
        const qint64 stall = f[3].toLongLong();
        const bool filmed = f[7] == "yes" && f[5].toLongLong() > 0;
        allFilmed = allFilmed && filmed;
        starts.add(start);
        stalls.add(double(stall));
        std::printf("round %d: startRecording() %6.1f ms on the GUI thread, longest GUI stall %4lld ms, film %s"
                    " (%s frames)\n",
                    r, start, static_cast<long long>(stall), filmed ? "written" : "MISSING", f[5].constData());
    });
    allFilmed = allFilmed && allRan;
    if (stalls.empty())
        return 1;
    std::printf("%d rounds: start on the GUI thread %.1f ms median (%.1f-%.1f), under %lld ms: %s;"
                " longest GUI stall %lld ms median, %lld ms worst, under %lld ms: %s\n",
                stalls.size(), starts.median(), starts.min(), starts.max(), static_cast<long long>(kBudgetMs),
                !allFilmed ? "NOT all filmed" : starts.max() < kBudgetMs ? "met" : "NOT met",
                static_cast<long long>(stalls.median()), static_cast<long long>(stalls.max()),
                static_cast<long long>(kBudgetMs), stalls.max() < kBudgetMs ? "met" : "NOT met");
    return allFilmed && starts.max() < kBudgetMs && stalls.max() < kBudgetMs ? 0 : 1;
}
