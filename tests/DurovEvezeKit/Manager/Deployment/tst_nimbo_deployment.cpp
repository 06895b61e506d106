/*
 * Exercises how NimboManager deploys its server: comparing versions, syncing the bundled package
 * into the agent home, correcting the claude path in .env, cleansing, reinstalling and
 * uninstalling. A test that touches files builds a Fixture first, which points the manager at a
 * temporary home and a recording launchctl, then seeds files, calls one manager method and
 * compares the activity log, the folder listings and the recorded calls. The bundled server's
 * location is static in NimboManager, so it is set after the Fixture exists. Part of the work goes
 * on in the event loop after a call returns, which is why the log is read through a helper that
 * drains events first.
 */
#include "NimboManager.h"
#include "NimboServerFiles.h"
#include "Paths.h"
#include "NimboTestHome.h"

#include <QLocalServer>
#include <QTest>

namespace {
// The manager in a test home whose `which`, system folders and launch-agent
// tool belong to the test. A `claude` on the system path answers `which claude`
// when the local one is missing.
struct Fixture : NimboTestHome {
    // Serves both as the process PATH and as the manager's systemPath, so a lookup through either
    // finds what the constructor put here: the link to which, a claude and the recording
    // launchctl.
    QString bin;

    Fixture()
    {
        bin = root.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        // PATH is narrowed to this one folder two lines further down, so without the link there
        // would be no which to answer for the claude lying beside it.
        QFile::link(QStringLiteral("/usr/bin/which"), bin + QStringLiteral("/which"));
        FakeExecutable::write(bin, QStringLiteral("claude"), "exit 0\n");
        qputenv("PATH", QFile::encodeName(bin));
        NimboManager::SystemLocations l;
        // With no candidates, a Node.js that happens to be installed on the machine is not picked
        // up. Tests below rely on that when they expect the line "Node.js not found at" followed
        // by the local path.
        l.nodeCandidates = {};
        l.systemPath = {bin};
        l.sharedLogDir = root.filePath(QStringLiteral("shared-logs"));
        // The loop leaves the last argument in $last, and the script records it after the first
        // one. Flags in between drop out: "load -w x.plist" is recorded as "load x.plist", so
        // expectations here name just the verb and the agent.
        l.launchctl = FakeExecutable::write(bin, QStringLiteral("launchctl"),
                                            "for a; do last=\"$a\"; done\necho \"$1 $last\" >> \"" + QFile::encodeName(root.path())
                                                + "/calls\"\nexit 0\n");
        m.setSystemLocations(l);
        m.setDeploymentTiming({0, 50});
        // Delivers whatever the set-up has queued before the log is emptied. In the other order a
        // late line could land in the lists that the tests compare entry by entry.
        drainEvents();
        m.setActivityLog({});
    }

    QString systemClaude() const { return bin + QStringLiteral("/claude"); }
    // launchctl calls as "verb label-or-path".
    QStringList calls() const { return recordedCalls(root.filePath(QStringLiteral("calls"))); }
    // Drains the event loop before reading, because some lines are written after the manager call
    // has returned, such as those of a Claude CLI install started by a sync. That is also why this
    // helper cannot be const.
    QStringList log()
    {
        drainEvents();
        return m.activityLog();
    }
    // Reads the config, changes one flag and writes it back, so the other fields stay as they
    // were. A sync stops at its first gate unless the flag is true.
    void setUp(bool complete)
    {
        NimboConfig c = m.config();
        c.setupComplete = complete;
        m.setConfig(c);
    }
    // Puts an executable at the exact path that localClaude() names. Without it a sync or path fix
    // takes the install branch, which adds log lines and ends with the claude from the system
    // path.
    void installLocalClaude() { FakeExecutable::write(QFileInfo(localClaude()).absolutePath(), QStringLiteral("claude"), "exit 0\n"); }
    // Builds the smallest package a sync can install, a package.json with the version and one
    // source file, and registers it as the bundled server. The folder is returned so that a test
    // can add links, an .env or an uncopyable entry before it syncs.
    QString bundle(const QByteArray &version)
    {
        const QString dir = root.filePath(QStringLiteral("app/nimbo-server"));
        writeFile(dir + QStringLiteral("/package.json"), "{\"name\":\"nimbo-server\",\"version\":\"" + version + "\"}");
        writeFile(dir + QStringLiteral("/src/core/server.mjs"), "// new\n");
        NimboManager::bundledServerURL = dir;
        return dir;
    }
};

// File name of the server's launch agent as it appears at the end of a recorded launchctl call;
// the expectations put "unload " or "load " in front of it.
const char *const serverPlist = "com.duroveveze.server.plist";
} // namespace

