#include "Endpoints.h"
#include "Log.h"
#include "NimboEnvFile.h"
#include "NimboManager.h"
#include "NimboSetupError.h"
#include "NimboTestHome.h"
#include "Paths.h"

#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

class TestNimboManager : public QObject {
    Q_OBJECT
private slots:
    void init();
    void initialStateTouchesNothing();
    void logActivityKeepsFiftyInOrder();
    void logActivityFromAnotherThreadIsQueuedInOrder();
    void telegramConfigured();
    void envFileGolden();
    void envFileWithSettings();
    void envFileRefusesLineBreaks();
    void updateEnvValue_data();
    void updateEnvValue();
    void readEnvToken_data();
    void readEnvToken();
    void envWritersNeverLoseUpdates();
    void plistGolden();
    void plistValuesAreEscaped();
    void installLaunchAgentsAndLogFolder();
    void installLaunchAgentsFailsLoudly();
    void autostartEntryQuotesItsCommand_data();
    void autostartEntryQuotesItsCommand();
    void autostartEntryComesAndGoesWithTheAgents();
    void signOutLeavesNoTokenBehind();
    void processEnvironmentPath();
    void nodeDiscovery();
    void nodeVersion_data();
    void nodeVersion();
    void claudeAndFFmpegDiscovery();
    void childProcesses();
    void launchctlArguments();
    void chromiumMigration();
};

void TestNimboManager::init()
{
    qputenv("FG_PLATFORM_API_URL", "https://api.example.test");
    Endpoints::reload();
}

