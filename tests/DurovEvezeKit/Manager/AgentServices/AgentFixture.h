#pragma once
// Helpers shared by the agent-services tests: a manager aimed at fake servers
// with short delays, a recording launch-agent tool, files and console capture.
#include "FakeHttpServer.h"
#include "Log.h"
#include "NimboManager.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace fixture {

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(bytes);
    return true;
}

// A tool that appends its name and arguments as one line to <dir>/calls.
inline QString recordingTool(const QString &dir, const QString &name)
{
    return FakeExecutable::write(dir, name,
                                 "echo \"" + name.toUtf8() + " $*\" >> \"" + QFile::encodeName(dir) + "/calls\"\nexit 0\n");
}

inline QStringList calls(const QString &dir)
{
    const QString text = QString::fromUtf8(readFile(dir + QStringLiteral("/calls")));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Points the manager at a fake agent server and a fake DevTools endpoint, with a
// recording launchctl in `toolDir` and delays short enough for tests.
inline void aim(NimboManager &m, const QString &agentBase, const QString &devTools, const QString &toolDir)
{
    m.webhookBase = agentBase;
    m.statusURL = QUrl(agentBase + QStringLiteral("/status"));
    m.devToolsBase = devTools;
    NimboManager::SystemLocations locations;
    locations.launchctl = recordingTool(toolDir, QStringLiteral("launchctl"));
    locations.sharedLogDir = toolDir + QStringLiteral("/logs");
    m.setSystemLocations(locations);
    m.pkillTool = recordingTool(toolDir, QStringLiteral("pkill"));

    NimboManager::ServerTiming server;
    server.statusPollIntervalMs = 5000;
    server.startRecheckMs = 20;
    server.stopResetMs = 20;
    m.setServerTiming(server);

    NimboManager::AgentSideTiming agent;
    agent.keyRestartDelayMs = 60;
    agent.telegramStoreRestartDelayMs = 40;
    agent.resetKillSettleMs = 20;
    agent.resetLoadSettleMs = 30;
    agent.browserWaitIntervalMs = 20;
    agent.browserWaitAttempts = 4;
    agent.requestTimeoutMs = 3000;
    m.setAgentSideTiming(agent);
}

inline QString plist(const char *label) { return NimboManager::launchAgentPath(QLatin1String(label)); }

inline QString closedBase() { return QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()); }

// Console lines printed while it lives.
struct ConsoleCapture {
    QStringList lines;
    ConsoleCapture() { Log::setSink([this](const QString &l) { lines << l; }); }
    ~ConsoleCapture() { Log::setSink({}); }
};

} // namespace fixture
