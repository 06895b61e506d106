/*
 * Runs NimboManager's installers for Node.js, FFmpeg, Chromium and the Claude CLI in a temporary
 * home, with a local HTTP server for the downloads and small shell scripts for the programs; the
 * prerequisite list, the version check and the archive unpacking are tested on their own. Tests
 * that download put the server's address in an environment variable and reload Endpoints before
 * the installer starts. outcome() runs an installer to its end and turns a thrown error into a
 * value, which is then compared along with the activity log and the files on disk. Endpoints and
 * the bundled server URL outlive a test, so init() resets them.
 */
#include "Endpoints.h"
#include "NimboManager.h"
#include "NimboSetupError.h"
#include "NimboTestHome.h"
#include "NimboToolArchive.h"
#include "Paths.h"
#include "PrereqCheck.h"
#include "ProcessRunner.h"
#include "Settings.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTest>

namespace {
// The result of an installer as a plain value. kind stays empty on success and also for an
// exception that is not a NimboSetupError, so threw alone tells success from failure.
struct Outcome {
    bool threw = false;
    std::optional<NimboSetupError::Kind> kind;
    QString what;
};

// Takes the task by value so that the coroutine's own frame keeps it alive while it is suspended.
// An exception from the task comes out at co_await, inside the try block. The handler for
// NimboSetupError stands first because only it can keep the kind.
QCoro::Task<Outcome> capture(QCoro::Task<void> task)
{
    Outcome o;
    try {
        co_await std::move(task);
    } catch (const NimboSetupError &e) {
        o.threw = true;
        o.kind = e.kind();
        o.what = e.errorDescription();
    } catch (const std::exception &e) {
        o.threw = true;
        o.what = QString::fromUtf8(e.what());
    }
    co_return o;
}

// Blocks in an event loop until the task is done, then drains events before returning, so that the
// checks on log and progress come after them.
Outcome outcome(QCoro::Task<void> task)
{
    Outcome o = QCoro::waitFor(capture(std::move(task)));
    drainEvents();
    return o;
}

QString sha256Hex(const QByteArray &b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex()); }

// Leftover downloads or unpacking folders anywhere below the agent home.
QStringList leftovers()
{
    QStringList out;
    // Hidden is needed because two of the names looked for, .unpack- and .write-test, begin with a
    // dot and would otherwise be passed over. AllEntries brings in folders as well as files.
    QDirIterator it(NimboManager::nimboDir(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QString name = QFileInfo(p).fileName();
        // Goes by name alone, so an installed file that happened to end in .zip would be reported
        // too. The tests compare the result with an empty list, which makes a failure print the
        // paths that were left.
        if (name.startsWith(".unpack-") || name.endsWith(".part") || name.endsWith(".tar.gz") || name.endsWith(".zip")
            || name.endsWith(".tar.xz") || name == ".write-test")
            out << p;
    }
    return out;
}

// A Node.js distribution folder of fake files; `node` is the node script body.
QString nodeTree(const QString &base, const QByteArray &node, bool withNpm = true, bool executable = true)
{
    // Everything sits in one top folder with the distribution's name, since the installer looks
    // for exactly that folder in the archive; the "wrong top folder" row below shows the error
    // when it is absent.
    const QString top = base + "/" + NimboManager::nodeDistributionName();
    // Both branches give the same script. The second writes it as an ordinary file, with its own
    // shebang line and without the execute bit, and the archive carries that mode to the
    // installer.
    if (executable)
        FakeExecutable::write(top + "/bin", "node", node);
    else
        writeFile(top + "/bin/node", "#!/bin/sh\n" + node);
    if (withNpm) {
        writeFile(top + "/lib/node_modules/npm/bin/npm-cli.js", "// npm\n");
        // The link is relative, as seen from bin: ../lib leads to the lib folder beside it. It
        // therefore still resolves after the tree is unpacked and moved, while an absolute one
        // would point back at the source folder.
        QFile::link("../lib/node_modules/npm/bin/npm-cli.js", top + "/bin/npm");
    }
    return top;
}

// The path requested below the base address. The version also appears in the fake node's output
// and in the expected log lines, so they have to change together.
QString nodePath() { return "/dist/v22.14.0/" + NimboManager::nodeDistributionName() + ".tar.gz"; }
} // namespace

class TestNimboToolInstallers : public QObject {
    Q_OBJECT
private slots:
    void init();
    void prerequisites();
    void claudeVersion_data();
    void claudeVersion();
    void archiveEntries_data();
    void archiveEntries();
    void archiveRefusesEscapes();
    void installNode();
    void installNodeChecksum();
    void installNodeFailures_data();
    void installNodeFailures();
    void installNodeCannotWrite();
    void installNodePermissionFix();
    void installFFmpeg();
    void installChromium();
    void installChromiumFailures();
    void migrateToChromium();
    void installClaudeWithPrivateNode();
    void installClaudeNpmChoice();
    void installClaudeFailures();
    void claudeFailureShownWhole_data();
    void claudeFailureShownWhole();
};

// QtTest calls this before every test function and again before every data row. The variables are
// cleared first and reloaded second; the other way round Endpoints would keep the address of the
// previous test's server, which is gone by then.
void TestNimboToolInstallers::init()
{
    qunsetenv("FG_NODE_DOWNLOAD_URL");
    qunsetenv("FG_FFMPEG_DOWNLOAD_URL");
    qunsetenv("FG_CHROMIUM_DOWNLOAD_URL");
    Endpoints::reload();
    NimboManager::bundledServerURL.reset();
}