void TestNimboManager::initialStateTouchesNothing()
{
    TestHome home;
    NimboManager m;
    QCOMPARE(m.serverStatus(), NimboServerStatus::unknown());
    QVERIFY(!m.isRunning());
    QVERIFY(!m.isSetupComplete());
    QVERIFY(!m.isTelegramConfigured());
    QCOMPARE(m.installStep(), NimboManager::InstallStep());
    QCOMPARE(m.installProgress(), 0.0);
    QVERIFY(!m.setupError());
    QVERIFY(m.activityLog().isEmpty());
    QCOMPARE(m.webhookBase, QStringLiteral("http://127.0.0.1:7778"));
    QCOMPARE(m.statusURL, QUrl(QStringLiteral("http://127.0.0.1:7778/status")));
    QCOMPARE(m.floopsPage, 1);
    QVERIFY(m.hasMoreFloops);
    QVERIFY(!m.statusTimer);
    QCOMPARE(QDir(home.path() + "/home").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    m.setServerStatus(NimboServerStatus::running(0, {}));
    QVERIFY(m.isRunning());
}

void TestNimboManager::logActivityKeepsFiftyInOrder()
{
    TestHome home;
    NimboManager m;
    QStringList printed;
    // The sink goes with the locals it captures, however the test ends.
    const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
    Log::setSink([&](const QString &line) { printed << line; });
    m.logActivity(QString());
    QCOMPARE(printed, QStringList{"[NimboManager] "});
    QVERIFY(m.activityLog().isEmpty()); // the list change is queued
    drainEvents();
    QCOMPARE(m.activityLog(), QStringList{QString()});
    for (int i = 2; i <= 51; ++i)
        m.logActivity(QString::number(i));
    Log::setSink({});
    drainEvents();
    QCOMPARE(m.activityLog().size(), 50);
    QCOMPARE(m.activityLog().first(), QStringLiteral("2"));
    QCOMPARE(m.activityLog().last(), QStringLiteral("51"));
}

void TestNimboManager::logActivityFromAnotherThreadIsQueuedInOrder()
{
    TestHome home;
    NimboManager m;
    QFuture<void> f = QtConcurrent::run([&m] {
        for (int i = 0; i < 120; ++i)
            m.logActivity(QStringLiteral("line %1").arg(i));
        // Work queued after a line runs after it, work queued before runs before.
        QMetaObject::invokeMethod(&m, [&m] { m.setActivityLog({}); }, Qt::QueuedConnection);
        m.logActivity(QStringLiteral("after clearing"));
    });
    f.waitForFinished();
    drainEvents();
    QCOMPARE(m.activityLog(), QStringList{"after clearing"});

    QFuture<void> g = QtConcurrent::run([&m] {
        for (int i = 0; i < 70; ++i)
            m.logActivity(QString::number(i));
    });
    QTRY_COMPARE_WITH_TIMEOUT(m.activityLog().size(), 50, 5000);
    g.waitForFinished();
    drainEvents();
    QStringList expected{"after clearing"};
    for (int i = 0; i < 70; ++i)
        expected << QString::number(i);
    QCOMPARE(m.activityLog(), expected.mid(expected.size() - 50));
}

void TestNimboManager::telegramConfigured()
{
    TestHome home;
    NimboManager m;
    const std::optional<QString> absent;
    const QList<std::tuple<std::optional<QString>, std::optional<QString>, bool>> cases = {
        {QStringLiteral("bot"), QStringLiteral("42"), true},
        {QString(), QStringLiteral("42"), false},
        {QStringLiteral("bot"), QString(), false},
        {QStringLiteral("bot"), absent, false},
        {absent, QStringLiteral("42"), false},
    };
    for (const auto &[bot, chat, configured] : cases) {
        NimboConfig c;
        c.telegramBotToken = bot;
        c.telegramChatId = chat;
        m.setConfig(c);
        QCOMPARE(m.isTelegramConfigured(), configured);
    }
}

void TestNimboManager::envFileGolden()
{
    TestHome home;
    NimboManager m;
    const QString claude = FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "claude", "exit 0\n");
    const QString repo = NimboManager::serverDir();
    QDir().mkpath(repo);
    m.writeEnvFile(repo, QStringLiteral("tok-123"), QStringLiteral("ann"));
    const QByteArray expected = "FLOOP_API_URL=https://api.example.test/v3\n"
                                "FLOOP_AUTH_TOKEN=tok-123\n"
                                "NIMBO_KEYWORD=nimbo\n"
                                "NIMBO_POLL_INTERVAL=3000\n"
                                "NIMBO_FAST_RETRY_INTERVAL=1500\n"
                                "NIMBO_FAST_RETRY_MAX_MS=600000\n"
                                "DUROVEVEZE_OWNER_NAME=ann\n"
                                "# TELEGRAM_BOT_TOKEN=\n"
                                "# TELEGRAM_CHAT_ID=\n"
                                "# ANTHROPIC_API_KEY=\n"
                                "NIMBO_CLAUDE_BIN="
        + claude.toUtf8()
        + "\n"
          "NIMBO_CLAUDE_MODEL=sonnet\n"
          "NIMBO_MAX_TURNS=200\n"
          "NIMBO_MAX_BUDGET_USD=25\n"
          "NIMBO_CLAUDE_TIMEOUT_MS=3600000\n"
          "NIMBO_BROWSER_PROFILE=~/.duroveveze/browser-profile\n"
          "NIMBO_CDP_ENDPOINT=http://127.0.0.1:9222\n"
          "NIMBO_HEADED=true\n";
    QCOMPARE(readFile(repo + "/.env"), expected);
    QCOMPARE(expected.count('\n'), 18); // lines 1 to 18, no bot token line
    QCOMPARE(modeOf(repo + "/.env"), 0600);
    QCOMPARE(m.readEnvToken(), std::optional<QString>(QStringLiteral("tok-123")));
}

void TestNimboManager::envFileWithSettings()
{
    TestHome home;
    NimboManager m;
    struct Case {
        std::optional<QString> bot, chat, key, model, botToken;
        QStringList present, absent;
    };
    const std::optional<QString> none;
    const QList<Case> cases = {
        {QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("sk-1"), QStringLiteral("opus"), QStringLiteral("nb"),
         {"TELEGRAM_BOT_TOKEN=b\nTELEGRAM_CHAT_ID=c\nANTHROPIC_API_KEY=sk-1\n", "NIMBO_CLAUDE_MODEL=opus\n",
          "NIMBO_HEADED=true\nNIMBO_BOT_TOKEN=nb\n"},
         {}},
        {QStringLiteral("b"), none, QString(), QString(), QString(),
         {"# TELEGRAM_BOT_TOKEN=\n# TELEGRAM_CHAT_ID=\n# ANTHROPIC_API_KEY=\n", "NIMBO_CLAUDE_MODEL=\n"},
         {"NIMBO_BOT_TOKEN"}},
        {QStringLiteral("b"), QString(), none, none, none,
         {"# TELEGRAM_BOT_TOKEN=\n# TELEGRAM_CHAT_ID=\n", "NIMBO_CLAUDE_MODEL=sonnet\n"},
         {"NIMBO_BOT_TOKEN"}},
    };
    for (const Case &c : cases) {
        NimboConfig cfg;
        cfg.telegramBotToken = c.bot;
        cfg.telegramChatId = c.chat;
        cfg.anthropicApiKey = c.key;
        cfg.preferredModel = c.model;
        cfg.nimboBotToken = c.botToken;
        m.setConfig(cfg);
        const QString text = m.envFileContent(QStringLiteral("t"), QStringLiteral("u"));
        for (const QString &p : c.present)
            QVERIFY2(text.contains(p), qPrintable(text));
        for (const QString &a : c.absent)
            QVERIFY2(!text.contains(a), qPrintable(text));
    }
}

