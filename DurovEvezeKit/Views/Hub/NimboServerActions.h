#pragma once
#include <QString>
#include <functional>

class NimboView;

// The hub's server actions, shared by the home screen's status bar and the
// settings page's server card: each shows which step runs in the hub's
// serverAction while the manager does the work. The steps are chained on the
// hub and run to their end even when the hub leaves the screen.
class NimboServerActions {
public:
    // Delays between the steps; tests pass short ones.
    struct Timing {
        int workDelayMs = 100;      // label shown, then the work
        int settleMs = 3000;        // work done, then the label clears and the status is read
        int restartStopMs = 2000;   // restart: stopped, then the files are synced
        int restartSyncMs = 1000;   // restart: synced, then the start
    };
    static Timing &timing();

    // Shows `action`, runs `work` a moment later, then clears the label and reads the server status.
    static void performServerAction(NimboView *hub, const QString &action, std::function<void()> work);
    // Stop, sync the server files, start, each step labelled.
    static void restartServer(NimboView *hub);
    // START or STOP by the current status; an unknown status counts as stopped.
    static void startOrStop(NimboView *hub);
    static QString serverActionLabel(const QString &action);
};
