/*
 * Checks a client that talks to a local HTTP server and withholds its requests when the port is
 * held by another user's process. Ownership is judged from socket tables: some tests write tables
 * to a temporary directory and point the owner check at it, one uses real listening sockets.
 * Request tests run the client against an in-process fake server, wait for each coroutine to
 * finish, then compare what the server recorded. The remaining tests feed hand-built replies
 * straight to the readers, with no network involved. No state is shared between tests; each builds
 * its own server, client and directory.
 */
#include "FakeHttpServer.h"
#include "NimboLoopbackOwner.h"
#include "NimboServerClient.h"
#include "NimboServerReplies.h"

#include <QCoro/QCoroTask>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {
// One kernel socket table in the format of /proc/net/tcp, one row per listener.
QByteArray table(const QList<std::tuple<QByteArray, quint16, uint, QByteArray>> &rows)
{
    // The columns must keep the kernel's order, since address, state and uid are plain
    // whitespace-separated fields. The queue, timer and inode values are fixed filler.
    QByteArray t = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int i = 0;
    for (const auto &[addr, port, uid, state] : rows) {
        // The port is written as four upper-case hex digits, so 7778 becomes 1E62 and a small port
        // such as 80 would be padded to 0050. The address is passed in already as hex, in the
        // kernel's byte order: 0100007F is 127.0.0.1.
        t += QByteArray::number(i++).rightJustified(4) + ": " + addr + ':'
            + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + " 00000000:0000 " + state
            + " 00000000:00000000 00:00000000 00000000  " + QByteArray::number(uid) + "        0 4242 1 0000 100 0 0 10 0\n";
    }
    return t;
}

// QVERIFY returns from this helper only, so a failed open marks the test as failed while the
// caller carries on. The data is flushed when f goes out of scope, before the caller reads the
// directory.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

// Qt Test runs each private slot as a test, and calls the slot with the same name plus _data first
// to fill its rows. Renaming one of such a pair without the other breaks the link.
class TestNimboServerClient : public QObject {
    Q_OBJECT
private slots:
    void ownerVerdicts_data();
    void ownerVerdicts();
    void ownerOfARealListener();
    void routesEncodeIdsAsOneSegment_data();
    void routesEncodeIdsAsOneSegment();
    void requestsCarryExactBodies();
    void foreignListenerGetsNothing();
    void readsCancelled_data();
    void readsCancelled();
    void readsTheOtherRoutes();
};

// Each row gives the IPv4 table, the IPv6 table and the expected verdict for port 7778 checked as
// uid 1000. State 0A marks a listening socket. The text "-" stands for a table file that does not
// exist.
void TestNimboServerClient::ownerVerdicts_data()
{
    QTest::addColumn<QByteArray>("tcp");
    QTest::addColumn<QByteArray>("tcp6");
    QTest::addColumn<int>("verdict");
    const uint me = 1000;
    const quint16 port = 7778;
    QTest::newRow("ours on 127.0.0.1") << table({{"0100007F", port, me, "0A"}}) << QByteArray() << int(NimboLoopbackOwner::Verdict::Owned);
    QTest::newRow("another user's") << table({{"0100007F", port, 1001, "0A"}}) << QByteArray() << int(NimboLoopbackOwner::Verdict::OtherUser);
    // One foreign listener on the port outweighs our own. Here uid 0 listens on the wildcard
    // address beside our loopback socket, and the verdict is still OtherUser, because a connection
    // might reach either.
    QTest::newRow("foreign wildcard beside ours") << table({{"0100007F", port, me, "0A"}, {"00000000", port, 0, "0A"}})
                                                  << QByteArray() << int(NimboLoopbackOwner::Verdict::OtherUser);
    QTest::newRow("foreign v6 listener") << table({{"0100007F", port, me, "0A"}})
                                         << table({{"00000000000000000000000001000000", port, 1002, "0A"}})
                                         << int(NimboLoopbackOwner::Verdict::OtherUser);
    // State 01 is an established connection, so this row is passed over even though its port
    // matches and its uid is foreign.
    QTest::newRow("connections are no listeners") << table({{"0100007F", port, 1001, "01"}}) << QByteArray() << int(NimboLoopbackOwner::Verdict::NoListener);
    QTest::newRow("other port") << table({{"0100007F", 7779, 1001, "0A"}}) << QByteArray() << int(NimboLoopbackOwner::Verdict::NoListener);
    // With neither file present nothing can be read, which must be told apart from a readable
    // table without a match: Unverifiable here, NoListener in the two rows above.
    QTest::newRow("no tables") << QByteArray("-") << QByteArray("-") << int(NimboLoopbackOwner::Verdict::Unverifiable);
}

