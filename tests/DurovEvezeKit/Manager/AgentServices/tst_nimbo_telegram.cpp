#include "AgentFixture.h"
#include "Json.h"
#include "NimboEmoji.h"

#include <QCoro/QCoroTask>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace fixture;

namespace {
const QString token = QStringLiteral("123456:AAE-x_Tok9");

QString envIn(const QString &dir) { return QString::fromUtf8(readFile(dir + QStringLiteral("/.env"))); }

void useRepo(NimboManager &m, const QString &dir)
{
    NimboConfig c = m.config();
    c.nimboRepoDir = dir;
    m.setConfig(c);
}

bool testTelegram(NimboManager &m, const QString &botToken, const QString &chatId)
{
    return QCoro::waitFor(m.testTelegram(botToken, chatId));
}
} // namespace

class TestNimboTelegram : public QObject {
    Q_OBJECT
private slots:
    void chatIdValue_data();
    void chatIdValue();
    void testMessageRequest();
    void testOutcomes_data();
    void testOutcomes();
    void malformedTokenSendsNothing_data();
    void malformedTokenSendsNothing();
    void botUsername();
    void configureStoresTrimmedPair();
    void disconnectEmptiesPair();
    void withoutServerFolderOnlyConfigChanges();
};

void TestNimboTelegram::chatIdValue_data()
{
    QTest::addColumn<QString>("chatId");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("negative group id") << "-1001234567890" << QByteArray("-1001234567890");
    QTest::newRow("plus sign") << "+42" << QByteArray("42");
    QTest::newRow("beyond 2^53 stays exact") << "-1009007199254740993" << QByteArray("-1009007199254740993");
    QTest::newRow("trimmed") << " 77\n" << QByteArray("77");
    QTest::newRow("channel name") << "@my_channel" << QByteArray("\"@my_channel\"");
    QTest::newRow("digits and letters") << "12a" << QByteArray("\"12a\"");
    QTest::newRow("beyond 64 bits") << "99999999999999999999" << QByteArray("\"99999999999999999999\"");
    QTest::newRow("sign alone") << "-" << QByteArray("\"-\"");
    QTest::newRow("empty") << "" << QByteArray("\"\"");
}

void TestNimboTelegram::chatIdValue()
{
    QFETCH(QString, chatId);
    QFETCH(QByteArray, json);
    QJsonObject o;
    o.insert(QStringLiteral("chat_id"), NimboManager::telegramChatIdValue(chatId));
    QCOMPARE(Json::compact(o), QByteArray("{\"chat_id\":") + json + '}');
}

void TestNimboTelegram::testMessageRequest()
{
    TestHome home;
    FakeHttpServer telegram;
    telegram.on("POST", QStringLiteral("/bot") + token + QStringLiteral("/sendMessage"),
                FakeResponse::json(200, QByteArray(R"({"ok":true})")));
    NimboManager m;
    m.telegramApiBase = telegram.baseUrl();

    // A token pasted with a line break still works.
    QVERIFY(testTelegram(m, token + QStringLiteral("\n"), QStringLiteral(" -100123 ")));
    QCOMPARE(telegram.requests.size(), 1);
    const FakeRequest &r = telegram.requests.first();
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    const QJsonObject body = r.json();
    QCOMPARE(body.value(QStringLiteral("chat_id")).toInteger(), -100123);
    QVERIFY(body.value(QStringLiteral("chat_id")).isDouble());
    QCOMPARE(body.value(QStringLiteral("text")).toString(),
             NimboEmoji::agent() + QStringLiteral(" DurovEveze connected from Floop-Grip."));
    QCOMPARE(body.value(QStringLiteral("disable_web_page_preview")), QJsonValue(true));
    QCOMPARE(m.config().telegramBotToken, std::nullopt); // a test stores nothing
}

