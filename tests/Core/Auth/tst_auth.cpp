/*
 * Checks the encrypted token store, the Supabase sign-in client and the colour palette. Store
 * tests work through KeychainHelper's static functions and then decrypt the tokens file themselves
 * to see what was really written. Client tests start a local HTTP server, put its address in
 * FG_AUTH_URL, call Endpoints::reload() and only then make requests, comparing results and
 * recorded requests. The token store and the endpoints are shared by the whole process, so init()
 * and cleanup() reset them around each test. The program can also run as its own child process to
 * read the store from outside.
 */
#include "Crypto.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "KeychainHelper.h"
#include "Log.h"
#include "MisbehavingHttpServer.h"
#include "SupabaseAuth.h"
#include "TestHome.h"
#include "Theme.h"

#include <QScopeGuard>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <QtConcurrent/QtConcurrent>
#include <sys/stat.h>

using AuthResult = SupabaseAuth::AuthResult;
// Lets Kind travel inside a QVariant, which addColumn and QFETCH in codeRequests depend on. The
// macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(AuthResult::Kind)

namespace {
// A file that cannot be opened and an empty file both give an empty array, so a caller that cares
// about the difference must check for existence itself.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// Creates missing parent folders first, so a test can plant a file before the store has made its
// directory. A failed QVERIFY returns from this helper only: the test is marked as failed, but its
// caller carries on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
// Derives the key from the same two parts as the store. If the store changed its derivation,
// decryptTokens() would return nothing and the tests that check it would fail.
QByteArray currentKey()
{
    return KeychainHelper::deriveKey(KeychainHelper::identifierPart(), KeychainHelper::machinePart());
}
// Empty means that the file did not decrypt under the current key. Text that decrypts but is not a
// JSON object gives an empty object instead, so callers check its keys or values as well.
std::optional<QJsonObject> decryptTokens()
{
    const auto plain = Crypto::openAesGcm(currentKey(), readFile(KeychainHelper::tokensFile()));
    if (!plain)
        return std::nullopt;
    return QJsonDocument::fromJson(*plain).object();
}
int fileMode(const QString &path)
{
    // Zeroed first, so a failed stat() yields mode 0, which matches neither 0700 nor 0600 and
    // fails the comparison.
    struct stat st {};
    stat(QFile::encodeName(path).constData(), &st);
    // Drops the file type bits and keeps the nine permission bits: a regular file's 0100600
    // becomes 0600.
    return int(st.st_mode & 0777);
}
// A complete successful answer. codeRequests compares these tokens, the lifetime and the user id
// literally, so a change here needs the same change there.
const QByteArray kSessionJson = R"({"access_token":"acc-1","refresh_token":"ref-1","expires_in":3600,)"
                                R"("token_type":"bearer","user":{"id":"u-1","email":"a@b.c"}})";
} // namespace

class TestAuth : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void tokenStoreStartsEmptyAndWritesPrivateFile();
    void tokenStoreIgnoresUnreadableFiles_data();
    void tokenStoreIgnoresUnreadableFiles();
    void tokenStoreSavesWithFreshNonce();
    void tokenStoreRemoveRewrites();
    void tokenStoreReadByAnotherProcess();
    void tokenStoreMachineFallbackIsStable();

    void codeRequests_data();
    void codeRequests();
    void sessionRequests_data();
    void sessionRequests();
    void requestBodiesAndHeaders();
    void noResponseEverywhere();
    void badServersAreAskedOnce_data();
    void badServersAreAskedOnce();
    void signOutSendsBearerOnly();

    void palette();

private:
    // Held by pointer so that init() and cleanup() can create and drop a home around each test
    // function and each data row.
    std::unique_ptr<TestHome> m_home;
};

void TestAuth::init()
{
    m_home = std::make_unique<TestHome>();
    // Comes after the new home is in place, so that the reload meets the new storage and not the
    // tokens of the previous test.
    KeychainHelper::reloadFromDisk();
}

