// Service logins: which web services the agent is signed in to, and opening a
// service's sign-in page in the agent browser so the user can sign in by hand.
#include "NimboManager.h"
#include "NimboServerReplies.h"

#include "Log.h"

#include <QCoro/QCoroTimer>
#include <chrono>

void NimboManager::checkServiceLogins()
{
    if (!serverClient().routeUrl({QStringLiteral("login-status")}))
        return;
    setIsCheckingLogins(true);
    checkServiceLoginsTask();
}

QCoro::Task<> NimboManager::checkServiceLoginsTask()
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await serverClient().loginStatus();
    if (!self)
        co_return;
    // Only the body counts: a failed or unreadable reply keeps the previous rows.
    if (reply.sent()) {
        if (auto rows = NimboServerReplies::readServiceStatuses(reply.http.body))
            setServiceStatuses(*rows);
    }
    setIsCheckingLogins(false);
}

void NimboManager::openLoginPage(const QString &url)
{
    openLoginPageTask(url);
}

QCoro::Task<> NimboManager::openLoginPageTask(QString url)
{
    QPointer<NimboManager> self(this);
    // The address comes from the agent server's reply: only web pages are opened.
    const QUrl page(url, QUrl::StrictMode);
    if (!page.isValid() || page.host().isEmpty()
        || (page.scheme() != QLatin1String("http") && page.scheme() != QLatin1String("https"))) {
        logActivity(QString::fromLatin1("Not opening a sign-in page that is not an http or https address"));
        co_return;
    }
    const AgentSideTiming timing = m_agentSideTiming;
    const QString cdp = devToolsBase;
    if (co_await isBrowserUp(timing.requestTimeoutMs)) {
        if (self)
            self->openCDPTab(cdp, url);
        co_return;
    }
    if (!self)
        co_return;
    launchNimboChrome();
    for (int attempt = 0; attempt < timing.browserWaitAttempts; ++attempt) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(timing.browserWaitIntervalMs));
        if (!self)
            co_return;
        if (co_await self->isBrowserUp(timing.requestTimeoutMs)) {
            if (self)
                self->openCDPTab(cdp, url);
            co_return;
        }
    }
}
