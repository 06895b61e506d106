/*
 * Checks how NimboManager asks the signalling server for its keys and what it does with the reply.
 * provisionNimbo() posts the signed-in user; new keys from the reply go into the live config, the
 * saved config and the server's .env file, and a running server is then restarted through
 * launchctl. The tests seed a known config and .env, make the call, and compare all of these with
 * the row's expectations. Replies without new keys must leave everything as it was.
 */
#include "AgentFixture.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace fixture;

namespace {
// The commented-out API key line doubles as a marker: rows that bring no new API key expect to
// find it still there.
const QByteArray baseEnv = "FLOOP_AUTH_TOKEN=tok\n# ANTHROPIC_API_KEY=\nNIMBO_HEADED=true\n";

// Worked out at each call instead of held in a constant like baseEnv, which is built before any
// test has created its TestHome.
QString envPath() { return NimboManager::serverDir() + QStringLiteral("/.env"); }

// Starts from the current config and changes only the two sign-in fields, so values set earlier
// are kept.
void signIn(NimboManager &m, const QString &user, const QString &token)
{
    NimboConfig c = m.config();
    c.floopUsername = user;
    c.floopAuthToken = token;
    m.setConfig(c);
}
} // namespace

class TestNimboProvisioning : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void requestCarriesTokenAndUser();
    void nothingSentWithoutSignIn_data();
    void nothingSentWithoutSignIn();
};

void TestNimboProvisioning::replies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("bot");       // config after
    QTest::addColumn<QString>("key");       // config after
    QTest::addColumn<QStringList>("envHas"); // lines the .env must hold after
    QTest::addColumn<bool>("restart");

    const QStringList untouched{QStringLiteral("# ANTHROPIC_API_KEY=")};
    // The bot token is new but the server is stopped: the key is stored, and no restart follows.
    QTest::newRow("new bot token, server stopped") << 200 << QByteArray(R"({"botToken":"b2"})") << false
        << "b2" << "k1" << QStringList{"NIMBO_BOT_TOKEN=b2"} << false;
    QTest::newRow("new API key, server running") << 200 << QByteArray(R"({"botToken":"b1","apiKey":"k2"})") << true
        << "b1" << "k2" << QStringList{"ANTHROPIC_API_KEY=k2"} << true;
    QTest::newRow("same keys, server running") << 200 << QByteArray(R"({"botToken":"b1","apiKey":"k1"})") << true
        << "b1" << "k1" << untouched << false;
    QTest::newRow("empty values are no keys") << 200 << QByteArray(R"({"botToken":"","apiKey":""})") << true
        << "b1" << "k1" << untouched << false;
    QTest::newRow("mistyped values are no keys") << 200 << QByteArray(R"({"botToken":5,"apiKey":["k9"]})") << true
        << "b1" << "k1" << untouched << false;
    // The presence of the error member is what counts, even when its value is null; the keys
    // beside it are ignored.
    QTest::newRow("error member voids the reply") << 200 << QByteArray(R"({"error":null,"botToken":"b9","apiKey":"k9"})")
        << true << "b1" << "k1" << untouched << false;
    QTest::newRow("refused") << 403 << QByteArray(R"({"botToken":"b9","apiKey":"k9"})") << true
        << "b1" << "k1" << untouched << false;
    QTest::newRow("not an object") << 200 << QByteArray(R"([{"botToken":"b9"}])") << true
        << "b1" << "k1" << untouched << false;
}