void TestNimboManager::envFileRefusesLineBreaks()
{
    TestHome home;
    NimboManager m;
    const QString repo = NimboManager::serverDir();
    QDir().mkpath(repo);
    const QByteArray before = "FLOOP_AUTH_TOKEN=old\n";
    writeFile(repo + "/.env", before);
    for (const QString &bad : {QStringLiteral("a\nNIMBO_HEADED=false"), QStringLiteral("a\rb"), QString(QChar(0))}) {
        m.updateEnvValue(QStringLiteral("FLOOP_AUTH_TOKEN"), bad, repo);
        QCOMPARE(readFile(repo + "/.env"), before);
    }
    drainEvents();
    QCOMPARE(m.activityLog().size(), 3);
    QVERIFY(m.activityLog().first().startsWith(QStringLiteral("Refused to write FLOOP_AUTH_TOKEN to .env")));

    m.writeEnvFile(repo, QStringLiteral("tok\nNIMBO_HEADED=false"), QStringLiteral("ann"));
    const QByteArray written = readFile(repo + "/.env");
    QVERIFY(written.contains("\nFLOOP_AUTH_TOKEN=\n"));
    QCOMPARE(written.count("NIMBO_HEADED"), 1);
    QCOMPARE(written.count('\n'), 18);
}

void TestNimboManager::updateEnvValue_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("replace") << QByteArray("A=1\nFLOOP_AUTH_TOKEN=old\nB=2\n") << "FLOOP_AUTH_TOKEN"
                             << QByteArray("A=1\nFLOOP_AUTH_TOKEN=new\nB=2\n");
    QTest::newRow("switch on") << QByteArray("# TELEGRAM_BOT_TOKEN=\nX=1\n") << "TELEGRAM_BOT_TOKEN"
                               << QByteArray("TELEGRAM_BOT_TOKEN=new\nX=1\n");
    QTest::newRow("append after final newline") << QByteArray("A=1\n") << "K"
                                                << QByteArray("A=1\n\nK=new\n");
    QTest::newRow("append without final newline") << QByteArray("A=1") << "K" << QByteArray("A=1\nK=new\n");
    QTest::newRow("every occurrence") << QByteArray("K=1\nX=2\n  K=3\n") << "K" << QByteArray("K=new\nX=2\nK=new\n");
    QTest::newRow("indented with tab") << QByteArray("\t K=1\n") << "K" << QByteArray("K=new\n");
    QTest::newRow("longer key untouched") << QByteArray("KEY_EXTRA=1\n") << "KEY"
                                          << QByteArray("KEY_EXTRA=1\n\nKEY=new\n");
    QTest::newRow("hash without blank untouched") << QByteArray("#K=1\n") << "K" << QByteArray("#K=1\n\nK=new\n");
    QTest::newRow("empty file") << QByteArray("") << "K" << QByteArray("\nK=new\n");
}

void TestNimboManager::updateEnvValue()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QByteArray, after);
    TestHome home;
    NimboManager m;
    const QString repo = home.path() + "/srv";
    writeFile(repo + "/.env", before);
    m.updateEnvValue(key, QStringLiteral("new"), repo);
    QCOMPARE(readFile(repo + "/.env"), after);
    QCOMPARE(modeOf(repo + "/.env"), 0600);

    const QString missing = home.path() + "/none";
    QDir().mkpath(missing);
    m.updateEnvValue(key, QStringLiteral("new"), missing);
    QVERIFY(!QFileInfo::exists(missing + "/.env"));
}

