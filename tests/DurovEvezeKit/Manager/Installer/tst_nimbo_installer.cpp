// The agent setup from an empty home to a running server: tool downloads from
// fake servers, a stand-in npm inside the downloaded Node.js, the bundled server
// package, the launch agents, and the places that start the installers later.
#include "Endpoints.h"
#include "NimboManager.h"
#include "NimboServerFiles.h"
#include "NimboTestHome.h"
#include "Paths.h"

#include <QLocalServer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
using Case = NimboManager::InstallStep::Case;

// A fresh home, downloads served from 127.0.0.1, a search path of the few system
// tools the installers use (no node, npm or ffmpeg on it), and one manager.
//
// The Node.js it serves holds a `node` that answers --version as 22, plays npm
// when run with npm's script (a global install writes a `claude`; an install in a
// folder records what the folder holds and its .env), and runs the real node for
// everything else, on the port of the fixture.
struct Fixture : NimboTestHome {
    FakeHttpServer downloads;
    // Looked up while the members are initialised, before the constructor body narrows PATH to the
    // tools folder, where no node can be found. It is empty on a machine without Node.js, and the
    // test that starts the real server then skips.
    QString realNode = QStandardPaths::findExecutable("node");
    // Progress values and step labels in the order the manager reported them, with repeats in a
    // row folded into one entry.
    QList<double> progress;
    QStringList labels;
    // Read anew at each request, so a test can replace a reply after the fixture is built, for
    // instance with a 404.
    FakeResponse nodeReply, ffmpegReply, chromiumReply;

    Fixture()
    {
        const QString tools = root.filePath("tools");
        QDir().mkpath(tools);
        // A tool that the machine lacks is simply not linked. The installers then meet the same
        // gap as on a machine without it, and no later name in the list is affected.
        for (const char *tool : {"tar", "gzip", "xz", "unzip", "which"}) {
            const QString found = QStandardPaths::findExecutable(QString::fromLatin1(tool));
            if (!found.isEmpty())
                QFile::link(found, tools + "/" + tool);
        }
        NimboManager::SystemLocations l;
        // Nothing exists at this path by default, so no system Node.js is found. The test for the
        // fallback writes a node there to make one appear.
        l.nodeCandidates = {root.filePath("sys/node")};
        l.systemPath = {tools};
        l.sharedLogDir = root.filePath("shared-logs");
        // Records all arguments on one line, flags included, so expectations in this file read
        // "load -w" and then the plist name.
        l.launchctl = FakeExecutable::write(root.filePath("fake"), "launchctl",
                                            "echo \"$*\" >> '" + QFile::encodeName(root.filePath("launchctl-calls")) + "'\n");
        m.setSystemLocations(l);
        qputenv("PATH", QFile::encodeName(tools));

        // All three download addresses lead to the one fake server and are told apart by path.
        // They have to be in the environment before the reload, which is what makes them count.
        const QString base = downloads.baseUrl();
        qputenv("FG_NODE_DOWNLOAD_URL", base.toUtf8());
        qputenv("FG_FFMPEG_DOWNLOAD_URL", (base + "/ff").toUtf8());
        qputenv("FG_CHROMIUM_DOWNLOAD_URL", (base + "/cr").toUtf8());
        Endpoints::reload();

        // The archive is packed here, with the fixture's paths and port already written into the
        // node script. Its top folder carries the distribution name, as the installer expects
        // after unpacking.
        nodeReply = FakeResponse::text(200, packTree(buildNode(), {NimboManager::nodeDistributionName()}));
        ffmpegReply = FakeResponse::text(200, packTree(buildFFmpeg(), {"ffmpeg-static"}));
        chromiumReply = FakeResponse::text(200, packTree(buildChromium(), {"chrome-linux"}, true));
        downloads.onHandler("GET", "/dist/*", [this](const FakeRequest &) { return nodeReply; });
        downloads.onHandler("GET", "/ff/*", [this](const FakeRequest &) { return ffmpegReply; });
        // The browser archive is served under revision 77 only. To reach it the installer has to
        // fetch this file first and strip the line break from "77\n" before building the address.
        downloads.on("GET", "/cr/Linux_x64/LAST_CHANGE", FakeResponse::text(200, "77\n"));
        downloads.onHandler("GET", "/cr/Linux_x64/77/chrome-linux.zip", [this](const FakeRequest &) { return chromiumReply; });

        m.setInstallerTiming({20, 20});
        m.setDeploymentTiming({0, 20});
        NimboManager::bundledServerURL = bundle("0.1.0");
        // One signal covers all state, so many emissions repeat the same progress or label.
        // Comparing with the last entry makes the lists show the sequence of states, not the
        // number of signals.
        QObject::connect(&m, &NimboManager::changed, &m, [this] {
            if (progress.isEmpty() || progress.last() != m.installProgress())
                progress << m.installProgress();
            if (labels.isEmpty() || labels.last() != m.installStep().label())
                labels << m.installStep().label();
        });
    }