void TestNimboProvisioning::replies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, running);
    QFETCH(QString, bot);
    QFETCH(QString, key);
    QFETCH(QStringList, envHas);
    QFETCH(bool, restart);

    TestHome home;
    QTemporaryDir tools;
    FakeHttpServer signalling;
    signalling.on("POST", QStringLiteral("/nimbo/provision"), FakeResponse::json(status, body));
    FakeHttpServer agent;
    QVERIFY(writeFile(envPath(), baseEnv));

    NimboManager m;
    aim(m, agent.baseUrl(), closedBase(), tools.path());
    // aim() does not set this address, so each test has to do it before provisioning.
    m.signallingBase = signalling.baseUrl();
    signIn(m, QStringLiteral("alice"), QStringLiteral("tok"));
    // Read again after signIn(), so that writing the config back keeps the user and token just
    // stored.
    NimboConfig c = m.config();
    c.nimboBotToken = QStringLiteral("b1");
    c.anthropicApiKey = QStringLiteral("k1");
    m.setConfig(c);
    if (running)
        m.setServerStatus(NimboServerStatus::running(0, {}));

    m.provisionNimbo();
    // Only shows that the request has arrived; the manager may not have handled the reply yet,
    // hence the further wait below.
    QVERIFY(signalling.waitForRequests(1));
    const bool changes = bot != QLatin1String("b1") || key != QLatin1String("k1");
    // Joining both values gives one condition to poll: a new API key turns "b1k1" into "b1k2".
    // Rows without a change have nothing to poll for and wait a fixed time.
    if (changes)
        QTRY_COMPARE_WITH_TIMEOUT(m.config().nimboBotToken.value_or(QString()) + m.config().anthropicApiKey.value_or(QString()),
                                  bot + key, 3000);
    else
        QTest::qWait(150);

    QCOMPARE(m.config().nimboBotToken, std::optional<QString>(bot));
    QCOMPARE(m.config().anthropicApiKey, std::optional<QString>(key));
    const auto saved = NimboConfig::load();
    // setConfig() alone leaves nothing on disk, so an unchanged row loads no bot token. A change
    // saves the whole config: the row with only a new API key still expects b1 here.
    QCOMPARE(saved.nimboBotToken.value_or(QString()), changes ? bot : QString());
    const QStringList env = QString::fromUtf8(readFile(envPath())).split(QLatin1Char('\n'));
    for (const QString &line : envHas)
        QVERIFY2(env.contains(line), qPrintable(line));
    // Only a newly received API key sets this; a new bot token does not, although k1 is already in
    // the config.
    QCOMPARE(m.claudeConnected(), key != QLatin1String("k1"));

    if (restart) {
        // Stopped first, then started after the delay.
        QTRY_COMPARE_WITH_TIMEOUT(calls(tools.path()).size(), 2, 3000);
        QCOMPARE(calls(tools.path()),
                 (QStringList{QStringLiteral("launchctl unload ") + plist(NimboManager::serverLabel),
                              QStringLiteral("launchctl load -w ") + plist(NimboManager::serverLabel)}));
        QTRY_VERIFY(m.activityLog().contains(QStringLiteral("Restarting server with updated keys...")));
    } else {
        // Twice the 60 ms restart delay set by aim(), so a restart that was wrongly scheduled
        // would already have left its calls.
        QTest::qWait(120);
        QCOMPARE(calls(tools.path()), QStringList());
    }
}

void TestNimboProvisioning::requestCarriesTokenAndUser()
{
    TestHome home;
    FakeHttpServer signalling;
    signalling.on("POST", QStringLiteral("/nimbo/provision"), FakeResponse::json(200, QByteArray("{}")));
    NimboManager m;
    // The trailing slash must not end up doubled: the path checked below has a single one.
    m.signallingBase = signalling.baseUrl() + QStringLiteral("/");
    signIn(m, QStringLiteral("alice"), QStringLiteral("tok-123"));

    m.provisionNimbo();
    QVERIFY(signalling.waitForRequests(1));
    const FakeRequest &r = signalling.requests.first();
    QCOMPARE(r.path, QStringLiteral("/nimbo/provision"));
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok-123"));
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    // The body holds the user name and nothing else; the token travels only in the Authorization
    // header.
    QCOMPARE(QJsonDocument::fromJson(r.body).object(), (QJsonObject{{"username", "alice"}}));
}

void TestNimboProvisioning::nothingSentWithoutSignIn_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("token");
    QTest::newRow("no user name") << QString() << QStringLiteral("tok");
    QTest::newRow("no token") << QStringLiteral("alice") << QString();
}

// Both the name and the token are needed. With either one empty, no request may leave, and since
// there is no event to wait for, a fixed delay gives a stray one time to arrive.
void TestNimboProvisioning::nothingSentWithoutSignIn()
{
    QFETCH(QString, user);
    QFETCH(QString, token);
    TestHome home;
    FakeHttpServer signalling;
    NimboManager m;
    m.signallingBase = signalling.baseUrl();
    signIn(m, user, token);
    m.provisionNimbo();
    QTest::qWait(150);
    QCOMPARE(signalling.requests.size(), 0);
}

QTEST_GUILESS_MAIN(TestNimboProvisioning)
#include "tst_nimbo_provisioning.moc"
