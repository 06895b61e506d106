#include "AgentFixture.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace fixture;

namespace {
// A stand-in browser that writes its arguments, one per line, next to itself.
QString fakeChromium()
{
    // The script goes exactly where the manager looks for its browser. It names its output after
    // $0, so launchedWith() finds it only when the browser is started by this same path.
    const QString binary = NimboManager::chromiumBinary();
    const QFileInfo info(binary);
    QDir().mkpath(info.absolutePath());
    return FakeExecutable::write(info.absolutePath(), info.fileName(),
                                 "printf '%s\\n' \"$@\" > \"$0.args\"\n");
}

// Gives an empty list both when the browser was never started and when its output is not there
// yet, so a test that expects a launch has to poll.
QStringList launchedWith()
{
    const QString text = QString::fromUtf8(readFile(NimboManager::chromiumBinary() + QStringLiteral(".args")));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList openedTabs(const FakeHttpServer &devTools)
{
    QStringList out;
    for (const FakeRequest &r : devTools.requestsTo(QStringLiteral("/json/new")))
        out << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.query.toString(QUrl::FullyEncoded);
    return out;
}
} // namespace

// Qt Test runs a slot once per row of the _data slot that shares its name, so every row gets its
// own home, fakes and manager.
class TestNimboBrowser : public QObject {
    Q_OBJECT
private slots:
    void resetWipesProfileAndReopensTabs();
    void launchStartsBrowserWithAgentProfile();
    void launchWithoutBrowserStartsNothing();
    void openLoginPage_data();
    void openLoginPage();
    void foreignDevToolsListenerGetsNoTab();
    void loginPageMustBeWebAddress_data();
    void loginPageMustBeWebAddress();
    void serviceLogins_data();
    void serviceLogins();
};

// Follows a reset to its last step. The sign-in rows arrive after the tabs, so waiting for the
// single row first means the earlier steps can then be checked in one go.
void TestNimboBrowser::resetWipesProfileAndReopensTabs()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent;
    agent.on("GET", QStringLiteral("/login-status"),
             FakeResponse::json(200, QByteArray(R"({"services":[{"name":"x","loggedIn":true}]})")));
    FakeHttpServer devTools;
    devTools.on("PUT", QStringLiteral("/json/new"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    aim(m, agent.baseUrl(), devTools.baseUrl(), tools.path());
    int raised = 0;
    m.raiseBrowserWindow = [&] { ++raised; };
    const QString profile = NimboManager::browserProfileDir();
    // A leftover file in the old profile; the empty directory listing further down proves that the
    // reset removed it.
    QVERIFY(writeFile(profile + QStringLiteral("/Default/Cookies"), "old"));

    m.resetNimboChrome();
    QTRY_COMPARE_WITH_TIMEOUT(m.serviceStatuses().size(), 1, 5000);
    QTRY_COMPARE(raised, 4);

    // Unload, end every browser on the profile, then load again.
    const QStringList steps = calls(tools.path());
    QCOMPARE(steps.size(), 3);
    QCOMPARE(steps[0], QStringLiteral("launchctl unload ") + plist(NimboManager::chromeLabel));
    QCOMPARE(steps[2], QStringLiteral("launchctl load -w ") + plist(NimboManager::chromeLabel));
    QVERIFY(steps[1].startsWith(QStringLiteral("pkill -f ")));
    // Skips the nine characters of "pkill -f ", leaving the pattern itself. The tool records its
    // arguments joined by spaces, so a pattern containing spaces is still complete.
    const QRegularExpression pattern(steps[1].mid(9));
    QVERIFY(pattern.match(QStringLiteral("chrome --user-data-dir=") + profile + QStringLiteral(" --no-first-run")).hasMatch());
    // A near-miss path must not match: an unescaped dot in the pattern would accept any character,
    // including the x used here, and browsers on another directory would be ended too.
    QVERIFY(!pattern.match(QStringLiteral("chrome --user-data-dir=") + home.path() + QStringLiteral("/xduroveveze/browser-profile")).hasMatch());

    QVERIFY(QFileInfo(profile).isDir());
    QCOMPARE(QDir(profile).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // It holds the user's sign-ins: the user's alone, whatever the umask.
    const int ownerGroupOthers = 0x7077;
    // The mask leaves out Qt's 0x0700 "User" bits, which describe the current user and would
    // repeat the owner's rights. What remains must be 0x7000: read, write and enter for the owner,
    // nothing for group or others.
    QCOMPARE(QFileInfo(profile).permissions() & ownerGroupOthers,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QStringList expected;
    for (const QString &page : NimboManager::defaultBrowserTabs())
        expected << QStringLiteral("PUT ") + page;
    QCOMPARE(openedTabs(devTools), expected);
    // The sign-in states are read after the tabs were asked for.
    QCOMPARE(agent.requests.size(), 1);
}

void TestNimboBrowser::launchStartsBrowserWithAgentProfile()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer devTools;
    NimboManager m;
    aim(m, closedBase(), devTools.baseUrl(), tools.path());
    // Has to be in place before the launch, since a missing binary sends the manager down the
    // install path instead.
    fakeChromium();

    m.launchNimboChrome();
    QTRY_VERIFY(!launchedWith().isEmpty());
    // Compares the full list, so an extra, missing or reordered argument fails. The debugging port
    // must be the one in devToolsBase, because tabs are later requested there.
    QCOMPARE(launchedWith(),
             (QStringList{QStringLiteral("--user-data-dir=") + NimboManager::browserProfileDir(),
                          QStringLiteral("--remote-debugging-port=%1").arg(devTools.port()),
                          QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check")}));
}

void TestNimboBrowser::launchWithoutBrowserStartsNothing()
{
    TestHome home;
    QTemporaryDir tools;
    // The browser cannot be fetched: the launch installs once, says why it failed and starts nothing.
    qputenv("FG_CHROMIUM_DOWNLOAD_URL", closedBase().toUtf8());
    // The changed variable takes effect through this reload, so it comes before the launch that
    // reads the download address.
    Endpoints::reload();
    // A failing QCOMPARE returns from the function at once; the guard still puts the address back,
    // so later tests do not inherit the closed port.
    const auto restore = qScopeGuard([] {
        qunsetenv("FG_CHROMIUM_DOWNLOAD_URL");
        Endpoints::reload();
    });
    NimboManager m;
    aim(m, closedBase(), closedBase(), tools.path());
    m.launchNimboChrome();
    // Waiting for the third line means the download has already failed, so the absence of the
    // arguments file below is checked after the attempt has ended.
    QTRY_COMPARE(m.activityLog().size(), 3);
    QCOMPARE(m.activityLog().first(), QStringLiteral("Chromium not installed — installing..."));
    QCOMPARE(m.activityLog().at(1), QStringLiteral("Downloading Chromium..."));
    QVERIFY(m.activityLog().last().startsWith(QStringLiteral("Chromium install failed: ")));
    QVERIFY(!QFileInfo::exists(NimboManager::chromiumBinary() + QStringLiteral(".args")));
}

void TestNimboBrowser::openLoginPage_data()
{
    QTest::addColumn<QList<int>>("versionReplies"); // /json/version answers in turn; the last repeats
    QTest::addColumn<bool>("launches");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("versionChecks");

    QTest::newRow("browser up: tab at once") << QList<int>{200} << false << true << 1;
    // First check 404, so the browser is launched; first wait 404, second wait 200, then the tab.
    // That makes three checks, with two of the four attempts unused.
    QTest::newRow("browser down, answers on the second wait") << QList<int>{404, 404, 200} << true << true << 3;
    QTest::newRow("browser never answers") << QList<int>{404} << true << false << 5; // 1 + 4 attempts
}

void TestNimboBrowser::openLoginPage()
{
    QFETCH(QList<int>, versionReplies);
    QFETCH(bool, launches);
    QFETCH(bool, opens);
    QFETCH(int, versionChecks);

    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer devTools;
    for (int status : versionReplies)
        devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(status, QByteArray("{}")));
    devTools.on("PUT", QStringLiteral("/json/new"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    aim(m, closedBase(), devTools.baseUrl(), tools.path());
    int raised = 0;
    m.raiseBrowserWindow = [&] { ++raised; };
    fakeChromium();

    // The address carries a query of its own, which must reach the DevTools endpoint unchanged
    // instead of being split off or encoded again.
    const QString page = QStringLiteral("https://accounts.example.com/login?next=/home");
    m.openLoginPage(page);
    QTRY_COMPARE(devTools.requestsTo(QStringLiteral("/json/version")).size(), versionChecks);
    // An expected tab can be polled for, but its absence cannot. The fixed 150 ms is several times
    // the 20 ms wait interval, so a sixth check or a late tab would show up in the counts below.
    if (opens)
        QTRY_COMPARE(raised, 1);
    else
        QTest::qWait(150);
    QCOMPARE(openedTabs(devTools), opens ? QStringList{QStringLiteral("PUT ") + page} : QStringList());
    QCOMPARE(devTools.requestsTo(QStringLiteral("/json/version")).size(), versionChecks);
    if (launches)
        QTRY_VERIFY(!launchedWith().isEmpty());
    else
        QVERIFY(launchedWith().isEmpty());
}

// An endpoint that answers properly is not enough: when the listening socket belongs to another
// user, the login address must not be sent to it, and the log says why.
void TestNimboBrowser::foreignDevToolsListenerGetsNoTab()
{
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer devTools;
    devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));
    devTools.on("PUT", QStringLiteral("/json/new"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    aim(m, closedBase(), devTools.baseUrl(), tools.path());
    // The fake runs as the current user, so the expected uid is moved by one to create the
    // mismatch.
    m.loopbackOwner.uid = NimboLoopbackOwner::currentUid() + 1; // the listener now belongs to someone else
    int raised = 0;
    m.raiseBrowserWindow = [&] { ++raised; };

    m.openLoginPage(QStringLiteral("https://accounts.example.com/login"));
    QTRY_COMPARE(m.activityLog().size(), 1);
    QVERIFY(m.activityLog().first().startsWith(QStringLiteral("Did not open a tab in the agent browser: ")));
    QCOMPARE(devTools.requestsTo(QStringLiteral("/json/new")).size(), 0);
    QCOMPARE(raised, 0);
}

void TestNimboBrowser::loginPageMustBeWebAddress_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("local file") << QStringLiteral("file:///etc/passwd");
    QTest::newRow("script") << QStringLiteral("javascript:alert(1)");
    // Has an accepted scheme and is still refused, so looking at the scheme alone would not pass
    // this row.
    QTest::newRow("space in address") << QStringLiteral("https://example.com/a b");
    QTest::newRow("empty") << QString();
}

void TestNimboBrowser::loginPageMustBeWebAddress()
{
    QFETCH(QString, url);
    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer devTools;
    devTools.on("GET", QStringLiteral("/json/version"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    aim(m, closedBase(), devTools.baseUrl(), tools.path());
    int raised = 0;
    m.raiseBrowserWindow = [&] { ++raised; };

    m.openLoginPage(url);
    QTRY_COMPARE(m.activityLog().size(), 1);
    QTest::qWait(100);
    // Counts requests of every kind: a bad address is turned down before the manager even asks
    // whether the browser is up.
    QCOMPARE(devTools.requests.size(), 0);
    QCOMPARE(raised, 0);
}

void TestNimboBrowser::serviceLogins_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("names"); // rows after; "kept" rows are the earlier ["old"]

    QTest::newRow("rows in server order") << 200
        << QByteArray(R"({"services":[{"name":"b","icon":"B","loggedIn":true,"loginUrl":"https://b/x","username":"me","type":"api"},{"name":"a"}]})")
        << QStringList{"b", "a"};
    QTest::newRow("empty list empties the rows") << 200 << QByteArray(R"({"services":[]})") << QStringList();
    // The body decides, not the HTTP status: a 500 with a well-formed list still replaces the
    // rows.
    QTest::newRow("status is not read") << 500 << QByteArray(R"({"services":[{"name":"c"}]})") << QStringList{"c"};
    QTest::newRow("no services member keeps rows") << 200 << QByteArray(R"({"ok":true})") << QStringList{"old"};
    // One bad element rejects the whole reply, so the valid "d" before it is not taken either.
    QTest::newRow("a non-object element keeps rows") << 200 << QByteArray(R"({"services":[{"name":"d"},"e"]})")
        << QStringList{"old"};
    QTest::newRow("not json keeps rows") << 200 << QByteArray("<html>") << QStringList{"old"};
    QTest::newRow("no server keeps rows") << 0 << QByteArray() << QStringList{"old"};
}

void TestNimboBrowser::serviceLogins()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, names);

    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer agent;
    agent.on("GET", QStringLiteral("/login-status"), FakeResponse::json(status, body));
    NimboManager m;
    // Status 0 marks the row without a server: the manager is aimed at a closed port and the fake
    // is never asked.
    aim(m, status ? agent.baseUrl() : closedBase(), closedBase(), tools.path());
    NimboManager::ServiceStatus old;
    old.name = QStringLiteral("old");
    // Set before the signal is connected, so a change reported here cannot put a leading false
    // into the busy list.
    m.setServiceStatuses({old});

    // The busy flag goes up before the request and down after the rows.
    QList<bool> busy;
    QObject alive; // dies before the locals its connections capture
    connect(&m, &NimboManager::changed, &alive, [&] {
        // The signal also covers other changes, so only flips of the flag are recorded; one check
        // gives exactly true, then false.
        if (busy.isEmpty() || busy.last() != m.isCheckingLogins())
            busy << m.isCheckingLogins();
    });
    m.checkServiceLogins();
    // The flag must already be up when the call returns, before the event loop has run.
    QCOMPARE(m.isCheckingLogins(), true);
    QTRY_COMPARE(m.isCheckingLogins(), false);
    QCOMPARE(busy, (QList<bool>{true, false}));

    QStringList got;
    for (const auto &s : m.serviceStatuses())
        got << s.name;
    QCOMPARE(got, names);
    if (QTest::currentDataTag() == QByteArrayLiteral("rows in server order")) {
        const auto &b = m.serviceStatuses().at(0);
        QCOMPARE(b.loggedIn, true);
        QCOMPARE(b.loginUrl, QStringLiteral("https://b/x"));
        QCOMPARE(b.username, std::optional<QString>(QStringLiteral("me")));
        QCOMPARE(b.type, QStringLiteral("api"));
        NimboManager::ServiceStatus bare;
        bare.name = QStringLiteral("a");
        // The second row had only a name, so comparing it with a default-built status checks every
        // missing member's fallback at once.
        QCOMPARE(m.serviceStatuses().at(1), bare); // empty icon and address, signed out, no user, "browser"
    }
}

// Runs on a core application without a GUI, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestNimboBrowser)
#include "tst_nimbo_browser.moc"