// Qt Test runs the private slots in declaration order and takes the rows for a slot from the one
// with the same name plus _data, so a renamed test needs its data slot renamed with it.
class TestNimboDeployment : public QObject {
    Q_OBJECT
private slots:
    void isNewer_data();
    void isNewer();
    void shouldUpdateServer_data();
    void shouldUpdateServer();
    void syncGates();
    void syncLeavesEqualVersionsAlone();
    void syncReplacesFilesKeepingDependenciesAndEnv();
    void syncIntoMissingFolderRecordsSystemClaude();
    void syncFailedCopyKeepsInstalledServer();
    void syncInstallsTheBundledPackage();
    void fixClaudePath_data();
    void fixClaudePath();
    void cleanse_data();
    void cleanse();
    void cleanseNeverFollowsASharedLogLink();
    void reinstall_data();
    void reinstall();
    void uninstallKeepsFiles();
};

// The rows pin one rule: split at the dots, drop each part that does not read as a signed 64-bit
// integer, then compare number by number with missing parts counted as 0. Equal lists are not
// newer.
void TestNimboDeployment::isNewer_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");
    QTest::newRow("equal") << "1.2.3" << "1.2.3" << false;
    QTest::newRow("trailing zero") << "1.2" << "1.2.0" << false;
    QTest::newRow("trailing zero reversed") << "1.2.0" << "1.2" << false;
    // Compared as text, "10" would sort before "9" and the update would be missed. As numbers the
    // second parts are 10 and 9, so the candidate wins.
    QTest::newRow("numeric not textual") << "1.10.0" << "1.9.9" << true;
    QTest::newRow("older") << "1.9.9" << "1.10.0" << false;
    // The shorter version is padded: [1,2,0,1] against [1,2,0,0] is decided by the fourth part.
    QTest::newRow("extra part") << "1.2.0.1" << "1.2" << true;
    // "0-rc1" is no integer and drops out, leaving [2,0] against [2,0,0], which are equal after
    // padding. A release candidate therefore does not count as newer than its release, and does
    // not count as older either.
    QTest::newRow("pre-release part dropped") << "2.0.0-rc1" << "2.0.0" << false;
    QTest::newRow("middle part dropped shifts") << "1.x.3" << "1.3" << false;
    // Tells dropping from zeroing. With x dropped the candidate is [1,4], which beats [1,3]; were
    // x read as 0 it would be [1,0,4] and lose at the second part.
    QTest::newRow("middle part dropped newer") << "1.x.4" << "1.3" << true;
    QTest::newRow("no numbers either side") << "abc" << "def" << false;
    // "beta" leaves an empty list, which pads to [0,0,0], so the 1 in the third place is enough.
    QTest::newRow("numbers against none") << "0.0.1" << "beta" << true;
    // Reads as [2,-1] against [2,0]: the first parts tie because the plus sign is accepted, and -1
    // is below 0.
    QTest::newRow("signs read") << "+2.-1" << "2.0" << false;
    QTest::newRow("empty parts dropped") << "1..2" << "1.1" << true;
    // The second part is larger than 9223372036854775807, the top of the signed 64-bit range, so
    // it is dropped instead of wrapping or saturating. What remains is [1] against [1].
    QTest::newRow("beyond 64 bits dropped") << "1.99999999999999999999" << "1" << false;
    // Both second parts fit in 64 bits and differ by one. Comparison through double would round
    // them to the same value and report no update.
    QTest::newRow("large numbers") << "1.9223372036854775807" << "1.9223372036854775806" << true;
}

void TestNimboDeployment::isNewer()
{
    QFETCH(QString, candidate);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE(NimboManager::isNewer(candidate, current), newer);
}