void TestAuth::cleanup()
{
    m_home.reset();
    // Unset before the reload, because the endpoints take in the variable when they are reloaded.
    // In the other order the next test would still hold the address of a server that is gone.
    qunsetenv("FG_AUTH_URL");
    Endpoints::reload();
}

void TestAuth::tokenStoreStartsEmptyAndWritesPrivateFile()
{
    QVERIFY(!KeychainHelper::get(KeychainHelper::accessTokenKey));
    // After a read alone the directory exists with access for the owner only, but there is no
    // tokens file yet; set() is what writes it.
    QVERIFY(QFileInfo(KeychainHelper::storageDir()).isDir());
    QCOMPARE(fileMode(KeychainHelper::storageDir()), 0700);
    QVERIFY(!QFile::exists(KeychainHelper::tokensFile()));
    KeychainHelper::set(QStringLiteral("tok"), KeychainHelper::accessTokenKey);
    QCOMPARE(fileMode(KeychainHelper::tokensFile()), 0600);
    const auto obj = decryptTokens();
    QVERIFY(obj);
    QCOMPARE(obj->value(KeychainHelper::accessTokenKey).toString(), QStringLiteral("tok"));
    QCOMPARE(KeychainHelper::get(KeychainHelper::accessTokenKey), std::optional<QString>(QStringLiteral("tok")));
}

void TestAuth::tokenStoreIgnoresUnreadableFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Qt Test runs a data function before init(), so no TestHome exists here. The key must still
    // equal the one used inside the test, or the JSON rows below would fail at decryption and no
    // longer test their contents.
    const QByteArray key = currentKey();
    // Sealing adds 28 bytes to the plaintext, as tokenStoreSavesWithFreshNonce checks, so this is
    // the size of a sealed empty text.
    QTest::newRow("28 bytes") << QByteArray(28, 'x');
    QTest::newRow("random bytes") << Crypto::randomBytes(200);
    QByteArray flipped = *Crypto::sealAesGcm(key, R"({"floop_supabase_access_token":"t"})");
    // Flips a single bit. GCM authenticates the data, so even this makes the whole file fail to
    // open instead of yielding slightly wrong text.
    flipped[20] = char(flipped[20] ^ 0x40);
    QTest::newRow("one byte changed") << flipped;
    QTest::newRow("another key") << *Crypto::sealAesGcm(KeychainHelper::deriveKey(KeychainHelper::identifierPart(),
                                                                                  QStringLiteral("other-machine")),
                                                       R"({"floop_supabase_access_token":"t"})");
    // From here on the rows decrypt correctly and are turned down for their contents: the store
    // wants a JSON object whose values are strings. In the next row one number makes it ignore the
    // valid token beside it too.
    QTest::newRow("json array") << *Crypto::sealAesGcm(key, R"(["t"])");
    QTest::newRow("number value") << *Crypto::sealAesGcm(key, R"({"floop_supabase_access_token":"t","n":1})");
    QTest::newRow("not json") << *Crypto::sealAesGcm(key, "plain words");
}

void TestAuth::tokenStoreIgnoresUnreadableFiles()
{
    QFETCH(QByteArray, bytes);
    writeFile(KeychainHelper::tokensFile(), bytes);
    QVERIFY(!KeychainHelper::get(KeychainHelper::accessTokenKey));
    QCOMPARE(readFile(KeychainHelper::tokensFile()), bytes); // untouched until the next save
    KeychainHelper::set(QStringLiteral("new"), KeychainHelper::refreshTokenKey);
    // Only the new key is present. Nothing is carried over from the ignored file, not even the
    // readable access token of the "number value" row.
    const auto obj = decryptTokens();
    QVERIFY(obj);
    QCOMPARE(obj->keys(), QStringList{KeychainHelper::refreshTokenKey});
}