void TestNimboManager::readEnvToken_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("token"); // "<absent>"
    QTest::newRow("plain") << QByteArray("A=1\nFLOOP_AUTH_TOKEN=abc\n") << "abc";
    QTest::newRow("empty then value") << QByteArray("FLOOP_AUTH_TOKEN=\nFLOOP_AUTH_TOKEN=second\n") << "second";
    QTest::newRow("hash value skipped") << QByteArray("FLOOP_AUTH_TOKEN=#x\nFLOOP_AUTH_TOKEN=y") << "y";
    QTest::newRow("switched off") << QByteArray("# FLOOP_AUTH_TOKEN=abc\n") << "<absent>";
    QTest::newRow("indented") << QByteArray("\n\n  FLOOP_AUTH_TOKEN=abc  \n") << "abc";
    QTest::newRow("only empty") << QByteArray("FLOOP_AUTH_TOKEN=\n") << "<absent>";
    QTest::newRow("not utf-8") << QByteArray("FLOOP_AUTH_TOKEN=\xff\xfe\n") << "<absent>";
}

void TestNimboManager::readEnvToken()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, token);
    TestHome home;
    NimboManager m;
    QVERIFY(!m.readEnvToken());
    writeFile(Paths::home() + "/.duroveveze/server/.env", text);
    QCOMPARE(m.readEnvToken().value_or(QStringLiteral("<absent>")), token);
}

void TestNimboManager::envWritersNeverLoseUpdates()
{
    TestHome home;
    NimboManager m;
    const QString repo = home.path() + "/srv";
    writeFile(repo + "/.env", "A=0\nB=0\n");
    auto writer = [&m, repo](const QString &key) {
        for (int i = 1; i <= 150; ++i)
            m.updateEnvValue(key, QString::number(i), repo);
    };
    QFuture<void> a = QtConcurrent::run(writer, QStringLiteral("A"));
    QFuture<void> b = QtConcurrent::run(writer, QStringLiteral("B"));
    QFuture<void> c = QtConcurrent::run(writer, QStringLiteral("C"));
    a.waitForFinished();
    b.waitForFinished();
    c.waitForFinished();
    const QByteArray text = readFile(repo + "/.env");
    QVERIFY2(text.startsWith("A=150\nB=150\n"), text.constData());
    QCOMPARE(text.count("C=150"), 1);
    QCOMPARE(text.count("C="), 1);
}

void TestNimboManager::plistGolden()
{
    const QString server = NimboManager::serverPlistContent(
        QStringLiteral("/usr/bin/node"), QStringLiteral("/home/u/.duroveveze/server"), QStringLiteral("/home/u"));
    const QString head = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n");
    const QString env = QStringLiteral("    <key>EnvironmentVariables</key>\n"
                                       "    <dict>\n"
                                       "        <key>PATH</key>\n"
                                       "        <string>/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
                                       "        <key>HOME</key>\n"
                                       "        <string>/home/u</string>\n"
                                       "    </dict>\n");
    QCOMPARE(server, head + QStringLiteral(
        "    <key>Label</key>\n"
        "    <string>com.duroveveze.server</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>/usr/bin/node</string>\n"
        "        <string>/home/u/.duroveveze/server/src/core/server.mjs</string>\n"
        "    </array>\n"
        "    <key>WorkingDirectory</key>\n"
        "    <string>/home/u/.duroveveze/server</string>\n") + env + QStringLiteral(
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <dict>\n"
        "        <key>SuccessfulExit</key>\n"
        "        <false/>\n"
        "        <key>Crashed</key>\n"
        "        <true/>\n"
        "    </dict>\n"
        "    <key>ThrottleInterval</key>\n"
        "    <integer>10</integer>\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>/tmp/duroveveze-logs/launchd.out.log</string>\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>/tmp/duroveveze-logs/launchd.err.log</string>\n"
        "</dict>\n"
        "</plist>\n"));

    const QString chrome = NimboManager::chromePlistContent(QStringLiteral("/home/u"));
    QCOMPARE(chrome, head + QStringLiteral(
        "    <key>Label</key>\n"
        "    <string>com.duroveveze.chrome</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>/home/u/.duroveveze/chromium/chrome-linux/chrome</string>\n"
        "        <string>--user-data-dir=/home/u/.duroveveze/browser-profile</string>\n"
        "        <string>--remote-debugging-port=9222</string>\n"
        "        <string>--remote-debugging-address=127.0.0.1</string>\n"
        "        <string>--no-first-run</string>\n"
        "        <string>--no-default-browser-check</string>\n"
        "        <string>--restore-last-session</string>\n"
        "    </array>\n"
        "    <key>WorkingDirectory</key>\n"
        "    <string>/home/u</string>\n") + env + QStringLiteral(
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <dict>\n"
        "        <key>Crashed</key>\n"
        "        <true/>\n"
        "    </dict>\n"
        "    <key>ThrottleInterval</key>\n"
        "    <integer>15</integer>\n"
        "    <key>ProcessType</key>\n"
        "    <string>Interactive</string>\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>/tmp/duroveveze-logs/chrome.out.log</string>\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>/tmp/duroveveze-logs/chrome.err.log</string>\n"
        "</dict>\n"
        "</plist>\n"));
}

