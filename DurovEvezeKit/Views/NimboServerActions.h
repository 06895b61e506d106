#pragma once
#include <QString>
#include <functional>

class NimboManager;
class NimboView;

// The hub's labelled server actions: start or stop with a transient label, and
// the stop, sync and start sequence of a restart. Scheduled steps always run to
// the end, also when the hub goes away meanwhile.
class NimboServerActions {
public:
    static QString label(const QString &action);
    static void perform(NimboView *hub, const QString &action, std::function<void()> work);
    // Stops a running server, else starts it.
    static void startOrStop(NimboView *hub);
    static void restart(NimboView *hub);
};