void TestAuth::tokenStoreSavesWithFreshNonce()
{
    KeychainHelper::set(QStringLiteral("a"), KeychainHelper::accessTokenKey);
    const QByteArray first = readFile(KeychainHelper::tokensFile());
    KeychainHelper::set(QStringLiteral("a"), KeychainHelper::accessTokenKey);
    const QByteArray second = readFile(KeychainHelper::tokensFile());
    // Saving the same token twice must give different bytes, because GCM loses its protection when
    // a nonce is used again under the same key. The decrypted texts still match.
    QVERIFY(first != second);
    QCOMPARE(Crypto::openAesGcm(currentKey(), first), Crypto::openAesGcm(currentKey(), second));
    // The JSON is compact, without spaces or a line break: 35 bytes of text plus 28 added by
    // sealing make a file of 63 bytes.
    QCOMPARE(first.size(), qsizetype(QByteArray(R"({"floop_supabase_access_token":"a"})").size() + 28));
}

void TestAuth::tokenStoreRemoveRewrites()
{
    KeychainHelper::set(QStringLiteral("a"), KeychainHelper::accessTokenKey);
    KeychainHelper::set(QStringLiteral("r"), KeychainHelper::refreshTokenKey);
    const QByteArray before = readFile(KeychainHelper::tokensFile());
    // Removing a name that is not stored still saves the file. The bytes change through the fresh
    // nonce while both tokens stay in place.
    KeychainHelper::remove(QStringLiteral("not-there"));
    const QByteArray after = readFile(KeychainHelper::tokensFile());
    QVERIFY(before != after);
    QCOMPARE(decryptTokens()->size(), 2);
    KeychainHelper::remove(KeychainHelper::accessTokenKey);
    KeychainHelper::remove(KeychainHelper::refreshTokenKey);
    QVERIFY(QFile::exists(KeychainHelper::tokensFile()));
    // Removing the last token leaves a sealed empty object behind; the file itself is not deleted.
    QCOMPARE(*Crypto::openAesGcm(currentKey(), readFile(KeychainHelper::tokensFile())), QByteArray("{}"));
}

void TestAuth::tokenStoreReadByAnotherProcess()
{
    KeychainHelper::set(QStringLiteral("shared-token"), KeychainHelper::accessTokenKey);
    QProcess child;
    // Starts this same test program with the option that main() handles before any tests. The
    // child inherits the environment and has nothing in memory from set(), so it can only get the
    // token from disk.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-token")});
    // False on a timeout and also when the child could not start, so the output is compared only
    // after a finished run.
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("shared-token"));
}

void TestAuth::tokenStoreMachineFallbackIsStable()
{
    const QString a = KeychainHelper::machinePart({QStringLiteral("/nonexistent/machine-id")});
    QVERIFY(a.startsWith(QStringLiteral("nomachine")));
    // "nomachine" has 9 characters, so a longer string shows that something follows the prefix.
    QVERIFY(a.size() > 9);
    // The value goes into the encryption key. If it varied between calls, tokens saved earlier
    // could no longer be decrypted.
    QCOMPARE(KeychainHelper::machinePart({QStringLiteral("/nonexistent/machine-id")}), a);
    writeFile(m_home->file(QStringLiteral("mid")), "abc123\n");
    // Paths are tried in order: the missing first one is passed over, and the line break at the
    // end of the second file is cut off.
    QCOMPARE(KeychainHelper::machinePart({QStringLiteral("/nonexistent"), m_home->file(QStringLiteral("mid"))}),
             QStringLiteral("abc123"));
    QVERIFY(KeychainHelper::deriveKey(QStringLiteral("id"), a) != KeychainHelper::deriveKey(QStringLiteral("id"), QStringLiteral("abc123")));
}