void TestNimboToolInstallers::prerequisites()
{
    TestHome home;
    NimboManager m;
    const QString sys = home.path() + "/sys";
    m.setSystemLocations(isolatedSystem(sys));
    PathGuard path("");

    // The size is compared before the entries are read by index, and the names before the details,
    // because all later checks in this test rely on this order.
    auto checks = m.checkPrerequisites();
    QCOMPARE(checks.size(), 4);
    const QStringList names = {checks[0].name, checks[1].name, checks[2].name, checks[3].name};
    QCOMPARE(names, QStringList({"Node.js 20+", "Nimbo Browser", "Claude CLI", "Nimbo Server"}));
    for (const auto &c : checks)
        QVERIFY2(!c.passed, qPrintable(c.name));
    QCOMPARE(checks[0].detail, QStringLiteral("Not found"));
    QCOMPARE(checks[1].detail, QStringLiteral("Not installed — will download on setup"));
    QCOMPARE(checks[2].detail, QStringLiteral("Not found"));
    QCOMPARE(checks[3].detail, QStringLiteral("Missing from app"));

    // Node.js 30 passes the list's check, though hasNode() refuses it.
    FakeExecutable::write(sys + "/bin", "node", "echo v30.1.0\n");
    const QString claude = FakeExecutable::write(sys + "/bin", "claude", "exit 0\n");
    // An empty file is enough for the browser's entry to pass, as the check does not start the
    // browser.
    writeFile(NimboManager::chromiumBinary(), "");
    // No folder is created at this path; the entry passes on the value being set.
    NimboManager::bundledServerURL = home.path() + "/app/nimbo-server";
    checks = m.checkPrerequisites();
    for (const auto &c : checks)
        QVERIFY2(c.passed, qPrintable(c.name));
    QCOMPARE(checks[0].detail, QStringLiteral("v30.1.0"));
    QCOMPARE(checks[1].detail, QStringLiteral("Chromium installed"));
    QCOMPARE(checks[2].detail, claude);
    QCOMPARE(checks[3].detail, QStringLiteral("Bundled"));
    QVERIFY(!m.hasNode());

    // A version below 20 fails, yet the detail still shows what was found, so the user can tell an
    // old Node.js from a missing one.
    FakeExecutable::write(sys + "/bin", "node", "echo v18.2.0\n");
    QVERIFY(!m.checkPrerequisites()[0].passed);
    QCOMPARE(m.checkPrerequisites()[0].detail, QStringLiteral("v18.2.0"));
}

// The rows surround the lowest supported version, 2.1.50. Numbers are compared from the left:
// 2.2.0 and 3.0.0 pass although their last number is below 50, and 2.0.99 fails although its last
// number is above it.
void TestNimboToolInstallers::claudeVersion_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("supported");
    QTest::newRow("2.1.50 with name") << QByteArray("echo '2.1.50 (Claude Code)'\n") << true;
    QTest::newRow("2.1.49") << QByteArray("echo 2.1.49\n") << false;
    QTest::newRow("2.2.0") << QByteArray("echo 2.2.0\n") << true;
    QTest::newRow("2.0.99") << QByteArray("echo 2.0.99\n") << false;
    // A higher major number does not help when the third number is absent: exactly as with 2.1,
    // two numbers are not accepted as a version.
    QTest::newRow("3.0 two numbers") << QByteArray("echo 3.0\n") << false;
    QTest::newRow("3.0.0") << QByteArray("echo 3.0.0\n") << true;
    QTest::newRow("2.1") << QByteArray("echo 2.1\n") << false;
    QTest::newRow("1.99.99") << QByteArray("echo 1.99.99\n") << false;
    // Splitting at the dots gives 2, an empty piece, 1, an empty piece and 50; without the empty
    // ones this is 2.1.50. In the next row "beta" drops out the same way.
    QTest::newRow("empty pieces skipped") << QByteArray("echo 2..1..50\n") << true;
    QTest::newRow("non-numbers skipped") << QByteArray("echo 2.beta.1.50\n") << true;
    // The printed version would be good enough, but the exit status of 1 makes the output count
    // for nothing.
    QTest::newRow("failing run") << QByteArray("echo 2.1.50; exit 1\n") << false;
}

void TestNimboToolInstallers::claudeVersion()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, supported);
    TestHome home;
    NimboManager m;
    m.setSystemLocations(isolatedSystem(home.path() + "/sys"));
    PathGuard path("");
    // Asked before the script exists, this shows that no other claude is found, so the second
    // answer can come only from the script written next.
    QVERIFY(!m.claudeSupportsbare()); // no agent command at all
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "claude", script);
    QCOMPARE(m.claudeSupportsbare(), supported);
}

// An empty "refused" means that the whole list is accepted. Otherwise it is the offending name
// exactly as listed, which the error message later shows to the user.
void TestNimboToolInstallers::archiveEntries_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("refused");
    // Names such as "a..b", "c.." and "..a" contain two dots but are ordinary names. Only a path
    // piece that is exactly two dots climbs, so a plain search for ".." in the text would refuse
    // too much.
    QTest::newRow("plain") << QStringList{"node/", "node/bin/node", "./a/b", "a..b/c..", "..a"} << QString();
    QTest::newRow("absolute") << QStringList{"ok", "/etc/passwd"} << "/etc/passwd";
    // Followed piece by piece, the depth goes to 1 at "a", back to 0 at the first "..", and to -1
    // at the second, which is outside the target.
    QTest::newRow("climbs") << QStringList{"a/../../x"} << "a/../../x";
    QTest::newRow("only dots") << QStringList{".."} << "..";
    // The backslash counts as a separator too, although on Linux it is a legal character in a file
    // name.
    QTest::newRow("backslash climb") << QStringList{"a\\..\\x"} << "a\\..\\x";
}

void TestNimboToolInstallers::archiveEntries()
{
    QFETCH(QStringList, names);
    QFETCH(QString, refused);
    QCOMPARE(NimboToolArchive::escapingEntry(names).value_or(QString()), refused);
}

