// Agent credentials: the signalling server hands out the agent's bot token and
// API key for the signed-in user; they go to the configuration and the .env.
#include "NimboManager.h"

#include "Http.h"
#include "Json.h"
#include "Log.h"

#include <QTimer>

namespace {
// Asks the signalling server for the user's keys and stores those that changed. The public method
// starts a coroutine and does not wait for it; the coroutine ends silently without a user name and
// token, and passes on only an error-free JSON object that came with status 200. Applying the
// reply writes the configuration and the .env first and restarts a running server afterwards, so
// the restart meets the new keys.
QByteArray provisionBody(const QString &username)
{
    QJsonObject o;
    o.insert(QStringLiteral("username"), username);
    return Json::compact(o);
}

// Trailing slashes of the base are dropped first, so a base with none, one or two gives the same
// address. Anything but http or https with a host gives nullopt.
std::optional<QUrl> provisionUrl(const QString &base)
{
    QString root = base;
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    const QUrl url(root + QStringLiteral("/nimbo/provision"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return std::nullopt;
    return url;
}

QNetworkRequest provisionRequest(const QUrl &url, const QString &token, int timeoutMs)
{
    QNetworkRequest request = Http::request(url, timeoutMs);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}
} // namespace

void NimboManager::provisionNimbo()
{
    // The task is dropped on purpose: a QCoro task starts at once and runs on without its handle.
    provisionNimboTask();
}

QCoro::Task<> NimboManager::provisionNimboTask()
{
    QPointer<NimboManager> self(this);
    const QString username = m_config.floopUsername.value_or(QString());
    const QString token = m_config.floopAuthToken.value_or(QString());
    if (username.isEmpty() || token.isEmpty())
        co_return;
    const auto url = provisionUrl(signallingBase);
    if (!url)
        co_return;
    const HttpReply reply = co_await Http::postJson(
        provisionRequest(*url, token, m_agentSideTiming.requestTimeoutMs), provisionBody(username));
    if (!self || !reply.hasResponse || reply.status != 200)
        co_return;
    const auto body = Json::parseObject(reply.body);
    if (!body || body->contains(QLatin1String("error")))
        co_return;
    applyProvision(*body);
}

void NimboManager::applyProvision(const QJsonObject &reply)
{
    const QString repoDir = m_config.nimboRepoDir.value_or(serverDir());
    bool keysChanged = false;

    const QString botToken = Json::string(reply, QStringLiteral("botToken"));
    // An absent key or one equal to the stored key changes nothing, so repeated provisioning with
    // the same reply does not restart the server.
    if (!botToken.isEmpty() && m_config.nimboBotToken != botToken) {
        NimboConfig next = m_config;
        next.nimboBotToken = botToken;
        setConfig(next);
        saveConfig();
        updateEnvValue(QStringLiteral("NIMBO_BOT_TOKEN"), botToken, repoDir);
        keysChanged = true;
    }

    const QString apiKey = Json::string(reply, QStringLiteral("apiKey"));
    if (!apiKey.isEmpty() && m_config.anthropicApiKey != apiKey) {
        setAnthropicApiKey(apiKey);
        keysChanged = true;
    }

    if (!keysChanged || !isRunning())
        return; // a stopped server reads the new keys when it next starts
    logActivity(QStringLiteral("Restarting server with updated keys..."));
    // One restart serves both keys, and the start is delayed so that the unload comes first.
    stopServer();
    restartServerLater(m_agentSideTiming.keyRestartDelayMs);
}

void NimboManager::restartServerLater(int delayMs)
{
    // With this as the timer's context, the start is dropped if the manager is destroyed before
    // the delay ends.
    QTimer::singleShot(delayMs, this, [this] { startServer(); });
}
