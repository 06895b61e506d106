// Keeping the installed agent server in step with the bundled one, and taking
// an installation apart again (cleanse, reinstall, uninstall).
#include "NimboManager.h"
#include "NimboServerFiles.h"

#include "AtomicFile.h"
#include "Paths.h"
#include "PrivateDir.h"
#include "Text.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroTimer>
#include <chrono>
#include <exception>

namespace {
QString localClaude() { return NimboManager::nimboDir() + QStringLiteral("/node/bin/claude"); }

const QString claudeBinKey = QStringLiteral("NIMBO_CLAUDE_BIN");
// How often a waiting agent command install looks whether the running one has ended.
constexpr int claudeInstallPollMs = 200;

// The version of the package.json at the top of a server folder.
std::optional<QString> packageVersion(const QString &folder)
{
    bool ok = false;
    const QByteArray bytes = AtomicFile::read(folder + QStringLiteral("/package.json"), &ok);
    if (!ok)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue version = doc.object().value(QStringLiteral("version"));
    if (!version.isString())
        return std::nullopt;
    return version.toString();
}

QList<qint64> versionNumbers(const QString &version)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    QList<qint64> numbers;
    for (const QString &part : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        if (!wholeNumber.match(part).hasMatch())
            continue;
        bool ok = false;
        const qint64 n = part.toLongLong(&ok); // out of range: not a number
        if (ok)
            numbers << n;
    }
    return numbers;
}
} // namespace

std::optional<QString> NimboManager::bundledServerResource()
{
    const QString folder = Paths::resources() + QStringLiteral("/nimbo-server");
    if (QFileInfo(folder).isDir())
        return folder;
    return std::nullopt;
}

bool NimboManager::isNewer(const QString &candidate, const QString &current)
{
    const QList<qint64> a = versionNumbers(candidate);
    const QList<qint64> b = versionNumbers(current);
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

bool NimboManager::shouldUpdateServer(const QString &bundledURL, const QString &installedDir) const
{
    if (!QFileInfo::exists(installedDir + QStringLiteral("/package.json")))
        return true;
    const auto bundled = packageVersion(bundledURL);
    const auto installed = packageVersion(installedDir);
    // Anything unreadable leans towards copying.
    if (!bundled || !installed)
        return true;
    return isNewer(*bundled, *installed);
}

void NimboManager::syncServerIfNeeded()
{
    if (!isSetupComplete()) {
        logActivity(QStringLiteral("Sync skipped — setup not complete"));
        return;
    }
    if (!bundledServerURL) {
        logActivity(QStringLiteral("Sync skipped — bundled server not found in app"));
        return;
    }
    if (needsChromiumMigration()) {
        logActivity(QStringLiteral("Chrome detected — migrating to Chromium..."));
        // Runs on its own once the sync has returned; the sync does not wait for it.
        QMetaObject::invokeMethod(this, [this] { migrateToChromium(); }, Qt::QueuedConnection);
    }
    const QString bundled = *bundledServerURL;
    const QString server = serverDir();
    fixClaudePathIfNeeded(server);
    if (!shouldUpdateServer(bundled, server)) {
        logActivity(QStringLiteral("Server is up to date"));
        return;
    }

    logActivity(QStringLiteral("Server update available — syncing..."));
    logActivity(QStringLiteral("Stopping server for update..."));
    stopServer();
    // The server's files must be free before they go.
    QThread::msleep(ulong(std::max(0, m_deploymentTiming.stopWaitMs)));

    bool envRead = false;
    const QByteArray envBytes = AtomicFile::read(server + QStringLiteral("/.env"), &envRead);
    const NimboServerFiles::Update update =
        NimboServerFiles::replace(bundled, server, envRead ? std::optional<QByteArray>(envBytes) : std::nullopt);
    if (update.replaced) {
        logActivity(QStringLiteral("Server files updated"));
        if (update.envRestored)
            logActivity(QStringLiteral("Config preserved (.env)"));
    } else {
        logActivity(QStringLiteral("Server update failed — the installed server is kept: ") + update.error);
    }

    if (QFileInfo::exists(localClaude())) {
        updateEnvValue(claudeBinKey, localClaude(), server);
    } else {
        logActivity(QStringLiteral("Installing Claude CLI..."));
        QMetaObject::invokeMethod(this, [this, server] { recordClaudePath(server, false); }, Qt::QueuedConnection);
    }
    logActivity(QStringLiteral("Restarting server with updated code..."));
    startServer();
}

void NimboManager::fixClaudePathIfNeeded(const QString &serverDir)
{
    bool ok = false;
    const QByteArray bytes = AtomicFile::read(serverDir + QStringLiteral("/.env"), &ok);
    const auto text = ok ? Text::decodeUtf8Strict(bytes) : std::nullopt;
    if (!text)
        return;
    QString current;
    const QString prefix = claudeBinKey + QLatin1Char('=');
    for (const QString &line : text->split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix)) {
            current = line.mid(prefix.size());
            break;
        }
    }

    const QString local = localClaude();
    if (!QFileInfo::exists(local)) {
        logActivity(QStringLiteral("Claude CLI not found locally — installing..."));
        QMetaObject::invokeMethod(this, [this, serverDir] { recordClaudePath(serverDir, true); },
                                  Qt::QueuedConnection);
        return;
    }
    if (current == local)
        return;
    logActivity(QStringLiteral("Fixing Claude path: ") + current + QStringLiteral(" → ") + local);
    updateEnvValue(claudeBinKey, local, serverDir);
    restartServerIfRunning();
}

