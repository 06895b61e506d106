// Server and wish control: the launch agents of the server and the agent
// browser, and the wish commands with their delayed refreshes.
#include "NimboManager.h"

#include <QTimer>

// Loads and unloads the launch agents of the server and the browser, and sends the cancel and
// retry commands for wishes. Each wish command starts a coroutine and returns at once; after the
// reply the coroutine asks for a fresh status, since the server's own answer and not the command
// settles what is shown. Delayed steps use the manager as timer context, so they lapse with it.
void NimboManager::startServer()
{
    runLaunchctl(QStringLiteral("load"), QString::fromLatin1(serverLabel));
    // The server needs a moment to listen; the re-check decides the status.
    QTimer::singleShot(m_serverTiming.startRecheckMs, this, [this] { checkServerStatus(); });
}

void NimboManager::stopServer()
{
    runLaunchctl(QStringLiteral("unload"), QString::fromLatin1(serverLabel));
    // Until this delay ends the old status and wishes stay in place; then they are reset without
    // asking the server.
    QTimer::singleShot(m_serverTiming.stopResetMs, this, [this] {
        setServerStatus(NimboServerStatus::stopped());
        setRunningWishes({});
    });
}

void NimboManager::startChrome()
{
    runLaunchctl(QStringLiteral("load"), QString::fromLatin1(chromeLabel));
}

void NimboManager::stopChrome()
{
    runLaunchctl(QStringLiteral("unload"), QString::fromLatin1(chromeLabel));
}

bool NimboManager::isServerLoaded() { return isJobLoaded(QString::fromLatin1(serverLabel)); }

bool NimboManager::isChromeLoaded() { return isJobLoaded(QString::fromLatin1(chromeLabel)); }

void NimboManager::cancelAllWishes()
{
    cancelAllWishesTask();
}

QCoro::Task<> NimboManager::cancelAllWishesTask()
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await serverClient().cancelAll();
    // Only a bad address ends the work here; other outcomes, failed requests included, still lead
    // to the refresh.
    if (!self || reply.outcome == NimboServerReply::Outcome::BadAddress)
        co_return;
    QTimer::singleShot(m_serverTiming.cancelAllRefreshMs, this, [this] { checkServerStatus(); });
}

void NimboManager::cancelWish(const QString &clipId)
{
    cancelWishTask(clipId);
}

// The id is taken by value because the coroutine goes on after the caller's string may be gone.
QCoro::Task<> NimboManager::cancelWishTask(QString clipId)
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await serverClient().cancel(clipId);
    if (!self || reply.outcome == NimboServerReply::Outcome::BadAddress)
        co_return;
    applyCancelReply(clipId, NimboServerClient::readCancelled(reply));
}

void NimboManager::applyCancelReply(const QString &clipId, bool cancelled)
{
    setLastCancelResult(cancelled ? QStringLiteral("Stopped") : QStringLiteral("Could not stop"));
    // The change is made in a copy, so the list reaches setAllDispatches whole. Only the first
    // entry with this id is marked, and an unknown id leaves the list unset.
    QList<NimboDispatch> list = m_allDispatches;
    for (NimboDispatch &d : list) {
        if (d.clipId == clipId) {
            d.status = QStringLiteral("cancelled");
            setAllDispatches(list);
            break;
        }
    }
    checkServerStatus();
    fetchDispatches();
}

void NimboManager::retryWish(const QString &clipId)
{
    retryWishTask(clipId);
}

QCoro::Task<> NimboManager::retryWishTask(QString clipId)
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await serverClient().retry(clipId);
    if (!self || reply.outcome == NimboServerReply::Outcome::BadAddress)
        co_return;
    QTimer::singleShot(m_serverTiming.retryRefreshMs, this, [this] {
        checkServerStatus();
        fetchDispatches();
    });
}