void TestAuth::codeRequests_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<AuthResult::Kind>("kind");
    QTest::addColumn<QString>("message");
    // A 200 answer counts as Accepted unless it carries a non-empty access token, which makes it a
    // Session. An empty or missing body is therefore still a success for a code request.
    QTest::newRow("200 empty object") << 200 << QByteArray("{}") << AuthResult::Kind::Accepted << "";
    QTest::newRow("200 no body") << 200 << QByteArray() << AuthResult::Kind::Accepted << "";
    QTest::newRow("200 session") << 200 << kSessionJson << AuthResult::Kind::Session << "";
    QTest::newRow("200 empty token") << 200 << QByteArray(R"({"access_token":"","refresh_token":"r"})")
                                     << AuthResult::Kind::Accepted << "";
    QTest::newRow("429 msg") << 429 << QByteArray(R"({"msg":"Slow down"})") << AuthResult::Kind::Failure << "Slow down";
    QTest::newRow("500 text") << 500 << QByteArray("Server exploded") << AuthResult::Kind::Failure << "Server exploded";
    // These bytes can never occur in UTF-8, so the body cannot be shown and the fallback text with
    // the status code takes its place.
    QTest::newRow("500 not utf8") << 500 << QByteArray("\xff\xfe") << AuthResult::Kind::Failure
                                  << "Failed to send code (HTTP 500)";
    // An empty body is valid text, so the message stays empty and the fallback is not used.
    QTest::newRow("400 empty body") << 400 << QByteArray() << AuthResult::Kind::Failure << "";
}

void TestAuth::codeRequests()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(AuthResult::Kind, kind);
    QFETCH(QString, message);
    FakeHttpServer server;
    qputenv("FG_AUTH_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    server.on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(status, body));
    SupabaseAuth auth;
    // Both calls finish before the loop body runs, and both go to the same route, so email and
    // phone requests must read every answer alike.
    for (const AuthResult &r : {QCoro::waitFor(auth.signInWithOTPEmail(QStringLiteral("a@b.c"))),
                                QCoro::waitFor(auth.signInWithOTPPhone(QStringLiteral("+15550100")))}) {
        QCOMPARE(r.kind, kind);
        QCOMPARE(r.message, message);
        if (kind == AuthResult::Kind::Session) {
            QCOMPARE(r.session.access_token, QStringLiteral("acc-1"));
            QCOMPARE(r.session.refresh_token, QStringLiteral("ref-1"));
            QCOMPARE(r.session.expires_in, std::optional<qint64>(3600));
            QCOMPARE(r.session.user->id, QStringLiteral("u-1"));
        }
    }
}

void TestAuth::sessionRequests_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("isSession");
    QTest::addColumn<QString>("message"); // "{prefix}" stands for the operation's fallback prefix
    QTest::newRow("200 session") << 200 << kSessionJson << true << "";
    // Unlike a code request, these calls need a session: a 200 answer without a usable access
    // token is a failure.
    QTest::newRow("200 empty object") << 200 << QByteArray("{}") << false << "Unknown auth error";
    QTest::newRow("200 empty token") << 200 << QByteArray(R"({"access_token":"","refresh_token":"r"})") << false
                                     << "Unknown auth error";
    // The message is taken from error_description first, then msg, then error. This row has all
    // three, and the next two drop the leading one in turn.
    QTest::newRow("description wins") << 400
                                      << QByteArray(R"({"error":"e","msg":"m","error_description":"Token expired"})")
                                      << false << "Token expired";
    QTest::newRow("msg before error") << 400 << QByteArray(R"({"error":"e","msg":"m"})") << false << "m";
    QTest::newRow("error only") << 400 << QByteArray(R"({"error":"invalid_grant"})") << false << "invalid_grant";
    QTest::newRow("plain text") << 401 << QByteArray("Unauthorized") << false << "Unauthorized";
    QTest::newRow("empty body") << 401 << QByteArray() << false << "";
    // A msg that is a number does not count as a message, so the whole body is shown as plain
    // text.
    QTest::newRow("mistyped member is text") << 400 << QByteArray(R"({"msg":5})") << false << R"({"msg":5})";
    // The first byte opens a two-byte UTF-8 sequence that the second does not continue, so the
    // fallback is used. For the verify calls the expected text becomes "Invalid code (HTTP 502)".
    QTest::newRow("not utf8") << 502 << QByteArray("\xc3\x28") << false << "{prefix}502)";
}

