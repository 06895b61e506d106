/*
 * Runs server stops, syncs and starts as chains of single-shot timers, so the interface stays
 * responsive. Each step sets the hub's action label or does its work and then arms the next one
 * through after(). The steps are spaced by set delays and do not wait for a sign that the work is
 * done; each chain ends by clearing the label and checking the server status.
 */
#include "NimboServerActions.h"

#include "NimboManager.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace {
using Host = NimboServerActions::Host;
using Step = std::function<void(Host *hub, NimboManager *manager)>;

void setAction(Host *hub, const std::optional<QString> &action)
{
    if (hub)
        hub->setServerAction(action);
}

// Runs `step` after `ms`. The chain lives on the manager, not on the hub: a
// restart that has stopped the server still starts it when the hub has gone
// meanwhile; only the label writes are skipped then (`hub` is null).
void after(Host *hub, NimboManager *manager, int ms, Step step)
{
    if (!manager)
        return;
    // QPointer can track only a QObject, hence the cast here and the cast back when the timer
    // fires.
    QPointer<QObject> view(dynamic_cast<QObject *>(hub));
    QPointer<NimboManager> m(manager);
    QTimer::singleShot(ms, manager, [view, m, step = std::move(step)] {
        if (m)
            step(dynamic_cast<Host *>(view.data()), m.data());
    });
}
} // namespace

NimboServerActions::Timing &NimboServerActions::timing()
{
    static Timing t;
    return t;
}

QString NimboServerActions::serverActionLabel(const QString &action)
{
    if (action == QLatin1String("stopping"))
        return QStringLiteral("Stopping server...");
    if (action == QLatin1String("syncing"))
        return QStringLiteral("Syncing files...");
    if (action == QLatin1String("starting"))
        return QStringLiteral("Starting server...");
    return QStringLiteral("Cooking up...");
}

void NimboServerActions::performServerAction(Host *hub, const QString &action, std::function<void()> work)
{
    if (!hub)
        return;
    // Copied, so a change to the shared delays does not affect a chain already running.
    const Timing t = timing();
    setAction(hub, action);
    after(hub, hub->serverActionsManager(), t.workDelayMs, [t, work = std::move(work)](Host *hub, NimboManager *m) {
        if (work)
            work();
        after(hub, m, t.settleMs, [](Host *hub, NimboManager *m) {
            setAction(hub, std::nullopt);
            m->checkServerStatus();
        });
    });
}

// Each delay counts from the step before: the stop comes after workDelayMs, the sync restartStopMs
// later, the start restartSyncMs after that, and the status check settleMs after the start.
void NimboServerActions::restartServer(Host *hub)
{
    if (!hub)
        return;
    const Timing t = timing();
    setAction(hub, QStringLiteral("stopping"));
    after(hub, hub->serverActionsManager(), t.workDelayMs, [t](Host *hub, NimboManager *m) {
        m->stopServer();
        after(hub, m, t.restartStopMs, [t](Host *hub, NimboManager *m) {
            setAction(hub, QStringLiteral("syncing"));
            m->syncServerIfNeeded();
            after(hub, m, t.restartSyncMs, [t](Host *hub, NimboManager *m) {
                setAction(hub, QStringLiteral("starting"));
                m->startServer();
                after(hub, m, t.settleMs, [](Host *hub, NimboManager *m) {
                    setAction(hub, std::nullopt);
                    m->checkServerStatus();
                });
            });
        });
    });
}

void NimboServerActions::startOrStop(Host *hub)
{
    QPointer<NimboManager> m = hub ? hub->serverActionsManager() : nullptr;
    if (!m)
        return;
    // The direction is chosen from the status at the time of the call; the delayed work does not
    // look again.
    if (m->serverStatus().isRunning())
        performServerAction(hub, QStringLiteral("stopping"), [m] {
            if (m)
                m->stopServer();
        });
    else
        performServerAction(hub, QStringLiteral("starting"), [m] {
            if (m)
                m->startServer();
        });
}
