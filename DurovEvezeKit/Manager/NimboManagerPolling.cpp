// Token push and status polling: keeps the agent server's copy of the platform
// token current and the manager's picture of the server up to date.
#include "NimboManager.h"
#include "NimboEnvFile.h"

#include "Endpoints.h"
#include "Log.h"
#include "NimboServerReplies.h"

#include <QTimer>

namespace {
const QString tokenKey = QStringLiteral("FLOOP_AUTH_TOKEN");
// The status reply lists the running wishes; a few MB is far beyond any real one.
constexpr qint64 statusReplyMaxBytes = 4 * 1024 * 1024;
}

NimboServerClient NimboManager::serverClient()
{
    NimboServerClient client(webhookBase, loopbackOwner);
    QPointer<NimboManager> self(this);
    client.setRefusalHandler([self](const QString &line) {
        if (self)
            self->logActivity(line);
    });
    return client;
}

QString NimboManager::freshToken() const
{
    if (const auto fromEnv = readEnvToken())
        return *fromEnv;
    return m_config.floopAuthToken.value_or(QString());
}

void NimboManager::syncAuth(const QString &token, const QString &username)
{
    if (token.isEmpty())
        return;
    logActivity(QStringLiteral("Syncing auth for @") + username);
    NimboConfig next = m_config;
    next.floopAuthToken = token;
    next.floopUsername = username;
    setConfig(next);
    saveConfig();
    updateEnvValue(tokenKey, token, m_config.nimboRepoDir.value_or(serverDir()));
    // Sent and forgotten: the reply is not needed.
    postAuth(token, NimboServerClient::defaultTimeoutMs);
}

namespace {
// Out of line: copied inline right after the reset, the emptied token's unused
// storage trips GCC's maybe-uninitialized check.
[[gnu::noinline]] NimboConfig withoutPlatformToken(NimboConfig config)
{
    config.floopAuthToken.reset();
    return config;
}
} // namespace

void NimboManager::forgetPlatformToken()
{
    setConfig(withoutPlatformToken(m_config));
    saveConfig();
    // The key stays with an empty value, which the server reads as no token.
    const QString envPath = m_config.nimboRepoDir.value_or(serverDir()) + QStringLiteral("/.env");
    if (NimboEnvFile::readToken(envPath))
        NimboEnvFile::updateValue(envPath, tokenKey, QString());
    logActivity(QStringLiteral("Signed out: platform token removed from the agent"));
}

QCoro::Task<> NimboManager::postAuth(QString token, int timeoutMs)
{
    co_await serverClient().auth(token, timeoutMs);
}

void NimboManager::pushAuthToken(const QString &token)
{
    pushAuthTokenTask(token);
}

QCoro::Task<> NimboManager::pushAuthTokenTask(QString token)
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await serverClient().auth(token, NimboServerClient::pushAuthTimeoutMs);
    const bool ok = reply.isStatus200();
    if (ok)
        Log::line(QString::fromLatin1("NimboManager"), QString::fromLatin1("Pushed fresh token to nimbo server"));
    else
        Log::line(QString::fromLatin1("NimboManager"),
                  QString::fromLatin1("Failed to push token: ")
                      + (reply.http.hasResponse ? QString::fromLatin1("non-200") : reply.http.errorString));
    if (ok && self)
        self->setNimboTokenExpired(false);
}

void NimboManager::checkServerStatus()
{
    checkServerStatusTask();
}

QCoro::Task<> NimboManager::checkServerStatusTask()
{
    QPointer<NimboManager> self(this);
    if (!statusURL.isValid() || statusURL.host().isEmpty())
        co_return;
    QNetworkRequest request = Http::request(statusURL, NimboServerClient::defaultTimeoutMs);
    Http::setMaxBodyBytes(request, statusReplyMaxBytes);
    QCoro::Task<HttpReply> fetching = Http::get(request);
    const HttpReply reply = co_await fetching;
    if (!self)
        co_return;
    applyStatusReply(reply);
}

void NimboManager::applyStatusReply(const HttpReply &reply)
{
    const auto reading = NimboServerReplies::readStatus(reply, Endpoints::current().platformWeb);
    if (!reading) {
        setServerStatus(NimboServerStatus::stopped());
        setRunningWishes({});
        return;
    }
    setRunningWishes(reading->running);
    setServerStatus(NimboServerStatus::running(reading->activeDispatches, reading->stats));
    setNimboServerVersion(reading->serverVersion);
    if (!reading->authError.isEmpty()) {
        setNimboTokenExpired(true);
        if (!isRefreshingToken) {
            isRefreshingToken = true;
            autoRefreshToken();
        }
    } else {
        setNimboTokenExpired(false);
    }
}

QCoro::Task<> NimboManager::autoRefreshToken()
{
    QPointer<NimboManager> self(this);
    if (!refreshAndPushToken) {
        isRefreshingToken = false;
        co_return;
    }
    // A copy, so that replacing the callback meanwhile cannot pull it from under the call.
    const auto refresh = refreshAndPushToken;
    const std::optional<QString> token = co_await refresh();
    if (!self)
        co_return;
    if (token) {
        syncAuth(*token, m_config.floopUsername.value_or(QString()));
        pushAuthToken(*token);
    }
    isRefreshingToken = false;
}

void NimboManager::fetchDispatches()
{
    fetchDispatchesTask();
}

QCoro::Task<> NimboManager::fetchDispatchesTask()
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await serverClient().dispatches();
    if (!self || !reply.sent())
        co_return;
    if (auto list = NimboServerReplies::readDispatches(reply.http.body))
        setAllDispatches(*list);
}

QCoro::Task<> NimboManager::statusPollRound()
{
    // A slow server must not collect a pile of rounds: an overrunning round
    // makes the ticks under way skip.
    if (m_statusRoundInFlight)
        co_return;
    m_statusRoundInFlight = true;
    QPointer<NimboManager> self(this);
    QCoro::Task<> status = checkServerStatusTask();
    co_await status;
    if (!self)
        co_return;
    QCoro::Task<> dispatches = fetchDispatchesTask();
    co_await dispatches;
    if (self)
        m_statusRoundInFlight = false;
}

void NimboManager::startStatusPolling()
{
    stopStatusPolling();
    statusPollRound();
    auto *timer = new QTimer(this);
    timer->setInterval(m_serverTiming.statusPollIntervalMs);
    connect(timer, &QTimer::timeout, this, [this] { statusPollRound(); });
    timer->start();
    statusTimer = timer;
}

void NimboManager::stopStatusPolling()
{
    if (statusTimer) {
        statusTimer->stop();
        statusTimer->deleteLater();
    }
    statusTimer.clear();
}