void TestNimboServerClient::ownerVerdicts()
{
    QFETCH(QByteArray, tcp);
    QFETCH(QByteArray, tcp6);
    QFETCH(int, verdict);
    QTemporaryDir dir;
    if (tcp != "-")
        writeFile(dir.filePath(QStringLiteral("tcp")), tcp);
    // An empty IPv6 table also leaves the file out, so most rows also show that a missing tcp6
    // does not prevent a verdict from tcp alone.
    if (!tcp6.isEmpty() && tcp6 != "-")
        writeFile(dir.filePath(QStringLiteral("tcp6")), tcp6);
    NimboLoopbackOwner owner;
    owner.procNetDir = dir.path();
    owner.uid = 1000;
    const auto r = owner.check(QUrl(QStringLiteral("http://127.0.0.1:7778")));
    QCOMPARE(int(r.verdict), verdict);
    // The reason is empty exactly when the verdict is Owned; any other verdict has to explain
    // itself.
    QCOMPARE(r.reason.isEmpty(), verdict == int(NimboLoopbackOwner::Verdict::Owned));
}

void TestNimboServerClient::ownerOfARealListener()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
    // Left at its defaults, the owner looks at the real system tables and the uid of this process,
    // which also opened the socket.
    NimboLoopbackOwner owner;
    QCOMPARE(int(owner.check(url).verdict), int(NimboLoopbackOwner::Verdict::Owned));
    // Shifting the expected uid by one makes our own socket look foreign, so OtherUser can be
    // tested without a second account.
    owner.uid = owner.uid + 1;
    QCOMPARE(int(owner.check(url).verdict), int(NimboLoopbackOwner::Verdict::OtherUser));
    server.close();
    // A port freed a moment ago may be taken at once by a test running beside
    // this one; then try with another freed port.
    bool noListener = NimboLoopbackOwner().check(url).verdict == NimboLoopbackOwner::Verdict::NoListener;
    // Up to five more ports are tried, each opened and closed just before its check. A fresh owner
    // is used because the one above now holds the shifted uid.
    for (int attempt = 0; attempt < 5 && !noListener; ++attempt) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QUrl freed(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
        probe.close();
        noListener = NimboLoopbackOwner().check(freed).verdict == NimboLoopbackOwner::Verdict::NoListener;
    }
    QVERIFY(noListener);
    // The host is not a loopback address, so the local socket tables cannot tell who listens
    // there.
    QCOMPARE(int(NimboLoopbackOwner().check(QUrl(QStringLiteral("http://192.0.2.1:7778"))).verdict),
             int(NimboLoopbackOwner::Verdict::Unverifiable));
}

// A clip id must stay a single path segment whatever it contains. Unescaped, "../status" would
// lead to another route, and "a?force=1#x" would be cut into a path, a query and a fragment.
// Non-ASCII text is percent-encoded as UTF-8, so é becomes %C3%A9.
void TestNimboServerClient::routesEncodeIdsAsOneSegment_data()
{
    QTest::addColumn<QString>("clipId");
    QTest::addColumn<QString>("rawPath");
    QTest::newRow("plain") << "01HX9ABC" << "/cancel/01HX9ABC";
    QTest::newRow("slash and dots") << "../status" << "/cancel/..%2Fstatus";
    QTest::newRow("query and fragment") << "a?force=1#x" << "/cancel/a%3Fforce%3D1%23x";
    QTest::newRow("space and unicode") << QString::fromUtf8("b c\u00e9") << "/cancel/b%20c%C3%A9";
}

