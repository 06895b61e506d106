#include "NimboServerActions.h"

#include "NimboManager.h"
#include "NimboView.h"

#include <QPointer>
#include <QTimer>

namespace {
using Step = std::function<void(NimboView *hub, NimboManager *manager)>;

void setAction(NimboView *hub, const std::optional<QString> &action)
{
    if (hub)
        hub->updateState([&](NimboView::State &s) { s.serverAction = action; });
}

// Runs `step` after `ms`. The chain lives on the manager, not on the hub: a
// restart that has stopped the server still starts it when the hub has gone
// meanwhile; only the label writes are skipped then (`hub` is null).
void after(NimboView *hub, NimboManager *manager, int ms, Step step)
{
    if (!manager)
        return;
    QPointer<NimboView> view(hub);
    QPointer<NimboManager> m(manager);
    QTimer::singleShot(ms, manager, [view, m, step = std::move(step)] {
        if (m)
            step(view.data(), m.data());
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
    after(hub, hub->m_manager, t.workDelayMs, [t, work = std::move(work)](NimboView *hub, NimboManager *m) {
        if (work)
            work();
        after(hub, m, t.settleMs, [](NimboView *hub, NimboManager *m) {
            setAction(hub, std::nullopt);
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
    after(hub, hub->m_manager, t.workDelayMs, [t](NimboView *hub, NimboManager *m) {
        m->stopServer();
        after(hub, m, t.restartStopMs, [t](NimboView *hub, NimboManager *m) {
            setAction(hub, QStringLiteral("syncing"));
            m->syncServerIfNeeded();
            after(hub, m, t.restartSyncMs, [t](NimboView *hub, NimboManager *m) {
                setAction(hub, QStringLiteral("starting"));
                m->startServer();
                after(hub, m, t.settleMs, [](NimboView *hub, NimboManager *m) {
                    setAction(hub, std::nullopt);
                    m->checkServerStatus();
                });
            });
        });
    });
}

void NimboServerActions::startOrStop(NimboView *hub)
{
    if (!hub || !hub->m_manager)
        return;
    QPointer<NimboManager> m = hub->m_manager;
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