    // The environment belongs to the whole process. Variables left behind would send the next test
    // to a server that is gone, or make its npm fail, so they are cleared first and the endpoints
    // reloaded after that.
    ~Fixture()
    {
        for (const char *name : {"FG_NODE_DOWNLOAD_URL", "FG_FFMPEG_DOWNLOAD_URL", "FG_CHROMIUM_DOWNLOAD_URL",
                                 "FG_TEST_NPM_FAIL", "FG_TEST_CLAUDE_FAIL"})
            qunsetenv(name);
        Endpoints::reload();
    }

    // Produces the shell script that stands in for node. Its first argument picks the role:
    // --version, a path ending in npm-cli.js, or anything else, which is handed to the real node
    // with NIMBO_PORT set.
    QByteArray nodeScript() const
    {
        const QByteArray record = QFile::encodeName(root.filePath("npm-runs"));
        // Rewritten by each folder install, so it shows the latest one: the working directory, the
        // file names, a line "---", then the .env as it was at that moment. The list of runs, in
        // contrast, is appended to.
        const QByteArray seen = QFile::encodeName(root.filePath("npm-saw"));
        // After the shift, a global install reads "install -g PACKAGE --prefix DIR", so $2 is -g
        // and $5 is DIR, where bin/claude gets written. The basic tools are called as /bin/mkdir
        // and so on because PATH holds only the few linked tools. The two FG_TEST variables make
        // the matching kind of install print their text and exit with 1.
        return "case \"$1\" in\n"
               "--version) echo v22.14.0; exit 0;;\n"
               "*npm-cli.js)\n"
               "  shift\n"
               "  echo \"$*\" >> '" + record + "'\n"
               "  if [ \"$2\" = -g ]; then\n"
               "    if [ -n \"$FG_TEST_CLAUDE_FAIL\" ]; then echo \"$FG_TEST_CLAUDE_FAIL\"; exit 1; fi\n"
               "    /bin/mkdir -p \"$5/bin\"; printf '#!/bin/sh\\necho 2.1.50\\n' > \"$5/bin/claude\"; /bin/chmod +x \"$5/bin/claude\"\n"
               "    echo 'added 1 package'; exit 0\n"
               "  fi\n"
               "  { pwd; /bin/ls -A; echo ---; /bin/cat .env; } > '" + seen + "' 2>&1\n"
               "  if [ -n \"$FG_TEST_NPM_FAIL\" ]; then echo \"$FG_TEST_NPM_FAIL\"; exit 1; fi\n"
               "  /bin/mkdir -p node_modules; echo up to date; exit 0;;\n"
               "esac\n"
               "NIMBO_PORT=" + QByteArray::number(serverPort) + " exec '" + QFile::encodeName(realNode) + "' \"$@\"\n";
    }

    // Lays the files out as a Node.js distribution does, with bin/node and npm's script under
    // lib/node_modules. The script's contents do not matter, since the fake node reacts to its
    // path. The parent folder is returned so that the distribution folder itself is packed.
    QString buildNode() const
    {
        const QString src = root.filePath("src-node");
        const QString top = src + "/" + NimboManager::nodeDistributionName();
        FakeExecutable::write(top + "/bin", "node", nodeScript());
        writeFile(top + "/lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
        return src;
    }
    QString buildFFmpeg() const
    {
        const QString src = root.filePath("src-ffmpeg");
        FakeExecutable::write(src + "/ffmpeg-static", "ffmpeg", "echo ffmpeg version 7\n");
        return src;
    }
    QString buildChromium() const
    {
        const QString src = root.filePath("src-chromium");
        FakeExecutable::write(src + "/chrome-linux", "chrome", "exit 0\n");
        return src;
    }
    // A copy of the bundled package with the given version.
    QString bundle(const QByteArray &version)
    {
        const QString dir = root.filePath("app/nimbo-server");
        // A test may call this again after the constructor did, to offer a newer version. The old
        // copy is removed first, and since the path stays the same, the registered bundle location
        // remains right.
        NimboServerFiles::removeTree(dir);
        QDir().mkpath(root.filePath("app"));
        QString error;
        if (!NimboServerFiles::copyTree(FG_TEST_SOURCE_DIR "/resources/nimbo-server", dir, &error))
            qWarning() << error;
        QByteArray pkg = readFile(dir + "/package.json");
        // Works on the quoted text "0.1.0" in the resource's package.json. That text has to be
        // present there, otherwise the copy keeps whatever version the resource has.
        pkg.replace("\"0.1.0\"", "\"" + version + "\"");
        writeFile(dir + "/package.json", pkg);
        return dir;
    }
    // Every tool already in the agent home, as after an earlier setup.
    void preinstallTools(bool withFFmpeg = true)
    {
        // The whole script is needed here and not a plain stub: even with every tool in place, the
        // setup runs npm through this node to install the server's dependencies.
        FakeExecutable::write(QFileInfo(localNode()).absolutePath(), "node", nodeScript());
        writeFile(privateNpmCli(), "// npm\n");
        FakeExecutable::write(QFileInfo(localClaude()).absolutePath(), "claude", "echo 2.1.50\n");
        FakeExecutable::write(QFileInfo(NimboManager::chromiumBinary()).absolutePath(), "chrome", "exit 0\n");
        // Left out on request, so that a test can have FFmpeg as the one tool still to be fetched.
        if (withFFmpeg)
            FakeExecutable::write(QFileInfo(localFFmpeg()).absolutePath(), "ffmpeg", "exit 0\n");
    }
    // Blocks until the setup coroutine has finished, then lets queued events through so that log
    // lines and change signals are in before the test compares them.
    void run(const QString &token = "tok-1", const QString &user = "ana")
    {
        QCoro::waitFor(m.installNimbo(token, user));
        drainEvents();
    }
    QStringList npmRuns() const
    {
        return QString::fromUtf8(readFile(root.filePath("npm-runs"))).split('\n', Qt::SkipEmptyParts);
    }
    QStringList launchctlCalls() const { return recordedCalls(root.filePath("launchctl-calls")); }
    // Clears the path of the recording tool, so that loading an agent really starts its program. A
    // test that calls this has to unload both agents before it ends.
    void useRealLaunchctl()
    {
        auto l = m.systemLocations();
        l.launchctl.clear();
        m.setSystemLocations(l);
    }
};

// The complete run. The values 0.05 and 0.2 belong to fetching Node.js and 0.35 to installing the
// agent command; the list after this one lacks exactly these three because those tools are already
// there.
const QList<double> freshProgress = {0, 0.05, 0.2, 0.3, 0.35, 0.45, 0.5, 0.6, 0.75, 0.85, 1.0};
const QList<double> presentProgress = {0, 0.3, 0.45, 0.5, 0.6, 0.75, 0.85, 1.0};
// The same for both kinds of run, since a step is announced even when its tool is present. The
// empty first entry is the state before the first step.
const QStringList allLabels = {"", "Downloading Node.js...", "Installing Claude CLI...", "Setting up Nimbo server...",
                               "Installing dependencies...", "Configuring services...", "Ready!"};
} // namespace