// When both package.json files give a version string, the answer is whether the bundled one is
// newer. If either side has no such string the answer is to update, so a damaged installation gets
// replaced and is not left alone.
void TestNimboDeployment::shouldUpdateServer_data()
{
    QTest::addColumn<QByteArray>("bundled"); // package.json bytes; "-" = no file
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<bool>("update");
    QTest::newRow("equal") << QByteArray(R"({"version":"1.2"})") << QByteArray(R"({"version":"1.2.0"})") << false;
    QTest::newRow("bundled newer") << QByteArray(R"({"version":"1.10.0"})") << QByteArray(R"({"version":"1.9.9"})")
                                   << true;
    QTest::newRow("installed newer") << QByteArray(R"({"version":"1.0"})") << QByteArray(R"({"version":"2.0"})")
                                     << false;
    QTest::newRow("rc against release") << QByteArray(R"({"version":"2.0.0-rc1"})")
                                        << QByteArray(R"({"version":"2.0.0"})") << false;
    QTest::newRow("no installed package.json") << QByteArray(R"({"version":"1.0"})") << QByteArray("-") << true;
    QTest::newRow("installed not JSON") << QByteArray(R"({"version":"1.0"})") << QByteArray("{oops") << true;
    // The version here is a JSON number, not a string, and counts as no version at all. Read as
    // "2" it would beat the bundled 1.0 and block the update.
    QTest::newRow("installed version a number") << QByteArray(R"({"version":"1.0"})") << QByteArray(R"({"version":2})")
                                                << true;
    QTest::newRow("installed is an array") << QByteArray(R"({"version":"1.0"})") << QByteArray(R"(["1.0"])") << true;
    // Even an installed 9.0 does not hold back the update when the bundled side cannot be read.
    // This row and the next fix that the bundled version is not treated as 0 and compared.
    QTest::newRow("bundled unreadable") << QByteArray("-") << QByteArray(R"({"version":"9.0"})") << true;
    QTest::newRow("bundled without version") << QByteArray("{}") << QByteArray(R"({"version":"9.0"})") << true;
}

void TestNimboDeployment::shouldUpdateServer()
{
    QFETCH(QByteArray, bundled);
    QFETCH(QByteArray, installed);
    QFETCH(bool, update);
    Fixture f;
    const QString b = f.root.filePath(QStringLiteral("b"));
    const QString i = f.root.filePath(QStringLiteral("i"));
    QDir().mkpath(b);
    QDir().mkpath(i);
    // "-" leaves the folder without a package.json, which keeps a missing file apart from one with
    // unusable contents, such as "{oops".
    if (bundled != "-")
        writeFile(b + QStringLiteral("/package.json"), bundled);
    if (installed != "-")
        writeFile(i + QStringLiteral("/package.json"), installed);
    QCOMPARE(f.m.shouldUpdateServer(b, i), update);
}

// Two conditions must hold before a sync touches anything: setup is complete and a bundled server
// is known. Each phase fails one of them and expects exactly one log line.
void TestNimboDeployment::syncGates()
{
    Fixture f;
    // 9.0.0 against the installed 1.0.0 would be a clear update, so it can only be the setup gate
    // that stops the first call.
    f.bundle("9.0.0");
    writeFile(NimboManager::serverDir() + QStringLiteral("/package.json"), R"({"version":"1.0.0"})");
    f.m.syncServerIfNeeded();
    QCOMPARE(f.log(), QStringList{QStringLiteral("Sync skipped — setup not complete")});

    f.setUp(true);
    // Setup is complete from here on, which leaves the missing bundle as the reason for the second
    // skip. The log is emptied so that the first skip does not show up in the next comparison.
    NimboManager::bundledServerURL.reset();
    f.m.setActivityLog({});
    f.m.syncServerIfNeeded();
    QCOMPARE(f.log(), QStringList{QStringLiteral("Sync skipped — bundled server not found in app")});

    // Checked once after both calls: the installed package.json is unchanged byte for byte, and
    // the server was neither stopped nor started.
    QCOMPARE(readFile(NimboManager::serverDir() + QStringLiteral("/package.json")), QByteArray(R"({"version":"1.0.0"})"));
    QCOMPARE(f.calls(), QStringList());
}

void TestNimboDeployment::syncLeavesEqualVersionsAlone()
{
    Fixture f;
    f.setUp(true);
    f.installLocalClaude();
    f.bundle("1.2");
    const QString server = NimboManager::serverDir();
    writeFile(server + QStringLiteral("/package.json"), R"({"version":"1.2.0"})");
    // The .env already names the local claude, so the path check that comes before the version
    // check has nothing to correct and adds no line to the log.
    writeFile(server + QStringLiteral("/.env"), "NIMBO_CLAUDE_BIN=" + QFile::encodeName(localClaude()) + "\n");
    f.m.syncServerIfNeeded();
    QCOMPARE(f.log(), QStringList{QStringLiteral("Server is up to date")});
    // The bundle has a src folder and the seeded installation has none, so its absence shows that
    // nothing was copied for 1.2 against 1.2.0.
    QVERIFY(!QFileInfo::exists(server + QStringLiteral("/src")));
    QCOMPARE(f.calls(), QStringList());
}