void TestNimboToolInstallers::archiveRefusesEscapes()
{
    TestHome home;
    const QString src = home.path() + "/src";
    const QString into = home.path() + "/into";
    const auto env = QProcessEnvironment::systemEnvironment();
    QDir().mkpath(into);

    // A member named "../evil" (kept as written by -P).
    writeFile(home.path() + "/evil", "x");
    QDir().mkpath(src);
    writeFile(home.path() + "/a.tgz", packTree(src, {"../evil"}, false, {"-P"}));
    // The file had to exist to be packed. It is removed before unpacking because "into" lies
    // beside "src", so "../evil" from there means this same path; the check after extraction then
    // tells whether the member was written.
    QFile::remove(home.path() + "/evil");
    // extract() reports a refusal through ok and output instead of throwing, so the text can be
    // searched for the name of the member.
    auto r = QCoro::waitFor(NimboToolArchive::extract(home.path() + "/a.tgz", into, env, 10000));
    QVERIFY(!r.ok);
    QVERIFY2(r.output.contains("../evil"), qPrintable(r.output));
    QVERIFY(!QFile::exists(home.path() + "/evil"));

    // A link that points out of the folder is refused after unpacking, in tar and zip alike.
    for (bool zip : {false, true}) {
        // The link and the unpacked files of the tar round must be gone before the zip round, or
        // the second result could come from the first round's files.
        QDir(src).removeRecursively();
        QDir().mkpath(src + "/top");
        QFile::link("/etc", src + "/top/link");
        writeFile(src + "/top/file", "x");
        // The archive's name has no suffix, so extract() has to recognise tar and zip by their
        // content.
        writeFile(home.path() + "/l", packTree(src, {"top"}, zip));
        QDir(into).removeRecursively();
        QDir().mkpath(into);
        r = QCoro::waitFor(NimboToolArchive::extract(home.path() + "/l", into, env, 10000));
        QVERIFY2(!r.ok, zip ? "zip" : "tar");
        QVERIFY2(r.output.contains("top/link"), qPrintable(r.output));
    }

    // Relative links that stay inside are fine.
    QDir(src).removeRecursively();
    QFile::link("file", src + "/top/inside");
    QDir().mkpath(src + "/top");
    writeFile(src + "/top/file", "x");
    QFile::link("file", src + "/top/inside");
    writeFile(home.path() + "/ok.tgz", packTree(src, {"top"}));
    QDir(into).removeRecursively();
    QDir().mkpath(into);
    r = QCoro::waitFor(NimboToolArchive::extract(home.path() + "/ok.tgz", into, env, 10000));
    QVERIFY2(r.ok, qPrintable(r.output));
    // Reading through the link proves two things at once: the link was kept and it resolves to the
    // file unpacked beside it.
    QCOMPARE(readFile(into + "/top/inside"), QByteArray("x"));

    // Not an archive at all.
    writeFile(home.path() + "/page.html", "<html>Not found</html>");
    r = QCoro::waitFor(NimboToolArchive::extract(home.path() + "/page.html", into, env, 10000));
    QVERIFY(!r.ok);
    QCOMPARE(NimboToolArchive::kindOf(home.path() + "/page.html"), NimboToolArchive::Kind::unknown);
}

void TestNimboToolInstallers::installNode()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_NODE_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    const QString src = home.path() + "/src";
    nodeTree(src, "echo v22.14.0\n");
    const QByteArray archive = packTree(src, {NimboManager::nodeDistributionName()});
    server.on("GET", nodePath(), FakeResponse::text(200, archive));

    NimboManager m;
    QList<double> progress;
    QObject alive; // dies before the locals its connections capture
    // The signal also fires for changes other than progress. Zero and repeats of the last value
    // are dropped, which leaves the steps in order; a step backwards would still show up in the
    // list.
    connect(&m, &NimboManager::changed, &alive, [&] {
        if (m.installProgress() > 0 && (progress.isEmpty() || progress.last() != m.installProgress()))
            progress << m.installProgress();
    });
    // A stale earlier copy is replaced.
    writeFile(NimboManager::nimboDir() + "/node/stale", "old");

    const Outcome o = outcome(m.installNode());
    QVERIFY2(!o.threw, qPrintable(o.what));
    const QString dir = NimboManager::nimboDir();
    QVERIFY(QFileInfo(dir + "/node/bin/node").isExecutable());
    QVERIFY(!QFile::exists(dir + "/node/stale"));
    // symLinkTarget() returns an absolute path even for a relative link, hence the full path here.
    // It also shows that the link leads into the final folder and not into the temporary unpacking
    // folder.
    QCOMPARE(QFile::symLinkTarget(dir + "/node/bin/npm"), dir + "/node/lib/node_modules/npm/bin/npm-cli.js");
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(m.installStep(), NimboManager::InstallStep(NimboManager::InstallStep::Case::downloadingNode));
    QCOMPARE(progress, QList<double>({0.05, 0.2, 0.3}));
    // Whole megabytes by integer division: an archive of 3000 bytes divided by 1048576 gives 0, so
    // the expected text for a small test archive is "0MB".
    const QString size = QString::number(archive.size() / 1048576) + "MB";
    // The complete log is compared, so wording and order both count. section('-', -1) takes what
    // follows the last hyphen of the distribution name: a name ending in "-linux-x64" gives "x64".
    QCOMPARE(m.activityLog(), QStringList({
                                  "Checking permissions for " + dir + "...",
                                  "✅ Write permission OK",
                                  "Downloading Node.js v22.14.0 (" + NimboManager::nodeDistributionName().section('-', -1) + ")...",
                                  "✅ Downloaded Node.js (" + size + ")",
                                  "Extracting Node.js...",
                                  "✅ Extracted to " + dir + "/node",
                                  "✅ Node.js v22.14.0 working",
                                  "✅ npm found",
                              }));
    // One request means that neither the version nor a checksum is looked up on the server.
    QCOMPARE(server.requests.size(), 1);
}

void TestNimboToolInstallers::installNodeChecksum()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_NODE_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    nodeTree(home.path() + "/src", "echo v22.14.0\n");
    const QByteArray archive = packTree(home.path() + "/src", {NimboManager::nodeDistributionName()});
    server.on("GET", nodePath(), FakeResponse::text(200, archive));
    NimboManager m;
    writeFile(NimboManager::nimboDir() + "/node/bin/node", "previous");

    // Has the length and characters of a SHA-256 in hex, but is not the archive's. The old node
    // must still read "previous" afterwards, which holds only if the checksum is compared before
    // the installed folder is touched.
    Settings::setValue(NimboManager::nodeSha256Setting, QString(64, 'a'));
    Outcome o = outcome(m.installNode());
    QCOMPARE(o.what, QStringLiteral("npm install failed: Node.js download failed (checksum mismatch)"));
    QCOMPARE(readFile(NimboManager::nimboDir() + "/node/bin/node"), QByteArray("previous"));
    QCOMPARE(leftovers(), QStringList());

    // The upper-case form checks that the comparison ignores case. Here the same archive is
    // accepted, and hasNode() is true because the fake node has replaced the "previous" file.
    Settings::setValue(NimboManager::nodeSha256Setting, sha256Hex(archive).toUpper());
    o = outcome(m.installNode());
    QVERIFY2(!o.threw, qPrintable(o.what));
    QVERIFY(m.hasNode());
}