// Each test owns one Fixture, and that fixture changes the process environment and static members
// of the manager, so two of them must not be alive at the same time.
class TestNimboInstaller : public QObject {
    Q_OBJECT
private slots:
    void freshMachineEndsWithARunningServer();
    void presentToolsAndFailedFFmpegStillFinish();
    void systemNodeStandsInForAFailedDownload();
    void secondRunLeavesTheSameVersionAlone();
    void olderServerKeepsDependenciesAndEnv();
    void failures_data();
    void failures();
    void syncMovesChromeToChromium();
    void repairAndSyncInstallTheAgentCommandOnce();
    void aFailedAgentCommandInstallIsNotCalledInstalled();
    void reinstallRunsTheSetup();
    void overlappingRequestsShareOneSetup();
    void launchInstallsAMissingBrowserFirst();
    void provisionedKeyGoesThroughTheKeyStore();
};

// The one test here that goes all the way to a live server: real launchctl, the real node behind
// the fake one, and nothing in the agent home beforehand.
void TestNimboInstaller::freshMachineEndsWithARunningServer()
{
    Fixture f;
    // The fake node ends by running the real one with the server's arguments. Without a real node
    // the server could not start and the last checks would be bound to fail.
    if (f.realNode.isEmpty())
        QSKIP("no node on this machine");
    f.useRealLaunchctl();
    // A failed check returns from the test at once. The guard still unloads both agents then, and
    // as it is declared after the fixture it runs while the manager still exists.
    const auto unload = qScopeGuard([&] {
        f.m.runLaunchctl("unload", NimboManager::serverLabel);
        f.m.runLaunchctl("unload", NimboManager::chromeLabel);
    });

    f.run("tok-1", "ana");
    QVERIFY2(!f.m.setupError(), qPrintable(f.m.setupError().value_or("")));
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    QCOMPARE(f.progress, freshProgress);
    QCOMPARE(f.labels, allLabels);
    QVERIFY(!f.m.isInstallingServer());

    // Every tool came from the fake servers into the agent home.
    QVERIFY(QFileInfo(localNode()).isExecutable());
    QVERIFY(QFileInfo(localClaude()).isExecutable());
    QVERIFY(QFileInfo(NimboManager::chromiumBinary()).isExecutable());
    QVERIFY(QFileInfo(localFFmpeg()).isExecutable());
    QVERIFY(QFileInfo(NimboManager::browserProfileDir()).isDir());
    // The mask leaves the read bits of group and others, and both must be off: the browser profile
    // is readable by its owner alone.
    QCOMPARE(QFile::permissions(NimboManager::browserProfileDir()) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    QVERIFY(QFileInfo(f.m.systemLocations().sharedLogDir).isDir());

    // npm ran once for the agent command and once in the server folder.
    const QString server = NimboManager::serverDir();
    // The order counts: the global install of the agent command comes first, the plain install of
    // the dependencies second. The prefix is the private node folder, so nothing is written
    // outside the agent home.
    QCOMPARE(f.npmRuns(), QStringList({"install -g @anthropic-ai/claude-code --prefix " + NimboManager::nimboDir() + "/node",
                                       "install"}));
    // The first line recorded is the working directory, which shows that the dependencies were
    // installed in the deployed folder and not in the bundle.
    QCOMPARE(QString::fromUtf8(readFile(f.root.filePath("npm-saw"))).section('\n', 0, 0), server);
    QCOMPARE(readFile(server + "/package.json"), readFile(*NimboManager::bundledServerURL + "/package.json"));
    QVERIFY(readFile(server + "/.env").contains("FLOOP_AUTH_TOKEN=tok-1\n"));
    QVERIFY(QFile::exists(NimboManager::launchAgentPath(NimboManager::serverLabel)));
    QVERIFY(QFile::exists(NimboManager::launchAgentPath(NimboManager::chromeLabel)));

    // Loaded from disk, so this checks what a later start of the app would find, not just what the
    // manager holds in memory.
    const NimboConfig saved = NimboConfig::load();
    QCOMPARE(saved.nimboRepoDir, std::optional<QString>(server));
    QCOMPARE(saved.floopAuthToken, std::optional<QString>("tok-1"));
    QCOMPARE(saved.floopUsername, std::optional<QString>("ana"));
    QCOMPARE(saved.setupComplete, std::optional<bool>(true));
    QCOMPARE(saved.autoStart, std::optional<bool>(true));
    QCOMPARE(f.m.config().setupComplete, std::optional<bool>(true));

    // The launch agent runs the deployed server, which answers on the loopback routes.
    QVERIFY(f.m.isServerLoaded());
    // A loaded agent is not yet a server that answers, so the status is polled until it reports
    // running. On failure the server's own error log is shown as the message.
    QVERIFY2(pollUntil(f.m, [&] { return f.m.serverStatus().isRunning(); }),
             readFile(f.m.systemLocations().sharedLogDir + "/launchd.err.log").constData());
    // Matches the version that the fixture gave the bundle, so the server that answers is the
    // deployed one.
    QCOMPARE(f.m.nimboServerVersion(), QStringLiteral("0.1.0"));
    const QStringList log = f.m.activityLog();
    QVERIFY(log.contains("✅ npm found"));
    QVERIFY(log.contains("Claude CLI installed ✅"));
    QVERIFY(log.contains("Chromium installed"));
    QVERIFY(log.contains("FFmpeg installed"));
}

// FFmpeg is the one tool the setup can do without. Its download ends in a 404 here, yet the run
// reaches the last step with no setup error.
void TestNimboInstaller::presentToolsAndFailedFFmpegStillFinish()
{
    Fixture f;
    f.preinstallTools(false);
    f.ffmpegReply = FakeResponse::text(404, "gone");
    f.run();
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    QCOMPARE(f.m.installProgress(), 1.0);
    QCOMPARE(f.progress, presentProgress);
    QCOMPARE(f.labels, allLabels);
    QVERIFY(!f.m.setupError());
    // Nothing but the FFmpeg build was fetched.
    QCOMPARE(f.downloads.requests.size(), 1);
    QVERIFY(f.downloads.requests.first().path.startsWith("/ff/"));
    // The browser agent is loaded before the server agent, and each of them once.
    QCOMPARE(f.launchctlCalls(), QStringList({"load -w com.duroveveze.chrome.plist", "load -w com.duroveveze.server.plist"}));
}

// When the private Node.js cannot be downloaded, a node from the system candidates takes over
// together with the npm beside it. The failure is logged but does not become the setup error.
void TestNimboInstaller::systemNodeStandsInForAFailedDownload()
{
    Fixture f;
    f.nodeReply = FakeResponse::text(404, "Not Found");
    // An older system Node.js with npm beside it; the agent command is already there.
    const QString sys = f.root.filePath("sys");
    // Reports version 18, while the served distribution reports 22, so the fallback does not
    // insist on the version that would have been downloaded.
    FakeExecutable::write(sys, "node", "echo v18.19.0\n");
    FakeExecutable::write(sys, "npm", "echo \"$*\" >> '" + QFile::encodeName(f.root.filePath("npm-runs")) + "'\n/bin/mkdir -p node_modules\n");
    FakeExecutable::write(QFileInfo(localClaude()).absolutePath(), "claude", "exit 0\n");
    FakeExecutable::write(QFileInfo(NimboManager::chromiumBinary()).absolutePath(), "chrome", "exit 0\n");

    f.run();
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    const QStringList log = f.m.activityLog();
    QVERIFY2(log.contains("Local Node install failed: npm install failed: Node.js download failed (HTTP 404)"),
             qPrintable(log.join('\n')));
    QVERIFY(log.contains("Using system Node at " + sys + "/node instead"));
    // The agent command was already present, so the system npm is needed once, for the server's
    // dependencies.
    QCOMPARE(f.npmRuns(), QStringList{"install"});
    QVERIFY(QFileInfo(NimboManager::serverDir() + "/node_modules").isDir());
    // The pipeline went on from where the Node.js installer stopped.
    QCOMPARE(f.progress, (QList<double>{0, 0.05, 0.45, 0.5, 0.6, 0.75, 0.85, 1.0}));
}

// Runs the setup twice with the same bundled version. The server files are left alone the second
// time, but the dependency install and the writing of the .env are repeated.
void TestNimboInstaller::secondRunLeavesTheSameVersionAlone()
{
    Fixture f;
    f.preinstallTools();
    f.run();
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    const QString server = NimboManager::serverDir();
    // Replacing the server folder would remove this file, so its survival shows that equal
    // versions are not copied again.
    writeFile(server + "/marker", "mine");
    // A setup writes the whole .env from its own values and does not merge. The line STALE=1
    // therefore has to vanish while the new token tok-2 appears.
    writeFile(server + "/.env", "STALE=1\n");
    f.progress.clear();
    f.labels.clear();

    f.run("tok-2", "ana");
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    QCOMPARE(f.progress.mid(1), presentProgress); // the first entry is where the last run ended
    QCOMPARE(readFile(server + "/marker"), QByteArray("mine"));
    QCOMPARE(f.npmRuns(), QStringList({"install", "install"}));
    QVERIFY(readFile(server + "/.env").contains("FLOOP_AUTH_TOKEN=tok-2\n"));
    QVERIFY(!readFile(server + "/.env").contains("STALE"));
}

void TestNimboInstaller::olderServerKeepsDependenciesAndEnv()
{
    Fixture f;
    f.preinstallTools();
    const QString server = NimboManager::serverDir();
    // 0.0.9 is older than the bundled 0.1.0, so this setup takes the update path and not the fresh
    // copy.
    writeFile(server + "/package.json", R"({"version":"0.0.9"})");
    writeFile(server + "/stale.js", "old");
    writeFile(server + "/node_modules/dep/index.js", "dep");
    writeFile(server + "/.env", "OLD_KEY=kept\n");
    // A dependency folder the app itself carries gives way to the installed one.
    writeFile(*NimboManager::bundledServerURL + "/node_modules/bundled/index.js", "bundled");

    f.run();
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    QVERIFY(!QFile::exists(server + "/stale.js"));
    QCOMPARE(QDir(server + "/node_modules").entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"dep"});
    // npm saw the old dependencies and the old .env; then the whole .env was written anew.
    const QString saw = QString::fromUtf8(readFile(f.root.filePath("npm-saw")));
    // Everything before the "---" line is the directory and the file names; mid(1) drops the
    // directory. The listing shows what the folder held when npm started, after the files had been
    // swapped.
    const QStringList entries = saw.section("---\n", 0, 0).split('\n', Qt::SkipEmptyParts).mid(1);
    QVERIFY2(entries.contains(".env") && entries.contains("node_modules") && !entries.contains("stale.js"), qPrintable(saw));
    QCOMPARE(saw.section("---\n", 1), QStringLiteral("OLD_KEY=kept\n"));
    QVERIFY(!readFile(server + "/.env").contains("OLD_KEY"));
    QVERIFY(readFile(server + "/.env").contains("FLOOP_AUTH_TOKEN=tok-1\n"));
}

