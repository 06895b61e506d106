// The agent browser: started directly or through its launch agent, reset to an
// empty profile, and given new tabs through its DevTools endpoint.
#include "NimboManager.h"
#include "NimboWindowRaiser.h"

#include "Http.h"
#include "Log.h"
#include "PrivateDir.h"
#include "ProcessRunner.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <exception>

namespace {
QString devToolsRoot(const QString &base)
{
    QString root = base;
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root;
}

// The DevTools port the browser must listen on, from the configured root.
int devToolsPort(const QString &base)
{
    return QUrl(base).port(9222);
}

std::optional<QUrl> devToolsUrl(const QString &base, const QString &path)
{
    const QUrl url(devToolsRoot(base) + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("http"))
        return std::nullopt;
    return url;
}

bool isWebUrl(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

QStringList launchArguments(const QString &profile, int port)
{
    return {QStringLiteral("--user-data-dir=") + profile,
            QStringLiteral("--remote-debugging-port=") + QString::number(port), QStringLiteral("--no-first-run"),
            QStringLiteral("--no-default-browser-check")};
}

// pkill reads its pattern as a regular expression; the profile path must match literally.
QString pkillPattern(const QString &profile)
{
    return QRegularExpression::escape(QStringLiteral("user-data-dir=") + profile);
}
} // namespace

QString NimboManager::browserProfileDir() { return nimboDir() + QStringLiteral("/browser-profile"); }

QStringList NimboManager::defaultBrowserTabs()
{
    return {QStringLiteral("https://www.linkedin.com/login"), QStringLiteral("https://x.com/i/flow/login"),
            QStringLiteral("https://myaccount.google.com/"), QStringLiteral("https://www.ubereats.com/")};
}

void NimboManager::raiseChromiumWindows()
{
    const int raised = NimboWindowRaiser::raiseWindowsOfClass(QStringLiteral("chromium"));
    if (raised < 0)
        Log::line(QStringLiteral("NimboManager"), QStringLiteral("No X display: the agent browser was not raised"));
}

void NimboManager::launchNimboChrome()
{
    launchNimboChromeTask();
}

QCoro::Task<> NimboManager::launchNimboChromeTask()
{
    QPointer<NimboManager> self(this);
    const QString binary = chromiumBinary();
    if (!QFileInfo(binary).isFile()) {
        logActivity(QString::fromUtf8("Chromium not installed — installing..."));
        // One install per launch call: a failed one leaves the browser down until asked again.
        try {
            co_await installChromium();
        } catch (const std::exception &e) {
            if (self)
                self->logActivity(QString::fromLatin1("Chromium install failed: ") + QString::fromUtf8(e.what()));
            co_return;
        }
        if (!self || !QFileInfo(binary).isFile())
            co_return;
    }
    QProcess::startDetached(binary, launchArguments(browserProfileDir(), devToolsPort(self->devToolsBase)),
                            nimboDir());
}

ProcessSpec NimboManager::launchctlSpec(const QString &action, const QString &label) const
{
    ProcessSpec spec;
    spec.program = launchctlTool();
    const QString path = launchAgentPath(label);
    spec.arguments = action == QLatin1String("load") ? QStringList{QStringLiteral("load"), QStringLiteral("-w"), path}
                                                      : QStringList{QStringLiteral("unload"), path};
    spec.environment = processEnvironment();
    spec.timeoutMs = launchctlTimeoutMs;
    return spec;
}

void NimboManager::resetNimboChrome()
{
    resetNimboChromeTask();
}

QCoro::Task<> NimboManager::resetNimboChromeTask()
{
    // Every step runs whatever the previous one gave; nothing here blocks the event loop.
    QPointer<NimboManager> self(this);
    const AgentSideTiming timing = m_agentSideTiming;
    const QString profile = browserProfileDir();
    const ProcessSpec unload = launchctlSpec(QString::fromLatin1("unload"), QString::fromLatin1(chromeLabel));
    const ProcessSpec load = launchctlSpec(QString::fromLatin1("load"), QString::fromLatin1(chromeLabel));
    ProcessSpec kill;
    kill.program = pkillTool;
    kill.arguments << QString::fromLatin1("-f") << pkillPattern(profile);
    kill.environment = processEnvironment();
    kill.timeoutMs = launchctlTimeoutMs;
    const QString cdp = devToolsBase;

    co_await ProcessRunner::runAsync(unload);
    co_await ProcessRunner::runAsync(kill);
    co_await QCoro::sleepFor(std::chrono::milliseconds(timing.resetKillSettleMs));
    if (QFileInfo(profile).isSymLink())
        QFile::remove(profile); // the link goes, never what it points at
    else
        QDir(profile).removeRecursively();
    // It holds the user's sign-ins.
    PrivateDir::ensure(profile);
    co_await ProcessRunner::runAsync(load);
    co_await QCoro::sleepFor(std::chrono::milliseconds(timing.resetLoadSettleMs));
    if (!self)
        co_return;
    for (const QString &page : defaultBrowserTabs())
        self->openCDPTab(cdp, page);
    self->checkServiceLogins();
}

void NimboManager::openCDPTab(const QString &cdp, const QString &loginUrl)
{
    openCDPTabTask(cdp, loginUrl);
}

QCoro::Task<> NimboManager::openCDPTabTask(QString cdp, QString loginUrl)
{
    QPointer<NimboManager> self(this);
    // The page address goes into the request unchanged, so it must be a whole web address.
    if (!isWebUrl(QUrl(loginUrl, QUrl::StrictMode)))
        co_return;
    const auto url = devToolsUrl(cdp, QString::fromLatin1("/json/new?") + loginUrl);
    if (!url)
        co_return;
    // The user signs in inside this tab: it must open in our own browser, not in
    // whatever another local user has listening on the DevTools port.
    const NimboLoopbackOwner::Result owner = loopbackOwner.check(*url);
    if (!owner.owned()) {
        if (owner.verdict != NimboLoopbackOwner::Verdict::NoListener)
            logActivity(QString::fromLatin1("Did not open a tab in the agent browser: ") + owner.reason);
        co_return;
    }
    co_await Http::send(Http::request(*url, m_agentSideTiming.requestTimeoutMs), "PUT");
    // Raised whatever the reply: a tab that did open must not stay behind other windows.
    if (self && self->raiseBrowserWindow)
        self->raiseBrowserWindow();
}

QCoro::Task<bool> NimboManager::isBrowserUp(int timeoutMs)
{
    const auto url = devToolsUrl(devToolsBase, QString::fromLatin1("/json/version"));
    if (!url)
        co_return false;
    const HttpReply reply = co_await Http::get(Http::request(*url, timeoutMs));
    co_return reply.hasResponse && reply.status == 200;
}