void TestNimboTelegram::testOutcomes_data()
{
    QTest::addColumn<int>("status"); // 0: nothing listens
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("line");

    QTest::newRow("accepted") << 200 << QByteArray(R"({"ok":true,"result":{}})") << true << "Telegram connected";
    QTest::newRow("accepted whatever the status") << 500 << QByteArray(R"({"ok":true})") << true << "Telegram connected";
    QTest::newRow("refused with description") << 400
        << QByteArray(R"({"ok":false,"description":"Bad Request: chat not found"})") << false
        << "Telegram failed (400): Bad Request: chat not found";
    QTest::newRow("refused without description") << 401 << QByteArray(R"({"ok":false,"description":7})") << false
        << "Telegram failed (401): unknown error";
    QTest::newRow("ok is not a boolean") << 200 << QByteArray(R"({"ok":"true"})") << false
        << "Telegram failed (200): unknown error";
    QTest::newRow("not an object") << 502 << QByteArray("<html>bad gateway</html>") << false << "Telegram failed: HTTP 502";
    QTest::newRow("no answer") << 0 << QByteArray() << false << "Telegram failed: ";
}

void TestNimboTelegram::testOutcomes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(QString, line);

    TestHome home;
    ConsoleCapture console;
    FakeHttpServer telegram;
    telegram.on("POST", QStringLiteral("/bot") + token + QStringLiteral("/sendMessage"), FakeResponse::json(status, body));
    NimboManager m;
    m.telegramApiBase = status ? telegram.baseUrl() : closedBase();

    QCOMPARE(testTelegram(m, token, QStringLiteral("42")), accepted);
    QTRY_COMPARE(m.activityLog().size(), 1);
    QVERIFY2(m.activityLog().first().startsWith(line), qPrintable(m.activityLog().first()));
    if (status)
        QCOMPARE(m.activityLog().first(), line);
    QCOMPARE(m.telegramConnected(), accepted);
    for (const QString &l : console.lines + m.activityLog())
        QVERIFY2(!l.contains(QStringLiteral("AAE-x_Tok9")), qPrintable(l));
}

void TestNimboTelegram::malformedTokenSendsNothing_data()
{
    QTest::addColumn<QString>("botToken");
    QTest::newRow("space inside") << "123 456:abc";
    QTest::newRow("path step") << "123:abc/../../getUpdates";
    QTest::newRow("query") << "123:abc?x=1";
    QTest::newRow("fragment") << "123:abc#x";
    QTest::newRow("percent") << "123:%2e%2e";
    QTest::newRow("empty") << "";
}

void TestNimboTelegram::malformedTokenSendsNothing()
{
    QFETCH(QString, botToken);
    TestHome home;
    FakeHttpServer telegram;
    NimboManager m;
    m.telegramApiBase = telegram.baseUrl();
    QVERIFY(!testTelegram(m, botToken, QStringLiteral("42")));
    QCOMPARE(QCoro::waitFor(m.fetchBotUsername(botToken)), std::nullopt);
    QTRY_COMPARE(m.activityLog(), QStringList{QStringLiteral("Telegram test failed: invalid bot token format")});
    QCOMPARE(telegram.requests.size(), 0);
}

void TestNimboTelegram::botUsername()
{
    TestHome home;
    FakeHttpServer telegram;
    const QString path = QStringLiteral("/bot") + token + QStringLiteral("/getMe");
    telegram.on("GET", path, FakeResponse::json(404, QByteArray(R"({"ok":true,"result":{"username":"nimbo_bot"}})")));
    telegram.on("GET", path, FakeResponse::json(200, QByteArray(R"({"ok":true,"result":{"first_name":"N"}})")));
    NimboManager m;
    m.telegramApiBase = telegram.baseUrl();

    // The status is not read; the name is published.
    QCOMPARE(QCoro::waitFor(m.fetchBotUsername(token)), std::optional<QString>(QStringLiteral("nimbo_bot")));
    QCOMPARE(m.telegramBotUsername(), std::optional<QString>(QStringLiteral("nimbo_bot")));
    // A reply without a name leaves the known one.
    QCOMPARE(QCoro::waitFor(m.fetchBotUsername(token)), std::nullopt);
    QCOMPARE(m.telegramBotUsername(), std::optional<QString>(QStringLiteral("nimbo_bot")));
    // Unlike the test, the name lookup takes the token as it is.
    QCOMPARE(QCoro::waitFor(m.fetchBotUsername(token + QStringLiteral("\n"))), std::nullopt);
    QCOMPARE(telegram.requests.size(), 2);
    QCOMPARE(m.activityLog(), QStringList());
}

