#pragma once
// A temporary home for the agent manager's tests, with fake tools: system
// folders, search path and launch-agent tool all belong to the test, so no tool
// of the machine is found and no job of the machine is touched. Header only, as
// only the tests that link the agent library use it.
#include "FakeHttpServer.h"
#include "NimboManager.h"
#include "Paths.h"
#include "ProcessRunner.h"
#include "TestFiles.h"
#include "TestHome.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <functional>

// Where the manager keeps the tools it installs.
inline QString localNode() { return NimboManager::nimboDir() + QStringLiteral("/node/bin/node"); }
inline QString localClaude() { return NimboManager::nimboDir() + QStringLiteral("/node/bin/claude"); }
inline QString localFFmpeg() { return NimboManager::nimboDir() + QStringLiteral("/ffmpeg/ffmpeg"); }
inline QString privateNpmCli() { return NimboManager::nimboDir() + QStringLiteral("/node/lib/node_modules/npm/bin/npm-cli.js"); }

// The manager's fixed system places as folders below `root`: Node.js candidates
// that do not exist yet, and a system path that holds only the machine's `which`.
inline NimboManager::SystemLocations isolatedSystem(const QString &root)
{
    NimboManager::SystemLocations l;
    l.nodeCandidates = {root + QStringLiteral("/opt/node"), root + QStringLiteral("/usr/bin/node")};
    QDir().mkpath(root + QStringLiteral("/bin"));
    QFile::link(QStringLiteral("/usr/bin/which"), root + QStringLiteral("/bin/which"));
    l.systemPath = {root + QStringLiteral("/bin")};
    l.sharedLogDir = root + QStringLiteral("/shared-logs");
    return l;
}

// Packs `members` of the folder `root` with the system's tar (gzip) or zip, as
// the tool download hosts serve them; extra tar options go first.
inline QByteArray packTree(const QString &root, const QStringList &members, bool zip = false,
                           const QStringList &tarOptions = {})
{
    const QString out = root + (zip ? QStringLiteral("/../pack.zip") : QStringLiteral("/../pack.tgz"));
    QFile::remove(out);
    ProcessSpec spec;
    spec.workingDirectory = root;
    if (zip) {
        spec.program = QStringLiteral("/usr/bin/zip");
        spec.arguments = QStringList{QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("--symlinks"), out} + members;
    } else {
        spec.program = QStringLiteral("/usr/bin/tar");
        spec.arguments = tarOptions + QStringList{QStringLiteral("-czf"), out, QStringLiteral("-C"), root} + members;
    }
    const ProcessResult r = ProcessRunner::run(spec);
    if (!r.succeeded())
        qWarning() << "packing failed" << r.output;
    return readFile(out);
}

// The lines a fake tool appended to `file`, with the launch-agents folder left
// out of the paths in them.
inline QStringList recordedCalls(const QString &file)
{
    QStringList out;
    for (QString line : QString::fromUtf8(readFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out << line.replace(Paths::launchAgentsDir() + QLatin1Char('/'), QString());
    return out;
}

// Keeps asking the manager for the server's status until `done` holds.
inline bool pollUntil(NimboManager &m, const std::function<bool()> &done, int timeoutMs = 15000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        m.checkServerStatus();
        if (QTest::qWaitFor(done, 250))
            return true;
    }
    return false;
}

// One manager in a temporary home, with a folder of the test's own beside it:
// its agent server is a port where nothing listens, its server delays are
// short, and no bundled server package is set. PATH comes back afterwards.
struct NimboTestHome {
    TestHome home;
    QTemporaryDir root;
    PathGuard path{qgetenv("PATH")};
    quint16 serverPort = closedLocalPort();
    NimboManager m;

    NimboTestHome()
    {
        m.webhookBase = QStringLiteral("http://127.0.0.1:") + QString::number(serverPort);
        m.statusURL = QUrl(m.webhookBase + QStringLiteral("/status"));
        NimboManager::ServerTiming st;
        st.startRecheckMs = 10;
        st.stopResetMs = 10;
        m.setServerTiming(st);
        NimboManager::bundledServerURL.reset();
    }
    ~NimboTestHome() { NimboManager::bundledServerURL.reset(); }
    NimboTestHome(const NimboTestHome &) = delete;
    NimboTestHome &operator=(const NimboTestHome &) = delete;
};