namespace {
QString installedAtLine() { return QStringLiteral("Claude CLI installed at "); }
QString installedLine() { return QStringLiteral("Claude CLI installed: "); }
QString notFoundLine() { return QStringLiteral("Claude CLI not found at "); }
QString reinstallRunningLine() { return QStringLiteral("Reinstall already running"); }
} // namespace

// Runs after the caller has returned, like the install it follows.
QCoro::Task<> NimboManager::recordClaudePath(QString serverDir, bool restartWhenRunning)
{
    QPointer<NimboManager> self(this);
    // The repair and the sync may both ask in one go: the later request waits for
    // the earlier install, so two npm runs never write one folder at a time.
    while (self && self->m_claudeInstallRunning)
        co_await QCoro::sleepFor(std::chrono::milliseconds(claudeInstallPollMs));
    if (!self)
        co_return;
    bool failed = false;
    if (!QFileInfo::exists(localClaude())) {
        m_claudeInstallRunning = true;
        try {
            co_await installClaude();
        } catch (const std::exception &) {
            // The install has logged why it failed.
            failed = true;
        }
        if (!self)
            co_return;
        m_claudeInstallRunning = false;
    }
    // Whatever the install achieved, the path that resolves now is the one to
    // record; a line says it is installed only when it is there.
    const QString path = resolveClaudeBin();
    updateEnvValue(claudeBinKey, path, serverDir);
    if (!QFileInfo::exists(path)) {
        if (!failed)
            logActivity(notFoundLine() + path);
        co_return;
    }
    if (!restartWhenRunning) {
        logActivity(installedAtLine() + path);
        co_return;
    }
    logActivity(installedLine() + path);
    restartServerIfRunning();
}

void NimboManager::restartServerIfRunning()
{
    // The server reads .env only when it starts.
    if (!m_serverStatus.isRunning())
        return;
    stopServer();
    QTimer::singleShot(m_deploymentTiming.restartDelayMs, this, [this] { startServer(); });
}

void NimboManager::cleanseServer()
{
    logActivity(QStringLiteral("Cleansing server — removing all files..."));
    stopServer();
    runLaunchctl(QStringLiteral("unload"), QString::fromLatin1(chromeLabel));
    QFile::remove(launchAgentPath(QString::fromLatin1(serverLabel)));
    QFile::remove(launchAgentPath(QString::fromLatin1(chromeLabel)));
    QFile::remove(autostartEntryPath());

    NimboServerFiles::removeTree(nimboDir());
    QDir().mkpath(nimboDir());
    // Only a log folder that is ours alone is emptied; a shared name someone
    // else holds is never followed.
    const QString logs = launchdLogDir();
    NimboServerFiles::removeTree(logs);
    PrivateDir::ensure(logs);

    NimboConfig kept;
    kept.floopAuthToken = m_config.floopAuthToken;
    kept.floopUsername = m_config.floopUsername;
    kept.anthropicApiKey = m_config.anthropicApiKey;
    setConfig(kept);
    NimboConfig::save(kept);

    setServerStatus(NimboServerStatus::stopped());
    setRunningWishes({});
    setAllDispatches({});
    // Queued like the log lines, so the first line above goes with the rest and
    // the last line below stays.
    QMetaObject::invokeMethod(this, [this] { setActivityLog({}); }, Qt::QueuedConnection);
    logActivity(QStringLiteral("Server cleansed — ready to reinstall"));
}

bool NimboManager::beginReinstall()
{
    cleanseServer();
    if (!m_config.floopAuthToken || !m_config.floopUsername) {
        logActivity(QStringLiteral("Cannot reinstall — no auth token"));
        return false;
    }
    logActivity(QStringLiteral("Reinstalling..."));
    return true;
}

QCoro::Task<> NimboManager::reinstallServer()
{
    QPointer<NimboManager> self(this);
    // Cleansing under a running setup or download would pull its files away.
    if (m_setupRun) {
        logActivity(reinstallRunningLine());
        QCoro::Task<> joining = joinRun(m_setupRun);
        co_await joining;
        co_return;
    }
    if (m_chromiumRun) {
        try {
            QCoro::Task<> joining = joinRun(m_chromiumRun);
            co_await joining;
        } catch (...) {
            // The reinstall downloads it again.
        }
        if (!self)
            co_return;
        if (m_setupRun) {
            QCoro::Task<> joining = joinRun(m_setupRun);
            co_await joining;
            co_return;
        }
    }
    if (!beginReinstall())
        co_return;
    const QString token = m_config.floopAuthToken.value_or(QString());
    const QString username = m_config.floopUsername.value_or(QString());
    co_await installNimbo(token, username);
}

void NimboManager::uninstallNimbo()
{
    stopServer();
    runLaunchctl(QStringLiteral("unload"), QString::fromLatin1(chromeLabel));
    QFile::remove(launchAgentPath(QString::fromLatin1(serverLabel)));
    QFile::remove(launchAgentPath(QString::fromLatin1(chromeLabel)));
    QFile::remove(autostartEntryPath());
    NimboConfig config = m_config;
    config.setupComplete = false;
    config.autoStart = false;
    setConfig(config);
    NimboConfig::save(config);
}
