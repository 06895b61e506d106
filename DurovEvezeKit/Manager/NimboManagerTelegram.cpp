// Telegram notifications: testing a bot token and chat, learning the bot's name,
// and storing or removing the pair for the agent server.
#include "NimboManager.h"
#include "NimboEmoji.h"

#include "Http.h"
#include "Json.h"

#include <QRegularExpression>

namespace {
// Tests a bot token and chat against the Telegram Bot API, reads the bot's name, and stores or
// removes the pair. Both requests get their address from one helper that refuses a malformed token
// before anything is sent. A successful test only sets the connected state; storing is a separate
// call. Storing and removing both write the configuration and the .env before they restart a
// running server, so that it starts with the new values.
const QString botTokenKey = QStringLiteral("TELEGRAM_BOT_TOKEN");
const QString chatIdKey = QStringLiteral("TELEGRAM_CHAT_ID");

// The token becomes part of the path, so its characters are checked first: a slash or question
// mark in it would change which address is called.
std::optional<QUrl> botMethodUrl(const QString &base, const QString &token, const QString &method)
{
    if (!NimboManager::isWellFormedBotToken(token))
        return std::nullopt;
    QString root = base;
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    const QUrl url(root + QStringLiteral("/bot") + token + QLatin1Char('/') + method, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QByteArray testMessageBody(const QString &chatId)
{
    QJsonObject o;
    o.insert(QStringLiteral("chat_id"), NimboManager::telegramChatIdValue(chatId));
    o.insert(QStringLiteral("text"), NimboEmoji::agent() + QStringLiteral(" DurovEveze connected from Floop-Grip."));
    o.insert(QStringLiteral("disable_web_page_preview"), true);
    return Json::compact(o);
}
} // namespace

bool NimboManager::isWellFormedBotToken(const QString &token)
{
    // Letters, digits, colon, underscore and hyphen are allowed, at least one of them: "123:AB-c"
    // passes, "12/3" and an empty token do not.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9:_-]+$"));
    return shape.match(token).hasMatch();
}

// A whole number is sent as a JSON number and other text as a string: "-100123" becomes a number,
// "@channel" stays text. Digits too long for 64 bits fail the conversion and stay text as well, so
// no value is cut.
QJsonValue NimboManager::telegramChatIdValue(const QString &chatId)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = chatId.trimmed();
    if (decimal.match(trimmed).hasMatch()) {
        bool ok = false;
        const qint64 number = trimmed.toLongLong(&ok);
        if (ok)
            return QJsonValue(number);
    }
    return QJsonValue(trimmed);
}

QString NimboManager::redactBotToken(QString text, const QString &token) const
{
    // Transport errors may quote the request address, which carries the token.
    if (!token.isEmpty()) {
        // The token is replaced both as written and percent-encoded, where "1:a" reads "1%3Aa".
        // The test for an empty token matters because replacing an empty string would put the
        // marker between all characters.
        text.replace(token, QStringLiteral("<bot token>"));
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(token)), QStringLiteral("<bot token>"));
    }
    return text;
}

QCoro::Task<bool> NimboManager::testTelegram(QString botToken, QString chatId)
{
    QPointer<NimboManager> self(this);
    const QString token = botToken.trimmed();
    const QString chat = chatId.trimmed();
    const auto url = botMethodUrl(telegramApiBase, token, QString::fromLatin1("sendMessage"));
    if (!url) {
        logActivity(QString::fromLatin1("Telegram test failed: invalid bot token format"));
        co_return false;
    }
    const HttpReply reply =
        co_await Http::postJson(Http::request(*url, m_agentSideTiming.requestTimeoutMs), testMessageBody(chat));
    if (!self)
        co_return false;
    if (!reply.hasResponse) {
        logActivity(QString::fromLatin1("Telegram failed: ") + redactBotToken(reply.errorString, token));
        co_return false;
    }
    const QString status = QString::number(reply.status);
    // The body is read whatever the status is, because Telegram explains a refusal in the JSON
    // body; the status only goes into the log.
    const auto body = Json::parseObject(reply.body);
    if (!body) {
        logActivity(QString::fromLatin1("Telegram failed: HTTP ") + status);
        co_return false;
    }
    // A missing "ok", or one that is no boolean, counts as a failure.
    if (Json::optBoolean(*body, QString::fromLatin1("ok")).value_or(false)) {
        setTelegramConnected(true);
        logActivity(QString::fromLatin1("Telegram connected"));
        co_return true;
    }
    const QString description =
        Json::optString(*body, QString::fromLatin1("description")).value_or(QString::fromLatin1("unknown error"));
    logActivity(QString::fromLatin1("Telegram failed (") + status + QString::fromLatin1("): ")
                + redactBotToken(description, token));
    co_return false;
}

// Expects a token without surrounding spaces, since it is not trimmed here and a space makes
// botMethodUrl refuse it. Failures give nullopt without a log line and leave the stored name as it
// was.
QCoro::Task<std::optional<QString>> NimboManager::fetchBotUsername(QString botToken)
{
    QPointer<NimboManager> self(this);
    const auto url = botMethodUrl(telegramApiBase, botToken, QString::fromLatin1("getMe"));
    if (!url)
        co_return std::nullopt;
    const HttpReply reply = co_await Http::get(Http::request(*url, m_agentSideTiming.requestTimeoutMs));
    if (!self || !reply.hasResponse)
        co_return std::nullopt;
    const auto body = Json::parseObject(reply.body);
    if (!body)
        co_return std::nullopt;
    const auto result = Json::optObject(*body, QString::fromLatin1("result"));
    const auto name = result ? Json::optString(*result, QString::fromLatin1("username")) : std::nullopt;
    if (!name)
        co_return std::nullopt;
    setTelegramBotUsername(*name);
    co_return name;
}

void NimboManager::configureTelegram(const QString &botToken, const QString &chatId)
{
    const QString token = botToken.trimmed();
    const QString chat = chatId.trimmed();
    NimboConfig next = m_config;
    next.telegramBotToken = token;
    next.telegramChatId = chat;
    setConfig(next);
    saveConfig();
    // Without a repository folder there is no .env to update, and the pair is kept in the
    // configuration alone.
    if (m_config.nimboRepoDir) {
        updateEnvValue(botTokenKey, token, *m_config.nimboRepoDir);
        updateEnvValue(chatIdKey, chat, *m_config.nimboRepoDir);
    }
    if (isRunning()) {
        // The stop comes at once and the start after a delay, once the values above are written.
        stopServer();
        restartServerLater(m_agentSideTiming.telegramStoreRestartDelayMs);
    }
}

void NimboManager::disconnectTelegram()
{
    NimboConfig next = m_config;
    // The optionals are cleared, not set to empty text, so the configuration holds no pair at all.
    next.telegramBotToken.reset();
    next.telegramChatId.reset();
    setConfig(next);
    saveConfig();
    if (m_config.nimboRepoDir) {
        updateEnvValue(botTokenKey, QString(), *m_config.nimboRepoDir);
        updateEnvValue(chatIdKey, QString(), *m_config.nimboRepoDir);
    }
    setTelegramConnected(false);
    setTelegramBotUsername(std::nullopt);
    logActivity(QStringLiteral("Telegram disconnected"));
    if (isRunning()) {
        stopServer();
        restartServerLater(m_agentSideTiming.keyRestartDelayMs);
    }
}