// Follows a complete update. The expected log gives the order: correct the claude path, stop the
// server, swap the files, carry the .env over, start the server again. Stopping comes before the
// swap so that no running server has its files replaced beneath it.
void TestNimboDeployment::syncReplacesFilesKeepingDependenciesAndEnv()
{
    Fixture f;
    f.setUp(true);
    f.installLocalClaude();
    const QString bundled = f.bundle("1.10.0");
    // The bundle's own links and modes come along; a bundled node_modules does not.
    FakeExecutable::write(bundled + QStringLiteral("/bin"), QStringLiteral("run"), "exit 0\n");
    // The target is relative, so a link copied as a link resolves inside the folder that holds it.
    // Further down it has to lead to the installed src and not back into the bundle.
    QFile::link(QStringLiteral("src/core/server.mjs"), bundled + QStringLiteral("/main.mjs"));
    writeFile(bundled + QStringLiteral("/node_modules/bundled-only/index.js"), "x");

    const QString server = NimboManager::serverDir();
    writeFile(server + QStringLiteral("/package.json"), R"({"version":"1.9.9"})");
    // This file is not in the bundle and has to be gone afterwards. Copying the new files over the
    // old folder would leave it behind.
    writeFile(server + QStringLiteral("/stale.js"), "old");
    writeFile(server + QStringLiteral("/node_modules/dep/index.js"), "dep");
    // The claude line sits between two others, so the later comparison shows that one line is
    // rewritten in place while the token before it and X=1 after it survive.
    const QByteArray env = "FLOOP_AUTH_TOKEN=tok\nNIMBO_CLAUDE_BIN=/usr/local/bin/claude\nX=1\n";
    writeFile(server + QStringLiteral("/.env"), env);

    f.m.syncServerIfNeeded();

    const QString local = localClaude();
    QCOMPARE(f.log(), (QStringList{QStringLiteral("Fixing Claude path: /usr/local/bin/claude → ") + local,
                                   QStringLiteral("Server update available — syncing..."),
                                   QStringLiteral("Stopping server for update..."),
                                   QStringLiteral("Server files updated"), QStringLiteral("Config preserved (.env)"),
                                   QStringLiteral("Restarting server with updated code...")}));
    // The full listing covers both directions: stale.js has disappeared, while .env and
    // node_modules, which come from the old installation, are still there.
    QCOMPARE(entries(server), (QStringList{QStringLiteral(".env"), QStringLiteral("bin"), QStringLiteral("main.mjs"),
                                           QStringLiteral("node_modules"), QStringLiteral("package.json"),
                                           QStringLiteral("src")}));
    QCOMPARE(entries(server + QStringLiteral("/node_modules")), QStringList{QStringLiteral("dep")});
    QCOMPARE(readFile(server + QStringLiteral("/node_modules/dep/index.js")), QByteArray("dep"));
    QCOMPARE(readFile(server + QStringLiteral("/src/core/server.mjs")), QByteArray("// new\n"));
    QCOMPARE(QFileInfo(server + QStringLiteral("/main.mjs")).symLinkTarget(),
             server + QStringLiteral("/src/core/server.mjs"));
    QVERIFY(QFileInfo(server + QStringLiteral("/bin/run")).isExecutable());
    QCOMPARE(readFile(server + QStringLiteral("/.env")),
             "FLOOP_AUTH_TOKEN=tok\nNIMBO_CLAUDE_BIN=" + QFile::encodeName(local) + "\nX=1\n");
    // The file holds the auth token, so after the sync its owner alone may read and write it.
    QCOMPARE(modeOf(server + QStringLiteral("/.env")), 0600);
    // The node folder comes from the local claude. Nothing else may remain beside the server, such
    // as a temporary or set-aside copy from the swap.
    QCOMPARE(entries(NimboManager::nimboDir()), (QStringList{QStringLiteral("node"), QStringLiteral("server")}));
    // One stop and one start cover the whole sync, although the claude path was corrected as well.
    QCOMPARE(f.calls(), (QStringList{QStringLiteral("unload ") + serverPlist, QStringLiteral("load ") + serverPlist}));
}

