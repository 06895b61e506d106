#include "Log.h"
#include "NimboConfig.h"
#include "NimboManager.h"
#include "NimboTestHome.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// Console lines printed while it lives.
class LogCapture {
public:
    LogCapture() { Log::setSink([this](const QString &line) { lines << line; }); }
    ~LogCapture() { Log::setSink({}); }
    QStringList lines;
};
} // namespace

class TestNimboClaudeSignIn : public QObject {
    Q_OBJECT
private slots:
    void readiness_data();
    void readiness();
    void setApiKey();
    void setApiKeyRefusesLineBreaks();
    void loginCatchesFirstAddress();
    void loginAddressAfterASplitCharacter();
    void loginWithoutCommand();
    void loginCommandCannotStart();
    void loginOutlivesManager();
};

void TestNimboClaudeSignIn::readiness_data()
{
    QTest::addColumn<QString>("configKey"); // "-" means none
    QTest::addColumn<QString>("env");       // "-" means no .env file
    QTest::addColumn<bool>("repoDirSet");
    QTest::addColumn<bool>("ready");
    QTest::newRow("empty key, no env") << "" << "-" << true << false;
    QTest::newRow("no key, prefixed env key") << "-" << "A=1\nANTHROPIC_API_KEY=sk-ant-abc\n" << true << true;
    QTest::newRow("env key without prefix") << "-" << "ANTHROPIC_API_KEY=abc\n" << true << false;
    QTest::newRow("placeholder line") << "-" << "# ANTHROPIC_API_KEY=\n" << true << false;
    QTest::newRow("commented line with key") << "-" << "# ANTHROPIC_API_KEY=sk-old\n" << true << true;
    QTest::newRow("upper-case prefix") << "-" << "ANTHROPIC_API_KEY=SK-x\n" << true << false;
    QTest::newRow("configured key") << "sk-ant-1" << "-" << false << true;
    QTest::newRow("any configured key") << "abc" << "ANTHROPIC_API_KEY=abc\n" << true << true;
    // Without a configured folder the default server folder's file is read.
    QTest::newRow("default server folder") << "-" << "ANTHROPIC_API_KEY=sk-x\n" << false << true;
    QTest::newRow("default server folder, no prefix") << "-" << "ANTHROPIC_API_KEY=x\n" << false << false;
}

void TestNimboClaudeSignIn::readiness()
{
    QFETCH(QString, configKey);
    QFETCH(QString, env);
    QFETCH(bool, repoDirSet);
    QFETCH(bool, ready);
    TestHome home;
    NimboManager m;
    const QString repo = home.path() + "/repo";
    if (env != "-")
        writeFile((repoDirSet ? repo : NimboManager::serverDir()) + "/.env", env.toUtf8());
    NimboConfig c = m.config();
    if (configKey != "-")
        c.anthropicApiKey = configKey;
    if (repoDirSet)
        c.nimboRepoDir = repo;
    m.setConfig(c);
    m.setClaudeLoginURL(QStringLiteral("https://kept.example"));
    m.setClaudeConnected(!ready);
    m.setClaudeAuthMethod(ready ? QString() : QStringLiteral("api_key"));

    m.checkClaudeAuth();
    QCOMPARE(m.claudeServerReady(), ready);
    QCOMPARE(m.claudeConnected(), ready);
    QCOMPARE(m.claudeAuthMethod(), ready ? QStringLiteral("api_key") : QString());
    QCOMPARE(m.claudeLoginURL(), std::optional<QString>(QStringLiteral("https://kept.example")));
    QCOMPARE(m.claudeAuthEmail(), QString());
}

void TestNimboClaudeSignIn::setApiKey()
{
    TestHome home;
    NimboManager m;
    // Without a configured folder the key goes to the default server folder.
    writeFile(NimboManager::serverDir() + "/.env", "FLOOP_AUTH_TOKEN=t\n# ANTHROPIC_API_KEY=\n");
    m.setAnthropicApiKey(QStringLiteral("sk-ant-first"));
    drainEvents();
    QCOMPARE(readFile(NimboManager::serverDir() + "/.env"), QByteArray("FLOOP_AUTH_TOKEN=t\nANTHROPIC_API_KEY=sk-ant-first\n"));
    QCOMPARE(NimboConfig::load().anthropicApiKey, std::optional<QString>(QStringLiteral("sk-ant-first")));
    QVERIFY(m.claudeConnected());
    QCOMPARE(m.claudeAuthMethod(), QStringLiteral("api_key"));
    QVERIFY(!m.claudeServerReady()); // only the readiness check sets it
    QCOMPARE(m.activityLog(), QStringList{"API key saved to .env"});
    QVERIFY(!m.activityLog().join('\n').contains("sk-ant"));

    // A configured folder wins.
    const QString repo = home.path() + "/repo";
    writeFile(repo + "/.env", "X=1\n");
    NimboConfig c = m.config();
    c.nimboRepoDir = repo;
    m.setConfig(c);
    m.setAnthropicApiKey(QStringLiteral("sk-ant-second"));
    QCOMPARE(readFile(repo + "/.env"), QByteArray("X=1\n\nANTHROPIC_API_KEY=sk-ant-second\n"));
    QCOMPARE(m.config().anthropicApiKey, std::optional<QString>(QStringLiteral("sk-ant-second")));
    m.checkClaudeAuth();
    QVERIFY(m.claudeServerReady());
}

