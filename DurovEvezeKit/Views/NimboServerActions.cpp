#include "NimboServerActions.h"

#include "NimboManager.h"
#include "NimboView.h"

#include <QPointer>
#include <QTimer>

namespace {
void setAction(NimboView *hub, const std::optional<QString> &action)
{
    hub->updateState([&](NimboView::State &s) { s.serverAction = action; });
}

// Runs `step` on the hub after `ms`, unless the hub has gone.
void after(NimboView *hub, int ms, std::function<void(NimboView *)> step)
{
    QPointer<NimboView> guard(hub);
    QTimer::singleShot(ms, hub, [guard, step = std::move(step)] {
        if (guard)
            step(guard);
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

void NimboServerActions::performServerAction(NimboView *hub, const QString &action, std::function<void()> work)
{
    if (!hub)
        return;
    const Timing t = timing();
    setAction(hub, action);
    after(hub, t.workDelayMs, [t, work = std::move(work)](NimboView *hub) {
        if (work)
            work();
        after(hub, t.settleMs, [](NimboView *hub) {
            setAction(hub, std::nullopt);
            if (NimboManager *m = hub->m_manager)
                m->checkServerStatus();
        });
    });
}

void NimboServerActions::restartServer(NimboView *hub)
{
    if (!hub)
        return;
    const Timing t = timing();
    setAction(hub, QStringLiteral("stopping"));
    after(hub, t.workDelayMs, [t](NimboView *hub) {
        if (NimboManager *m = hub->m_manager)
            m->stopServer();
        after(hub, t.restartStopMs, [t](NimboView *hub) {
            setAction(hub, QStringLiteral("syncing"));
            if (NimboManager *m = hub->m_manager)
                m->syncServerIfNeeded();
            after(hub, t.restartSyncMs, [t](NimboView *hub) {
                setAction(hub, QStringLiteral("starting"));
                if (NimboManager *m = hub->m_manager)
                    m->startServer();
                after(hub, t.settleMs, [](NimboView *hub) {
                    setAction(hub, std::nullopt);
                    if (NimboManager *m = hub->m_manager)
                        m->checkServerStatus();
                });
            });
        });
    });
}

void NimboServerActions::startOrStop(NimboView *hub)
{
    if (!hub)
        return;
    QPointer<NimboManager> m = hub->m_manager;
    if (!m)
        return;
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