// With no server folder there is no installed version, so an update is due at once. No local
// claude exists either, so the sync asks for an install, and the .env ends up naming the claude
// found on the system path.
void TestNimboDeployment::syncIntoMissingFolderRecordsSystemClaude()
{
    Fixture f;
    f.setUp(true);
    const QString bundled = f.bundle("1.0.0");
    // Nothing installed can be carried over, so this .env arrives with the bundle. The expected
    // log accordingly has no "Config preserved (.env)" line, and the empty value is what gets
    // filled in later.
    writeFile(bundled + QStringLiteral("/.env"), "NIMBO_CLAUDE_BIN=\n");
    f.m.syncServerIfNeeded();
    const QStringList log = f.log();
    QCOMPARE(log, (QStringList{QStringLiteral("Server update available — syncing..."),
                               QStringLiteral("Stopping server for update..."), QStringLiteral("Server files updated"),
                               QStringLiteral("Installing Claude CLI..."),
                               QStringLiteral("Restarting server with updated code..."),
                               // The install runs once the sync has returned; without Node.js it fails.
                               QStringLiteral("Installing Claude CLI using node at ") + localNode() + QStringLiteral("..."),
                               QStringLiteral("Node.js not found at ") + localNode(),
                               QStringLiteral("Claude CLI installed at ") + f.systemClaude()}));
    const QString server = NimboManager::serverDir();
    QVERIFY(QFileInfo::exists(server + QStringLiteral("/src/core/server.mjs")));
    // A sync copies files and does not run npm for the dependencies, so a first copy has no
    // node_modules.
    QVERIFY(!QFileInfo::exists(server + QStringLiteral("/node_modules")));
    QCOMPARE(readFile(server + QStringLiteral("/.env")), "NIMBO_CLAUDE_BIN=" + QFile::encodeName(f.systemClaude()) + "\n");
}

// Makes the copy fail and then expects the old installation complete and started again. The
// failure comes after the server was stopped, so leaving early without the restart would leave the
// agent down.
void TestNimboDeployment::syncFailedCopyKeepsInstalledServer()
{
    Fixture f;
    f.setUp(true);
    f.installLocalClaude();
    const QString bundled = f.bundle("2.0.0");
    // A socket cannot be copied, whoever runs the test.
    QLocalServer socket;
    // Listening on a full path creates the socket file there. QLocalServer removes it when it
    // closes, so the object has to stay alive until the sync has run.
    QVERIFY(socket.listen(bundled + QStringLiteral("/zz.sock")));

    const QString server = NimboManager::serverDir();
    writeFile(server + QStringLiteral("/package.json"), R"({"version":"1.0.0"})");
    writeFile(server + QStringLiteral("/node_modules/dep/index.js"), "dep");
    // The path is already right, which keeps a "Fixing Claude path" line out of the log and so
    // fixes the position of the failure line checked below.
    const QByteArray env = "FLOOP_AUTH_TOKEN=tok\nNIMBO_CLAUDE_BIN=" + QFile::encodeName(localClaude()) + "\n";
    writeFile(server + QStringLiteral("/.env"), env);

    f.m.syncServerIfNeeded();
    const QStringList log = f.log();
    QVERIFY(!log.contains(QStringLiteral("Server files updated")));
    // Index 2 follows "Server update available" at 0 and "Stopping server" at 1. Only the start of
    // the line is compared, since the reason after the colon depends on the copy error.
    QVERIFY2(log.at(2).startsWith(QStringLiteral("Server update failed — the installed server is kept: ")),
             qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QStringLiteral("Restarting server with updated code..."));
    // No src here: files that were copied before the socket was reached must not show up in the
    // installed folder.
    QCOMPARE(entries(server), (QStringList{QStringLiteral(".env"), QStringLiteral("node_modules"),
                                           QStringLiteral("package.json")}));
    QCOMPARE(readFile(server + QStringLiteral("/node_modules/dep/index.js")), QByteArray("dep"));
    QCOMPARE(readFile(server + QStringLiteral("/.env")), env);
    QCOMPARE(entries(NimboManager::nimboDir()), (QStringList{QStringLiteral("node"), QStringLiteral("server")}));
    QCOMPARE(f.calls(), (QStringList{QStringLiteral("unload ") + serverPlist, QStringLiteral("load ") + serverPlist}));
}