// Each row breaks one stage and fixes three things: the text shown, the progress at which the run
// stopped, and whether the config counts as set up. The rows follow the order of the pipeline, so
// the progress values do not fall.
void TestNimboInstaller::failures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("error");    // the text shown; ends in "*" when only its start is fixed
    QTest::addColumn<double>("progress"); // where the pipeline stopped
    QTest::addColumn<bool>("setUp");       // config.setupComplete afterwards

    QTest::newRow("no bundled server") << "nobundle" << "Failed to clone DurovEveze: Bundled nimbo-server not found in app"
                                       << 0.0 << false;
    // The prefix "npm install failed" is shared: the Node.js download, the agent command, the
    // dependencies and the browser download all report their failures under it.
    QTest::newRow("Node.js download fails, no other node")
        << "nonode" << "npm install failed: Node.js download failed (HTTP 404)" << 0.05 << false;
    QTest::newRow("agent command install fails")
        << "noclaude" << "npm install failed: Claude CLI install failed. Make sure you have internet access.\n\nregistry down\n"
        << 0.35 << false;
    // PROFILE is replaced by the real path once a fixture exists. What follows the colon comes
    // from the system and differs between machines, so the star leaves it open.
    QTest::newRow("browser profile cannot be made") << "nofolder" << "Could not create the folder PROFILE: *" << 0.5 << false;
    QTest::newRow("server copy fails") << "nocopy" << "Could not copy zz.sock: *" << 0.5 << false;
    QTest::newRow("npm install fails") << "nonpm" << "npm install failed: ERR! 404 left-pad\n" << 0.6 << false;
    QTest::newRow("launch agents cannot be written") << "noplist" << "LaunchAgent install failed: cannot create AGENTS" << 0.75
                                                     << false;
    // Stops at 0.75 like the row before it, but with the setup marked complete. The config is
    // saved once the launch agents are written, and the browser is fetched after that.
    QTest::newRow("browser download fails") << "nobrowser" << "npm install failed: Chromium download failed (HTTP 404)"
                                            << 0.75 << true;
}