// "serve" picks a branch in the test below. "error" and "logLine" are compared as beginnings,
// because a refused transfer ends in a text from the network layer that can vary; an empty logLine
// leaves the log unchecked.
void TestNimboToolInstallers::installNodeFailures_data()
{
    QTest::addColumn<QString>("serve"); // what the server answers
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("404") << "404" << "npm install failed: Node.js download failed (HTTP 404)"
                         << "❌ Download returned HTTP 404";
    // The download itself succeeds with status 200, so this page is caught only when the unpacking
    // finds no archive format it knows.
    QTest::newRow("error page as 200") << "html" << "npm install failed: Node.js extraction failed: Not a tar.gz, tar.xz or zip archive"
                                       << "❌ Extraction failed: Not a tar.gz, tar.xz or zip archive";
    QTest::newRow("member climbs out") << "escape"
                                       << "npm install failed: Node.js extraction failed: Refused archive member outside the target folder: ../evil"
                                       << "❌ Extraction failed: Refused archive member outside the target folder: ../evil";
    QTest::newRow("wrong top folder") << "wrongtop"
                                      << "npm install failed: Node.js extraction failed: " + NimboManager::nodeDistributionName()
            + " is missing from the archive"
                                      << "";
    QTest::newRow("no npm") << "nonpm" << "npm install failed: Node.js installed but npm not found" << "";
    QTest::newRow("node never runs") << "broken"
                                     << "npm install failed: Node.js installed but won't run. Try: chmod +x ~/.duroveveze/node/bin/node"
                                     << "❌ Node binary exists but won't run — may need: chmod +x ~/.duroveveze/node/bin/node";
    QTest::newRow("transfer refused") << "closed" << "npm install failed: Node.js download failed: " << "❌ Download failed: ";
    // An address of another scheme is turned down with the wording of the cloneFailed kind, which
    // is why this row's message begins differently from the others.
    QTest::newRow("not http") << "ftp" << "Failed to clone DurovEveze: Invalid Node.js download URL" << "";
}

void TestNimboToolInstallers::installNodeFailures()
{
    QFETCH(QString, serve);
    QFETCH(QString, error);
    QFETCH(QString, logLine);
    TestHome home;
    FakeHttpServer server;
    // The working server is the default. Only the "closed" and "ftp" rows replace it, which is why
    // the environment variable is set after the whole chain of branches.
    QString base = server.baseUrl();
    const QString src = home.path() + "/src";
    QByteArray body;
    if (serve == "404") {
        server.on("GET", nodePath(), FakeResponse::text(404, "Not Found"));
    } else if (serve == "html") {
        body = "<html>Moved</html>";
    } else if (serve == "escape") {
        writeFile(home.path() + "/evil", "x");
        nodeTree(src, "echo v22.14.0\n");
        // The proper distribution folder is packed as well, so the archive would install if it
        // were not for this one member, and the refusal cannot be due to a missing top folder.
        body = packTree(src, {NimboManager::nodeDistributionName(), "../evil"}, false, {"-P"});
        QFile::remove(home.path() + "/evil");
    } else if (serve == "wrongtop") {
        FakeExecutable::write(src + "/node-v1/bin", "node", "echo v22.14.0\n");
        body = packTree(src, {"node-v1"});
    } else if (serve == "nonpm") {
        nodeTree(src, "echo v22.14.0\n", false);
        body = packTree(src, {NimboManager::nodeDistributionName()});
    } else if (serve == "broken") {
        nodeTree(src, "exit 1\n");
        body = packTree(src, {NimboManager::nodeDistributionName()});
    } else if (serve == "closed") {
        // Nothing listens on this port, so the connection is refused and no HTTP status exists to
        // report.
        base = "http://127.0.0.1:" + QString::number(closedLocalPort());
    } else if (serve == "ftp") {
        base = "ftp://127.0.0.1";
    }
    // Serves the body for the rows that built one. The 404 row has registered its answer already,
    // and the last two rows never reach this server.
    if (!body.isEmpty())
        server.on("GET", nodePath(), FakeResponse::text(200, body));
    qputenv("FG_NODE_DOWNLOAD_URL", base.toUtf8());
    Endpoints::reload();

    NimboManager m;
    const Outcome o = outcome(m.installNode());
    QVERIFY(o.threw);
    QVERIFY2(o.what.startsWith(error), qPrintable(o.what));
    if (!logLine.isEmpty())
        QVERIFY2(m.activityLog().last().startsWith(logLine), qPrintable(m.activityLog().join('\n')));
    // This has weight in the "escape" row, where the file was deleted after packing: if it exists
    // now, the unpacking wrote it outside the target.
    QVERIFY(!QFile::exists(home.path() + "/evil"));
    QCOMPARE(leftovers(), QStringList());
}

void TestNimboToolInstallers::installNodeCannotWrite()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_NODE_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    // A file in place of the folder makes writing impossible for every user. Removing permissions
    // instead would not stop a test run as root.
    writeFile(NimboManager::nimboDir(), "a file where the folder belongs");
    NimboManager m;
    const Outcome o = outcome(m.installNode());
    QCOMPARE(o.kind, NimboSetupError::Kind::npmFailed);
    // Between the dash and the advice stands the system's own reason, which can differ, so only
    // the beginning and the end of the message are compared.
    QVERIFY2(o.what.startsWith("npm install failed: Cannot write to " + NimboManager::nimboDir() + " — "), qPrintable(o.what));
    QVERIFY(o.what.endsWith(". Try running: mkdir -p ~/.duroveveze && chmod 755 ~/.duroveveze"));
    QVERIFY(m.activityLog().last().startsWith("❌ Cannot write to " + NimboManager::nimboDir() + ": "));
    // The write test comes before any download, so the server has seen nothing.
    QCOMPARE(server.requests.size(), 0);
}

