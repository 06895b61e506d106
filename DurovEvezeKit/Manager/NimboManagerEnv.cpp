// The agent server's .env file: written whole at install, single keys later.
#include "NimboEnvFile.h"
#include "NimboManager.h"

#include "Endpoints.h"
#include "Paths.h"

namespace {
// Composes the agent server's .env text from the stored configuration and the credentials passed
// in, and later changes one key at a time. A full write runs from writeEnvFile through
// envFileContent, which collects the lines and hands the joined text to NimboEnvFile; a single
// change goes through updateEnvValue. Both routes apply the same validity test, because a line
// break inside a value would start a new line in the file.
QString envPathIn(const QString &repoDir) { return repoDir + QStringLiteral("/.env"); }
} // namespace

// The log line names the key but not the value, so a refused token is not copied into the activity
// log.
bool NimboManager::acceptEnvValue(const QString &key, const QString &value)
{
    if (NimboEnvFile::isValidValue(value))
        return true;
    logActivity(QStringLiteral("Refused to write ") + key
                + QStringLiteral(" to .env: the value holds a line break or NUL character"));
    return false;
}

// The pair is written together or not at all: a good token beside a chat id holding a line break
// gives two commented-out lines. The test here is silent; envFileContent does the logging.
QString NimboManager::telegramEnvLines() const
{
    const auto &bot = m_config.telegramBotToken;
    const auto &chat = m_config.telegramChatId;
    if (bot && chat && !bot->isEmpty() && !chat->isEmpty() && NimboEnvFile::isValidValue(*bot)
        && NimboEnvFile::isValidValue(*chat))
        return QStringLiteral("TELEGRAM_BOT_TOKEN=") + *bot + QStringLiteral("\nTELEGRAM_CHAT_ID=") + *chat;
    return QStringLiteral("# TELEGRAM_BOT_TOKEN=\n# TELEGRAM_CHAT_ID=");
}

QString NimboManager::anthropicEnvLine() const
{
    const auto &key = m_config.anthropicApiKey;
    if (key && !key->isEmpty() && NimboEnvFile::isValidValue(*key))
        return QStringLiteral("ANTHROPIC_API_KEY=") + *key;
    return QStringLiteral("# ANTHROPIC_API_KEY=");
}

QString NimboManager::envFileContent(const QString &floopToken, const QString &username)
{
    // A value that would break the one-line-per-key format is left out (written
    // empty or switched off) and said so in the activity log.
    auto value = [this](const char *key, const QString &v) {
        return acceptEnvValue(QLatin1String(key), v) ? v : QString();
    };
    const auto &bot = m_config.telegramBotToken;
    const auto &chat = m_config.telegramChatId;
    // The results are dropped on purpose: these calls only log a refusal, as telegramEnvLines and
    // anthropicEnvLine repeat the test without a message.
    if (bot && chat && !bot->isEmpty() && !chat->isEmpty()) {
        acceptEnvValue(QStringLiteral("TELEGRAM_BOT_TOKEN"), *bot);
        acceptEnvValue(QStringLiteral("TELEGRAM_CHAT_ID"), *chat);
    }
    if (m_config.anthropicApiKey)
        acceptEnvValue(QStringLiteral("ANTHROPIC_API_KEY"), *m_config.anthropicApiKey);

    QStringList lines;
    // The sonnet fallback covers only an unset model. A preferredModel that is refused leaves
    // NIMBO_CLAUDE_MODEL= empty instead.
    lines << QStringLiteral("FLOOP_API_URL=") + value("FLOOP_API_URL", Endpoints::current().platformApi + QStringLiteral("/v3"))
          << QStringLiteral("FLOOP_AUTH_TOKEN=") + value("FLOOP_AUTH_TOKEN", floopToken)
          << QStringLiteral("NIMBO_KEYWORD=nimbo")
          << QStringLiteral("NIMBO_POLL_INTERVAL=3000")
          << QStringLiteral("NIMBO_FAST_RETRY_INTERVAL=1500")
          << QStringLiteral("NIMBO_FAST_RETRY_MAX_MS=600000")
          << QStringLiteral("DUROVEVEZE_OWNER_NAME=") + value("DUROVEVEZE_OWNER_NAME", username)
          << telegramEnvLines()
          << anthropicEnvLine()
          << QStringLiteral("NIMBO_CLAUDE_BIN=") + value("NIMBO_CLAUDE_BIN", resolveClaudeBin())
          << QStringLiteral("NIMBO_CLAUDE_MODEL=")
                 + value("NIMBO_CLAUDE_MODEL", m_config.preferredModel.value_or(QStringLiteral("sonnet")))
          << QStringLiteral("NIMBO_MAX_TURNS=200")
          << QStringLiteral("NIMBO_MAX_BUDGET_USD=25")
          << QStringLiteral("NIMBO_CLAUDE_TIMEOUT_MS=3600000")
          << QStringLiteral("NIMBO_BROWSER_PROFILE=~/.duroveveze/browser-profile")
          << QStringLiteral("NIMBO_CDP_ENDPOINT=http://127.0.0.1:9222")
          << QStringLiteral("NIMBO_HEADED=true");
    // Unlike the Telegram and API keys, a missing or refused bot token leaves no placeholder line.
    const auto &botToken = m_config.nimboBotToken;
    if (botToken && !botToken->isEmpty() && acceptEnvValue(QStringLiteral("NIMBO_BOT_TOKEN"), *botToken))
        lines << QStringLiteral("NIMBO_BOT_TOKEN=") + *botToken;
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void NimboManager::writeEnvFile(const QString &repoDir, const QString &floopToken, const QString &username)
{
    NimboEnvFile::write(envPathIn(repoDir), envFileContent(floopToken, username));
}

void NimboManager::updateEnvValue(const QString &key, const QString &value, const QString &repoDir)
{
    // A refused value leaves the file untouched, so an earlier entry for the key stays in force.
    if (!acceptEnvValue(key, value))
        return;
    NimboEnvFile::updateValue(envPathIn(repoDir), key, value);
}

std::optional<QString> NimboManager::readEnvToken() const
{
    // Always the fixed location, whatever the configuration names.
    return NimboEnvFile::readToken(Paths::durovevezeDir() + QStringLiteral("/server/.env"));
}
