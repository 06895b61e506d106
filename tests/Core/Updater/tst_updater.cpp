/*
 * Runs UpdateChecker against a fake HTTP server and a throwaway home, from reading the version
 * manifest to replacing an installed app folder. Each case gets its own server, applications
 * folder and empty scratch space from init(), and cleanup() takes them down again. The install
 * cases build an archive, register it on the server, let foundUpdate() publish a manifest pointing
 * to it, then start and await the install with runInstall(). Hooks record relaunches and opened
 * pages in members instead of acting on the desktop, and those members are cleared before each
 * case.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "Log.h"
#include "Paths.h"
#include "ProcessRunner.h"
#include "Settings.h"
#include "TestHome.h"
#include "UpdateChecker.h"

#include <QJsonDocument>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTest>
#include <QCoro/QCoroTask>

namespace {
// Creates the parent folders and replaces an existing file. A failed QVERIFY returns from this
// helper only: the case is marked as failed, but its caller runs on. Without a mode the file keeps
// the permissions it was created with.
void writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions mode = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    if (mode)
        f.setPermissions(mode);
}

// A file that cannot be opened reads as empty, so comparing the result with expected non-empty
// content also catches a missing file.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Empty dmg and sha arguments leave their keys out of the JSON altogether, so the checker meets an
// absent key and not an empty string.
QByteArray manifest(const QString &version, const QString &dmg = {}, const QString &sha = {})
{
    QJsonObject o{{"version", version}, {"url", "https://floop-grip.example/releases"}, {"notes", "Fixes"}};
    if (!dmg.isEmpty())
        o.insert("dmg", dmg);
    if (!sha.isEmpty())
        o.insert("sha256", sha);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Mode 755, so that the install cases can check that the executable bit survives archiving,
// unpacking and copying.
const QFile::Permissions kExec = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
} // namespace

class TestUpdater : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void isNewer_data();
    void isNewer();
    void manifestStates_data();
    void manifestStates();
    void newerFindSticksAndDismissReturns();
    void noArchiveOpensReleasePage_data();
    void noArchiveOpensReleasePage();
    void installs_data();
    void installs();
    void installFailures_data();
    void installFailures();
    void failedCopyRestoresOldApp();

private:
    // A checker that has found version 9.0 with the given archive on the fake site.
    std::unique_ptr<UpdateChecker> foundUpdate(const QString &archivePath, const QString &sha = {});
    // An archive of `tree` (a folder in the test's scratch space) in the given kind.
    QByteArray archive(const QString &tree, const QString &kind);
    void runInstall(UpdateChecker &checker);

    // Both are rebuilt for each data row; the server is released before the home.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_server;
    // Filled by the log sink that init() sets, one entry per logged line.
    QStringList m_log;
    // Folders handed to relaunchHook. An entry here is also how runInstall() knows that an install
    // has got to its end.
    QStringList m_relaunched;
    QList<QUrl> m_opened;
};

// The version that manifests are measured against: 1.3 counts as newer, 1.2.0 as the same.
void TestUpdater::initTestCase() { QCoreApplication::setApplicationVersion(QStringLiteral("1.2.0")); }

// QTest calls this before every data row, not just once per test function. The order matters: the
// server must be listening before its address goes into the environment, and the variable must be
// set before the endpoints are reloaded, or the check would not go to this case's server.
void TestUpdater::init()
{
    m_home = std::make_unique<TestHome>();
    QDir(Paths::privateTemp()).removeRecursively(); // each case starts with an empty scratch folder
    m_server = std::make_unique<FakeHttpServer>();
    qputenv("FG_PROGRAM_WEB_URL", m_server->baseUrl().toUtf8());
    Endpoints::reload();
    // Installs go to a folder inside the scratch home, away from the real applications folder.
    Settings::setValue(QStringLiteral("zoderidez_applications_dir"), m_home->file(QStringLiteral("Apps")));
    m_log.clear();
    m_relaunched.clear();
    m_opened.clear();
    Log::setSink([this](const QString &line) { m_log.append(line); });
}

// Runs after a failed case too. The sink goes first because it captures this object: nothing
// logged while the server and home are torn down is then added to m_log.
void TestUpdater::cleanup()
{
    Log::setSink({});
    m_server.reset();
    m_home.reset();
}

// Versions compare piece by piece as numbers, so 10 beats 9 in the first row. A piece that is not
// a number is dropped: 1.2.1-beta becomes 1.2, which equals 1.2, and v2.0 keeps only its 0, which
// is below 1. Missing pieces count as zero, which makes 1.2 equal to 1.2.0.
void TestUpdater::isNewer_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");
    QTest::newRow("1.10 > 1.9") << "1.10" << "1.9" << true;
    QTest::newRow("1.2 = 1.2.0") << "1.2" << "1.2.0" << false;
    QTest::newRow("1.2.1-beta drops its last piece") << "1.2.1-beta" << "1.2" << false;
    QTest::newRow("v2.0 reads as 0") << "v2.0" << "1.0" << false;
    QTest::newRow("2 > 1.9.9") << "2" << "1.9.9" << true;
    QTest::newRow("older") << "1.1.9" << "1.2" << false;
    // Dropping the empty piece gives 1.3, which is newer than 1.2. Read as a zero it would give
    // 1.0.3, which is older.
    QTest::newRow("empty pieces dropped") << "1..3" << "1.2" << true;
    QTest::newRow("signs allowed") << "+2" << "1" << true;
    QTest::newRow("both empty") << "" << "" << false;
    QTest::newRow("anything above 0.0.0") << "0.0.1" << "0.0.0" << true;
}

void TestUpdater::isNewer()
{
    QFETCH(QString, candidate);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE(UpdateChecker::isNewer(candidate, current), newer);
}

// The error rows carry a manifest that would otherwise be accepted, so only the status can turn
// them down. Version and url are both required; dmg may be absent, but one of the wrong type
// spoils the whole manifest, while unknown keys do no harm.
void TestUpdater::manifestStates_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("available");
    QTest::newRow("newer") << 200 << manifest("1.3") << true;
    QTest::newRow("same") << 200 << manifest("1.2.0") << false;
    QTest::newRow("404") << 404 << manifest("1.3") << false;
    QTest::newRow("500") << 500 << manifest("1.3") << false;
    QTest::newRow("no url") << 200 << QByteArray(R"({"version":"1.3"})") << false;
    QTest::newRow("no version") << 200 << QByteArray(R"({"url":"https://x.example/"})") << false;
    QTest::newRow("version not a string") << 200 << QByteArray(R"({"version":1.3,"url":"https://x.example/"})") << false;
    QTest::newRow("dmg not a string") << 200 << QByteArray(R"({"version":"1.3","url":"https://x.example/","dmg":5})") << false;
    QTest::newRow("not json") << 200 << QByteArray("<html>") << false;
    QTest::newRow("extra keys ignored") << 200 << QByteArray(R"({"version":"1.3","url":"https://x.example/","x":[1]})") << true;
}

// One check makes exactly one request, even after a 500: there is no retry. latestVersion() stays
// empty unless an update is offered, so the "same" row leaves no version behind either.
void TestUpdater::manifestStates()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, available);
    m_server->on("GET", "/version.json", FakeResponse::json(status, body));
    UpdateChecker checker;
    QCoro::waitFor(checker.checkForUpdate());
    QCOMPARE(m_server->requestsTo(QStringLiteral("/version.json")).size(), 1);
    QCOMPARE(checker.updateAvailable(), available);
    QCOMPARE(checker.latestVersion().has_value(), available);
    if (available)
        QCOMPARE(*checker.latestVersion(), QStringLiteral("1.3"));
}

// The three answers for the one path are served in the order they are registered, one per check:
// found, failed, found again.
void TestUpdater::newerFindSticksAndDismissReturns()
{
    m_server->on("GET", "/version.json", FakeResponse::json(200, manifest("1.3")));
    m_server->on("GET", "/version.json", FakeResponse::json(500, QByteArray("{}")));
    m_server->on("GET", "/version.json", FakeResponse::json(200, manifest("1.3")));
    UpdateChecker checker;
    QCoro::waitFor(checker.checkForUpdate());
    QVERIFY(checker.updateAvailable());
    QCOMPARE(checker.updateURL(), QUrl(QStringLiteral("https://floop-grip.example/releases")));
    QCOMPARE(checker.updateNotes(), std::optional<QString>(QStringLiteral("Fixes")));

    // Dismissing only hides the offer. The version found stays known, as the check after the
    // failed request shows, and the next successful check offers it again.
    checker.dismiss();
    QVERIFY(!checker.updateAvailable());
    QCoro::waitFor(checker.checkForUpdate()); // a failed check changes nothing
    QVERIFY(!checker.updateAvailable());
    QCOMPARE(*checker.latestVersion(), QStringLiteral("1.3"));
    QCoro::waitFor(checker.checkForUpdate()); // the next opening finds it again
    QVERIFY(checker.updateAvailable());
}

void TestUpdater::noArchiveOpensReleasePage_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("opens");
    QTest::newRow("no dmg") << manifest("2.0") << true;
    // An archive from elsewhere over plain http is not fetched: the page is offered.
    QTest::newRow("http dmg elsewhere") << manifest("2.0", "http://downloads.example/f.tar.gz") << true;
    QTest::newRow("file dmg") << manifest("2.0", "file:///tmp/f.tar.gz") << true;
    // The version is still reported as available, but a page with a file address is never handed
    // to the opener.
    QTest::newRow("page not on the web")
        << QByteArray(R"({"version":"2.0","url":"file:///etc/passwd"})") << false;
}

// Without an archive it may fetch, installUpdate() finishes its work before it returns: no install
// is running, progress stays at 0, and the page has already been passed to the hook. That is why
// nothing is awaited here.
void TestUpdater::noArchiveOpensReleasePage()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, opens);
    m_server->on("GET", "/version.json", FakeResponse::json(200, body));
    UpdateChecker checker;
    checker.openUrlHook = [this](const QUrl &u) { m_opened.append(u); };
    QCoro::waitFor(checker.checkForUpdate());
    QVERIFY(checker.updateAvailable());
    checker.installUpdate();
    QVERIFY(!checker.isInstalling());
    QCOMPARE(m_opened.size(), opens ? 1 : 0);
    if (opens)
        QCOMPARE(m_opened.first(), QUrl(QStringLiteral("https://floop-grip.example/releases")));
    QCOMPARE(checker.installProgress(), 0.0);
}

// Both kinds are packed from inside the tree, so the app folder sits at the top of the archive
// with no path from the scratch space. If the archiver fails, this warns and returns whatever was
// written, which is empty when there is no file.
QByteArray TestUpdater::archive(const QString &tree, const QString &kind)
{
    const QString out = m_home->file(QStringLiteral("archive.") + kind);
    // zip adds to an archive that already exists, so a leftover one would carry old entries into
    // the new one.
    QFile::remove(out);
    ProcessResult r;
    if (kind == QStringLiteral("tar.gz"))
        r = ProcessRunner::run(QStringLiteral("tar"), {QStringLiteral("-czf"), out, QStringLiteral("-C"), tree, QStringLiteral(".")});
    else {
        // tar changes folder with -C; zip is started in the tree instead. Its -y option stores
        // symbolic links as links, which installs() relies on for index.html.
        ProcessSpec spec;
        spec.program = QStringLiteral("zip");
        spec.arguments = {QStringLiteral("-qry"), out, QStringLiteral(".")};
        spec.workingDirectory = tree;
        r = ProcessRunner::run(spec);
    }
    if (!r.succeeded())
        qWarning() << "archiver failed" << r.output;
    return readFile(out);
}

// The archive's path is appended to the fake server's own address. The hooks are in place before
// the checker is returned, so no caller can start an install that would really relaunch something.
// The check has finished by then, and updateAvailable() can be read at once.
std::unique_ptr<UpdateChecker> TestUpdater::foundUpdate(const QString &archivePath, const QString &sha)
{
    m_server->on("GET", "/version.json",
                 FakeResponse::json(200, manifest("9.0", m_server->baseUrl() + archivePath, sha)));
    UpdateChecker::Timing timing;
    timing.relaunchDelayMs = 10;
    auto checker = std::make_unique<UpdateChecker>(timing);
    checker->relaunchHook = [this](const QString &folder) { m_relaunched.append(folder); };
    checker->openUrlHook = [this](const QUrl &u) { m_opened.append(u); };
    QCoro::waitFor(checker->checkForUpdate());
    return checker;
}

// A failed install ends by clearing isInstalling(), a successful one by calling the relaunch hook,
// so either ends the wait. Installing must already be reported when installUpdate() returns;
// otherwise the wait could end before anything had happened.
void TestUpdater::runInstall(UpdateChecker &checker)
{
    checker.installUpdate();
    QVERIFY(checker.isInstalling());
    QTRY_VERIFY_WITH_TIMEOUT(!checker.isInstalling() || !m_relaunched.isEmpty(), 15000);
}

void TestUpdater::installs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("withSha");
    QTest::newRow("tar.gz") << "tar.gz" << false;
    QTest::newRow("zip with checksum") << "zip" << true;
}

void TestUpdater::installs()
{
    QFETCH(QString, kind);
    QFETCH(bool, withSha);
    const QString apps = Paths::applicationsDir();
    const QString installed = apps + QStringLiteral("/Floop-Grip.app");
    writeFile(installed + QStringLiteral("/Floop-Grip"), "old", kExec);
    // Exists only in the old app: if it is still there afterwards, the new app was merged into the
    // old folder instead of replacing it.
    writeFile(installed + QStringLiteral("/resources/old-only.txt"), "old");

    const QString tree = m_home->file(QStringLiteral("tree"));
    writeFile(tree + QStringLiteral("/Floop-Grip.app/Floop-Grip"), "#!/bin/sh\necho new\n", kExec);
    writeFile(tree + QStringLiteral("/Floop-Grip.app/resources/page.html"), "<p>new</p>");
    // The target is relative to the link's own folder, so the link still resolves once the app has
    // been unpacked and copied elsewhere.
    QVERIFY(QFile::link(QStringLiteral("resources/page.html"), tree + QStringLiteral("/Floop-Grip.app/index.html")));
    const QByteArray bytes = archive(tree, kind);
    QVERIFY(!bytes.isEmpty());
    m_server->on("GET", "/dl/update." + kind.toUtf8(), FakeResponse::text(200, bytes));

    // Taken over the exact bytes that the server sends; without it the manifest has no sha256 key
    // and the archive is installed unchecked.
    const QString sha = withSha ? QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())
                                : QString();
    auto checker = foundUpdate(QStringLiteral("/dl/update.") + kind, sha);
    QVERIFY(checker->updateAvailable());
    runInstall(*checker);

    QCOMPARE(checker->installError(), std::nullopt);
    // One relaunch, given the app folder and not the program inside it.
    QCOMPARE(m_relaunched, QStringList{installed});
    QCOMPARE(checker->installProgress(), 1.0);
    QCOMPARE(readFile(installed + QStringLiteral("/Floop-Grip")), QByteArray("#!/bin/sh\necho new\n"));
    QVERIFY(QFileInfo(installed + QStringLiteral("/Floop-Grip")).isExecutable());
    QVERIFY(QFileInfo(installed + QStringLiteral("/index.html")).isSymLink());
    QCOMPARE(readFile(installed + QStringLiteral("/index.html")), QByteArray("<p>new</p>"));
    QVERIFY(!QFileInfo::exists(installed + QStringLiteral("/resources/old-only.txt")));

    // Nothing is left behind in the private temporary folder.
    const QStringList left = QDir(Paths::privateTemp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    // Matches whole log lines, so the wording and the percentage of these steps are both fixed
    // here.
    QVERIFY(m_log.contains(QStringLiteral("[UpdateChecker] Downloading... (10%)")));
    QVERIFY(m_log.contains(QStringLiteral("[UpdateChecker] Mounting... (40%)")));
    QVERIFY(m_log.contains(QStringLiteral("[UpdateChecker] Relaunching... (100%)")));
}

// A refused download and a wrong checksum give the same message. The 404 row still sends a proper
// archive as its body, so the status alone must stop it.
void TestUpdater::installFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("content"); // "app", "noapp", "garbage"
    QTest::addColumn<bool>("badSha");
    QTest::addColumn<QString>("error");
    QTest::newRow("download 404") << 404 << "app" << false << "Failed to download update";
    QTest::newRow("checksum mismatch") << 200 << "app" << true << "Failed to download update";
    QTest::newRow("not an archive") << 200 << "garbage" << false << "Failed to mount DMG";
    QTest::newRow("no app inside") << 200 << "noapp" << false << "App not found in DMG";
}

void TestUpdater::installFailures()
{
    QFETCH(int, status);
    QFETCH(QString, content);
    QFETCH(bool, badSha);
    QFETCH(QString, error);
    const QString installed = Paths::applicationsDir() + QStringLiteral("/Floop-Grip.app");
    writeFile(installed + QStringLiteral("/Floop-Grip"), "old", kExec);

    const QString tree = m_home->file(QStringLiteral("tree"));
    if (content == QStringLiteral("app"))
        writeFile(tree + QStringLiteral("/Floop-Grip.app/Floop-Grip"), "new", kExec);
    else
        writeFile(tree + QStringLiteral("/Floop-Grip/Floop-Grip"), "new", kExec); // folder lacks ".app"
    const QByteArray bytes = content == QStringLiteral("garbage") ? QByteArray(4096, 'x') : archive(tree, QStringLiteral("tar.gz"));
    m_server->on("GET", "/dl/u.tar.gz", FakeResponse::text(status, bytes));

    // The wrong checksum has the 64 hex digits of a SHA-256, so what is tried is a mismatch and
    // not a malformed value.
    auto checker = foundUpdate(QStringLiteral("/dl/u.tar.gz"), badSha ? QString(64, QLatin1Char('0')) : QString());
    runInstall(*checker);
    QCOMPARE(checker->installError(), std::optional<QString>(error));
    QVERIFY(!checker->isInstalling());
    QVERIFY(checker->updateAvailable()); // the banner can offer it again
    QVERIFY(m_relaunched.isEmpty());
    QCOMPARE(readFile(installed + QStringLiteral("/Floop-Grip")), QByteArray("old"));
    // No extracted image stays behind.
    QVERIFY(QDir(Paths::privateTemp()).entryList({QStringLiteral("ZoderIdez-mount-*")}, QDir::Dirs).isEmpty());

    // Trying again clears the error and starts over.
    checker->installUpdate();
    QCOMPARE(checker->installError(), std::nullopt);
    QVERIFY(checker->isInstalling());
    QCOMPARE(checker->installProgress(), 0.1); // downloading again
    QTRY_VERIFY_WITH_TIMEOUT(!checker->isInstalling(), 15000);
    QCOMPARE(checker->installError(), std::optional<QString>(error));
}

void TestUpdater::failedCopyRestoresOldApp()
{
    // An applications folder so deep that a long path inside the new app goes past
    // the system's path limit: the copy fails half-way for real.
    QString apps = m_home->file(QStringLiteral("Apps"));
    // Each round adds 201 characters, so the folder's path ends between 3000 and 3200 long. That
    // still leaves room under Linux's limit of 4096 for the old app to be written there.
    while (apps.size() < 3000)
        apps += QLatin1Char('/') + QString(200, QLatin1Char('a'));
    QVERIFY(QDir().mkpath(apps));
    Settings::setValue(QStringLiteral("zoderidez_applications_dir"), apps);
    const QString installed = apps + QStringLiteral("/Floop-Grip.app");
    writeFile(installed + QStringLiteral("/Floop-Grip"), "old", kExec);

    const QString tree = m_home->file(QStringLiteral("tree"));
    writeFile(tree + QStringLiteral("/Floop-Grip.app/Floop-Grip"), "new", kExec);
    QString deep = tree + QStringLiteral("/Floop-Grip.app/resources");
    for (int i = 0; i < 6; ++i)
        deep += QLatin1Char('/') + QString(200, QLatin1Char('b'));
    writeFile(deep + QStringLiteral("/data.txt"), "deep");
    m_server->on("GET", "/dl/u.tar.gz", FakeResponse::text(200, archive(tree, QStringLiteral("tar.gz"))));

    auto checker = foundUpdate(QStringLiteral("/dl/u.tar.gz"));
    runInstall(*checker);
    QVERIFY(checker->installError().has_value());
    QVERIFY2(checker->installError()->startsWith(QStringLiteral("Could not")), qPrintable(*checker->installError()));
    QVERIFY(m_relaunched.isEmpty());
    // The working app is back where it was, whole.
    QCOMPARE(readFile(installed + QStringLiteral("/Floop-Grip")), QByteArray("old"));
    QVERIFY(QFileInfo(installed + QStringLiteral("/Floop-Grip")).isExecutable());
    // Only the new app has a resources folder, so its absence shows that the half-made copy was
    // cleared away before the old app came back.
    QVERIFY(!QFileInfo::exists(installed + QStringLiteral("/resources")));
    QVERIFY(!QFileInfo::exists(Paths::privateTemp() + QStringLiteral("/ZoderIdez-old.app")));
}

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