void TestNimboToolInstallers::installNodePermissionFix()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_NODE_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    // The last argument leaves out the execute bit. The first attempt to run node therefore fails
    // and is logged, the installer sets the permission, and the second attempt works. Both log
    // lines are expected although the installation succeeds.
    nodeTree(home.path() + "/src", "echo v22.14.0\n", true, false);
    server.on("GET", nodePath(), FakeResponse::text(200, packTree(home.path() + "/src", {NimboManager::nodeDistributionName()})));
    NimboManager m;
    const Outcome o = outcome(m.installNode());
    QVERIFY2(!o.threw, qPrintable(o.what));
    QVERIFY(m.activityLog().contains("❌ Node binary exists but won't run — may need: chmod +x ~/.duroveveze/node/bin/node"));
    QVERIFY(m.activityLog().contains("✅ Node.js v22.14.0 working (after permission fix)"));
}

void TestNimboToolInstallers::installFFmpeg()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_FFMPEG_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    const QString src = home.path() + "/src";
    // Written as a plain file without the execute bit, so the isExecutable() check after the good
    // installation shows that the installer sets it.
    writeFile(src + "/ffmpeg-7.0.2-amd64-static/ffmpeg", "#!/bin/sh\necho ffmpeg version 7\n");
    writeFile(src + "/ffmpeg-7.0.2-amd64-static/ffprobe", "x");
    const QByteArray good = packTree(src, {"ffmpeg-7.0.2-amd64-static"});
    writeFile(src + "/readme/README", "nothing to run");
    // A valid archive with nothing to install: it unpacks without trouble, and the error comes
    // from ffmpeg not being found inside.
    const QByteArray empty = packTree(src, {"readme"});
    const QString served = "/ffmpeg/releases/ffmpeg-release-*";

    FakeResponse current;
    // The handler reads "current" at each request, so assigning a new reply changes the server's
    // answer without registering the path again.
    server.onHandler("GET", served, [&](const FakeRequest &) { return current; });
    NimboManager m;
    struct Case {
        FakeResponse reply;
        QString error;
    };
    const QList<Case> failing = {
        {FakeResponse::text(404, "gone"), "npm install failed: FFmpeg download failed (HTTP 404)"},
        {FakeResponse::text(200, empty), "npm install failed: FFmpeg extraction failed"},
        {FakeResponse::text(200, "<html>"), "npm install failed: FFmpeg extraction failed"},
    };
    // The failures run before the good installation; afterwards the check that no ffmpeg lies in
    // the agent home could no longer hold.
    for (const Case &c : failing) {
        current = c.reply;
        const Outcome o = outcome(m.installFFmpeg());
        QCOMPARE(o.what, c.error);
        // hasFFmpeg() may be true because of an ffmpeg elsewhere on the machine. In that case it
        // is enough that none was put below the agent home.
        QVERIFY(!m.hasFFmpeg() || !QFile::exists(NimboManager::nimboDir() + "/ffmpeg/ffmpeg"));
        QCOMPARE(leftovers(), QStringList());
    }

    current = FakeResponse::text(200, good);
    // Set only now: with a checksum in place, the two bad bodies above would have failed with a
    // mismatch before reaching the unpacking they are meant to test.
    Settings::setValue(NimboManager::ffmpegSha256Setting, sha256Hex(good));
    const Outcome o = outcome(m.installFFmpeg());
    QVERIFY2(!o.threw, qPrintable(o.what));
    const QString ffmpeg = NimboManager::nimboDir() + "/ffmpeg/ffmpeg";
    QVERIFY(QFileInfo(ffmpeg).isExecutable());
    QCOMPARE(m.runCheck(ffmpeg, {}).output, QStringLiteral("ffmpeg version 7\n"));
    QCOMPARE(m.resolveFFmpegBin(), ffmpeg);
    QVERIFY(server.requests.last().path.endsWith("-static.tar.xz"));
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(m.activityLog().first(), QStringLiteral("Installing FFmpeg..."));
    QCOMPARE(m.activityLog().last(), QStringLiteral("FFmpeg installed"));

    // An unexpected build is not installed over the good one.
    Settings::setValue(NimboManager::ffmpegSha256Setting, QString(64, '0'));
    QCOMPARE(outcome(m.installFFmpeg()).what, QStringLiteral("npm install failed: FFmpeg download failed (checksum mismatch)"));
    // The earlier ffmpeg is still there because the mismatch is found before anything is replaced.
    QVERIFY(QFileInfo(ffmpeg).isExecutable());
}

void TestNimboToolInstallers::installChromium()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_CHROMIUM_DOWNLOAD_URL", (server.baseUrl() + "/snapshots").toUtf8());
    Endpoints::reload();
    const QString src = home.path() + "/src";
    FakeExecutable::write(src + "/chrome-linux", "chrome", "exit 0\n");
    const QByteArray zip = packTree(src, {"chrome-linux"}, true);
    // The answer ends in a newline, while the next registered path has the bare number. The second
    // request matches only if the revision is trimmed before it goes into the address.
    server.on("GET", "/snapshots/Linux_x64/LAST_CHANGE", FakeResponse::text(200, "1234567\n"));
    server.on("GET", "/snapshots/Linux_x64/1234567/chrome-linux.zip", FakeResponse::text(200, zip));

    NimboManager m;
    const Outcome o = outcome(m.installChromium());
    QVERIFY2(!o.threw, qPrintable(o.what));
    QVERIFY(QFileInfo(NimboManager::chromiumBinary()).isExecutable());
    QVERIFY(m.hasChrome());
    QCOMPARE(m.activityLog(), QStringList({"Downloading Chromium...", "Extracting Chromium...", "Chromium installed"}));
    QCOMPARE(leftovers(), QStringList());
    // One request for the revision and one for the archive.
    QCOMPARE(server.requests.size(), 2);

    // Present: nothing is logged and nothing fetched.
    QVERIFY(!outcome(m.installChromium()).threw);
    QCOMPARE(m.activityLog().size(), 3);
    QCOMPARE(server.requests.size(), 2);

    // A fixed revision skips the lookup.
    QFile::remove(NimboManager::chromiumBinary());
    Settings::setValue(NimboManager::chromiumRevisionSetting, "1234567");
    QVERIFY(!outcome(m.installChromium()).threw);
    // The count goes from 2 to 3: the archive is fetched again, without a request to LAST_CHANGE.
    QCOMPARE(server.requests.size(), 3);
    QCOMPARE(server.requests.last().path, QStringLiteral("/snapshots/Linux_x64/1234567/chrome-linux.zip"));
    QVERIFY(m.hasChrome());
}