void TestAuth::sessionRequests()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, isSession);
    QFETCH(QString, message);
    FakeHttpServer server;
    qputenv("FG_AUTH_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    // Two routes serve four calls: both verify calls use this one, while password sign-in and
    // refresh share the token route.
    server.on("POST", QStringLiteral("/auth/v1/verify"), FakeResponse::json(status, body));
    server.on("POST", QStringLiteral("/auth/v1/token"), FakeResponse::json(status, body));
    SupabaseAuth auth;
    const QList<QPair<AuthResult, QString>> results = {
        {QCoro::waitFor(auth.verifyOTPEmail(QStringLiteral("a@b.c"), QStringLiteral("123456"))), "Invalid code (HTTP "},
        {QCoro::waitFor(auth.verifyOTPPhone(QStringLiteral("+1555"), QStringLiteral("123456"))), "Invalid code (HTTP "},
        {QCoro::waitFor(auth.signInWithPassword(QStringLiteral("a@b.c"), QStringLiteral("pw"))), "Login failed (HTTP "},
        {QCoro::waitFor(auth.refreshSession(QStringLiteral("ref"))), "Token refresh failed (HTTP "},
    };
    for (const auto &[r, prefix] : results) {
        QCOMPARE(r.isSession(), isSession);
        // Only failures have a message to compare. Rows without the placeholder pass through
        // replace() unchanged, so the same text is expected from all four calls.
        if (!isSession)
            QCOMPARE(r.message, QString(message).replace(QStringLiteral("{prefix}"), prefix));
    }
}