void TestNimboInstaller::failures()
{
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QFETCH(double, progress);
    QFETCH(bool, setUp);
    Fixture f;
    const QString server = NimboManager::serverDir();
    if (setup == "nobundle") {
        NimboManager::bundledServerURL.reset();
    } else if (setup == "nonode") {
        f.nodeReply = FakeResponse::text(404, "Not Found");
    } else if (setup == "noclaude") {
        // Node.js is not preinstalled in this row, so it is downloaded normally and the run gets
        // as far as the agent command before npm fails.
        qputenv("FG_TEST_CLAUDE_FAIL", "registry down");
    } else {
        // For the remaining rows all tools are in place, so the run reaches the stage that the row
        // breaks without downloading anything before it.
        f.preinstallTools();
    }
    if (setup == "nofolder")
        writeFile(NimboManager::browserProfileDir(), "a file where the folder belongs");
    if (setup == "nocopy") {
        writeFile(server + "/package.json", R"({"version":"0.0.1"})");
        writeFile(server + "/node_modules/dep/index.js", "dep");
    }
    // Declared outside the condition because the socket file lasts only as long as this object
    // listens; it has to be there while the setup copies the bundle.
    QLocalServer socket; // a socket cannot be copied, whoever runs the test
    if (setup == "nocopy")
        QVERIFY(socket.listen(*NimboManager::bundledServerURL + "/zz.sock"));
    if (setup == "nonpm")
        qputenv("FG_TEST_NPM_FAIL", "ERR! 404 left-pad");
    // A plain file in the place of the folder makes creating it fail, even for a user whom
    // permissions would not stop.
    if (setup == "noplist")
        writeFile(Paths::launchAgentsDir(), "not a folder");
    if (setup == "nobrowser") {
        // The browser was preinstalled a few lines up. Removing it forces the download that then
        // gets the 404.
        QFile::remove(NimboManager::chromiumBinary());
        f.chromiumReply = FakeResponse::text(404, "gone");
    }
    error.replace("PROFILE", NimboManager::browserProfileDir()).replace("AGENTS", Paths::launchAgentsDir());

    f.run();
    const QString shown = f.m.setupError().value_or(QString());
    // chopped(1) takes off the star and leaves the fixed start. The size check demands at least
    // one more character, so an empty reason does not pass.
    if (error.endsWith('*'))
        QVERIFY2(shown.startsWith(error.chopped(1)) && shown.size() > error.size() - 1, qPrintable(shown));
    else
        QCOMPARE(shown, error);
    // The failed step carries the same text as the setup error and also uses it as its label, so
    // both places show one message.
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep::failed(shown));
    QCOMPARE(f.m.installStep().label(), shown);
    QCOMPARE(f.m.installProgress(), progress);
    QVERIFY(!f.m.isInstallingServer());
    QCOMPARE(f.m.config().setupComplete.value_or(false), setUp);
    QCOMPARE(NimboConfig::load().setupComplete.value_or(false), setUp);
    // Holds for the browser row as well: its launch agents are written, but loading them comes
    // after the browser install.
    QCOMPARE(f.launchctlCalls(), QStringList()); // nothing was started

    // A missing bundle is noticed before anything is created, so not even the agent home appears.
    if (setup == "nobundle")
        QVERIFY(!QFileInfo::exists(NimboManager::nimboDir()));
    if (setup == "nonode")
        QVERIFY(f.m.activityLog().contains("Local Node install failed: " + error));
    // The copy failed half way, and the older server with its dependencies must still be the one
    // in place.
    if (setup == "nocopy") {
        QCOMPARE(readFile(server + "/package.json"), QByteArray(R"({"version":"0.0.1"})"));
        QCOMPARE(readFile(server + "/node_modules/dep/index.js"), QByteArray("dep"));
    }
    if (setup == "nobrowser")
        QVERIFY(QFile::exists(NimboManager::launchAgentPath(NimboManager::serverLabel)));

    // The next run starts clean.
    NimboManager::bundledServerURL.reset();
    f.progress.clear();
    f.run();
    // The second run has no bundle, so it fails at the very start. Its progress is back at 0 and
    // does not keep the stage reached before, and the old error text is replaced by the new one.
    QCOMPARE(f.progress.last(), 0.0);
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep::failed(*f.m.setupError()));
    QCOMPARE(f.m.setupError(), std::optional<QString>("Failed to clone DurovEveze: Bundled nimbo-server not found in app"));
}