void TestNimboToolInstallers::installChromiumFailures()
{
    TestHome home;
    FakeHttpServer server;
    qputenv("FG_CHROMIUM_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    // The revision becomes part of the download path, so a text that would climb out of it is
    // turned down as an invalid address instead of being inserted.
    FakeResponse revision = FakeResponse::text(200, "12/../../x");
    FakeResponse archive = FakeResponse::text(200, "not a zip");
    // Both handlers capture their reply by reference; assigning to "revision" or "archive" below
    // changes what the next installation receives.
    server.onHandler("GET", "/Linux_x64/LAST_CHANGE", [&](const FakeRequest &) { return revision; });
    server.onHandler("GET", "/Linux_x64/77/chrome-linux.zip", [&](const FakeRequest &) { return archive; });
    NimboManager m;

    Outcome o = outcome(m.installChromium());
    QCOMPARE(o.kind, NimboSetupError::Kind::cloneFailed);
    QCOMPARE(o.what, QStringLiteral("Failed to clone DurovEveze: Invalid Chromium download URL"));

    // Unpacking fails: the archive is gone and the next call downloads again.
    revision = FakeResponse::text(200, "77");
    o = outcome(m.installChromium());
    QCOMPARE(o.what, QStringLiteral("npm install failed: Chromium extraction failed"));
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!m.hasChrome());
    QCOMPARE(outcome(m.installChromium()).what, o.what);
    QCOMPARE(server.requestsTo("/Linux_x64/77/chrome-linux.zip").size(), 2);

    // A zip without the browser inside is no install.
    writeFile(home.path() + "/src/chrome-linux/README", "x");
    archive = FakeResponse::text(200, packTree(home.path() + "/src", {"chrome-linux"}, true));
    QCOMPARE(outcome(m.installChromium()).what, QStringLiteral("npm install failed: Chromium extraction failed"));

    // The archive fails first, while the revision is still 77, because a failing lookup would end
    // the installation before the archive is requested. The messages differ only in the code: 503
    // belongs to the archive, 500 to the lookup.
    archive = FakeResponse::text(503, "busy");
    QCOMPARE(outcome(m.installChromium()).what, QStringLiteral("npm install failed: Chromium download failed (HTTP 503)"));
    revision = FakeResponse::text(500, "down");
    QCOMPARE(outcome(m.installChromium()).what, QStringLiteral("npm install failed: Chromium download failed (HTTP 500)"));

    // The scheme is checked for Chromium as well: a file address gives the same kind of error as
    // the malformed revision, and nothing is left on disk.
    qputenv("FG_CHROMIUM_DOWNLOAD_URL", "file:///tmp");
    Endpoints::reload();
    QCOMPARE(outcome(m.installChromium()).kind, NimboSetupError::Kind::cloneFailed);
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!m.hasChrome());
}

void TestNimboToolInstallers::migrateToChromium()
{
    TestHome home;
    FakeHttpServer server;
    server.on("GET", "/Linux_x64/LAST_CHANGE", FakeResponse::text(404, "no"));
    qputenv("FG_CHROMIUM_DOWNLOAD_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    NimboManager m;
    auto loc = isolatedSystem(home.path() + "/sys");
    const QString record = home.path() + "/calls";
    // Stands in for launchctl and appends its arguments as one line for each call. Appending
    // matters, since the migration calls it twice and both calls are compared in order.
    loc.launchctl = FakeExecutable::write(home.path() + "/tool", "launchctl", "echo \"$*\" >> '" + record.toUtf8() + "'\n");
    m.setSystemLocations(loc);
    const QString plist = NimboManager::launchAgentPath("com.duroveveze.chrome");
    // The path of Google Chrome in this property list is what makes needsChromiumMigration()
    // answer true.
    writeFile(plist, "<string>/Applications/Google Chrome.app/Contents/MacOS/Google Chrome</string>");
    QVERIFY(m.needsChromiumMigration());

    // Without a server folder the property list stays; the failed browser download is passed over.
    QVERIFY(!outcome(m.migrateToChromium()).threw);
    // The log goes from the download straight to completion: a failed download adds no line of its
    // own here and does not become an error of the migration.
    QCOMPARE(m.activityLog(), QStringList({"Migrating from Chrome to Chromium...", "Downloading Chromium...",
                                           "Migration complete — now using Chromium"}));
    QVERIFY(m.needsChromiumMigration());
    const QString agents = Paths::launchAgentsDir();
    // The agent is unloaded before it is loaded again with the same property list, so the job that
    // was running does not carry on with its old settings.
    QCOMPARE(QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts),
             QStringList({"unload " + plist, "load -w " + plist}));

    // With one, both agents are written for Chromium; a present browser is not fetched again.
    auto config = m.config();
    config.nimboRepoDir = NimboManager::serverDir();
    m.setConfig(config);
    writeFile(NimboManager::chromiumBinary(), "");
    // The first migration has already made requests, so the count is taken here and only the
    // difference made by the second one is judged.
    const int requests = server.requests.size();
    QVERIFY(!outcome(m.migrateToChromium()).threw);
    QCOMPARE(server.requests.size(), requests);
    QVERIFY(!m.needsChromiumMigration());
    QCOMPARE(readFile(plist), NimboManager::chromePlistContent(Paths::home(), m.launchdLogDir()).toUtf8());
    QVERIFY(QFile::exists(NimboManager::launchAgentPath("com.duroveveze.server")));
}

