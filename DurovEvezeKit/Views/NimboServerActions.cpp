/*
 * Runs server actions as timed steps while a label in the hub's state tells what is going on. The
 * label is set at once, the work follows after a delay, and at the end the label is cleared and
 * the server status checked again. The timers hang on the manager and not on the hub, so a hub
 * closed halfway costs no more than its label updates.
 */
#include "NimboServerActions.h"

#include "NimboHubCards.h"
#include "NimboManager.h"
#include "NimboView.h"

#include <QPointer>
#include <QTimer>

namespace {
// A hub destroyed in the meantime is skipped; nullopt clears the label.
void setAction(const QPointer<NimboView> &hub, std::optional<QString> action)
{
    if (hub)
        hub->updateState([&](NimboView::State &s) { s.serverAction = action; });
}
} // namespace

QString NimboServerActions::label(const QString &action)
{
    if (action == QLatin1String("stopping"))
        return QStringLiteral("Stopping server...");
    if (action == QLatin1String("syncing"))
        return QStringLiteral("Syncing files...");
    if (action == QLatin1String("starting"))
        return QStringLiteral("Starting server...");
    return QStringLiteral("Cooking up...");
}

void NimboServerActions::perform(NimboView *hub, const QString &action, std::function<void()> work)
{
    NimboManager *manager = NimboHubCards::manager(hub);
    if (!manager)
        return;
    QPointer<NimboView> view(hub);
    QPointer<NimboManager> m(manager);
    setAction(view, action);
    const auto timing = NimboHubCards::timing();
    // The manager is the timers' context: once it is destroyed a pending step is dropped, so the
    // inner lambda can use m unchecked.
    QTimer::singleShot(timing.serverWorkDelayMs, manager, [view, m, work = std::move(work), timing] {
        if (work)
            work();
        QTimer::singleShot(timing.serverActionHoldMs, m, [view, m] {
            setAction(view, std::nullopt);
            m->checkServerStatus();
        });
    });
}

void NimboServerActions::startOrStop(NimboView *hub)
{
    NimboManager *manager = NimboHubCards::manager(hub);
    if (!manager)
        return;
    QPointer<NimboManager> m(manager);
    // The choice is made here, before the delay, and not looked at again when the work runs.
    if (manager->serverStatus().isRunning())
        perform(hub, QStringLiteral("stopping"), [m] {
            if (m)
                m->stopServer();
        });
    else
        perform(hub, QStringLiteral("starting"), [m] {
            if (m)
                m->startServer();
        });
}

void NimboServerActions::restart(NimboView *hub)
{
    NimboManager *manager = NimboHubCards::manager(hub);
    if (!manager)
        return;
    QPointer<NimboView> view(hub);
    QPointer<NimboManager> m(manager);
    const auto t = NimboHubCards::timing();
    setAction(view, QStringLiteral("stopping"));
    // Each step schedules the next, so the delays add up: the start comes after the work delay,
    // the stop-to-sync and the sync-to-start waits together.
    QTimer::singleShot(t.serverWorkDelayMs, manager, [view, m, t] {
        m->stopServer();
        QTimer::singleShot(t.restartStopToSyncMs, m, [view, m, t] {
            setAction(view, QStringLiteral("syncing"));
            m->syncServerIfNeeded();
            QTimer::singleShot(t.restartSyncToStartMs, m, [view, m, t] {
                setAction(view, QStringLiteral("starting"));
                m->startServer();
                QTimer::singleShot(t.restartStartToEndMs, m, [view, m] {
                    setAction(view, std::nullopt);
                    m->checkServerStatus();
                });
            });
        });
    });
}
