#pragma once
#include <QString>
#include <functional>
#include <optional>

class NimboManager;

// The hub's server actions, shared by the home screen's status bar and the
// settings page's server card: each shows which step runs in its host's
// server action label while the manager does the work. The steps are chained on
// the manager and run to their end even when the host leaves the screen.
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

    // The view the actions run for. It must also be a QObject: label writes stop
    // once it is destroyed, the steps themselves go on.
    class Host {
    public:
        virtual ~Host() = default;
        virtual NimboManager *serverActionsManager() const = 0;
        // The running step ("stopping", "syncing", "starting"), or none once the action is over.
        virtual void setServerAction(const std::optional<QString> &action) = 0;
    };

    // Shows `action`, runs `work` a moment later, then clears the label and reads the server status.
    static void performServerAction(Host *hub, const QString &action, std::function<void()> work);
    // Stop, sync the server files, start, each step labelled.
    static void restartServer(Host *hub);
    // START or STOP by the current status; an unknown status counts as stopped.
    static void startOrStop(Host *hub);
    static QString serverActionLabel(const QString &action);
};
