/*
 * Drives FloopAccount against two local fake servers, one for the auth service and one for the
 * platform API, and checks what the account sends, stores, logs and reports. Each test row gets a
 * fresh home, fresh servers and endpoint variables pointing at them, so tokens, settings and
 * replies are put in place first, then the account is created and its coroutines are run to the
 * end with QCoro::waitFor. The data tables hold the server's reply and the expected outcome, and
 * the function of the same name without "_data" plays the row. Results are read from the account,
 * from the token file after a reload, from the recorded requests and from the captured log lines.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FloopAccount.h"
#include "KeychainHelper.h"
#include "Log.h"
#include "Settings.h"
#include "TestHome.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// The text authError() must carry when a profile request is refused and the session can't be
// renewed. Both profile() and profileAfterRefusal() compare with it in full.
const QString kSessionExpired = QStringLiteral("Session expired \u2014 please sign in again");
// The fixed "now" for isTokenExpired(). The half second is exact in a double, so a row can hit
// equality precisely and show that fractions of a second count.
const double kNow = 1700000000.5;

QByteArray b64url(const QByteArray &bytes)
{
    // Token pieces use the URL alphabet without "=" at the end: the bytes fb ff become "-_8" here,
    // where standard base64 gives "+/8=".
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A token whose payload carries "exp" at `secondsFromNow` from the real clock.
QString jwt(qint64 secondsFromNow)
{
    // refreshSessionIfNeeded() takes no time argument, unlike isTokenExpired(), so these tokens
    // must be dated from the real clock. Callers stay a minute or more away from now, so a slow
    // run doesn't tip the result.
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + secondsFromNow;
    // The inner arg() fills in the number before the payload is encoded. The other way round, the
    // encoded text would no longer hold a "%1" to replace.
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.%1.c2ln").arg(QString::fromLatin1(b64url(QStringLiteral(R"({"exp":%1})").arg(exp).toLatin1())));
}

// The reply of a successful sign-in or refresh. Just the two tokens vary, and tests give them
// names such as "acc-new" so that the token file shows which reply was stored.
QByteArray sessionJson(const QString &access, const QString &refresh)
{
    QJsonObject o;
    o.insert(QStringLiteral("access_token"), access);
    o.insert(QStringLiteral("refresh_token"), refresh);
    o.insert(QStringLiteral("expires_in"), 3600);
    o.insert(QStringLiteral("token_type"), QStringLiteral("bearer"));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The profile that tests load first. Its counts are 1 and 2, not 0, so a later step that wrongly
// cleared them, or one that should clear them and didn't, can be told apart.
const QByteArray kBaselineProfile = R"({"status":"success","user":{"userid":"u-0","username":"base","full_name":"Base",)"
                                    R"("avatar_url":"http://img/0.png","bio":"b"},"follower_count":1,"following_count":2})";
// The same user as in kBaselineProfile, as the account should hold it. The two must be changed
// together.
const FloopProfile kBaseline{QStringLiteral("u-0"), QStringLiteral("base"), QStringLiteral("Base"),
                             QStringLiteral("http://img/0.png"), QStringLiteral("b")};

// A null string leaves that entry alone, while an empty one is written as an empty entry. Tests
// rely on the difference between a missing token and an empty one.
void storeTokens(const QString &access, const QString &refresh)
{
    if (!access.isNull())
        KeychainHelper::set(access, KeychainHelper::accessTokenKey);
    if (!refresh.isNull())
        KeychainHelper::set(refresh, KeychainHelper::refreshTokenKey);
}

// What the token file holds, read the way the next process would.
std::optional<QString> onDisk(const QString &key)
{
    // Without the reload the answer could come from what this process still holds in memory, and a
    // token that was never written would pass as saved.
    KeychainHelper::reloadFromDisk();
    return KeychainHelper::get(key);
}

// Table columns are plain QStrings in which null stands for "none". This turns null into nullopt
// but keeps an empty string as a value, so the two don't compare equal.
std::optional<QString> opt(const QString &s) { return s.isNull() ? std::nullopt : std::optional<QString>(s); }
} // namespace

// Qt Test calls the private slots itself. A slot ending in "_data" fills the rows for its
// namesake, and init() and cleanup() run around every single row, so no row sees the tokens,
// requests or log lines of another.
class TestAccount : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void signIn_data();
    void signIn();
    void verifyWithoutAddressSendsNothing();
    void accessTokenRule_data();
    void accessTokenRule();
    void legacyTokenSurvivesFailedSave();

    void expiry_data();
    void expiry();
    void refresh_data();
    void refresh();
    void refreshWithoutRefreshTokenDoesNothing();
    void refreshesNeverOverlap();
    void newSessionEndsExpiredNotice();
    void signOut_data();
    void signOut();

    void profile_data();
    void profile();
    void profileWithoutTokenOrServer();
    void profileAfterRefusal_data();
    void profileAfterRefusal();
    void searchEncodingAndLength_data();
    void searchEncodingAndLength();
    void searchReplies_data();
    void searchReplies();
    void follow_data();
    void follow();
    void recordsJson();

private:
    // Sets one endpoint variable and makes Endpoints read it. Tests also call it midway to move
    // the platform API to a port where nobody listens.
    void pointAt(const char *variable, const QString &url);
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_auth;
    std::unique_ptr<FakeHttpServer> m_platform;
    // Log lines since init(), in order. Tests compare the whole list, so an unexpected extra line
    // fails them too.
    QStringList m_lines;
};

void TestAccount::pointAt(const char *variable, const QString &url)
{
    qputenv(variable, url.toUtf8());
    // The variable alone changes nothing for values already read, so each change is followed by a
    // reload.
    Endpoints::reload();
}

void TestAccount::init()
{
    // The home comes first: the reload of the token store below must look into this row's empty
    // home, not the one of the row before.
    m_home = std::make_unique<TestHome>();
    KeychainHelper::reloadFromDisk();
    m_auth = std::make_unique<FakeHttpServer>();
    m_platform = std::make_unique<FakeHttpServer>();
    // The servers must exist by now, since the base URL is asked of the running server.
    pointAt("FG_AUTH_URL", m_auth->baseUrl());
    pointAt("FG_PLATFORM_API_URL", m_platform->baseUrl());
    m_lines.clear();
    Log::setSink([this](const QString &l) { m_lines << l; });
}

// Takes down what init() set up, in reverse order.
void TestAccount::cleanup()
{
    // The sink writes into m_lines through this object, so it is taken out before anything else
    // goes down.
    Log::setSink({});
    m_platform.reset();
    m_auth.reset();
    m_home.reset();
    qunsetenv("FG_AUTH_URL");
    qunsetenv("FG_PLATFORM_API_URL");
    // Reloaded after both variables are gone. Otherwise the endpoints would keep the addresses of
    // servers that no longer exist.
    Endpoints::reload();
}

// --- sign-in ---------------------------------------------------------------

void TestAccount::signIn_data()
{
    // Names the call that signIn() makes. A name it doesn't list falls through to the password
    // sign-in, so a new kind of row needs its own branch there.
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error"); // null: none
    QTest::addColumn<bool>("signedIn");
    // The expected request body. It is compared as a parsed object, so the order of the keys
    // doesn't matter.
    QTest::addColumn<QByteArray>("sent");
    const QByteArray session = sessionJson(QStringLiteral("acc-new"), QStringLiteral("ref-new"));
    // Holds both a short error code and a description. The "wrong password" row expects the
    // description, so that is the one the user must see.
    const QByteArray refused = R"({"error":"invalid_grant","error_description":"Invalid login credentials"})";
    const QByteArray emailVerify = R"({"email":"me@x.io","token":"123456","type":"email"})";

    QTest::newRow("e-mail code accepted") << "emailCode" << "/auth/v1/otp" << 200 << QByteArray("{}") << true << QString()
                                          << false << QByteArray(R"({"email":"me@x.io"})");
    QTest::newRow("sms code accepted") << "smsCode" << "/auth/v1/otp" << 200 << QByteArray("{}") << true << QString()
                                       << false << QByteArray(R"({"phone":"+15550100"})");
    // Asking for a code normally leaves the user signed out. If the reply already holds a session,
    // though, its tokens are stored and the user is signed in.
    QTest::newRow("code answered with a session") << "emailCode" << "/auth/v1/otp" << 200 << session << true << QString()
                                                  << true << QByteArray(R"({"email":"me@x.io"})");
    // Here the error text comes from "msg", in the "wrong code" row from "error_description": the
    // account has to understand both forms.
    QTest::newRow("code refused") << "smsCode" << "/auth/v1/otp" << 429 << QByteArray(R"({"msg":"Slow down"})") << false
                                  << "Slow down" << false << QByteArray(R"({"phone":"+15550100"})");
    QTest::newRow("e-mail code verified") << "verifyEmail" << "/auth/v1/verify" << 200 << session << true << QString()
                                          << true << emailVerify;
    QTest::newRow("sms code verified") << "verifyPhone" << "/auth/v1/verify" << 200 << session << true << QString() << true
                                       << QByteArray(R"({"phone":"+15550100","token":"123456","type":"sms"})");
    QTest::newRow("both given: e-mail wins") << "verifyBoth" << "/auth/v1/verify" << 200 << session << true << QString()
                                             << true << emailVerify;
    // An address that is given but empty is still given: the request carries "email":"" and the
    // phone number is ignored. Just a missing optional makes verifyOTP() turn to the phone.
    QTest::newRow("empty e-mail still wins") << "verifyEmptyEmail" << "/auth/v1/verify" << 400
                                             << QByteArray(R"({"msg":"Email required"})") << false << "Email required"
                                             << false << QByteArray(R"({"email":"","token":"123456","type":"email"})");
    QTest::newRow("wrong code") << "verifyEmail" << "/auth/v1/verify" << 403
                                << QByteArray(R"({"error_description":"Token has expired or is invalid"})") << false
                                << "Token has expired or is invalid" << false << emailVerify;
    QTest::newRow("password") << "password" << "/auth/v1/token" << 200 << session << true << QString() << true
                              << QByteArray(R"({"email":"me@x.io","password":"pw"})");
    QTest::newRow("wrong password") << "password" << "/auth/v1/token" << 400 << refused << false
                                    << "Invalid login credentials" << false
                                    << QByteArray(R"({"email":"me@x.io","password":"pw"})");
}

void TestAccount::signIn()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(bool, signedIn);
    QFETCH(QByteArray, sent);
    m_auth->on("POST", path, FakeResponse::json(status, reply));
    FloopAccount account;
    // An error from an earlier attempt. Rows that succeed expect no error at all, so a sign-in has
    // to clear it.
    account.setAuthError(QStringLiteral("left over"));
    QList<bool> busy;
    QObject alive; // dies before the locals its connections capture
    connect(&account, &FloopAccount::isAuthenticatingChanged, &alive, [&] { busy << account.isAuthenticating(); });

    const QString email = QStringLiteral("me@x.io"), phone = QStringLiteral("+15550100"), code = QStringLiteral("123456");
    bool result = false;
    if (op == QLatin1String("emailCode"))
        result = QCoro::waitFor(account.sendOTPEmail(email));
    else if (op == QLatin1String("smsCode"))
        result = QCoro::waitFor(account.sendOTPPhone(phone));
    else if (op == QLatin1String("verifyEmail"))
        result = QCoro::waitFor(account.verifyOTP(email, std::nullopt, code));
    else if (op == QLatin1String("verifyPhone"))
        result = QCoro::waitFor(account.verifyOTP(std::nullopt, phone, code));
    else if (op == QLatin1String("verifyBoth"))
        result = QCoro::waitFor(account.verifyOTP(email, phone, code));
    else if (op == QLatin1String("verifyEmptyEmail"))
        result = QCoro::waitFor(account.verifyOTP(QString(), phone, code));
    else
        result = QCoro::waitFor(account.signInWithPassword(email, QStringLiteral("pw")));

    QCOMPARE(result, ok);
    QCOMPARE(account.authError(), opt(error));
    // Exactly one change to busy and one back. A missing change, a repeated one or a busy state
    // left on after a refusal all fail here.
    QCOMPARE(busy, (QList<bool>{true, false}));
    QCOMPARE(m_auth->requests.size(), 1);
    QCOMPARE(m_auth->requests[0].path, path);
    QCOMPARE(m_auth->requests[0].json(), QJsonDocument::fromJson(sent).object());
    QCOMPARE(account.isLoggedIn(), signedIn);
    // A refused sign-in must leave the token file without entries, and so must an accepted code
    // request that brought no session.
    QCOMPARE(onDisk(KeychainHelper::accessTokenKey), signedIn ? opt(QStringLiteral("acc-new")) : std::nullopt);
    QCOMPARE(onDisk(KeychainHelper::refreshTokenKey), signedIn ? opt(QStringLiteral("ref-new")) : std::nullopt);
}

void TestAccount::verifyWithoutAddressSendsNothing()
{
    FloopAccount account;
    QList<bool> busy;
    QObject alive; // dies before the locals its connections capture
    connect(&account, &FloopAccount::isAuthenticatingChanged, &alive, [&] { busy << account.isAuthenticating(); });
    QVERIFY(!QCoro::waitFor(account.verifyOTP(std::nullopt, std::nullopt, QStringLiteral("123456"))));
    QCOMPARE(account.authError(), opt(QStringLiteral("No email or phone provided")));
    // The busy state is switched on and off again even though the call gives up before sending
    // anything.
    QCOMPARE(busy, (QList<bool>{true, false}));
    QVERIFY(m_auth->requests.isEmpty());
}

void TestAccount::accessTokenRule_data()
{
    // In these rows "" becomes an empty but non-null string, and storeTokens() writes it as an
    // empty entry. QString() means the entry isn't there at all.
    QTest::addColumn<QString>("stored"); // null: no entry
    QTest::addColumn<QString>("legacy"); // null: no setting
    QTest::addColumn<QString>("token");
    QTest::newRow("store only") << "A" << QString() << "A";
    QTest::newRow("legacy only moves into the store") << QString() << "L" << "L";
    QTest::newRow("empty entry counts as absent") << "" << "L" << "L";
    // The legacy value loses but is still removed: the test expects the setting to be gone in
    // every row, not just where its value was moved.
    QTest::newRow("store wins over legacy") << "A" << "L" << "A";
    QTest::newRow("neither") << QString() << QString() << "";
    QTest::newRow("empty entry, no legacy") << "" << QString() << "";
}

void TestAccount::accessTokenRule()
{
    QFETCH(QString, stored);
    QFETCH(QString, legacy);
    QFETCH(QString, token);
    storeTokens(stored, QString());
    if (!legacy.isNull())
        Settings::setValue(FloopAccount::legacyPasswordKey, legacy);

    // Created after the stored values are in place, so the account meets them as it would on a
    // program start.
    FloopAccount account;
    QCOMPARE(account.accessToken(), token);
    QCOMPARE(account.isLoggedIn(), !token.isEmpty());
    // The legacy secret no longer sits in the clear, and the token store alone
    // answers the same token to every other reader.
    QVERIFY(!Settings::contains(FloopAccount::legacyPasswordKey));
    QCOMPARE(account.legacyPassword(), QString());
    // An empty entry and a missing one both count as "" here, because the last two rows differ in
    // just that.
    QCOMPARE(onDisk(KeychainHelper::accessTokenKey).value_or(QString()), token);
    QCOMPARE(FloopAccount::currentAccessToken(), token);

    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kBaselineProfile));
    if (!token.isEmpty()) {
        QVERIFY(QCoro::waitFor(account.fetchProfile()));
        // The token that accessToken() reports must also be the one that goes out with a request.
        QCOMPARE(m_platform->requests.last().header("Authorization"), "Bearer " + token.toUtf8());
    }
}

void TestAccount::legacyTokenSurvivesFailedSave()
{
    // A folder where the token file belongs: every save fails.
    QVERIFY(QDir().mkpath(KeychainHelper::tokensFile()));
    // With saving impossible, this setting is the sole lasting copy of the token. Removing it
    // before the save has succeeded would sign the user out for good.
    Settings::setValue(FloopAccount::legacyPasswordKey, QStringLiteral("L"));
    {
        // The account can use the token although it wasn't able to move it. The scope ends this
        // account before the folder is removed, so the one created below makes its own attempt.
        FloopAccount account;
        QCOMPARE(account.accessToken(), QStringLiteral("L"));
        QCOMPARE(Settings::string(FloopAccount::legacyPasswordKey), QStringLiteral("L"));
    }
    QVERIFY(QDir(KeychainHelper::tokensFile()).removeRecursively());
    // Drops what the store remembers from the time of the failed saves, so the second attempt
    // starts from the disk as a new process would.
    KeychainHelper::reloadFromDisk();
    FloopAccount account;
    QCOMPARE(account.accessToken(), QStringLiteral("L"));
    QVERIFY(!Settings::contains(FloopAccount::legacyPasswordKey));
    QCOMPARE(onDisk(KeychainHelper::accessTokenKey), opt(QStringLiteral("L")));
}

// --- session ---------------------------------------------------------------

void TestAccount::expiry_data()
{
    QTest::addColumn<QString>("token");
    // A token that can't be read counts as expired. Many rows use an "exp" of 2000000000, far
    // later than kNow, so where they expect true it is the token's form that decides and not its
    // time.
    QTest::addColumn<bool>("expired");
    auto token = [](const QByteArray &payloadJson) {
        return QStringLiteral("hdr.%1.sig").arg(QString::fromLatin1(b64url(payloadJson)));
    };
    QTest::newRow("empty") << "" << true;
    QTest::newRow("one piece") << QString::fromLatin1(b64url(R"({"exp":2000000000})")) << true;
    // Empty pieces are skipped before counting: "..hdr..X" leaves "hdr" and "X", and the second
    // remaining piece is the payload. Two pieces are enough, as the next row shows, because the
    // signature isn't looked at.
    QTest::newRow("empty pieces dropped") << QStringLiteral("..hdr..%1").arg(QString::fromLatin1(b64url(R"({"exp":2000000000})")))
                                          << false;
    QTest::newRow("two pieces") << QStringLiteral("hdr.%1").arg(QString::fromLatin1(b64url(R"({"exp":2000000000})")))
                                << false;
    QTest::newRow("not base64") << "hdr.!!!!.sig" << true;
    // The payload has 13 characters, one more than a multiple of four. No base64 text has that
    // length, so padding can't repair it.
    QTest::newRow("length one past four") << "hdr.eyJleHAiOjF9x.sig" << true;
    QTest::newRow("not json") << token("exp 2000000000") << true;
    QTest::newRow("json array") << token("[2000000000]") << true;
    QTest::newRow("no exp") << token(R"({"sub":"u"})") << true;
    // The right digits as text instead of a number aren't accepted as a time.
    QTest::newRow("exp as text") << token(R"({"exp":"2000000000"})") << true;
    QTest::newRow("one second ago") << token(R"({"exp":1699999999.5})") << true;
    // A token is expired only once "exp" is less than now: 1699999999.5 is, 1700000000.5 is not.
    QTest::newRow("exp equal to now") << token(R"({"exp":1700000000.5})") << false;
    QTest::newRow("one second ahead") << token(R"({"exp":1700000001.5})") << false;
    // Payloads of every length modulo four; all hold "-" and "_".
    QTest::newRow("pad two, dash and underscore") << "hdr.eyJleHAiOjIwMDAwMDAwMDAsIm4iOiJ-fn4_Pz8ifQ.sig" << false;
    // This payload has 39 characters and lacks one "=". The row above has 42 and lacks two, the
    // row below has 40 and lacks none.
    QTest::newRow("pad one") << "hdr.eyJleHAiOjIwMDAwMDAwMDAsIm4iOiJ-fn4_In0.sig" << false;
    QTest::newRow("no padding needed") << "hdr.eyJleHAiOjIwMDAwMDAwMDAsIm4iOiJ-fn4_PyJ9.sig" << false;
    QTest::newRow("padding already there") << "hdr.eyJleHAiOjIwMDAwMDAwMDAsIm4iOiJ-fn4_Pz8ifQ==.sig" << false;
    // The "pad two" payload with "+" and "/" in place of "-" and "_". A decoder that took both
    // alphabets would fail this row.
    QTest::newRow("standard alphabet is refused") << "hdr.eyJleHAiOjIwMDAwMDAwMDAsIm4iOiJ+fn4/Pz8ifQ.sig" << true;
}

void TestAccount::expiry()
{
    QFETCH(QString, token);
    QFETCH(bool, expired);
    QCOMPARE(FloopAccount::isTokenExpired(token, kNow), expired);
}

void TestAccount::refresh_data()
{
    QTest::addColumn<qint64>("expiresIn"); // of the stored access token, in seconds
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("expiredAfter");
    // Despite the name refreshSessionIfNeeded(), a token with an hour left is refreshed too: the
    // test expects one request in every row.
    QTest::newRow("valid token still refreshed") << qint64(3600) << 200 << false;
    QTest::newRow("run-out token refreshed") << qint64(-60) << 200 << false;
    // A refusal alone doesn't end the session. The stored access token still has an hour to run,
    // so no notice is raised; in the next row it ran out a minute ago and the notice must come.
    QTest::newRow("refused before exp") << qint64(3600) << 400 << false;
    QTest::newRow("refused after exp") << qint64(-60) << 400 << true;
}

void TestAccount::refresh()
{
    QFETCH(qint64, expiresIn);
    QFETCH(int, status);
    QFETCH(bool, expiredAfter);
    const QString oldAccess = jwt(expiresIn);
    storeTokens(oldAccess, QStringLiteral("ref-old"));
    m_auth->on("POST", QStringLiteral("/auth/v1/token"),
               status == 200 ? FakeResponse::json(200, sessionJson(QStringLiteral("acc-new"), QStringLiteral("ref-new")))
                             : FakeResponse::json(status, R"({"error_description":"Refresh Token Not Found"})"));
    FloopAccount account;
    QCoro::waitFor(account.refreshSessionIfNeeded());

    // One request even after a refusal: a refused refresh isn't tried again by itself.
    QCOMPARE(m_auth->requests.size(), 1);
    QCOMPARE(m_auth->requests[0].query.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    QCOMPARE(m_auth->requests[0].json().value(QStringLiteral("refresh_token")).toString(), QStringLiteral("ref-old"));
    const bool refreshed = status == 200;
    // After a refusal both old tokens must still be in the file, so the user isn't signed out by
    // it.
    QCOMPARE(onDisk(KeychainHelper::accessTokenKey), opt(refreshed ? QStringLiteral("acc-new") : oldAccess));
    QCOMPARE(onDisk(KeychainHelper::refreshTokenKey), opt(refreshed ? QStringLiteral("ref-new") : QStringLiteral("ref-old")));
    QCOMPARE(m_lines, refreshed ? QStringList()
                                : QStringList{QStringLiteral("[FloopAccount] token refresh failed: Refresh Token Not Found")});
    if (expiredAfter) {
        // The notice may come a little after the call has returned, so it is waited for. For the
        // same reason the other branch waits 50 ms before it trusts that none came.
        QTRY_VERIFY_WITH_TIMEOUT(account.sessionExpired(), 2000);
    } else {
        QTest::qWait(50);
        QVERIFY(!account.sessionExpired());
    }
}

void TestAccount::refreshWithoutRefreshTokenDoesNothing()
{
    // The order matters: null stores no refresh token, the empty string then writes an empty
    // entry. The other way round, the null pass would find the empty entry still there and test
    // the same case twice.
    for (const QString &refresh : {QString(), QString::fromLatin1("")}) {
        storeTokens(jwt(-60), refresh);
        FloopAccount account;
        QCoro::waitFor(account.refreshSessionIfNeeded());
        QTest::qWait(20);
        QVERIFY(m_auth->requests.isEmpty());
        QVERIFY(m_lines.isEmpty());
        // The access token ran out a minute ago, yet no notice is raised, because no refresh was
        // tried and refused.
        QVERIFY(!account.sessionExpired());
    }
}

void TestAccount::refreshesNeverOverlap()
{
    // The server rotates refresh tokens: a second refresh sent with the same
    // token while the first is under way would be refused.
    storeTokens(jwt(-60), QStringLiteral("ref-1"));
    m_auth->onHandler("POST", QStringLiteral("/auth/v1/token"), [](const FakeRequest &) {
        FakeResponse r = FakeResponse::json(200, sessionJson(QStringLiteral("acc-2"), QStringLiteral("ref-2")));
        // Keeps the first refresh waiting for its answer long enough for the second call to arrive
        // in the meantime.
        r.delayMs = 150;
        return r;
    });
    FloopAccount account;
    // A QCoro::Task starts running when it is created, up to its first wait. Both calls are
    // therefore under way before either is waited for; waiting for the first before making the
    // second would test nothing.
    QCoro::Task<void> first = account.refreshSessionIfNeeded();
    QCoro::Task<void> second = account.refreshSessionIfNeeded();
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(second));
    // The second call joined the first one's request, and both tasks still come to an end.
    QCOMPARE(m_auth->requests.size(), 1);
    QCOMPARE(account.accessToken(), QStringLiteral("acc-2"));

    // After the shared one has ended, the next refresh goes out again.
    QCoro::waitFor(account.refreshSessionIfNeeded());
    QCOMPARE(m_auth->requests.size(), 2);
    // The later refresh must send the token that the shared one brought, not the "ref-1" from the
    // start.
    QCOMPARE(m_auth->requests.last().json().value(QStringLiteral("refresh_token")).toString(), QStringLiteral("ref-2"));
}

void TestAccount::newSessionEndsExpiredNotice()
{
    storeTokens(jwt(-60), QStringLiteral("ref-old"));
    m_auth->on("POST", QStringLiteral("/auth/v1/token"), FakeResponse::json(400, R"({"msg":"expired"})"));
    FloopAccount account;
    QCoro::waitFor(account.refreshSessionIfNeeded());
    QTRY_VERIFY_WITH_TIMEOUT(account.sessionExpired(), 2000);

    // Signing in with a password posts to the same path as a refresh, so the answer there has to
    // change from refusal to success first.
    m_auth->onHandler("POST", QStringLiteral("/auth/v1/token"), [](const FakeRequest &) {
        return FakeResponse::json(200, sessionJson(QStringLiteral("acc-new"), QStringLiteral("ref-new")));
    });
    QVERIFY(QCoro::waitFor(account.signInWithPassword(QStringLiteral("me@x.io"), QStringLiteral("pw"))));
    // Checked without waiting: the notice must be gone by the time the sign-in returns.
    QVERIFY(!account.sessionExpired());
}

void TestAccount::signOut_data()
{
    QTest::addColumn<bool>("withToken");
    QTest::newRow("signed in, server fails") << true;
    QTest::newRow("no token") << false;
}

void TestAccount::signOut()
{
    QFETCH(bool, withToken);
    storeTokens(QStringLiteral("acc-1"), QStringLiteral("ref-1"));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kBaselineProfile));
    FakeResponse failure = FakeResponse::json(500, R"({"msg":"down"})");
    // The answer comes 200 ms late, so the checks right after signOut() see the account while the
    // request is still unanswered.
    failure.delayMs = 200;
    m_auth->on("POST", QStringLiteral("/auth/v1/logout"), failure);
    FloopAccount account;
    // Fills in profile and counts. Otherwise the checks that sign-out clears them would pass on an
    // account that never had any.
    QVERIFY(QCoro::waitFor(account.fetchProfile()));
    account.setOnboardingComplete(true);
    account.setAuthError(QStringLiteral("kept"));
    if (!withToken) {
        // The tokens vanish from the store while the account still holds a profile. Sign-out must
        // clear the rest all the same but has no token to send, so no request may go out.
        KeychainHelper::remove(KeychainHelper::accessTokenKey);
        KeychainHelper::remove(KeychainHelper::refreshTokenKey);
    }

    account.signOut();
    // Cleared at once, before the server has answered.
    QVERIFY(!account.isLoggedIn());
    QVERIFY(!account.profile());
    QCOMPARE(account.followerCount(), 0);
    QCOMPARE(account.followingCount(), 0);
    QCOMPARE(account.username(), QString());
    QCOMPARE(account.userid(), QString());
    QVERIFY(!account.onboardingComplete());
    // An error already shown stays: sign-out doesn't clear it.
    QCOMPARE(account.authError(), opt(QStringLiteral("kept")));
    QVERIFY(!account.sessionExpired());
    QCOMPARE(onDisk(KeychainHelper::accessTokenKey), std::nullopt);
    QCOMPARE(onDisk(KeychainHelper::refreshTokenKey), std::nullopt);

    if (withToken) {
        QVERIFY(m_auth->waitForRequests(1));
        QCOMPARE(m_auth->requests[0].path, QStringLiteral("/auth/v1/logout"));
        // The local copy is gone by now, so the token has to be taken for the request before it is
        // cleared.
        QCOMPARE(m_auth->requests[0].header("Authorization"), QByteArray("Bearer acc-1"));
        QTest::qWait(300); // the failed answer changes nothing
        QVERIFY(!account.isLoggedIn());
    } else {
        // Gives a request that shouldn't exist time to arrive before its absence is checked.
        QTest::qWait(100);
        QVERIFY(m_auth->requests.isEmpty());
    }
}

// --- profile, search, follow -----------------------------------------------

void TestAccount::profile_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error"); // null: none; ending in "*": a prefix
    QTest::addColumn<FloopProfile>("profile");
    QTest::addColumn<qint64>("followers");
    QTest::addColumn<qint64>("following");
    const QByteArray notSuccess = R"({"status":"error","message":")" + QByteArray(100, 'x') + R"("})";
    const QByteArray userNotObject = R"({"status":"success","user":"u-1"})";
    QTest::newRow("full profile")
        << 200
        << QByteArray(R"({"status":"success","user":{"userid":"u-1","username":"neo","full_name":"Neo N",)"
                      R"("avatar_url":"https://img/1.png","bio":"hi"},"follower_count":7,"following_count":9})")
        << true << QString()
        << FloopProfile{"u-1", "neo", "Neo N", "https://img/1.png", "hi"} << qint64(7) << qint64(9);
    // Missing texts and a value of the wrong type, here the number 5 as full_name, become empty
    // strings, and a missing count becomes 0. The load still succeeds.
    QTest::newRow("missing bio and follower count")
        << 200 << QByteArray(R"({"status":"success","user":{"userid":"u-2","username":"x","full_name":5},"following_count":3})")
        << true << QString() << FloopProfile{"u-2", "x", "", "", ""} << qint64(0) << qint64(3);
    // The 131-character body is cut after 80: the 29 characters up to the message's opening quote
    // and 51 of its 100 "x". The body in the next row has 33 and is shown whole.
    QTest::newRow("status not success")
        << 200 << notSuccess << false
        << QStringLiteral("Could not load profile (HTTP 200) \u2014 ") + QString::fromLatin1(notSuccess.left(80))
        << kBaseline << qint64(1) << qint64(2);
    QTest::newRow("user not an object")
        << 200 << userNotObject << false
        << QStringLiteral("Could not load profile (HTTP 200) \u2014 ") + QString::fromLatin1(userNotObject)
        << kBaseline << qint64(1) << qint64(2);
    // The rest of the message is the parser's own wording, so just its beginning is compared. The
    // status was 200, but an unreadable body still counts as a failure.
    QTest::newRow("200 not json") << 200 << QByteArray("<html>") << false << "Network error: *" << kBaseline << qint64(1)
                                  << qint64(2);
    QTest::newRow("500 empty body") << 500 << QByteArray() << false << "Could not load profile (HTTP 500)" << kBaseline
                                    << qint64(1) << qint64(2);
    // The limit counts characters, not bytes: the first one takes two bytes in UTF-8, and the text
    // keeps it plus 79 "y". Cutting the bytes at 80 would leave one "y" fewer.
    QTest::newRow("502 cut to 80 characters")
        << 502 << QByteArray("\xc3\xa9") + QByteArray(100, 'y') << false
        << QStringLiteral("Could not load profile (HTTP 502) \u2014 \u00e9") + QString(79, QLatin1Char('y')) << kBaseline
        << qint64(1) << qint64(2);
    // A body that isn't valid UTF-8 is left out of the message together with the dash, just like
    // an empty one.
    QTest::newRow("404 not utf-8") << 404 << QByteArray("\xff\xfe") << false << "Could not load profile (HTTP 404)"
                                   << kBaseline << qint64(1) << qint64(2);
    QTest::newRow("401 without refresh token") << 401 << QByteArray() << false << kSessionExpired << kBaseline << qint64(1)
                                               << qint64(2);
}

void TestAccount::profile()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(FloopProfile, profile);
    QFETCH(qint64, followers);
    QFETCH(qint64, following);
    // No refresh token is stored, so the 401 row can't renew the session and must report it as
    // expired at once.
    storeTokens(QStringLiteral("acc-1"), QString());
    // Two replies for the same path are served in order: the first load gets the baseline, the
    // second the row's reply. Rows that fail can so show that the earlier profile and counts are
    // kept.
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kBaselineProfile));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(status, body));
    FloopAccount account;
    QVERIFY(QCoro::waitFor(account.fetchProfile()));
    QCOMPARE(account.profile(), std::optional<FloopProfile>(kBaseline));

    QCOMPARE(QCoro::waitFor(account.fetchProfile()), ok);
    if (error.endsWith(QLatin1Char('*'))) {
        QVERIFY(account.authError());
        QVERIFY2(account.authError()->startsWith(error.chopped(1)), qPrintable(*account.authError()));
        // "Network error: " has 15 characters and the "*" makes 16, so at least two characters of
        // detail must follow the prefix.
        QVERIFY(account.authError()->size() > error.size());
    } else {
        QCOMPARE(account.authError(), opt(error));
    }
    QCOMPARE(account.profile(), std::optional<FloopProfile>(profile));
    QCOMPARE(account.username(), profile.username);
    QCOMPARE(account.userid(), profile.userid);
    QCOMPARE(account.followerCount(), followers);
    QCOMPARE(account.followingCount(), following);
    QVERIFY(!account.isAuthenticating());
    QVERIFY(!account.sessionExpired());
    QCOMPARE(m_platform->requests.size(), 2);
    QCOMPARE(m_platform->requests[1].header("Authorization"), QByteArray("Bearer acc-1"));
    // Without a refresh token even the 401 row must not turn to the auth server.
    QVERIFY(m_auth->requests.isEmpty());
}

void TestAccount::profileWithoutTokenOrServer()
{
    FloopAccount account;
    QSignalSpy busy(&account, &FloopAccount::isAuthenticatingChanged);
    QVERIFY(!QCoro::waitFor(account.fetchProfile()));
    QCOMPARE(account.authError(), opt(QStringLiteral("Not logged in")));
    QCOMPARE(busy.count(), 0);
    QVERIFY(m_platform->requests.isEmpty());

    // Stored after the account was created, and it is still found: the account asks the token
    // store when it needs the token.
    storeTokens(QStringLiteral("acc-1"), QString());
    pointAt("FG_PLATFORM_API_URL", QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()));
    QVERIFY(!QCoro::waitFor(account.fetchProfile()));
    QVERIFY(account.authError());
    QVERIFY2(account.authError()->startsWith(QStringLiteral("Network error: ")), qPrintable(*account.authError()));
    QVERIFY(account.authError()->size() > 15);
    QVERIFY(!account.isAuthenticating());
    QVERIFY(!account.profile());
}

void TestAccount::profileAfterRefusal_data()
{
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<int>("laterStatus");
    QTest::addColumn<int>("refreshStatus");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("profileRequests");
    QTest::newRow("401, refresh, repeat loads") << 401 << 200 << 200 << true << 2;
    QTest::newRow("403, refresh, repeat loads") << 403 << 200 << 200 << true << 2;
    // The request is repeated once after a refresh and no more. A second refusal ends in the
    // error, so a server that keeps refusing can't cause an endless loop.
    QTest::newRow("refused again after refresh") << 401 << 401 << 200 << false << 2;
    // With no new token there is nothing to repeat the request with, so the 200 prepared as the
    // later reply is never asked for.
    QTest::newRow("refresh refused") << 401 << 200 << 400 << false << 1;
}

void TestAccount::profileAfterRefusal()
{
    QFETCH(int, firstStatus);
    QFETCH(int, laterStatus);
    QFETCH(int, refreshStatus);
    QFETCH(bool, ok);
    QFETCH(int, profileRequests);
    storeTokens(QStringLiteral("acc-old"), QStringLiteral("ref-old"));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(firstStatus, R"({"error":"unauthorized"})"));
    m_platform->on("GET", QStringLiteral("/user"),
                   laterStatus == 200 ? FakeResponse::json(200, kBaselineProfile) : FakeResponse::json(laterStatus, "{}"));
    m_auth->on("POST", QStringLiteral("/auth/v1/token"),
               refreshStatus == 200 ? FakeResponse::json(200, sessionJson(QStringLiteral("acc-new"), QStringLiteral("ref-new")))
                                    : FakeResponse::json(refreshStatus, R"({"msg":"no"})"));
    FloopAccount account;
    QCOMPARE(QCoro::waitFor(account.fetchProfile()), ok);

    QCOMPARE(m_auth->requests.size(), 1);
    QCOMPARE(m_platform->requests.size(), profileRequests);
    // The first try goes out with the stored token, and the repeat must use the one the refresh
    // has just brought.
    QCOMPARE(m_platform->requests[0].header("Authorization"), QByteArray("Bearer acc-old"));
    if (profileRequests > 1)
        QCOMPARE(m_platform->requests[1].header("Authorization"), QByteArray("Bearer acc-new"));
    QCOMPARE(account.authError(), ok ? std::nullopt : opt(kSessionExpired));
    QCOMPARE(account.profile().has_value(), ok);
    QVERIFY(!account.isAuthenticating());
    QTest::qWait(20);
    // A refused refresh on this path shows up in authError() alone. In refreshSessionIfNeeded()
    // the same refusal is logged and can raise the notice.
    QVERIFY(!account.sessionExpired());
    QVERIFY(m_lines.isEmpty());
}

void TestAccount::searchEncodingAndLength_data()
{
    QTest::addColumn<QString>("query");
    // A search needs two characters as a reader sees them, not two code units. The family emoji
    // and the two flags both take 8 UTF-16 units, but the first is one character and isn't sent,
    // while the second is two and is.
    QTest::addColumn<bool>("sent");
    QTest::newRow("one letter") << "a" << false;
    QTest::newRow("letter and combining mark") << QStringLiteral("e\u0301") << false;
    QTest::newRow("one flag") << QStringLiteral("\U0001F1E9\U0001F1EA") << false;
    QTest::newRow("one family emoji") << QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467") << false;
    QTest::newRow("two letters") << "ab" << true;
    QTest::newRow("two emoji") << QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7") << true;
    QTest::newRow("query marks as typed") << "a&b=c+d e?/#%20" << true;
}

void TestAccount::searchEncodingAndLength()
{
    QFETCH(QString, query);
    QFETCH(bool, sent);
    m_platform->on("GET", QStringLiteral("/user/search"), FakeResponse::json(200, R"({"users":[{"id":"1"}]})"));
    FloopAccount account;
    // No token is stored here, so this also shows that a search works without being signed in.
    const QList<FloopUserResult> hits = QCoro::waitFor(account.searchUsers(query));
    QCOMPARE(hits.size(), sent ? 1 : 0);
    QCOMPARE(m_platform->requests.size(), sent ? 1 : 0);
    if (!sent)
        return;
    const FakeRequest &r = m_platform->requests[0];
    QCOMPARE(r.path, QStringLiteral("/user/search"));
    // An "&" left as typed would end the value early and make a second item out of "b=c+d e?/".
    QCOMPARE(r.query.queryItems().size(), 1);
    QCOMPARE(r.query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded), query);
    // mid(2) drops the leading "q=", whose own "=" would otherwise fail the check below. "%" isn't
    // in the list of forbidden characters because the escapes themselves contain it.
    const QString encoded = r.query.query(QUrl::FullyEncoded).mid(2);
    for (const QChar c : QStringLiteral("&=+ #?"))
        QVERIFY2(!encoded.contains(c), qPrintable(encoded));
}

void TestAccount::searchReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("ids");
    // A hit needs an id that is a text: the one without an id and the one with the number 2 are
    // left out. Other fields of the wrong type just become empty, so hit "3" stays.
    QTest::newRow("in order, hits without id left out")
        << 200
        << QByteArray(R"({"users":[{"id":"1","username":"ann","full_name":"Ann A","pfp_url":"https://img/a.png"},)"
                      R"({"username":"noid"},{"id":2},{"id":"3","username":7,"full_name":null}]})")
        << QStringList{"1", "3"};
    QTest::newRow("status not examined") << 500 << QByteArray(R"({"users":[{"id":"9"}]})") << QStringList{"9"};
    QTest::newRow("users not an array") << 200 << QByteArray(R"({"users":{"id":"1"}})") << QStringList();
    // An element that isn't an object voids the whole list, even the good hit before it, while an
    // object without an id is merely skipped.
    QTest::newRow("element not an object") << 200 << QByteArray(R"({"users":[{"id":"1"},"x"]})") << QStringList();
    QTest::newRow("not json") << 200 << QByteArray("oops") << QStringList();
}

void TestAccount::searchReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, ids);
    m_platform->on("GET", QStringLiteral("/user/search"), FakeResponse::json(status, body));
    storeTokens(QStringLiteral("acc-1"), QString());
    FloopAccount account;
    const QList<FloopUserResult> hits = QCoro::waitFor(account.searchUsers(QStringLiteral("an")));
    QStringList got;
    for (const FloopUserResult &h : hits)
        got << h.id;
    QCOMPARE(got, ids);
    QCOMPARE(m_platform->requests[0].header("Authorization"), QByteArray("Bearer acc-1"));
    // Just the first row yields two hits. Its fields are compared in full here.
    if (ids.size() == 2) {
        QCOMPARE(hits[0], (FloopUserResult{"1", "ann", "Ann A", "https://img/a.png", false}));
        QCOMPARE(hits[1], (FloopUserResult{"3", "", "", "", false}));
    }
}

void TestAccount::follow_data()
{
    QTest::addColumn<int>("status"); // 0: nobody listens
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("line"); // ending in "*": a prefix
    QTest::newRow("200") << 200 << true << QString();
    // The server sends 250 "n", and the log line keeps the first 200.
    QTest::newRow("404") << 404 << false << "[followUser] failed: status=404 body=" + QString(200, QLatin1Char('n'));
    QTest::newRow("201 is no success") << 201 << false << "[followUser] failed: status=201 body=" + QString(200, QLatin1Char('n'));
    QTest::newRow("no connection") << 0 << false << "[followUser] error: *";
}

void TestAccount::follow()
{
    QFETCH(int, status);
    QFETCH(bool, ok);
    QFETCH(QString, line);
    storeTokens(QStringLiteral("acc-old"), QStringLiteral("ref-old"));
    m_platform->on("GET", QStringLiteral("/user"), FakeResponse::json(200, kBaselineProfile));
    m_platform->on("POST", QStringLiteral("/user/follow"), FakeResponse::text(status, QByteArray(250, 'n')));
    m_auth->on("POST", QStringLiteral("/auth/v1/token"),
               FakeResponse::json(200, sessionJson(QStringLiteral("acc-new"), QStringLiteral("ref-new"))));
    FloopAccount account;
    // Sets the following count to 2, the number that the follow below has to raise.
    QVERIFY(QCoro::waitFor(account.fetchProfile()));
    QCOMPARE(account.followingCount(), 2);
    // Moved only after the profile has loaded. The auth server stays reachable, so the refresh
    // still succeeds and it is the follow itself that fails.
    if (status == 0)
        pointAt("FG_PLATFORM_API_URL", QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()));

    QCOMPARE(QCoro::waitFor(account.followUser(QStringLiteral("u-9"))), ok);
    // On success the account adds one to its own count, 2 to 3. On failure the count must stay as
    // it was.
    QCOMPARE(account.followingCount(), ok ? 3 : 2);
    QCOMPARE(m_auth->requests.size(), 1); // refreshed first
    QCOMPARE(m_platform->requestsTo(QStringLiteral("/user")).size(), 1); // the count is not reloaded
    const QList<FakeRequest> follows = m_platform->requestsTo(QStringLiteral("/user/follow"));
    QCOMPARE(follows.size(), status == 0 ? 0 : 1);
    if (!follows.isEmpty()) {
        QCOMPARE(follows[0].header("Authorization"), QByteArray("Bearer acc-new"));
        QCOMPARE(follows[0].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(follows[0].json(), QJsonDocument::fromJson(R"({"user_id":"u-9"})").object());
    }
    if (line.isEmpty()) {
        QVERIFY(m_lines.isEmpty());
    } else {
        QCOMPARE(m_lines.size(), 1);
        if (line.endsWith(QLatin1Char('*')))
            QVERIFY2(m_lines[0].startsWith(line.chopped(1)) && m_lines[0].size() > line.size(), qPrintable(m_lines[0]));
        else
            QCOMPARE(m_lines[0], line);
    }
    // A failed follow is written to the log and returned as false, but it isn't shown as a sign-in
    // error.
    QVERIFY(!account.authError());
}

void TestAccount::recordsJson()
{
    const FloopProfile p{"u-1", "neo", "Neo", "https://img/1.png", ""};
    const QJsonObject o = p.toJson();
    // These key names differ from the server's, such as avatarURL for avatar_url, so a server
    // reply can't be read with fromJson(). QJsonObject lists its keys sorted, whatever order they
    // were added in.
    QCOMPARE(o.keys(), (QStringList{"avatarURL", "bio", "fullName", "userid", "username"}));
    QCOMPARE(FloopProfile::fromJson(o), std::optional<FloopProfile>(p));
    QJsonObject missing = o;
    missing.remove(QStringLiteral("bio"));
    // Reading is strict here: a record without "bio" is refused, though an empty one is fine. A
    // profile reply from the server without it is accepted.
    QVERIFY(!FloopProfile::fromJson(missing));
    QVERIFY(p != (FloopProfile{"u-1", "neo", "Neo", "https://img/1.png", "x"}));
}

int main(int argc, char **argv)
{
    // Has to exist before any test runs, because the fake servers, timers and QCoro::waitFor all
    // need its event loop. No window is opened, so the core application is enough.
    QCoreApplication app(argc, argv);
    TestAccount t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_account.moc"