// A browser agent that still starts Google Chrome is recognised by its plist and rewritten for
// Chromium as part of a sync, even when the server itself is up to date.
void TestNimboInstaller::syncMovesChromeToChromium()
{
    Fixture f;
    f.preinstallTools();
    f.run();
    const QString plist = NimboManager::launchAgentPath(NimboManager::chromeLabel);
    writeFile(plist, "<string>/opt/Google Chrome/chrome</string>");
    QVERIFY(f.m.needsChromiumMigration());
    drainEvents();
    f.m.setActivityLog({});

    f.m.syncServerIfNeeded();
    // The migration starts after the sync has returned, as the log order shows: "Server is up to
    // date" stands before "Migrating". It therefore has to be waited for.
    QTRY_VERIFY(f.m.activityLog().contains("Migration complete — now using Chromium"));
    QCOMPARE(f.m.activityLog(), QStringList({"Chrome detected — migrating to Chromium...", "Server is up to date",
                                            "Migrating from Chrome to Chromium...",
                                            "Migration complete — now using Chromium"}));
    QVERIFY(!f.m.needsChromiumMigration());
    // The first two recorded calls are the loads from the setup above. The migration adds an
    // unload and a load of the browser agent and does not touch the server agent.
    QCOMPARE(f.launchctlCalls().mid(2),
             QStringList({"unload com.duroveveze.chrome.plist", "load -w com.duroveveze.chrome.plist"}));
}