void TestNimboManager::plistValuesAreEscaped()
{
    const QString text = NimboManager::serverPlistContent(QStringLiteral("/n<o>de"), QStringLiteral("/a&b"),
                                                          QStringLiteral("/h\"</string><key>X</key>"));
    QVERIFY(text.contains(QStringLiteral("<string>/n&lt;o&gt;de</string>")));
    QVERIFY(text.contains(QStringLiteral("<string>/a&amp;b/src/core/server.mjs</string>")));
    QVERIFY(!text.contains(QStringLiteral("<key>X</key>")));
    QXmlStreamReader r(text);
    while (!r.atEnd())
        r.readNext();
    QVERIFY2(!r.hasError(), qPrintable(r.errorString()));
}

void TestNimboManager::installLaunchAgentsAndLogFolder()
{
    TestHome home;
    NimboManager m;
    auto loc = isolatedSystem(home.path() + "/sys");
    m.setSystemLocations(loc);
    PathGuard path("");
    const QString node = FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "node", "echo v22.14.0\n");

    m.provisionLaunchAgents(); // no installed server yet: nothing happens
    QVERIFY(!QFileInfo::exists(Paths::launchAgentsDir()));

    QDir().mkpath(NimboManager::serverDir());
    m.provisionLaunchAgents();
    const QString server = readFile(NimboManager::launchAgentPath("com.duroveveze.server"));
    QCOMPARE(server, NimboManager::serverPlistContent(node, NimboManager::serverDir(), Paths::home(),
                                                      loc.sharedLogDir));
    QCOMPARE(readFile(NimboManager::launchAgentPath("com.duroveveze.chrome")),
             NimboManager::chromePlistContent(Paths::home(), loc.sharedLogDir).toUtf8());
    QCOMPARE(modeOf(loc.sharedLogDir), 0700);
    drainEvents();
    QCOMPARE(m.activityLog(), QStringList{"LaunchAgents regenerated with node=" + node});

    // A shared log folder that is a link (or someone else's) is not used.
    const QString elsewhere = home.path() + "/elsewhere";
    QDir().mkpath(elsewhere);
    QVERIFY(QDir(loc.sharedLogDir).removeRecursively());
    QVERIFY(QFile::link(elsewhere, loc.sharedLogDir));
    m.installLaunchAgents(NimboManager::serverDir());
    const QString own = m.launchdLogDir();
    QCOMPARE(own, Paths::privateTemp() + "/duroveveze-logs");
    QCOMPARE(modeOf(own), 0700);
    const QByteArray rewritten = readFile(NimboManager::launchAgentPath("com.duroveveze.server"));
    QVERIFY(rewritten.contains((own + "/launchd.out.log").toUtf8()));
    QVERIFY(!rewritten.contains(loc.sharedLogDir.toUtf8()));
}

void TestNimboManager::installLaunchAgentsFailsLoudly()
{
    TestHome home;
    NimboManager m;
    m.setSystemLocations(isolatedSystem(home.path() + "/sys"));
    writeFile(Paths::home() + "/Library/LaunchAgents", "a file in the way");
    bool thrown = false;
    try {
        m.installLaunchAgents(NimboManager::serverDir());
    } catch (const NimboSetupError &e) {
        thrown = e.kind() == NimboSetupError::Kind::plistFailed;
    }
    QVERIFY(thrown);
}