void TestAuth::requestBodiesAndHeaders()
{
    FakeHttpServer server;
    qputenv("FG_AUTH_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    server.on("POST", QStringLiteral("/auth/v1/otp"), FakeResponse::json(200, "{}"));
    server.on("POST", QStringLiteral("/auth/v1/verify"), FakeResponse::json(200, kSessionJson));
    server.on("POST", QStringLiteral("/auth/v1/token"), FakeResponse::json(200, kSessionJson));
    SupabaseAuth auth;
    // Email addresses are trimmed, including tabs and the no-break space U+00A0, and put in lower
    // case.
    QCoro::waitFor(auth.signInWithOTPEmail(QStringLiteral(" \tMe@Example.COM\u00a0")));
    // Phone numbers are trimmed at the ends only; the spaces between the digits stay.
    QCoro::waitFor(auth.signInWithOTPPhone(QStringLiteral(" +1 555 0100\t")));
    QCoro::waitFor(auth.verifyOTPEmail(QStringLiteral("ME@x.io "), QStringLiteral(" 123456 ")));
    QCoro::waitFor(auth.verifyOTPPhone(QStringLiteral("+1555 "), QStringLiteral("\t654321")));
    // The password must arrive exactly as typed, with its outer spaces, since they may be part of
    // it. The refresh token below is passed on untouched as well.
    QCoro::waitFor(auth.signInWithPassword(QStringLiteral(" A@B.C"), QStringLiteral("  pass word ")));
    QCoro::waitFor(auth.refreshSession(QStringLiteral(" ref ")));
    QCOMPARE(server.requests.size(), 6);
    const QList<QByteArray> bodies = {
        R"({"email":"me@example.com"})",
        R"({"phone":"+1 555 0100"})",
        R"({"email":"me@x.io","token":"123456","type":"email"})",
        R"({"phone":"+1555","token":"654321","type":"sms"})",
        R"({"email":"a@b.c","password":"  pass word "})",
        R"({"refresh_token":" ref "})",
    };
    // Each waitFor() above returns only when its call is done, so the requests sit in call order
    // and index i matches bodies[i].
    for (int i = 0; i < bodies.size(); ++i) {
        const FakeRequest &r = server.requests[i];
        QCOMPARE(r.method, QByteArray("POST"));
        // Compared as parsed objects, so the order of the members does not matter.
        QCOMPARE(QJsonDocument::fromJson(r.body).object(), QJsonDocument::fromJson(bodies[i]).object());
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.header("apikey"), Endpoints::current().authAnonKey.toUtf8());
        // None of these calls acts for a signed-in user, so they carry the apikey and no bearer
        // token.
        QVERIFY(r.header("Authorization").isEmpty());
    }
    // Password sign-in and refresh share one path and are told apart only by grant_type in the
    // query. Indexes 4 and 5 are the last two calls above.
    QCOMPARE(server.requests[4].query.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("password"));
    QCOMPARE(server.requests[5].query.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
}

void TestAuth::noResponseEverywhere()
{
    qputenv("FG_AUTH_URL", QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()).toUtf8());
    Endpoints::reload();
    QStringList lines;
    // The sink goes with the locals it captures, however the test ends.
    const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
    Log::setSink([&](const QString &l) { lines << l; });
    SupabaseAuth auth;
    const QList<AuthResult> results = {
        QCoro::waitFor(auth.signInWithOTPEmail(QStringLiteral("a@b.c"))),
        QCoro::waitFor(auth.signInWithOTPPhone(QStringLiteral("1"))),
        QCoro::waitFor(auth.verifyOTPEmail(QStringLiteral("a@b.c"), QStringLiteral("1"))),
        QCoro::waitFor(auth.verifyOTPPhone(QStringLiteral("1"), QStringLiteral("1"))),
        QCoro::waitFor(auth.signInWithPassword(QStringLiteral("a@b.c"), QStringLiteral("p"))),
        QCoro::waitFor(auth.refreshSession(QStringLiteral("r"))),
    };
    // Sign-out returns no result to check; its only trace here would be a log line, and the count
    // below shows that it writes none.
    QCoro::waitFor(auth.signOut(QStringLiteral("tok")));
    // Taken out before the checks, so the list cannot grow while it is being read. The guard above
    // covers an early exit and does no harm when it clears the sink a second time.
    Log::setSink({});
    for (const AuthResult &r : results) {
        QVERIFY(r.isFailure());
        QCOMPARE(r.message, QStringLiteral("No response"));
    }
    QCOMPARE(lines.size(), 6); // sign-out stays silent
    for (const QString &l : lines)
        QVERIFY(l.startsWith(QStringLiteral("[SupabaseAuth] network error: ")));
}

void TestAuth::badServersAreAskedOnce_data()
{
    using Mode = MisbehavingHttpServer::Mode;
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("mode");
    // Six kinds of bad answer for two calls give twelve rows. The mode travels as an int, which
    // spares the enum a metatype declaration.
    const Mode modes[] = {Mode::CloseMidBody, Mode::ChunkedNoEnd, Mode::HugeBody, Mode::GarbageStatus,
                          Mode::DropAfterRequest, Mode::Html};
    for (const QString &call : {QStringLiteral("sign-in"), QStringLiteral("refresh")})
        for (Mode m : modes)
            QTest::addRow("%s %s", qPrintable(call), qPrintable(MisbehavingHttpServer::modeName(m))) << call << int(m);
}