void TestNimboToolInstallers::installClaudeWithPrivateNode()
{
    TestHome home;
    NimboManager m;
    m.setSystemLocations(isolatedSystem(home.path() + "/sys"));
    PathGuard path("");
    const QString prefix = NimboManager::nimboDir() + "/node";
    const QString record = home.path() + "/args";
    // The fake node writes each of its arguments on a line of its own, so an argument with a space
    // in it would still be seen as one. It then prints a line and exits with 0, as a successful
    // npm would.
    const QString node = FakeExecutable::write(prefix + "/bin", "node",
                                               "printf '%s\\n' \"$@\" > '" + record.toUtf8() + "'\necho added 1 package\n");
    const QString cli = prefix + "/lib/node_modules/npm/bin/npm-cli.js";
    // May be empty, since the fake node never reads it; its presence alone makes the installer run
    // npm through node.
    writeFile(cli, "");
    QList<double> progress;
    QObject alive; // dies before the locals its connections capture
    connect(&m, &NimboManager::changed, &alive, [&] {
        if (m.installProgress() > 0 && (progress.isEmpty() || progress.last() != m.installProgress()))
            progress << m.installProgress();
    });

    const Outcome o = outcome(m.installClaude());
    QVERIFY2(!o.threw, qPrintable(o.what));
    // The npm script comes first because node is the program being run. With -g and --prefix npm
    // puts the command into the prefix's bin folder, the place where the claudeVersion test puts
    // its fake claude.
    QCOMPARE(QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts),
             QStringList({cli, "install", "-g", "@anthropic-ai/claude-code", "--prefix", prefix}));
    QCOMPARE(progress, QList<double>({0.35, 0.45}));
    QCOMPARE(m.installStep(), NimboManager::InstallStep(NimboManager::InstallStep::Case::installingClaude));
    // The logged command is written as for a shell: the paths stand in quotes, the plain words do
    // not, so a user could paste the line into a terminal.
    QCOMPARE(m.activityLog(),
             QStringList({"Installing Claude CLI using node at " + node + "...",
                          "Running: '" + node + "' '" + cli + "' install -g @anthropic-ai/claude-code --prefix '" + prefix + "'",
                          "Claude CLI installed ✅"}));
}

// Three arrangements of node and npm are tried in turn with one manager. Each run overwrites the
// record file, so it describes the latest run, while the activity log keeps growing.
void TestNimboToolInstallers::installClaudeNpmChoice()
{
    TestHome home;
    NimboManager m;
    const QString sys = home.path() + "/sys";
    auto loc = isolatedSystem(sys);
    const QString prefix = NimboManager::nimboDir() + "/node";
    const QString record = home.path() + "/args";
    // $0 is recorded along with the arguments because the question here is which program was
    // started, npm itself or node with a script.
    const QByteArray recorder = "printf '%s\\n' \"$0\" \"$@\" > '" + record.toUtf8() + "'\n";
    PathGuard path("");

    // Node.js only in a system folder with npm beside it and no npm-cli.js next to it.
    loc.nodeCandidates = {sys + "/usr/local/bin/node"};
    m.setSystemLocations(loc);
    FakeExecutable::write(sys + "/usr/local/bin", "node", "exit 0\n");
    const QString npm = FakeExecutable::write(sys + "/usr/local/bin", "npm", recorder);
    QVERIFY2(!outcome(m.installClaude()).threw, qPrintable(m.activityLog().join('\n')));
    QCOMPARE(QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts),
             QStringList({npm, "install", "-g", "@anthropic-ai/claude-code", "--prefix", prefix}));
    QCOMPARE(m.activityLog()[1], "Running: '" + npm + "' install -g @anthropic-ai/claude-code --prefix '" + prefix + "'");

    // npm-cli.js found relative to that node's folder wins over npm.
    const QString relative = sys + "/usr/local/lib/node_modules/npm/bin/npm-cli.js";
    writeFile(relative, "");
    // In the first arrangement npm was the program to be started and did the recording. Now node
    // is expected to run the script, so node has to be the recorder.
    FakeExecutable::write(sys + "/usr/local/bin", "node", recorder);
    QVERIFY(!outcome(m.installClaude()).threw);
    // The program and its first argument are enough to show the choice; the remaining arguments
    // were compared above.
    QCOMPARE(QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts).mid(0, 2),
             QStringList({sys + "/usr/local/bin/node", relative}));

    // Neither: npm from the search path, with the node folder in front of it.
    QDir(sys + "/usr").removeRecursively();
    // This node has neither an npm beside it nor an npm-cli.js at the relative place, which leaves
    // only a search for npm by name. The changed locations count only after they are handed to the
    // manager again.
    loc.nodeCandidates = {sys + "/opt/node"};
    m.setSystemLocations(loc);
    FakeExecutable::write(sys + "/opt", "node", "exit 0\n");
    // This npm records the PATH it was given instead of its arguments.
    FakeExecutable::write(sys + "/bin", "npm", "printf '%s' \"$PATH\" > '" + record.toUtf8() + "'\n");
    QVERIFY(!outcome(m.installClaude()).threw);
    // The folder of the chosen node comes first, so that an npm script that looks up node by name
    // finds this one; the private bin folder follows. What comes after these two is not compared.
    QVERIFY(QString::fromUtf8(readFile(record)).startsWith(sys + "/opt:" + NimboManager::nimboDir() + "/node/bin:"));
    QVERIFY(m.activityLog().contains("Running: PATH='" + sys + "/opt':$PATH npm install -g @anthropic-ai/claude-code --prefix '"
                                     + prefix + "'"));
}

void TestNimboToolInstallers::installClaudeFailures()
{
    TestHome home;
    NimboManager m;
    m.setSystemLocations(isolatedSystem(home.path() + "/sys"));
    PathGuard path("");
    qputenv("FG_NODE_DOWNLOAD_URL", "https://nodejs.example.org");
    Endpoints::reload();
    const QString node = NimboManager::nimboDir() + "/node/bin/node";

    Outcome o = outcome(m.installClaude());
    // The host in the advice is taken from the configured download address, so a changed address
    // also changes where the user is sent.
    QCOMPARE(o.what, "npm install failed: Node.js not found at " + node + " — install Node.js first from nodejs.example.org");
    QCOMPARE(m.activityLog().last(), "Node.js not found at " + node);

    // A failing npm with long output: 300 characters logged, at most 200 shown.
    const QByteArray longOutput = QByteArray(150, 'a') + QByteArray(150, 'b') + QByteArray(100, 'c');
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "node", "printf '" + longOutput + "'\nexit 1\n");
    writeFile(NimboManager::nimboDir() + "/node/lib/node_modules/npm/bin/npm-cli.js", "");
    o = outcome(m.installClaude());
    QCOMPARE(o.kind, NimboSetupError::Kind::npmFailed);
    QCOMPARE(o.what, "npm install failed: Claude CLI install failed. Make sure you have internet access.\n\n"
                         + QString::fromLatin1(longOutput.left(200)) + QChar(0x2026));
    QCOMPARE(m.activityLog().last(), "Claude CLI install failed: " + QString::fromLatin1(longOutput.left(300)));
    // The progress stays at the value set when the installation began; 0.45 is reached only on
    // success.
    QCOMPARE(m.installProgress(), 0.35);
}