void TestNimboTelegram::configureStoresTrimmedPair()
{
    TestHome home;
    QTemporaryDir tools, repo;
    QVERIFY(writeFile(repo.filePath(QStringLiteral(".env")), "A=1\n# TELEGRAM_BOT_TOKEN=\n# TELEGRAM_CHAT_ID=\nB=2\n"));
    NimboManager m;
    aim(m, closedBase(), closedBase(), tools.path());
    useRepo(m, repo.path());

    // Server stopped: stored, not started.
    m.configureTelegram(token + QStringLiteral("\n"), QStringLiteral(" -100 "));
    QCOMPARE(m.config().telegramBotToken, std::optional<QString>(token));
    QCOMPARE(m.config().telegramChatId, std::optional<QString>(QStringLiteral("-100")));
    QCOMPARE(NimboConfig::load().telegramBotToken, std::optional<QString>(token));
    QCOMPARE(envIn(repo.path()), QStringLiteral("A=1\nTELEGRAM_BOT_TOKEN=") + token
                                     + QStringLiteral("\nTELEGRAM_CHAT_ID=-100\nB=2\n"));
    QVERIFY(m.isTelegramConfigured());
    QCOMPARE(m.telegramConnected(), false);
    QTest::qWait(100);
    QCOMPARE(calls(tools.path()), QStringList());

    // Server running: stopped, then started after the delay.
    m.setServerStatus(NimboServerStatus::running(0, {}));
    m.configureTelegram(token, QStringLiteral("7"));
    QTRY_COMPARE(calls(tools.path()).size(), 2);
    QCOMPARE(calls(tools.path()),
             (QStringList{QStringLiteral("launchctl unload ") + plist(NimboManager::serverLabel),
                          QStringLiteral("launchctl load -w ") + plist(NimboManager::serverLabel)}));
    QCOMPARE(m.activityLog(), QStringList());
}

void TestNimboTelegram::disconnectEmptiesPair()
{
    TestHome home;
    QTemporaryDir tools, repo;
    QVERIFY(writeFile(repo.filePath(QStringLiteral(".env")),
                      "TELEGRAM_BOT_TOKEN=" + token.toUtf8() + "\nTELEGRAM_CHAT_ID=42\n"));
    NimboManager m;
    aim(m, closedBase(), closedBase(), tools.path());
    useRepo(m, repo.path());
    NimboConfig c = m.config();
    c.telegramBotToken = token;
    c.telegramChatId = QStringLiteral("42");
    m.setConfig(c);
    m.setTelegramConnected(true);
    m.setTelegramBotUsername(QStringLiteral("nimbo_bot"));
    m.setServerStatus(NimboServerStatus::running(0, {}));

    m.disconnectTelegram();
    QCOMPARE(m.config().telegramBotToken, std::nullopt);
    QCOMPARE(m.config().telegramChatId, std::nullopt);
    QCOMPARE(envIn(repo.path()), QStringLiteral("TELEGRAM_BOT_TOKEN=\nTELEGRAM_CHAT_ID=\n"));
    QCOMPARE(m.telegramConnected(), false);
    QCOMPARE(m.telegramBotUsername(), std::nullopt);
    QTRY_COMPARE(m.activityLog(), QStringList{QStringLiteral("Telegram disconnected")});
    QTRY_COMPARE(calls(tools.path()).size(), 2);
    QVERIFY(calls(tools.path()).last().startsWith(QStringLiteral("launchctl load -w")));
}

void TestNimboTelegram::withoutServerFolderOnlyConfigChanges()
{
    TestHome home;
    QTemporaryDir tools;
    const QString defaultEnv = NimboManager::serverDir() + QStringLiteral("/.env");
    QVERIFY(writeFile(defaultEnv, "# TELEGRAM_BOT_TOKEN=\n"));
    NimboManager m;
    aim(m, closedBase(), closedBase(), tools.path());
    m.configureTelegram(token, QStringLiteral("42"));
    QCOMPARE(m.config().telegramChatId, std::optional<QString>(QStringLiteral("42")));
    QCOMPARE(readFile(defaultEnv), QByteArray("# TELEGRAM_BOT_TOKEN=\n"));
}

QTEST_GUILESS_MAIN(TestNimboTelegram)
#include "tst_nimbo_telegram.moc"
