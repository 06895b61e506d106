// The agent command's credentials: readiness from the API key, storing a key,
// and the command's own browser sign-in.
#include "NimboManager.h"
#include "NimboEnvFile.h"

#include "Log.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {
const QString kComponent = QStringLiteral("NimboManager");

// The first sign-in address in line order.
std::optional<QString> firstAddress(const QString &text)
{
    static const QRegularExpression address(QStringLiteral("https://[^\\s]+"));
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = address.match(line);
        if (m.hasMatch())
            return m.captured(0);
    }
    return std::nullopt;
}

void openInDesktopBrowser(const QUrl &url)
{
    // The address goes to the opener as one argument; nothing the command printed is run.
    QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

// Watches one run of the sign-in command. Lives on its own: the manager may go
// away while the user is still in the browser.
class ClaudeLoginWatch : public QObject {
public:
    ClaudeLoginWatch(NimboManager *manager, const QString &program, const QProcessEnvironment &env)
        : m_manager(manager)
    {
        m_opener = manager->openSignInURL;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setProcessEnvironment(env);
        m_process.setProgram(program);
        m_process.setArguments({QStringLiteral("auth"), QStringLiteral("login")});
        connect(&m_process, &QProcess::readyRead, this, [this] { take(m_process.readAll(), true); });
        connect(&m_process, &QProcess::finished, this, [this] { end(); });
        connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart) {
                Log::line(kComponent, QStringLiteral("Failed to launch claude: ") + m_process.errorString());
                finish();
            }
        });
        m_limit.setSingleShot(true);
        connect(&m_limit, &QTimer::timeout, this, [this] { m_process.kill(); });
    }

    void start(int timeoutMs)
    {
        m_limit.start(timeoutMs);
        m_process.start();
    }

private:
    void take(const QByteArray &data, bool running)
    {
        if (data.isEmpty())
            return;
        // One stream: a character split between two reads is put together again.
        m_output += m_decoder.decode(data);
        if (m_caught)
            return;
        const auto found = firstAddress(m_output);
        if (!found)
            return;
        m_caught = true;
        publish(*found, running);
    }

    void publish(const QString &address, bool open)
    {
        if (m_manager)
            m_manager->setClaudeLoginURL(address);
        const QUrl url(address, QUrl::StrictMode);
        if (!open || !url.isValid())
            return;
        if (m_opener)
            m_opener(url);
        else
            openInDesktopBrowser(url);
    }

    void end()
    {
        // What the command left unread when it ended is published but not opened.
        take(m_process.readAll(), false);
        finish();
    }

    void finish()
    {
        if (m_done)
            return;
        m_done = true;
        m_limit.stop();
        if (m_manager) {
            m_manager->setClaudeLoginInProgress(false);
            m_manager->checkClaudeAuth();
        }
        deleteLater();
    }

    QPointer<NimboManager> m_manager;
    std::function<void(const QUrl &)> m_opener;
    QProcess m_process;
    QTimer m_limit;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_output;
    bool m_caught = false;
    bool m_done = false;
};
} // namespace

void NimboManager::checkClaudeAuth()
{
    const bool hasKey = m_config.anthropicApiKey && !m_config.anthropicApiKey->isEmpty();
    // The same server folder the key is written to.
    const QString repoDir = m_config.nimboRepoDir.value_or(serverDir());
    const auto text = NimboEnvFile::read(repoDir + QStringLiteral("/.env"));
    const bool envHasKey
        = text && text->contains(QStringLiteral("ANTHROPIC_API_KEY=") + QLatin1String(anthropicKeyPrefix));
    const bool ready = hasKey || envHasKey;
    setClaudeServerReady(ready);
    setClaudeConnected(m_claudeServerReady);
    setClaudeAuthMethod(ready ? QStringLiteral("api_key") : QString());
}

void NimboManager::setAnthropicApiKey(const QString &key)
{
    m_config.anthropicApiKey = key;
    saveConfig();
    emit changed();
    const QString repoDir = m_config.nimboRepoDir.value_or(serverDir());
    updateEnvValue(QStringLiteral("ANTHROPIC_API_KEY"), key, repoDir);
    // A refused value is logged by the writer; it must not be reported as saved.
    if (NimboEnvFile::isValidValue(key))
        logActivity(QStringLiteral("API key saved to .env"));
    setClaudeConnected(true);
    setClaudeAuthMethod(QStringLiteral("api_key"));
}

void NimboManager::launchClaudeLogin()
{
    const QString claude = resolveClaudeBin();
    if (!QFileInfo::exists(claude)) {
        Log::line(kComponent, QStringLiteral("claude binary not found at ") + claude);
        return;
    }
    setClaudeLoginInProgress(true);
    setClaudeLoginURL(std::nullopt);
    QProcessEnvironment env = processEnvironment();
    // The command prints the address instead of opening a browser itself.
    env.insert(QStringLiteral("BROWSER"), QStringLiteral("echo"));
    auto *watch = new ClaudeLoginWatch(this, claude, env);
    watch->start(claudeLoginTimeoutMs);
}