// The missing agent command is noticed twice in one sync, by the path repair and by the update.
// Both ask for an install and both report back, but they have to share a single npm run.
void TestNimboInstaller::repairAndSyncInstallTheAgentCommandOnce()
{
    Fixture f;
    f.preinstallTools();
    f.run();
    QFile::remove(localClaude());
    f.bundle("0.2.0"); // an update is due as well
    f.m.setServerStatus(NimboServerStatus::running(0, NimboStats{}));
    drainEvents();
    f.m.setActivityLog({});

    f.m.syncServerIfNeeded();
    // The two requests word their result differently, "installed at" for one and "installed:" for
    // the other. Waiting for both lines makes sure that neither request is still open when the
    // runs are counted.
    QTRY_VERIFY(f.m.activityLog().contains("Claude CLI installed at " + localClaude()));
    QTRY_VERIFY(f.m.activityLog().contains("Claude CLI installed: " + localClaude()));
    // One global npm run for both requests, and the local command recorded.
    QStringList global;
    // Other entries are plain installs of the server's dependencies, such as the one from the
    // setup; a global install is told apart by its -g flag.
    for (const QString &run : f.npmRuns())
        if (run.contains("-g"))
            global << run;
    QCOMPARE(global.size(), 1);
    QVERIFY(QFileInfo(localClaude()).isExecutable());
    QVERIFY(readFile(NimboManager::serverDir() + "/.env").contains("NIMBO_CLAUDE_BIN=" + QFile::encodeName(localClaude()) + "\n"));
    QCOMPARE(f.m.activityLog().count("Claude CLI installed ✅"), 1);
}

// The sync finds the agent command gone and its install fails: the log says it
// failed, and no line calls a file that is not there installed.
void TestNimboInstaller::aFailedAgentCommandInstallIsNotCalledInstalled()
{
    Fixture f;
    f.preinstallTools();
    f.run();
    QFile::remove(localClaude());
    f.bundle("0.2.0");
    f.m.setServerStatus(NimboServerStatus::running(0, NimboStats{}));
    drainEvents();
    f.m.setActivityLog({});
    // Set after the first setup, so that only the install requested by the sync fails. The
    // fixture's destructor removes the variable again.
    qputenv("FG_TEST_CLAUDE_FAIL", "registry down");

    f.m.syncServerIfNeeded();
    QTRY_VERIFY(f.m.activityLog().join('\n').contains("Claude CLI install failed: registry down"));
    QTest::qWait(1000); // room for the second request's install and the lines that follow
    drainEvents();
    QVERIFY(!QFileInfo::exists(localClaude()));
    const QString log = f.m.activityLog().join('\n');
    // The shared start "Claude CLI installed" covers all the success wordings at once, while the
    // failure line says "install failed" and does not match. This fixture has no claude on the
    // system path that could be reported instead.
    QVERIFY2(!log.contains("Claude CLI installed"), qPrintable(log));
}

// Reinstalling is a cleanse followed by a full setup with the credentials that the cleanse kept.
// The preinstalled tools are there to be wiped.
void TestNimboInstaller::reinstallRunsTheSetup()
{
    Fixture f;
    f.preinstallTools();
    NimboConfig c;
    c.floopAuthToken = "tok-r";
    c.floopUsername = "bo";
    // Not among the fields that survive a cleanse, so the saved config must come out without it
    // even though the setup writes a new one.
    c.telegramBotToken = "gone";
    c.setupComplete = true;
    f.m.setConfig(c);

    QCoro::waitFor(f.m.reinstallServer());
    drainEvents();
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    const QStringList log = f.m.activityLog();
    QCOMPARE(log.mid(0, 2), QStringList({"Server cleansed — ready to reinstall", "Reinstalling..."}));
    // The cleanse emptied the agent home, so every tool came down again.
    QVERIFY(log.contains("✅ npm found"));
    QVERIFY(log.contains("Claude CLI installed ✅"));
    QVERIFY(log.contains("Chromium installed"));
    QVERIFY(QFileInfo(localNode()).isExecutable());
    const NimboConfig saved = NimboConfig::load();
    QCOMPARE(saved.floopAuthToken, std::optional<QString>("tok-r"));
    QCOMPARE(saved.floopUsername, std::optional<QString>("bo"));
    QCOMPARE(saved.setupComplete, std::optional<bool>(true));
    QVERIFY(!saved.telegramBotToken);
    QVERIFY(readFile(NimboManager::serverDir() + "/.env").contains("FLOOP_AUTH_TOKEN=tok-r\n"));
}

