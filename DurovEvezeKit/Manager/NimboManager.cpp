/*
 * Sets up the manager from the configured endpoints and saved configuration, answers simple
 * questions from that state, and keeps a short activity log. A log line goes straight to Log on
 * the calling thread, and through the event loop into the list, where changed() is emitted. The
 * folder helpers build on nimboDir().
 */
#include "NimboManager.h"

#include "Endpoints.h"
#include "Log.h"
#include "Paths.h"

#include <QFileInfo>
#include <QWebSocket>

namespace {
constexpr qsizetype activityLogLimit = 50;
}

QString NimboManager::InstallStep::label() const
{
    switch (m_case) {
    case Case::idle:
        return {};
    case Case::downloadingNode:
        return QStringLiteral("Downloading Node.js...");
    case Case::installingClaude:
        return QStringLiteral("Installing Claude CLI...");
    case Case::copyingServer:
        return QStringLiteral("Setting up Nimbo server...");
    case Case::installingDeps:
        return QStringLiteral("Installing dependencies...");
    case Case::configuringServices:
        return QStringLiteral("Configuring services...");
    case Case::done:
        return QStringLiteral("Ready!");
    case Case::failed:
        return m_message;
    }
    return {};
}

NimboManager::NimboManager(QObject *parent)
    : QObject(parent)
{
    webhookBase = Endpoints::current().agentServer;
    // Derived once, after webhookBase is set; assigning webhookBase later leaves this URL as it
    // is.
    statusURL = QUrl(webhookBase + QStringLiteral("/status"));
    // Creation reads the configuration and nothing else: no timer, request, file or process.
    m_config = NimboConfig::load();
}

NimboManager::~NimboManager() = default;

void NimboManager::logActivity(const QString &message)
{
    // Queued even on the manager's own thread: callers rely on the line landing
    // after work they already queued (and before work they queue next).
    QMetaObject::invokeMethod(this, [this, message] { appendActivityLine(message); }, Qt::QueuedConnection);
    Log::line(QStringLiteral("NimboManager"), message);
}

void NimboManager::appendActivityLine(const QString &message)
{
    m_activityLog.append(message);
    // With 50 lines held, the next append makes 51 and the oldest goes; the loop also shortens a
    // longer list stored through setActivityLog.
    while (m_activityLog.size() > activityLogLimit)
        m_activityLog.removeFirst();
    emit changed();
}

bool NimboManager::isTelegramConfigured() const
{
    // Absent and empty both count as not configured; each optional is tested before it is
    // dereferenced.
    return m_config.telegramBotToken && !m_config.telegramBotToken->isEmpty() && m_config.telegramChatId
        && !m_config.telegramChatId->isEmpty();
}

bool NimboManager::isSetupComplete() const { return m_config.setupComplete.value_or(false); }

bool NimboManager::isRunning() const { return m_serverStatus.isRunning(); }

QString NimboManager::nimboDir() { return Paths::durovevezeDir(); }

QString NimboManager::chromiumBinary()
{
    return nimboDir() + QLatin1Char('/') + QLatin1String(chromiumExecutable);
}

QString NimboManager::serverDir() { return nimboDir() + QStringLiteral("/server"); }

// Looks at the disk on each call, so a browser installed meanwhile is noticed.
bool NimboManager::hasChrome() const { return QFileInfo::exists(chromiumBinary()); }
