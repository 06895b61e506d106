// The one-shot setup of the agent: tools, server files, dependencies, .env,
// launch agents, configuration, browser, and the first start.
#include "NimboManager.h"
#include "NimboNpmCommand.h"
#include "NimboServerFiles.h"
#include "NimboSetupError.h"

#include "AtomicFile.h"
#include "Log.h"
#include "ProcessRunner.h"

#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// Coroutine bodies below take their texts from the helpers here (GCC 12 cannot
// take QStringLiteral inside a coroutine).
namespace {
QString localNode() { return NimboManager::nimboDir() + QStringLiteral("/node/bin/node"); }
QString privateNodeDir() { return NimboManager::nimboDir() + QStringLiteral("/node"); }
QString noBundleMessage() { return QStringLiteral("Bundled nimbo-server not found in app"); }
QString nodeFailedLine() { return QStringLiteral("Local Node install failed: "); }
QString systemNodeLine(const QString &node) { return QStringLiteral("Using system Node at ") + node + QStringLiteral(" instead"); }
QString serverUpdatedLine() { return QStringLiteral("Server updated to bundled version"); }
QString component() { return QStringLiteral("NimboManager"); }
QStringList npmInstallArgs() { return {QStringLiteral("install")}; }
QString envFile(const QString &server) { return server + QStringLiteral("/.env"); }

[[noreturn]] void failWith(const QString &message) { throw std::runtime_error(message.toStdString()); }

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Creates a folder with its parents; the system's reason when that fails.
void createFolder(const QString &path, bool privateToUser = false)
{
    std::error_code ec;
    const std::filesystem::path p(QFile::encodeName(path).toStdString());
    std::filesystem::create_directories(p, ec);
    if (ec || !std::filesystem::is_directory(p, ec)) {
        const QString why = ec ? QString::fromLocal8Bit(ec.message().c_str()) : QStringLiteral("Not a directory");
        failWith(QStringLiteral("Could not create the folder ") + path + QStringLiteral(": ") + why);
    }
    // The browser keeps the user's sign-ins in its profile, also one an earlier version made.
    if (privateToUser)
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
}

// npm's own words, even when they are not clean UTF-8.
QString outputText(const ProcessResult &r)
{
    return r.started ? QString::fromUtf8(r.output) : r.errorString;
}
} // namespace

void NimboManager::setInstallPhase(InstallStep::Case step, double progress)
{
    setInstallStep(step);
    setInstallProgress(progress);
}

void NimboManager::failInstall(const QString &message)
{
    setInstallStep(InstallStep::failed(message));
    setSetupError(message);
    setIsInstallingServer(false);
}

QCoro::Task<> NimboManager::installNimbo(QString floopToken, QString username)
{
    if (m_setupRun) {
        QCoro::Task<> joining = joinRun(m_setupRun);
        co_await joining;
        co_return;
    }
    QPointer<NimboManager> self(this);
    const std::shared_ptr<OperationRun> run = std::make_shared<OperationRun>();
    m_setupRun = run;
    QCoro::Task<> setup = runSetup(floopToken, username);
    co_await setup;
    run->finished = true;
    if (!self)
        co_return;
    m_setupRun.reset();
    emit operationFinished();
}

QCoro::Task<> NimboManager::runSetup(QString floopToken, QString username)
{
    QPointer<NimboManager> self(this);
    setIsInstallingServer(true);
    setSetupError(std::nullopt);
    setInstallPhase(InstallStep::Case::idle, 0.0);
    QString failure;
    bool failed = false;
    try {
        if (!co_await runInstallSteps(floopToken, username))
            co_return; // the manager is gone: nobody is left to tell
    } catch (const NimboSetupError &e) {
        failed = true;
        failure = e.localizedDescription();
    } catch (const std::exception &e) {
        failed = true;
        failure = errorText(e);
    }
    if (!self || !failed)
        co_return;
    // Nothing is rolled back: what was installed stays for the next run.
    failInstall(failure);
}