void TestNimboClaudeSignIn::setApiKeyRefusesLineBreaks()
{
    TestHome home;
    NimboManager m;
    writeFile(NimboManager::serverDir() + "/.env", "ANTHROPIC_API_KEY=sk-ant-old\n");
    m.setAnthropicApiKey(QStringLiteral("sk-ant-new\nNIMBO_MAX_TURNS=9999"));
    drainEvents();
    QCOMPARE(readFile(NimboManager::serverDir() + "/.env"), QByteArray("ANTHROPIC_API_KEY=sk-ant-old\n"));
    QVERIFY(!m.activityLog().contains("API key saved to .env"));
    QCOMPARE(m.activityLog().size(), 1); // the refusal
}

void TestNimboClaudeSignIn::loginCatchesFirstAddress()
{
    TestHome home;
    NimboManager m;
    const QString record = home.path() + "/record";
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "claude",
                          "printf '%s|%s\\n' \"$*\" \"$BROWSER\" > '" + record.toUtf8() + "'\n"
                          "echo 'Opening the sign-in page...'\n"
                          "echo 'visit https://auth.example/oauth?code=1&x=y now'\n"
                          "echo 'or https://second.example/login'\n"
                          "sleep 0.3\n"
                          "echo 'then https://third.example'\n");
    writeFile(NimboManager::serverDir() + "/.env", "ANTHROPIC_API_KEY=sk-ant-k\n");
    NimboConfig c = m.config();
    c.nimboRepoDir = NimboManager::serverDir();
    m.setConfig(c);
    QList<QUrl> opened;
    m.openSignInURL = [&](const QUrl &u) { opened << u; };
    m.setClaudeLoginURL(QStringLiteral("https://stale.example"));

    m.launchClaudeLogin();
    QVERIFY(m.claudeLoginInProgress());
    QCOMPARE(m.claudeLoginURL(), std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(!m.claudeLoginInProgress(), 5000);
    QCOMPARE(m.claudeLoginURL(), std::optional<QString>(QStringLiteral("https://auth.example/oauth?code=1&x=y")));
    QCOMPARE(opened, QList<QUrl>{QUrl("https://auth.example/oauth?code=1&x=y")});
    QCOMPARE(readFile(record), QByteArray("auth login|echo\n"));
    // Readiness is recomputed when the command ends.
    QVERIFY(m.claudeServerReady());
    QCOMPARE(m.claudeAuthMethod(), QStringLiteral("api_key"));
}

void TestNimboClaudeSignIn::loginAddressAfterASplitCharacter()
{
    TestHome home;
    NimboManager m;
    // "é" arrives in two reads: its first byte ends one, its second begins the next.
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "claude",
                          "printf 'Hello Ren\\303'\n"
                          "sleep 0.3\n"
                          "printf '\\251e, visit https://auth.example/split?c=1\\n'\n"
                          "sleep 0.2\n");
    QList<QUrl> opened;
    m.openSignInURL = [&](const QUrl &u) { opened << u; };
    m.launchClaudeLogin();
    QTRY_VERIFY_WITH_TIMEOUT(!m.claudeLoginInProgress(), 5000);
    QCOMPARE(m.claudeLoginURL(), std::optional<QString>(QStringLiteral("https://auth.example/split?c=1")));
    QCOMPARE(opened, QList<QUrl>{QUrl("https://auth.example/split?c=1")});
}

void TestNimboClaudeSignIn::loginWithoutCommand()
{
    TestHome home;
    NimboManager m;
    auto loc = m.systemLocations();
    loc.systemPath = {home.path() + "/empty"};
    m.setSystemLocations(loc);
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", "");
    LogCapture log;
    QSignalSpy changes(&m, &NimboManager::changed);
    m.launchClaudeLogin();
    qputenv("PATH", savedPath);
    QCOMPARE(changes.size(), 0);
    QCOMPARE(log.lines, QStringList{"[NimboManager] claude binary not found at " + localClaude()});
}

void TestNimboClaudeSignIn::loginCommandCannotStart()
{
    TestHome home;
    NimboManager m;
    writeFile(localClaude(), "not executable");
    LogCapture log;
    m.launchClaudeLogin();
    QVERIFY(m.claudeLoginInProgress());
    QTRY_VERIFY_WITH_TIMEOUT(!m.claudeLoginInProgress(), 5000);
    QCOMPARE(log.lines.size(), 1);
    QVERIFY2(log.lines[0].startsWith("[NimboManager] Failed to launch claude: "), qPrintable(log.lines[0]));
    QCOMPARE(m.claudeLoginURL(), std::nullopt);
}

void TestNimboClaudeSignIn::loginOutlivesManager()
{
    TestHome home;
    auto *m = new NimboManager;
    FakeExecutable::write(NimboManager::nimboDir() + "/node/bin", "claude", "sleep 0.3\necho https://late.example/x\nsleep 0.2\n");
    QList<QUrl> opened;
    m->openSignInURL = [&](const QUrl &u) { opened << u; };
    m->launchClaudeLogin();
    delete m;
    // The address is still opened; nothing touches the dead manager.
    QTRY_COMPARE_WITH_TIMEOUT(opened, QList<QUrl>{QUrl("https://late.example/x")}, 5000);
    QTest::qWait(400);
}

QTEST_GUILESS_MAIN(TestNimboClaudeSignIn)
#include "tst_nimboclaudesignin.moc"
