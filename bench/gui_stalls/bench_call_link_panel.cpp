// Opening a call link as the program does (the call panel with the call page),
// the first page of a run, in a fresh process per round on a private X
// server: how long open() holds the GUI thread, the time until the panel is
// on screen (its first paint) and until the call page has loaded, and the
// GUI thread's longest stall in between (a 5 ms heartbeat, gaps counted whole).
// With "room", a room link instead (the room panel with the room page).
// Usage: bench_call_link_panel [rounds (5)] [room]
// Run it pinned as the machine it models: taskset -c 6,7 bench_call_link_panel
#include "../FreshProcessRounds.h"
#include "../StallWatch.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "Endpoints.h"
#include "SfuRoomManager.h"
#include "SfuRoomWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kPageLimitMs = 120000;
constexpr double kPanelBudgetMs = 500;

// The first paint of anything in the call panel: the moment it is on screen.
class FirstPaint : public QObject {
public:
    FirstPaint(const QElapsedTimer &clock, QString panelName) : m_clock(clock), m_panelName(std::move(panelName)) {}
    double atMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && atMs < 0 && m_clock.isValid()) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && widget->window()->objectName() == m_panelName)
                atMs = m_clock.nsecsElapsed() / 1e6;
        }
        return false;
    }

private:
    const QElapsedTimer &m_clock;
    const QString m_panelName;
};

bool roomLink() { return qEnvironmentVariableIsSet("FG_BENCH_ROOM_LINK"); }

// One call link in this process; prints "open <ms> panel <ms> page <ms> stall <ms>".
int oneRound(int argc, char **argv)
{
    QApplication app(argc, argv);
    Endpoints::reload();
    CallManager manager;
    CallWindow window;
    SfuRoomManager room;
    SfuRoomWindow roomWindow;
    rounds::runFor(500);

    const bool inRoom = roomLink();
    QElapsedTimer clock;
    FirstPaint painted(clock, inRoom ? QStringLiteral("roomPanel") : QStringLiteral("callPanel"));
    StallWatch watch;
    double openMs = -1;
    double pageMs = -1;
    const auto pageLoaded = [&] { return inRoom ? bool(room.jsToggleMute) : bool(manager.jsToggleMute); };
    app.installEventFilter(&painted);
    watch.start();
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        if (inRoom)
            roomWindow.open(SfuRoomMode::video, &room, nullptr, nullptr, QStringLiteral("bench"),
                            QStringLiteral("Bench"), QString(), QStringLiteral("bench-room"));
        else
            window.open(&manager, nullptr, nullptr, QStringLiteral("bench-call"));
        openMs = clock.nsecsElapsed() / 1e6;
    });
    rounds::runFor(kPageLimitMs, [&] {
        if (pageMs < 0 && clock.isValid() && pageLoaded())
            pageMs = clock.nsecsElapsed() / 1e6;
        return pageMs >= 0;
    });
    watch.stop();
    std::printf("open %.1f panel %.1f page %.1f stall %lld\n", openMs, painted.atMs, pageMs,
                static_cast<long long>(watch.longestMs()));
    std::fflush(stdout);
    window.close();
    roomWindow.close();
    rounds::runFor(300);
    return 0;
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
    // The page's signalling server is not reached: the page loads all the same.
    parent.env.insert(QStringLiteral("FG_SIGNALLING_URL"), QStringLiteral("http://127.0.0.1:9"));
    if (geteuid() == 0)
        parent.env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    const bool inRoom = argc > 2 && QByteArray(argv[2]) == "room";
    if (inRoom)
        parent.env.insert(QStringLiteral("FG_BENCH_ROOM_LINK"), QStringLiteral("1"));

    std::printf("%s, the first page of a fresh process per round, private X server,"
                " %d usable cores\n",
                inRoom ? "room link -> room panel -> room page" : "call link -> call panel -> call page",
                rounds::usableCpus());
    std::fflush(stdout);
    rounds::Series opens, panels, pages, stalls;
    bool allShown = true;
    const bool allRan = parent.run(count, kPageLimitMs + 30000, 8, [&](int r, const QList<QByteArray> &f) {
        const double open = f[1].toDouble(), panel = f[3].toDouble(), page = f[5].toDouble(), stall = f[7].toDouble();
        allShown = allShown && panel >= 0 && page >= 0;
        opens.add(open);
        panels.add(panel);
        pages.add(page);
        stalls.add(stall);
        std::printf("round %d: open() %7.1f ms, panel on screen at %7.1f ms, page loaded at %7.1f ms,"
                    " longest GUI stall %6.0f ms\n",
                    r, open, panel, page, stall);
    });
    allShown = allShown && allRan;
    if (panels.empty())
        return 1;
    const double worstPanel = panels.max();
    std::printf("%d rounds, medians: open() %.1f ms, panel on screen %.1f ms (worst %.1f), page loaded %.1f ms,"
                " longest GUI stall %.0f ms; panel within %.0f ms: %s\n",
                panels.size(), opens.median(), panels.median(), worstPanel, pages.median(), stalls.median(),
                kPanelBudgetMs, !allShown ? "NOT all shown" : worstPanel <= kPanelBudgetMs ? "met" : "NOT met");
    return allShown ? 0 : 1;
}