void TestNimboServerClient::routesEncodeIdsAsOneSegment()
{
    QFETCH(QString, clipId);
    QFETCH(QString, rawPath);
    FakeHttpServer server;
    server.on("POST", QStringLiteral("/cancel/*"), FakeResponse::json(200, QByteArray(R"({"cancelled":true})")));
    // The extra slash at the end of the base address must not show up as a double slash; the raw
    // path compared below starts with a single one.
    NimboServerClient client(server.baseUrl() + QLatin1Char('/'));
    const auto reply = QCoro::waitFor(client.cancel(clipId));
    QVERIFY(reply.sent());
    QVERIFY(NimboServerClient::readCancelled(reply));
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.requests.first().rawPath, rawPath);
    // The decoded path gives back the original id, so the encoding loses nothing.
    QCOMPARE(server.requests.first().path, QStringLiteral("/cancel/") + clipId);

    // A route is built only on a usable HTTP base: text that is no URL and a file URL both yield
    // no value. A call on such a client finishes with BadAddress instead of waiting for a
    // connection.
    QVERIFY(!NimboServerClient(QStringLiteral("not a url")).routeUrl({QStringLiteral("status")}));
    QVERIFY(!NimboServerClient(QStringLiteral("file:///tmp")).routeUrl({QStringLiteral("status")}));
    const auto bad = QCoro::waitFor(NimboServerClient(QStringLiteral("::")).status());
    QCOMPARE(int(bad.outcome), int(NimboServerReply::Outcome::BadAddress));
}

void TestNimboServerClient::requestsCarryExactBodies()
{
    FakeHttpServer server;
    server.on("POST", QStringLiteral("/*"), FakeResponse::json(200, QByteArray("{}")));
    NimboServerClient client(server.baseUrl());
    QCoro::waitFor(client.auth(QStringLiteral("tok"), NimboServerClient::pushAuthTimeoutMs));
    QCoro::waitFor(client.triggerClip(QStringLiteral("c1"), QString()));
    QCoro::waitFor(client.triggerClip(QStringLiteral("c1"), QStringLiteral("be brief")));
    QCoro::waitFor(client.claimClip(QStringLiteral("c2"), QStringLiteral("u1"), QStringLiteral("ann"), QString()));
    QCoro::waitFor(client.test(QStringLiteral("p"), QStringLiteral("t")));
    QCoro::waitFor(client.chat(QStringLiteral("room"), QStringLiteral("hi")));
    QCoro::waitFor(client.cancelAll());
    QCOMPARE(server.requests.size(), 7);

    // Requests are recorded in the order they were awaited, so the indexes follow the calls above:
    // 0 is auth, 1 and 2 the two triggers, 3 the claim, 4 test, 5 chat and 6 cancelAll.
    const auto &r = server.requests;
    QCOMPARE(r[0].path, QStringLiteral("/auth"));
    QCOMPARE(r[0].body, QByteArray(R"({"token":"tok"})"));
    QCOMPARE(r[0].header("Content-Type"), QByteArray("application/json"));
    // A trigger without extra instructions carries neither body nor content type.
    QCOMPARE(r[1].path, QStringLiteral("/clip/c1"));
    QCOMPARE(r[1].query.toString(), QStringLiteral("force=1"));
    QVERIFY(r[1].body.isEmpty());
    QVERIFY(r[1].header("Content-Type").isEmpty());
    QCOMPARE(r[2].json().value(QStringLiteral("prompt")).toString(), QStringLiteral("be brief"));
    // A missing key would also read as an empty string in the next comparison, so the count of
    // three members is what catches a dropped empty username.
    QCOMPARE(r[3].json().size(), 3);
    QCOMPARE(r[3].json().value(QStringLiteral("claimerUsername")).toString(), QString());
    QCOMPARE(r[4].json().value(QStringLiteral("title")).toString(), QStringLiteral("t"));
    QCOMPARE(r[5].json().value(QStringLiteral("room_id")).toString(), QStringLiteral("room"));
    QCOMPARE(r[6].path, QStringLiteral("/cancel-all"));
    QVERIFY(r[6].body.isEmpty());
}