// The rows give npm's output and the text the failure card shows for it. The limit is 200
// characters, except that the path of npm's log file is added whole even when this makes the text
// longer.
void TestNimboToolInstallers::claudeFailureShownWhole_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("shown");
    // The older two-line form: the sentence ends with its line, and the path follows on the next
    // one after a repeated "npm ERR!" and padding. The card joins them into one line without the
    // repetition.
    const QString logLine = QStringLiteral("npm ERR! A complete log of this run can be found in:\nnpm ERR!     "
                                           "/home/maria/.duroveveze/npm-cache/_logs/2026-12-15T19_08_49_123Z-debug-0.log\n");
    const QString head = QStringLiteral("npm ERR! code E404\nnpm ERR! 404 Not Found - GET "
                                        "https://registry.npmjs.org/@anthropic-ai%2fclaude-code - Not found\n");
    const QString npmLog = head + logLine;
    QVERIFY(npmLog.size() > 200);
    const QString logFile = QStringLiteral("npm ERR! A complete log of this run can be found in: "
                                           "/home/maria/.duroveveze/npm-cache/_logs/2026-12-15T19_08_49_123Z-debug-0.log");
    QTest::newRow("npm log: its file whole, on a line of its own") << npmLog << head + logFile;
    const QString tail = QStringLiteral("npm ERR! A complete log of this run can be found in: "
                                        "/home/maria/.npm/_logs/2026-12-15T19_08_49_123Z-debug-0.log\n");
    // Each "head" is 115 characters, so this is 345. The first head and the first line of the
    // second make 133; the next line would run to about 230, so the text is cut at the line end
    // before it, followed by an ellipsis and the log file's line.
    const QString many = head + head + head;
    QTest::newRow("npm 9's one-line log, after a long output: cut at a line end, then the file")
        << many + tail << head + QStringLiteral("npm ERR! code E404") + QChar(0x2026) + QLatin1Char('\n') + tail.trimmed();
    // An ellipsis stands where the path would be, so there is no file to add. The text is 168
    // characters, below the limit, and is shown unchanged.
    QTest::newRow("a cut file name is no file")
        << head + QStringLiteral("npm ERR! A complete log of this run can be found in:\u2026")
        << head + QStringLiteral("npm ERR! A complete log of this run can be found in:\u2026");
    const QString words = QStringLiteral("npm ERR! network request to https://registry.npmjs.org/@anthropic-ai%2fclaude-code "
                                         "failed, reason: getaddrinfo EAI_AGAIN registry.npmjs.org while it was "
                                         "resolving the name of the registry /home/maria/.duroveveze/node/lib/x.json");
    // Guards the row itself: the text must be over the limit, and its last space before the limit
    // must lie beyond 150, so that the expected cut is near the limit and not far back.
    QVERIFY(words.size() > 200 && words.lastIndexOf(QLatin1Char(' '), 199) > 150);
    QTest::newRow("one long line: ends at a word end")
        << words << words.left(words.lastIndexOf(QLatin1Char(' '), 199)) + QChar(0x2026);
    // 199 x and one y make 200 characters, and the next one is a space. The limit falls exactly on
    // a word end, so all 200 are kept and nothing is given up to look for an earlier space.
    const QString exact = QString(199, QLatin1Char('x')) + QStringLiteral("y and more");
    QTest::newRow("a word ends at the cut") << exact << exact.left(200) + QChar(0x2026);
    QTest::newRow("short: whole") << QStringLiteral("npm ERR! code EACCES\n") << QStringLiteral("npm ERR! code EACCES\n");
    // Each emoji takes two UTF-16 units, starting at position 11, so one pair covers positions 199
    // and 200 and a plain cut at 200 would split it. The only space is at position 10, and the cut
    // goes back there.
    const QString emoji = QString(10, QLatin1Char('a')) + QStringLiteral(" ") + QString::fromUtf8("\U0001F600").repeated(250);
    QTest::newRow("one word past the cut, whole characters")
        << emoji << QString(10, QLatin1Char('a')) + QChar(0x2026);
}

// What the setup's failure card shows of npm's output: never a file name or
// word cut in two.
void TestNimboToolInstallers::claudeFailureShownWhole()
{
    QFETCH(QString, output);
    QFETCH(QString, shown);
    TestHome home;
    NimboManager m;
    m.setSystemLocations(isolatedSystem(home.path() + "/sys"));
    PathGuard path("");
    const QString printed = home.file(QStringLiteral("npm-output"));
    writeFile(printed, output.toUtf8());
    // The output is read from a file, not put into the script, because printf would take the "%2f"
    // of the registry address as a format and quotes would need escaping. cat has its full path so
    // that it does not depend on the search path set above.
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "node", "/bin/cat '" + printed.toUtf8() + "'\nexit 1\n");
    writeFile(NimboManager::nimboDir() + "/node/lib/node_modules/npm/bin/npm-cli.js", "");
    const Outcome o = outcome(m.installClaude());
    QCOMPARE(o.kind, NimboSetupError::Kind::npmFailed);
    // Compared in full, including the blank line between the fixed sentence and npm's output, so
    // that text added or lost at the cut is noticed.
    QCOMPARE(o.what, "npm install failed: Claude CLI install failed. Make sure you have internet access.\n\n" + shown);
}

QTEST_GUILESS_MAIN(TestNimboToolInstallers)
#include "tst_nimbotoolinstallers.moc"