void TestNimboManager::autostartEntryQuotesItsCommand_data()
{
    QTest::addColumn<QString>("plist");
    QTest::addColumn<QString>("exec"); // as it stands in the file
    QTest::newRow("plain") << "/h/a.plist" << R"(Exec="/t/launchctl" "load" "-w" "/h/a.plist")";
    QTest::newRow("space and quote") << R"(/h/my "x"/a.plist)" << R"(Exec="/t/launchctl" "load" "-w" "/h/my \\"x\\"/a.plist")";
    QTest::newRow("dollar, backquote, percent")
        << "/h/$HOME`id`%f/a.plist" << R"(Exec="/t/launchctl" "load" "-w" "/h/\\$HOME\\`id\\`%%f/a.plist")";
    QTest::newRow("backslash") << R"(/h/a\b.plist)" << R"(Exec="/t/launchctl" "load" "-w" "/h/a\\\\b.plist")";
    QTest::newRow("line break") << "/h/a\nExec=/bin/evil" << QString();
}

void TestNimboManager::autostartEntryQuotesItsCommand()
{
    QFETCH(QString, plist);
    QFETCH(QString, exec);
    const auto entry = NimboManager::autostartEntryContent("/t/launchctl", {plist});
    QCOMPARE(entry.has_value(), !exec.isEmpty());
    if (entry) {
        QVERIFY2(entry->split('\n').contains(exec), qPrintable(*entry));
        QVERIFY(entry->startsWith("[Desktop Entry]\nType=Application\n"));
    }
}

void TestNimboManager::autostartEntryComesAndGoesWithTheAgents()
{
    TestHome home;
    NimboManager m;
    auto loc = isolatedSystem(home.path() + "/sys");
    loc.launchctl = home.path() + "/app folder/launchctl";
    m.setSystemLocations(loc);
    // The session's config folder is the test run's, not the case's: earlier cases may have left one.
    QFile::remove(NimboManager::autostartEntryPath());
    m.installLaunchAgents(NimboManager::serverDir());

    // At every login the session loads both agents with our own tool.
    const QString entry = NimboManager::autostartEntryPath();
    QCOMPARE(entry, qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/floop-grip-nimbo-agents.desktop");
    const QString exec = "Exec=\"" + loc.launchctl + "\" \"load\" \"-w\" \""
        + NimboManager::launchAgentPath("com.duroveveze.chrome") + "\" \""
        + NimboManager::launchAgentPath("com.duroveveze.server") + "\"";
    QVERIFY2(QString::fromUtf8(readFile(entry)).split('\n').contains(exec), readFile(entry).constData());

    m.uninstallNimbo();
    QVERIFY(!QFileInfo::exists(entry));
    m.installLaunchAgents(NimboManager::serverDir());
    QVERIFY(QFileInfo::exists(entry));
    m.cleanseServer();
    QVERIFY(!QFileInfo::exists(entry));
}

void TestNimboManager::signOutLeavesNoTokenBehind()
{
    TestHome home;
    FakeHttpServer server;
    server.on("POST", "/auth", FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    m.webhookBase = server.baseUrl();
    NimboConfig c;
    c.floopAuthToken = QStringLiteral("tok-secret-1");
    c.floopUsername = QStringLiteral("ana");
    c.telegramBotToken = QStringLiteral("123:bot");
    c.nimboRepoDir = NimboManager::serverDir();
    c.setupComplete = true;
    m.setConfig(c);
    m.saveConfig();
    const QString env = NimboManager::serverDir() + "/.env";
    writeFile(env, "PORT=7778\nFLOOP_AUTH_TOKEN=tok-secret-1\nANTHROPIC_API_KEY=sk-ant-1\n  FLOOP_AUTH_TOKEN=tok-old\n");

    m.forgetPlatformToken();
    NimboConfig expected = c;
    expected.floopAuthToken.reset();
    QVERIFY(m.config() == expected);
    QVERIFY(NimboConfig::load() == expected);
    QVERIFY(!readFile(NimboConfig::fileURL()).contains("tok-"));
    QCOMPARE(readFile(env), QByteArray("PORT=7778\nFLOOP_AUTH_TOKEN=\nANTHROPIC_API_KEY=sk-ant-1\nFLOOP_AUTH_TOKEN=\n"));
    QCOMPARE(m.readEnvToken(), std::nullopt);
    QCOMPARE(modeOf(env), 0600);

    // A signed-out app has no token to give: nothing reaches the server.
    m.syncAuth(QString(), QStringLiteral("ana"));
    QTest::qWait(100);
    QCOMPARE(server.requestsTo("/auth").size(), 0);
    QVERIFY(NimboConfig::load() == expected);
}

void TestNimboManager::processEnvironmentPath()
{
    TestHome home;
    NimboManager m;
    const QString fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    const QString local = NimboManager::nimboDir() + "/node/bin:";
    qputenv("FG_SOME_VARIABLE", "kept");
    {
        PathGuard path("/a::/b:/a:");
        QCOMPARE(m.processEnvironment().value("PATH"), local + fixed + ":/a:/b:/a");
        QCOMPARE(m.processEnvironment().value("FG_SOME_VARIABLE"), QStringLiteral("kept"));
    }
    const QByteArray saved = qgetenv("PATH");
    qunsetenv("PATH");
    QCOMPARE(m.processEnvironment().value("PATH"), local + fixed);
    qputenv("PATH", saved);
}

void TestNimboManager::nodeDiscovery()
{
    TestHome home;
    NimboManager m;
    const QString sys = home.path() + "/sys";
    auto loc = isolatedSystem(sys);
    m.setSystemLocations(loc);
    PathGuard path("");
    const QString local = NimboManager::nimboDir() + "/node/bin/node";

    // Nothing anywhere: the private path, which does not exist.
    QCOMPARE(m.resolveNodeBin(), local);
    QVERIFY(!m.hasNode());

    // Found through `which` on the child PATH.
    const QString onPath = FakeExecutable::write(sys + "/bin", "node", "echo v21.0.0\n");
    QCOMPARE(m.resolveNodeBin(), onPath);
    QVERIFY(m.hasNode());

    // A fixed system path wins over `which`, in list order.
    const QString second = FakeExecutable::write(sys + "/usr/bin", "node", "echo v22.1.0\n");
    QCOMPARE(m.resolveNodeBin(), second);
    const QString first = FakeExecutable::write(sys + "/opt", "node", "echo v30.1.0\n");
    QCOMPARE(m.resolveNodeBin(), first);
    QVERIFY(!m.hasNode()); // v30 is refused

    // The private copy comes first, even when it is too old: then nothing counts.
    QFile::remove(first);
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "node", "echo v18.19.0\n");
    QCOMPARE(m.resolveNodeBin(), local);
    QCOMPARE(m.findNodeBin(), local);
    QVERIFY(!m.hasNode());
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "node", "echo v22.14.0\n");
    QVERIFY(m.hasNode());
}