void TestNimboDeployment::syncInstallsTheBundledPackage()
{
    Fixture f;
    f.setUp(true);
    f.installLocalClaude();
    const QByteArray source = qgetenv("FG_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("FG_SOURCE_DIR is not set: run through ctest");
    // The variable is set just for the lookup and removed right after it, so that it does not stay
    // in the process environment for the tests that follow.
    qputenv("FG_RESOURCES_DIR", source + "/resources");
    const auto bundled = NimboManager::bundledServerResource();
    qunsetenv("FG_RESOURCES_DIR");
    QVERIFY(bundled);
    NimboManager::bundledServerURL = bundled;
    const QString server = NimboManager::serverDir();
    writeFile(server + QStringLiteral("/package.json"), R"({"version":"0.0.1"})");
    writeFile(server + QStringLiteral("/.env"), "NIMBO_CLAUDE_BIN=" + QFile::encodeName(localClaude()) + "\n");

    f.m.syncServerIfNeeded();
    QVERIFY(f.log().contains(QStringLiteral("Server files updated")));
    QCOMPARE(readFile(server + QStringLiteral("/package.json")), readFile(*bundled + QStringLiteral("/package.json")));
    QVERIFY(QFileInfo(server + QStringLiteral("/src/core/server.mjs")).isFile());

    // A second sync must find nothing to do. If the version in the real package.json could not be
    // read, the answer would be to update again, so this line also shows that it can.
    f.m.setActivityLog({});
    f.m.syncServerIfNeeded();
    QCOMPARE(f.log(), QStringList{QStringLiteral("Server is up to date")});
}

// Each row gives an .env, whether the local claude exists and whether the server runs, then the
// .env, log lines and launchctl calls expected. A restart belongs to a changed path on a running
// server; an unchanged file means no log line and no restart.
void TestNimboDeployment::fixClaudePath_data()
{
    // In env and the expectations, LOCAL is the agent's own claude and SYSTEM the one on the path.
    QTest::addColumn<QByteArray>("env"); // "-" = no .env
    QTest::addColumn<bool>("localExists");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QByteArray>("envAfter");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<QStringList>("calls");
    const QString unload = QStringLiteral("unload ") + serverPlist;
    const QString load = QStringLiteral("load ") + serverPlist;
    QTest::newRow("other path, server running")
        << QByteArray("A=1\nNIMBO_CLAUDE_BIN=/usr/local/bin/claude\n") << true << true
        << QByteArray("A=1\nNIMBO_CLAUDE_BIN=LOCAL\n")
        << QStringList{QStringLiteral("Fixing Claude path: /usr/local/bin/claude → LOCAL")} << QStringList{unload, load};
    // With no claude line to replace, one is appended after a blank line: "A=1\n" becomes
    // "A=1\n\nNIMBO_CLAUDE_BIN=LOCAL\n". The old path is empty, hence the two spaces before the
    // arrow in the log, and a stopped server is not started.
    QTest::newRow("no line, server stopped")
        << QByteArray("A=1\n") << true << false << QByteArray("A=1\n\nNIMBO_CLAUDE_BIN=LOCAL\n")
        << QStringList{QStringLiteral("Fixing Claude path:  → LOCAL")} << QStringList{};
    QTest::newRow("already local") << QByteArray("NIMBO_CLAUDE_BIN=LOCAL\n") << true << true
                                   << QByteArray("NIMBO_CLAUDE_BIN=LOCAL\n") << QStringList{} << QStringList{};
    // The first of two claude lines decides. It is already right, so the second one, /x, is left
    // standing and nothing is rewritten.
    QTest::newRow("first line counts") << QByteArray("NIMBO_CLAUDE_BIN=LOCAL\nNIMBO_CLAUDE_BIN=/x\n") << true << false
                                       << QByteArray("NIMBO_CLAUDE_BIN=LOCAL\nNIMBO_CLAUDE_BIN=/x\n") << QStringList{}
                                       << QStringList{};
    QTest::newRow("no .env") << QByteArray("-") << true << true << QByteArray("-") << QStringList{} << QStringList{};
    // The install cannot succeed without Node.js at NODEBIN, so the path recorded is that of the
    // claude on the system path, and the running server is restarted to pick it up.
    QTest::newRow("local missing, server running")
        << QByteArray("NIMBO_CLAUDE_BIN=/old\n") << false << true << QByteArray("NIMBO_CLAUDE_BIN=SYSTEM\n")
        << QStringList{QStringLiteral("Claude CLI not found locally — installing..."),
                       QStringLiteral("Installing Claude CLI using node at NODEBIN..."),
                       QStringLiteral("Node.js not found at NODEBIN"), QStringLiteral("Claude CLI installed: SYSTEM")}
        << QStringList{unload, load};
}

void TestNimboDeployment::fixClaudePath()
{
    QFETCH(QByteArray, env);
    QFETCH(bool, localExists);
    QFETCH(bool, running);
    QFETCH(QByteArray, envAfter);
    QFETCH(QStringList, log);
    QFETCH(QStringList, calls);
    Fixture f;
    if (localExists)
        f.installLocalClaude();
    // The rows are built before a Fixture exists, so they cannot know the temporary paths and
    // carry placeholders. The argument is taken by value because QByteArray::replace changes the
    // array it is called on.
    auto fill = [&](QByteArray s) {
        return s.replace("LOCAL", QFile::encodeName(localClaude()))
            .replace("SYSTEM", QFile::encodeName(f.systemClaude()))
            .replace("NODEBIN", QFile::encodeName(localNode()));
    };
    const QString server = NimboManager::serverDir();
    QDir().mkpath(server);
    if (env != "-")
        writeFile(server + QStringLiteral("/.env"), fill(env));
    if (running)
        f.m.setServerStatus(NimboServerStatus::running(0, NimboStats{}));

    f.m.fixClaudePathIfNeeded(server);
    drainEvents();
    // The restart is two steps apart: the stop now, the start a moment later.
    if (!calls.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(f.calls(), calls, 5000);
    else
        QTest::qWait(100);
    QCOMPARE(f.calls(), calls);
    QStringList expectedLog;
    for (const QString &line : log)
        expectedLog << QString::fromUtf8(fill(line.toUtf8()));
    QCOMPARE(f.log(), expectedLog);
    if (envAfter == "-")
        QVERIFY(!QFileInfo::exists(server + QStringLiteral("/.env")));
    else
        QCOMPARE(readFile(server + QStringLiteral("/.env")), fill(envAfter));
}

// The second row cleanses a home where nothing was installed. Apart from the foreign launch agent
// that only the first row writes, the outcome must be the same.
void TestNimboDeployment::cleanse_data()
{
    QTest::addColumn<bool>("installed");
    QTest::newRow("installed") << true;
    QTest::newRow("nothing installed") << false;
}

void TestNimboDeployment::cleanse()
{
    QFETCH(bool, installed);
    Fixture f;
    const QString logs = f.m.systemLocations().sharedLogDir;
    const QString agents = Paths::launchAgentsDir();
    if (installed) {
        writeFile(NimboManager::serverDir() + QStringLiteral("/.env"), "FLOOP_AUTH_TOKEN=tok\n");
        f.installLocalClaude();
        writeFile(agents + QStringLiteral("/com.duroveveze.server.plist"), "<plist/>");
        writeFile(agents + QStringLiteral("/com.duroveveze.chrome.plist"), "<plist/>");
        // Stands for a launch agent of some other program. The cleanse has to pick its own two
        // files by name and leave this one in place.
        writeFile(agents + QStringLiteral("/other.plist"), "<plist/>");
        writeFile(logs + QStringLiteral("/launchd.out.log"), "out");
    }
    // Fills in far more than may survive: the token, the user name and the API key are kept, while
    // the bot settings, repo folder, model and both flags have to go.
    NimboConfig full;
    full.floopAuthToken = QStringLiteral("tok");
    full.floopUsername = QStringLiteral("ana");
    full.anthropicApiKey = QStringLiteral("key");
    full.telegramBotToken = QStringLiteral("bot");
    full.telegramChatId = QStringLiteral("chat");
    full.nimboRepoDir = NimboManager::serverDir();
    full.setupComplete = true;
    full.autoStart = true;
    full.preferredModel = QStringLiteral("opus");
    full.nimboBotToken = QStringLiteral("nbt");
    f.m.setConfig(full);
    f.m.setServerStatus(NimboServerStatus::running(1, NimboStats{}));
    RunningWish w;
    w.clipId = QStringLiteral("c");
    f.m.setRunningWishes({w});
    f.m.setAllDispatches({NimboDispatch{}});
    // The old line must not be in the log afterwards: the cleanse empties the log and then writes
    // its single closing line.
    f.m.setActivityLog({QStringLiteral("earlier")});

    f.m.cleanseServer();

    QCOMPARE(f.log(), QStringList{QStringLiteral("Server cleansed — ready to reinstall")});
    // The agent home and the log folder must exist and be empty, also in the row where neither had
    // been filled before.
    QVERIFY(QFileInfo(NimboManager::nimboDir()).isDir());
    QCOMPARE(entries(NimboManager::nimboDir()), QStringList());
    QVERIFY(QFileInfo(logs).isDir());
    QCOMPARE(entries(logs), QStringList());
    // The shared log folder comes back with access for its owner alone.
    QCOMPARE(modeOf(logs), 0700);
    QCOMPARE(entries(agents), installed ? QStringList{QStringLiteral("other.plist")} : QStringList());
    NimboConfig kept;
    kept.floopAuthToken = QStringLiteral("tok");
    kept.floopUsername = QStringLiteral("ana");
    kept.anthropicApiKey = QStringLiteral("key");
    // Checked in memory and again from disk, since a config that was reset but not saved would
    // bring the old values back at the next load.
    QVERIFY(f.m.config() == kept);
    QVERIFY(NimboConfig::load() == kept);
    QVERIFY(!f.m.isSetupComplete());
    QCOMPARE(f.m.serverStatus().kind(), NimboServerStatus::Case::stopped);
    QVERIFY(f.m.runningWishes().isEmpty());
    QVERIFY(f.m.allDispatches().isEmpty());
    // Both agents are unloaded in both rows, even where no plist was ever written, so the call
    // does not depend on the file being there.
    QCOMPARE(f.calls(), (QStringList{QStringLiteral("unload ") + serverPlist,
                                     QStringLiteral("unload com.duroveveze.chrome.plist")}));
}

void TestNimboDeployment::cleanseNeverFollowsASharedLogLink()
{
    Fixture f;
    // Someone planted the shared log name as a link to a folder of theirs.
    const QString theirs = f.root.filePath(QStringLiteral("theirs"));
    writeFile(theirs + QStringLiteral("/keep.txt"), "keep");
    const QString shared = f.m.systemLocations().sharedLogDir;
    // The link takes the place of the folder the cleanse would normally empty. Following it would
    // delete keep.txt, which belongs to somebody else.
    QVERIFY(QFile::link(theirs, shared));
    f.m.cleanseServer();
    QCOMPARE(readFile(theirs + QStringLiteral("/keep.txt")), QByteArray("keep"));
    // The link itself also stays: it is neither removed nor swapped for a real folder.
    QVERIFY(QFileInfo(shared).isSymLink());
}

// A reinstall needs both the token and the user name. The refusal speaks of the auth token in
// either case, also when it is the name that is missing.
void TestNimboDeployment::reinstall_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("last");
    QTest::newRow("credentials") << "tok" << "ana" << "Reinstalling...";
    QTest::newRow("no user name") << "tok" << QString() << "Cannot reinstall — no auth token";
    QTest::newRow("no token") << QString() << "ana" << "Cannot reinstall — no auth token";
}

void TestNimboDeployment::reinstall()
{
    QFETCH(QString, token);
    QFETCH(QString, username);
    QFETCH(QString, last);
    Fixture f;
    NimboConfig c;
    // A null string in the row leaves the optional field unset, which is not the same as setting
    // it to an empty string.
    if (!token.isNull())
        c.floopAuthToken = token;
    if (!username.isNull())
        c.floopUsername = username;
    c.setupComplete = true;
    f.m.setConfig(c);
    writeFile(NimboManager::serverDir() + QStringLiteral("/package.json"), "{}");
    QCoro::waitFor(f.m.reinstallServer());
    // The cleanse line comes first in all three rows, so the credentials are looked at after the
    // cleanse and a refused reinstall still leaves the agent home empty.
    QCOMPARE(f.log(), (QStringList{QStringLiteral("Server cleansed — ready to reinstall"), last}));
    QCOMPARE(entries(NimboManager::nimboDir()), QStringList());
}

// Unlike a cleanse, an uninstall unloads both agents and deletes their plists but keeps the server
// folder with its .env, the bot token and the repo folder in the config.
void TestNimboDeployment::uninstallKeepsFiles()
{
    Fixture f;
    const QString agents = Paths::launchAgentsDir();
    writeFile(agents + QStringLiteral("/com.duroveveze.server.plist"), "<plist/>");
    writeFile(agents + QStringLiteral("/com.duroveveze.chrome.plist"), "<plist/>");
    writeFile(NimboManager::serverDir() + QStringLiteral("/.env"), "FLOOP_AUTH_TOKEN=tok\n");
    NimboConfig c;
    c.floopAuthToken = QStringLiteral("tok");
    c.telegramBotToken = QStringLiteral("bot");
    c.nimboRepoDir = NimboManager::serverDir();
    c.setupComplete = true;
    c.autoStart = true;
    f.m.setConfig(c);
    f.m.setServerStatus(NimboServerStatus::running(0, NimboStats{}));

    f.m.uninstallNimbo();

    // Exactly two fields change, and they become false rather than unset, which matters because
    // the comparison covers the whole config.
    NimboConfig expected = c;
    expected.setupComplete = false;
    expected.autoStart = false;
    QVERIFY(f.m.config() == expected);
    QVERIFY(NimboConfig::load() == expected);
    QCOMPARE(entries(agents), QStringList());
    QCOMPARE(readFile(NimboManager::serverDir() + QStringLiteral("/.env")), QByteArray("FLOOP_AUTH_TOKEN=tok\n"));
    QCOMPARE(f.calls(), (QStringList{QStringLiteral("unload ") + serverPlist,
                                     QStringLiteral("unload com.duroveveze.chrome.plist")}));
    // The stopped status may arrive some time after the call has returned, so it is polled instead
    // of compared once.
    QTRY_COMPARE_WITH_TIMEOUT(f.m.serverStatus().kind(), NimboServerStatus::Case::stopped, 5000);
    QCOMPARE(f.log(), QStringList());
}

// Runs under QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestNimboDeployment)
#include "tst_nimbo_deployment.moc"