// The table claims that uid 4321 owns the fake server's port while the client expects 1234. The
// server would answer every call made here, so a request that slipped through would be recorded
// and break the count.
void TestNimboServerClient::foreignListenerGetsNothing()
{
    FakeHttpServer server;
    server.on("POST", QStringLiteral("/*"), FakeResponse::json(200, QByteArray("{}")));
    server.on("GET", QStringLiteral("/status"), FakeResponse::json(200, QByteArray("{}")));
    // The directory is deleted with this object, so it has to outlive the client calls that rely
    // on its table.
    QTemporaryDir dir;
    writeFile(dir.filePath(QStringLiteral("tcp")), table({{"0100007F", server.port(), 4321, "0A"}}));
    NimboLoopbackOwner owner;
    owner.procNetDir = dir.path();
    owner.uid = 1234;
    NimboServerClient client(server.baseUrl(), owner);
    QStringList lines;
    client.setRefusalHandler([&](const QString &line) { lines << line; });

    const auto auth = QCoro::waitFor(client.auth(QStringLiteral("secret-token"), 60000));
    QCOMPARE(int(auth.outcome), int(NimboServerReply::Outcome::Refused));
    QVERIFY(!auth.http.hasResponse);
    QCOMPARE(int(QCoro::waitFor(client.retry(QStringLiteral("x"))).outcome), int(NimboServerReply::Outcome::Refused));
    // Reading the status sends nothing secret and needs no check.
    QVERIFY(QCoro::waitFor(client.status()).isStatus200());
    // The single recorded request is the status read; auth and retry never arrived. Each of those
    // two gave one refusal line instead.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(lines.size(), 2);
    // The refusal line names what was withheld and who holds the port, but must not repeat the
    // token itself, since such lines may end up in a log.
    QVERIFY(lines[0].contains(QStringLiteral("platform token")));
    QVERIFY(lines[0].contains(QStringLiteral("uid 4321")));
    QVERIFY(!lines[0].contains(QStringLiteral("secret-token")));
}

// Only a JSON boolean true counts as cancelled. The string "true", a missing key, a top-level
// array and text that is not JSON all read as false.
void TestNimboServerClient::readsCancelled_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("true") << QByteArray(R"({"cancelled":true})") << true;
    QTest::newRow("false") << QByteArray(R"({"cancelled":false})") << false;
    QTest::newRow("string") << QByteArray(R"({"cancelled":"true"})") << false;
    QTest::newRow("missing") << QByteArray("{}") << false;
    QTest::newRow("array") << QByteArray("[true]") << false;
    QTest::newRow("not json") << QByteArray("ok") << false;
}

void TestNimboServerClient::readsCancelled()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, cancelled);
    NimboServerReply reply;
    reply.outcome = NimboServerReply::Outcome::Sent;
    reply.http.hasResponse = true;
    reply.http.status = 500; // the status is not read
    reply.http.body = body;
    QCOMPARE(NimboServerClient::readCancelled(reply), cancelled);
}

namespace {
// Builds a reply as if the server had answered, so the readers can be tested with any status and
// body.
NimboServerReply sentReply(int status, const QByteArray &body)
{
    NimboServerReply r;
    r.outcome = NimboServerReply::Outcome::Sent;
    r.http.hasResponse = true;
    r.http.status = status;
    r.http.body = body;
    return r;
}
} // namespace