void TestNimboManager::nodeVersion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("22 with newline") << "v22.14.0\n" << true;
    QTest::newRow("20") << "v20.0.0" << true;
    QTest::newRow("29 padded") << "  v29.9.9 " << true;
    QTest::newRow("18") << "v18.19.0" << false;
    QTest::newRow("30") << "v30.1.0" << false;
    QTest::newRow("no v") << "22.1.0" << false;
    QTest::newRow("empty") << "" << false;
}

void TestNimboManager::nodeVersion()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QCOMPARE(NimboManager::isNodeVersionOk(text), ok);
}

void TestNimboManager::claudeAndFFmpegDiscovery()
{
    TestHome home;
    NimboManager m;
    const QString sys = home.path() + "/sys";
    m.setSystemLocations(isolatedSystem(sys));
    PathGuard path("");
    const QString localClaude = NimboManager::nimboDir() + "/node/bin/claude";
    const QString localFFmpeg = NimboManager::nimboDir() + "/ffmpeg/ffmpeg";

    QCOMPARE(m.resolveClaudeBin(), localClaude);
    QVERIFY(!m.hasClaude());
    QCOMPARE(m.resolveFFmpegBin(), localFFmpeg);
    QVERIFY(!m.hasFFmpeg());

    const QString claude = FakeExecutable::write(sys + "/bin", "claude", "exit 0\n");
    const QString ffmpeg = FakeExecutable::write(sys + "/bin", "ffmpeg", "exit 0\n");
    QCOMPARE(m.resolveClaudeBin(), claude);
    QVERIFY(!m.hasClaude()); // only the private copy counts
    QCOMPARE(m.resolveFFmpegBin(), ffmpeg);
    QVERIFY(m.hasFFmpeg());

    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "claude", "exit 0\n");
    FakeExecutable::write(NimboManager::nimboDir() + "/ffmpeg", "ffmpeg", "exit 0\n");
    QCOMPARE(m.resolveClaudeBin(), localClaude);
    QVERIFY(m.hasClaude());
    QCOMPARE(m.resolveFFmpegBin(), localFFmpeg);
    QVERIFY(m.hasFFmpeg());
}