// A sign-in or a refresh reaches a bad server once (a resent refresh would
// revoke the rotated session) and ends as a failure, never as a session.
void TestAuth::badServersAreAskedOnce()
{
    QFETCH(QString, call);
    QFETCH(int, mode);
    MisbehavingHttpServer server{MisbehavingHttpServer::Mode(mode)};
    qputenv("FG_AUTH_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    SupabaseAuth auth;
    const AuthResult r = call == QLatin1String("sign-in")
        ? QCoro::waitFor(auth.signInWithPassword(QStringLiteral("a@b.c"), QStringLiteral("p")))
        : QCoro::waitFor(auth.refreshSession(QStringLiteral("r")));
    QVERIFY(r.isFailure());
    // An HTML page is a complete answer with a body, so that row only has to fail and its text is
    // left open. The others must read like a lost connection.
    if (MisbehavingHttpServer::Mode(mode) != MisbehavingHttpServer::Mode::Html)
        QCOMPARE(r.message, QStringLiteral("No response"));
    // Leaves time for a delayed second request to arrive; counting at once could miss a retry.
    QTest::qWait(100);
    QCOMPARE(server.requests.size(), 1);
}

void TestAuth::signOutSendsBearerOnly()
{
    FakeHttpServer server;
    qputenv("FG_AUTH_URL", server.baseUrl().toUtf8());
    Endpoints::reload();
    // Answers with an error on purpose: sign-out must complete normally whatever the server says.
    server.on("POST", QStringLiteral("/auth/v1/logout"), FakeResponse::text(500, "whatever"));
    SupabaseAuth auth;
    QCoro::waitFor(auth.signOut(QStringLiteral("acc-9")));
    QCOMPARE(server.requests.size(), 1);
    const FakeRequest &r = server.requests.first();
    QCOMPARE(r.header("Authorization"), QByteArray("Bearer acc-9"));
    QCOMPARE(r.header("apikey"), Endpoints::current().authAnonKey.toUtf8());
    // The request has no body, so it must not announce a content type either.
    QVERIFY(r.header("Content-Type").isEmpty());
    QVERIFY(r.body.isEmpty());
}

void TestAuth::palette()
{
    QCOMPARE(Theme::bg().redF(), 12.0f / 255.0f);
    QCOMPARE(Theme::bg().greenF(), 12.0f / 255.0f);
    QCOMPARE(Theme::bg().blueF(), 14.0f / 255.0f);
    QCOMPARE(Theme::bg().alphaF(), 1.0f);
    // Equal red, green and blue make a neutral grey; a tint in either colour would break one of
    // the two comparisons.
    for (const QColor &grey : {Theme::silver(), Theme::metalBlack()}) {
        QCOMPARE(grey.redF(), grey.greenF());
        QCOMPARE(grey.greenF(), grey.blueF());
    }
    QCOMPARE(Theme::silver().name(), QStringLiteral("#aaaaaa"));
    QCOMPARE(Theme::metalBlack().name(), QStringLiteral("#2c2c2c"));
    QCOMPARE(Theme::paper().name(), QStringLiteral("#f4f1ea"));
    QCOMPARE(Theme::accentBlue().name(), QStringLiteral("#8aa9f5"));
    QCOMPARE(Theme::accentOrange().name(), QStringLiteral("#c8a86b"));
    QCOMPARE(Theme::panel().name(), QStringLiteral("#16161a"));
    QCOMPARE(Theme::muted().name(), QStringLiteral("#a09b94"));
    // First use from many threads at once yields one shared object.
    QList<QFuture<const QColor *>> futures;
    for (int i = 0; i < 8; ++i)
        futures << QtConcurrent::run([] { return &Theme::accentBlue(); });
    // result() blocks until its task has finished, so no separate wait is needed. Addresses are
    // compared, not colours, because equal copies would hide a second object.
    for (auto &f : futures)
        QCOMPARE(f.result(), &Theme::accentBlue());
}

int main(int argc, char **argv)
{
    // Child mode: a second process reading the token store written by the first.
    if (argc == 2 && qstrcmp(argv[1], "--print-token") == 0) {
        // Handled before Qt Test sees the arguments, as it would reject an option it does not
        // know.
        QCoreApplication app(argc, argv);
        // The parent compares the whole trimmed output, so nothing else may be printed to standard
        // output here. The placeholder makes a missing token visible in the failure message.
        printf("%s\n", qPrintable(KeychainHelper::get(KeychainHelper::accessTokenKey).value_or(QStringLiteral("<none>"))));
        return 0;
    }
    // Must exist before the tests run, because the network calls and waitFor() need the
    // application object for their event loop.
    QCoreApplication app(argc, argv);
    TestAuth t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_auth.moc"