void TestNimboServerClient::readsTheOtherRoutes()
{
    // Login status: defaults per member; one non-object spoils the whole list.
    const auto rows = NimboServerReplies::readServiceStatuses(
        R"({"services":[{"name":"Mail","loggedIn":true,"username":"ann"},{"name":7,"username":3,"type":"api"}]})");
    // Members of the wrong type do not drop the row. The missing type in the first entry becomes
    // "browser"; in the second the numeric name becomes an empty string and the numeric username
    // becomes no value.
    QVERIFY(rows && rows->size() == 2);
    QCOMPARE(rows->at(0).type, QStringLiteral("browser"));
    QCOMPARE(rows->at(0).username, std::optional<QString>(QStringLiteral("ann")));
    QVERIFY(rows->at(0).loggedIn);
    QCOMPARE(rows->at(1).name, QString());
    QCOMPARE(rows->at(1).username, std::nullopt);
    // An empty list is a valid answer and differs from no value, which is what a malformed list or
    // a top-level array gives.
    QVERIFY(NimboServerReplies::readServiceStatuses(R"({"services":[]})")->isEmpty());
    QVERIFY(!NimboServerReplies::readServiceStatuses(R"({"services":[{},1]})"));
    QVERIFY(!NimboServerReplies::readServiceStatuses(R"([])"));

    // Conversation: objects only, then ordered by timestamp text, ties in input order.
    QCOMPARE(NimboServerReplies::readChatMessageObjects(sentReply(200, R"({"chatMessages":[{"id":"1"},{"id":"2"}]})")).size(), 2);
    // This reader reports failure as an empty list: one non-object entry discards the valid one
    // beside it, and a reply that was never sent gives the same result.
    QVERIFY(NimboServerReplies::readChatMessageObjects(sentReply(200, R"({"chatMessages":[{"id":"1"},"x"]})")).isEmpty());
    QVERIFY(NimboServerReplies::readChatMessageObjects(NimboServerReply{}).isEmpty());
    const auto msg = [](const char *id, const char *ts) {
        NimboChatMessage m;
        m.id = QString::fromLatin1(id);
        m.timestamp = QString::fromLatin1(ts);
        return m;
    };
    QStringList order;
    for (const auto &m : NimboServerReplies::orderConversation(
             {msg("c", "2026-01-02"), msg("a", "2026-01-01"), msg("d", "2026-01-02"), msg("b", "2026-01-01")}))
        order << m.id;
    // The input order is c, a, d, b. The earlier date puts a and b first, the later one c and d,
    // and within each date the input order holds, so the sort has to be stable.
    QCOMPARE(order, (QStringList{"a", "b", "c", "d"}));

    // Quick test and health.
    const auto quick = NimboServerReplies::readQuickTest(sentReply(500, R"({"ok":true,"output":"hi"})"));
    // The quick test result is read even from a 500 reply, and the absent error member becomes an
    // empty string.
    QVERIFY(quick && quick->ok && quick->output == QStringLiteral("hi") && quick->error.isEmpty());
    QVERIFY(!NimboServerReplies::readQuickTest(sentReply(200, "oops")));
    QVERIFY(NimboServerReplies::readHealthChecks(sentReply(200, R"({"checks":{"node":{"ok":true}}})")));
    // Unlike the quick test, health checks need status 200 as well as an object under "checks";
    // the 503 fails on its status, the array on its type.
    QVERIFY(!NimboServerReplies::readHealthChecks(sentReply(503, R"({"checks":{}})")));
    QVERIFY(!NimboServerReplies::readHealthChecks(sentReply(200, R"({"checks":[]})")));
}

// Creates a QCoreApplication without a GUI, whose event loop the sockets and QCoro::waitFor depend
// on. The moc include after it is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestNimboServerClient)
#include "tst_nimbo_server_client.moc"