QCoro::Task<bool> NimboManager::runInstallSteps(QString floopToken, QString username)
{
    QPointer<NimboManager> self(this);
    if (!bundledServerURL)
        throw NimboSetupError::cloneFailed(noBundleMessage());
    const QString bundled = *bundledServerURL;

    // Node.js: a working system one will do when the private download fails.
    if (hasNode()) {
        setInstallPhase(InstallStep::Case::downloadingNode, 0.3);
    } else {
        std::optional<QString> nodeError;
        try {
            co_await installNode();
        } catch (const std::exception &e) {
            nodeError = errorText(e);
        }
        if (!self)
            co_return false;
        if (nodeError) {
            logActivity(nodeFailedLine() + *nodeError);
            const QString node = resolveNodeBin();
            if (!QFileInfo::exists(node) || node == localNode())
                failWith(*nodeError);
            logActivity(systemNodeLine(node));
        }
    }

    if (hasClaude()) {
        setInstallPhase(InstallStep::Case::installingClaude, 0.45);
    } else {
        co_await installClaude();
        if (!self)
            co_return false;
    }

    setInstallPhase(InstallStep::Case::copyingServer, 0.5);
    createFolder(nimboDir());
    createFolder(browserProfileDir(), true);
    // The shared log folder only when it is ours alone, else a private one.
    const QString logs = launchdLogDir();
    createFolder(logs);

    const QString server = serverDir();
    if (shouldUpdateServer(bundled, server)) {
        bool envRead = false;
        const QByteArray env = AtomicFile::read(envFile(server), &envRead);
        // Put together beside the installed folder and swapped in whole, so a
        // failed copy leaves the installed server, its dependencies and .env as they were.
        const NimboServerFiles::Update update =
            NimboServerFiles::replace(bundled, server, envRead ? std::optional<QByteArray>(env) : std::nullopt);
        if (!update.replaced)
            failWith(update.error);
        Log::line(component(), serverUpdatedLine());
    }

    setInstallPhase(InstallStep::Case::installingDeps, 0.6);
    const NimboNpmCommand npm = NimboNpmCommand::forNode(resolveNodeBin(), privateNodeDir());
    ProcessSpec spec = npm.spec(npmInstallArgs(), processEnvironment());
    spec.workingDirectory = server;
    spec.timeoutMs = childProcessTimeoutMs;
    const ProcessResult deps = co_await ProcessRunner::runAsync(spec);
    if (!self)
        co_return false;
    if (!deps.succeeded())
        throw NimboSetupError::npmFailed(outputText(deps));

    setInstallPhase(InstallStep::Case::configuringServices, 0.75);
    writeEnvFile(server, floopToken, username);
    installLaunchAgents(server);

    NimboConfig config = m_config;
    config.nimboRepoDir = server;
    config.floopAuthToken = floopToken;
    config.floopUsername = username;
    config.setupComplete = true;
    config.autoStart = true;
    setConfig(config);
    NimboConfig::save(config);

    if (!QFileInfo::exists(chromiumBinary())) {
        co_await installChromium();
        if (!self)
            co_return false;
    }
    if (!hasFFmpeg()) {
        try {
            co_await installFFmpeg();
        } catch (const std::exception &) {
            // The agent runs without it; the tools card offers it again.
        }
        if (!self)
            co_return false;
    }

    setInstallPhase(InstallStep::Case::configuringServices, 0.85);
    const InstallerTiming timing = m_installerTiming;
    runLaunchctl(QString::fromLatin1("load"), QString::fromLatin1(chromeLabel));
    co_await QCoro::sleepFor(std::chrono::milliseconds(timing.browserSettleMs));
    if (!self)
        co_return false;
    startServer();
    co_await QCoro::sleepFor(std::chrono::milliseconds(timing.serverSettleMs));
    if (!self)
        co_return false;
    checkServerStatus();
    setInstallPhase(InstallStep::Case::done, 1.0);
    setIsInstallingServer(false);
    co_return true;
}