void TestNimboInstaller::overlappingRequestsShareOneSetup()
{
    Fixture f;
    f.preinstallTools();
    NimboConfig c;
    c.floopAuthToken = "tok-r";
    c.floopUsername = "bo";
    f.m.setConfig(c);

    // A second setup and a Cleanse & Reinstall while the setup runs join it: no
    // second pipeline, and nothing is cleansed from under the running one.
    QCoro::Task<> first = f.m.installNimbo("tok-r", "bo");
    // The coroutine runs up to its first wait as soon as it is called, so the manager is already
    // busy before the next two requests are made. The overlap depends on that.
    QVERIFY(f.m.isInstallingServer());
    QCoro::Task<> second = f.m.installNimbo("tok-r", "bo");
    QCoro::Task<> reinstall = f.m.reinstallServer();
    // The reinstall is waited for first on purpose. It returns when the setup it joined is over,
    // so the manager must no longer be installing right afterwards.
    QCoro::waitFor(std::move(reinstall));
    QVERIFY(!f.m.isInstallingServer());
    QCoro::waitFor(std::move(second));
    QCoro::waitFor(std::move(first));
    drainEvents();
    QCOMPARE(f.m.installStep(), NimboManager::InstallStep(Case::done));
    // One entry for three requests: with a second pipeline the dependencies would have been
    // installed twice.
    QCOMPARE(f.npmRuns(), QStringList{"install"});
    const QStringList log = f.m.activityLog();
    QVERIFY(log.contains("Reinstall already running"));
    QVERIFY(!log.contains("Server cleansed — ready to reinstall"));
    QVERIFY(QFileInfo(localNode()).isExecutable());
}

void TestNimboInstaller::launchInstallsAMissingBrowserFirst()
{
    Fixture f;
    // The served browser writes its arguments next to itself.
    QDir(f.root.filePath("src-chromium")).removeRecursively();
    // Prints each argument on a line of its own, so an argument containing spaces would still
    // count as one. $0 is the installed binary, which puts the record beside it in the agent home.
    FakeExecutable::write(f.root.filePath("src-chromium/chrome-linux"), "chrome", "printf '%s\\n' \"$@\" > \"$0.args\"\n");
    // The constructor packed the plain stub before this test changed the tree, so the archive has
    // to be packed again.
    f.chromiumReply = FakeResponse::text(200, packTree(f.root.filePath("src-chromium"), {"chrome-linux"}, true));
    // The port in this address has to come back as --remote-debugging-port=9333 among the recorded
    // arguments.
    f.m.devToolsBase = "http://127.0.0.1:9333";

    f.m.launchNimboChrome();
    const QString args = NimboManager::chromiumBinary() + ".args";
    QTRY_VERIFY(QFile::exists(args));
    // The shell creates the file before printf fills it, so its existence alone could still mean
    // an empty record.
    QTRY_VERIFY(!readFile(args).isEmpty());
    QCOMPARE(QString::fromUtf8(readFile(args)).split('\n', Qt::SkipEmptyParts),
             QStringList({"--user-data-dir=" + NimboManager::browserProfileDir(), "--remote-debugging-port=9333",
                          "--no-first-run", "--no-default-browser-check"}));
    drainEvents();
    QCOMPARE(f.m.activityLog(), QStringList({"Chromium not installed — installing...", "Downloading Chromium...",
                                            "Extracting Chromium...", "Chromium installed"}));
}

// A key that arrives by provisioning is written into the .env and makes the manager count as
// connected by API key. A key that cannot be stored leaves the file as it was.
void TestNimboInstaller::provisionedKeyGoesThroughTheKeyStore()
{
    Fixture f;
    f.preinstallTools();
    f.run();
    const QString env = NimboManager::serverDir() + "/.env";
    drainEvents();
    f.m.setActivityLog({});

    f.m.applyProvision(QJsonObject{{"apiKey", "sk-new"}});
    drainEvents();
    QCOMPARE(f.m.activityLog(), QStringList{"API key saved to .env"});
    // Split into lines so that the entry has to be a complete line and not part of a longer one.
    QVERIFY(QString::fromUtf8(readFile(env)).split('\n').contains("ANTHROPIC_API_KEY=sk-new"));
    QVERIFY(f.m.claudeConnected());
    QCOMPARE(f.m.claudeAuthMethod(), QStringLiteral("api_key"));

    // A key that would break the file is refused, and not reported as saved.
    f.m.setActivityLog({});
    // Written out as it stands, the line break in this key would end the key's line and add
    // NIMBO_PORT=1 as a setting of its own.
    f.m.applyProvision(QJsonObject{{"apiKey", "sk-x\nNIMBO_PORT=1"}});
    drainEvents();
    // The success line belongs to a key that was really stored, so a refusal must not produce it.
    QVERIFY(!f.m.activityLog().contains("API key saved to .env"));
    QVERIFY(!readFile(env).contains("NIMBO_PORT=1"));
}

QTEST_GUILESS_MAIN(TestNimboInstaller)
#include "tst_nimbo_installer.moc"