void TestNimboManager::childProcesses()
{
    TestHome home;
    NimboManager m;
    const QString dir = home.path() + "/bin";
    const QString big = FakeExecutable::write(dir, "big", "head -c 3000000 /dev/zero | tr '\\0' 'a'\necho tail >&2\nexit 0\n");
    const auto r = m.runCheck(big, {});
    QVERIFY(r.success);
    QCOMPARE(r.output.size(), 3000000 + 5);
    QVERIFY(r.output.endsWith(QStringLiteral("tail\n")));

    const QString failing = FakeExecutable::write(dir, "failing", "printf '\\377oops'\nexit 3\n");
    const auto f = m.runCheck(failing, {});
    QVERIFY(!f.success);
    QCOMPARE(f.output, QString()); // undecodable output counts as empty

    const auto missing = m.runCheck(dir + "/nope", {});
    QVERIFY(!missing.success);
    QVERIFY(!missing.output.isEmpty());

    const QString env = FakeExecutable::write(dir, "env", "printf %s \"$PATH\"\n");
    QCOMPARE(m.runCheck(env, {}).output, m.processEnvironment().value("PATH"));

    QCOMPARE(m.shellSync({"printf", "%s|%s", "a b", "$HOME;x"}).output, QStringLiteral("a b|$HOME;x"));
    QVERIFY(!m.shellSync({"no-such-program-here"}).success);
    QVERIFY(!m.shellSync({}).success);
}

void TestNimboManager::launchctlArguments()
{
    TestHome home;
    NimboManager m;
    auto loc = isolatedSystem(home.path() + "/sys");
    const QString record = home.path() + "/calls";
    loc.launchctl = FakeExecutable::write(
        home.path() + "/tool", "launchctl",
        "echo \"$*\" >> '" + record.toUtf8() + "'\n"
        "[ \"$1\" = list ] && [ \"$2\" != com.duroveveze.server ] && exit 113\nexit 0\n");
    m.setSystemLocations(loc);
    const QString agents = Paths::launchAgentsDir();
    m.runLaunchctl("load", "com.duroveveze.server");
    m.runLaunchctl("unload", "com.duroveveze.chrome");
    m.runLaunchctl("start", "com.duroveveze.server");
    QVERIFY(m.isJobLoaded("com.duroveveze.server"));
    QVERIFY(!m.isJobLoaded("com.duroveveze.chrome"));
    QCOMPARE(QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts),
             QStringList({"load -w " + agents + "/com.duroveveze.server.plist",
                          "unload " + agents + "/com.duroveveze.chrome.plist",
                          "unload " + agents + "/com.duroveveze.server.plist",
                          "list com.duroveveze.server", "list com.duroveveze.chrome"}));

    loc.launchctl = home.path() + "/missing-tool";
    m.setSystemLocations(loc);
    m.runLaunchctl("load", "com.duroveveze.server"); // a tool that cannot start is ignored
    QVERIFY(!m.isJobLoaded("com.duroveveze.server"));

    // By default the manager uses the configured tool, else the one built here.
    loc.launchctl.clear();
    m.setSystemLocations(loc);
    QVERIFY(QFileInfo(m.launchctlTool()).isExecutable());
    qputenv("FG_LAUNCHCTL", "/opt/elsewhere/launchctl");
    QCOMPARE(m.launchctlTool(), QStringLiteral("/opt/elsewhere/launchctl"));
    qunsetenv("FG_LAUNCHCTL");
}

void TestNimboManager::chromiumMigration()
{
    TestHome home;
    NimboManager m;
    const QString plist = NimboManager::launchAgentPath("com.duroveveze.chrome");
    QVERIFY(!m.needsChromiumMigration());
    const QList<QPair<QByteArray, bool>> cases = {
        {"<string>/Applications/Google Chrome.app/Contents/MacOS/Google Chrome</string>", true},
        {"<string>Google Chrome</string><string>Chromium</string>", false},
        {NimboManager::chromePlistContent(Paths::home()).toUtf8(), false},
        {"Google Chrome \xff", false},
    };
    for (const auto &[text, needed] : cases) {
        writeFile(plist, text);
        QCOMPARE(m.needsChromiumMigration(), needed);
    }
    QVERIFY(!m.hasChrome());
    FakeExecutable::write(NimboManager::nimboDir() + "/chromium/chrome-linux", "chrome", "exit 0\n");
    QVERIFY(m.hasChrome());
}

QTEST_GUILESS_MAIN(TestNimboManager)
#include "tst_nimbomanager.moc"
