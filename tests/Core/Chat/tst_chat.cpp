/*
 * Drives ChatManager against a fake HTTP server for the contact list and a fake WebSocket server
 * for rooms and messages. init starts both servers, points the endpoint variables at them and
 * collects log lines; cleanup undoes this and checks that no line holds the token. The WebSocket
 * tests follow one exchange: connect, wait for connection.ready, send one request, then wait for
 * an answer or a settle time, and close. Callbacks count their calls, because an exchange has to
 * complete exactly once however it ends.
 */
#include "ChatManager.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeWebSocketServer.h"
#include "Log.h"
#include "TestHome.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

namespace {
// One token serves every request, so cleanup can search all log lines for this single string.
const QString kToken = QStringLiteral("tok-SECRET-abc.def_ghi");

// One contact as a line, "-" standing for an absent optional.
QString describe(const FloopContact &c)
{
    // An empty string prints as nothing and an absent one as "-", so the expected lines can tell
    // the two apart.
    auto opt = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("-"); };
    return QStringList{c.id, c.roomId, c.username, c.fullName, opt(c.pfpUrl), opt(c.lastMessage),
                       opt(c.lastMessageDate)}
        .join(QLatin1Char('|'));
}

QStringList describe(const QList<FloopContact> &list)
{
    QStringList out;
    for (const FloopContact &c : list)
        out.append(describe(c));
    return out;
}

// Text that is not a JSON object gives an empty object here. Comparing objects rather than text
// also makes the order of the keys irrelevant.
QJsonObject frame(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

QString type(const QString &text) { return frame(text).value(QStringLiteral("type")).toString(); }

// Replies to each received frame type with the given frames.
void answer(FakeWebSocketServer &server, const QHash<QString, QStringList> &replies)
{
    // The handler keeps its own copy of the replies, so callers can pass a temporary. A frame type
    // without an entry gets no reply, and calling answer again replaces the earlier handler.
    server.onText = [replies](QWebSocket *socket, const QString &text) {
        for (const QString &r : replies.value(type(text)))
            socket->sendTextMessage(r);
    };
}

const QString kReady = QStringLiteral(R"({"type":"connection.ready"})");
const QString kPing = QStringLiteral(R"({"type":"ping"})");

// The count is kept beside the value because a second completion would otherwise just overwrite
// the first and go unseen.
struct RoomResult {
    int calls = 0;
    std::optional<QString> roomId;
};
struct SendResult {
    int calls = 0;
    bool sent = false;
};
} // namespace

class TestChat : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void contactMapping_data();
    void contactMapping();
    void listErrors_data();
    void listErrors();
    void listTransportFailureAndEmptyToken();
    void listLoadingDropsBeforeOutcomeAndLastReplyWins();

    void roomStartFrames_data();
    void roomStartFrames();
    void roomAnswers_data();
    void roomAnswers();
    void pingBinaryAndNoiseBeforeReady();
    void timeoutClosesSocket_data();
    void timeoutClosesSocket();
    void lateFrameRacingTimeoutCompletesOnce();
    void readFailureEndsAndNeverLogsToken();
    void invalidSocketUrlCompletesAtOnce();

    void sendMessageSucceedsAfterSettle();
    void sendMessageSettlePastTimeoutFails();
    void sendMessageServerError();
    void callLinkText_data();
    void callLinkText();
    void callLinkToUserUsesTwoSocketsInSequence();
    void callLinkToUserFailure();
    void nimboNotification();

private:
    // The defaults give slow machines 3 seconds and keep the settle wait short; tests about timing
    // pass their own values.
    ChatManager::Timing timing(int timeoutMs = 3000, int settleMs = 200) const;
    // Matches a whole line, prefix included, not a part of one. Lines with a variable tail have to
    // be searched by hand, as readFailureEndsAndNeverLogsToken does.
    bool hasLog(const QString &line) const { return m_logs.contains(QStringLiteral("[ChatManager] ") + line); }

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_http;
    std::unique_ptr<FakeWebSocketServer> m_ws;
    QStringList m_logs;
};

ChatManager::Timing TestChat::timing(int timeoutMs, int settleMs) const
{
    ChatManager::Timing t;
    t.listTimeoutMs = 3000;
    t.exchange.timeoutMs = timeoutMs;
    t.exchange.settleMs = settleMs;
    t.exchange.closeGraceMs = 1000;
    return t;
}

void TestChat::init()
{
    // Runs before each test and each data row, so every row gets new servers and an empty request
    // history.
    m_home = std::make_unique<TestHome>();
    m_http = std::make_unique<FakeHttpServer>();
    m_ws = std::make_unique<FakeWebSocketServer>();
    qputenv("FG_PLATFORM_API_URL", m_http->baseUrl().toUtf8());
    qputenv("FG_CHAT_SOCKET_URL", m_ws->baseUrl().toUtf8());
    qputenv("FG_AGENT_ACCOUNT_ID", "0b9d2c4e-1111-4222-8333-944455556666");
    // The variables have to be set before this call, since it is what makes Endpoints take up the
    // new addresses. Tests that change an address later call it again.
    Endpoints::reload();
    m_logs.clear();
    Log::setSink([this](const QString &line) { m_logs.append(line); });
}

void TestChat::cleanup()
{
    // Let closing handshakes finish before the servers go.
    QTest::qWait(50);
    // The sink captures this object and appends to m_logs, so it is taken away before the list is
    // walked.
    Log::setSink({});
    for (const QString &line : std::as_const(m_logs)) {
        // This holds for every test, including those where connecting fails. The socket address
        // carries the token as auth_token, so an error line that quoted the address would be
        // caught here.
        QVERIFY2(!line.contains(kToken), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String("auth_token")), qPrintable(line));
    }
    m_ws.reset();
    m_http.reset();
    m_home.reset();
    qunsetenv("FG_PLATFORM_API_URL");
    qunsetenv("FG_CHAT_SOCKET_URL");
    qunsetenv("FG_AGENT_ACCOUNT_ID");
    Endpoints::reload();
}

void TestChat::contactMapping_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty list") << QByteArray(R"({"chats":[]})") << QStringList();
    // The expected line follows the order in describe: id, room, username, full name, picture,
    // last message, date. The date is passed on as text, unparsed.
    QTest::newRow("direct, full")
        << QByteArray(R"({"chats":[{"type":"direct","room_id":"r1","recipient":{"id":"u1","username":"ann",)"
                      R"("full_name":"Ann Lee","pfp_url":"https://p/1.jpg"},)"
                      R"("last_message":{"content":"hi","created_at":"2026-01-02T03:04:05.678Z"}}]})")
        << QStringList{"u1|r1|ann|Ann Lee|https://p/1.jpg|hi|2026-01-02T03:04:05.678Z"};
    // Six entries give two contacts. Dropped are those with no recipient, no recipient id, no room
    // id, or a recipient that is not an object. An absent full_name falls back to the username, so
    // u1 shows ann twice, while an empty one is kept empty, as for u6.
    QTest::newRow("direct names fall back, skips keep order")
        << QByteArray(R"({"chats":[{"type":"direct","room_id":"r1","recipient":{"id":"u1","username":"ann"}},)"
                      R"({"type":"direct","room_id":"r2"},)"
                      R"({"type":"direct","room_id":"r3","recipient":{"username":"noid"}},)"
                      R"({"type":"direct","recipient":{"id":"u4"}},)"
                      R"({"type":"direct","room_id":"r5","recipient":"u5"},)"
                      R"({"type":"direct","room_id":"r6","recipient":{"id":"u6","username":"bo","full_name":""}}]})")
        << QStringList{"u1|r1|ann|ann|-|-|-", "u6|r6|bo||-|-|-"};
    // A group uses its room id as its own id and has no username. Only an absent name becomes
    // "Group Chat"; an empty name stays empty. The picture is the first participant's, if there is
    // one, and a group with an empty room id is dropped.
    QTest::newRow("groups")
        << QByteArray(R"({"chats":[{"type":"group","room_id":"g1","participants":[{"pfp_url":"a.jpg"},)"
                      R"({"pfp_url":"b.jpg"}]},)"
                      R"({"type":"group","room_id":"g2","name":"","participants":[]},)"
                      R"({"type":"group","room_id":"g3","name":"Crew","participants":[{}]},)"
                      R"({"type":"group","room_id":""}]})")
        << QStringList{"g1|g1||Group Chat|a.jpg|-|-", "g2|g2|||-|-|-", "g3|g3||Crew|-|-|-"};
    // Types are matched by exact case, so "Direct" is dropped like "channel" or no type at all. A
    // numeric room id drops the entry, but wrong types in lesser members only blank them: u8 keeps
    // its place with an empty username and no picture or message. For u9 the text is kept although
    // its date is absent.
    QTest::newRow("unknown types and mistyped members")
        << QByteArray(R"({"chats":[{"type":"Direct","room_id":"r1","recipient":{"id":"u1"}},)"
                      R"({"type":"channel","room_id":"r2"},{"room_id":"r3"},)"
                      R"({"type":"direct","room_id":7,"recipient":{"id":"u7"}},)"
                      R"({"type":"direct","room_id":"r8","recipient":{"id":"u8","username":5,"pfp_url":1},)"
                      R"("last_message":"text only"},)"
                      R"({"type":"direct","room_id":"r9","recipient":{"id":"u9"},"last_message":{"content":"yo"}}]})")
        << QStringList{"u8|r8|||-|-|-", "u9|r9|||-|yo|-"};
}

void TestChat::contactMapping()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, expected);
    m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(200, body));
    ChatManager chat(timing());
    QSignalSpy contacts(&chat, &ChatManager::contactsChanged);
    chat.fetchContacts(kToken);
    // Loading is set inside the call itself, before any reply can have arrived.
    QVERIFY(chat.isLoading());
    QVERIFY(contacts.wait(3000));
    QCOMPARE(describe(chat.contacts()), expected);
    QVERIFY(!chat.errorMessage());
    QVERIFY(!chat.isLoading());

    // One fetch makes one GET with a fixed page size. The token goes in the Authorization header
    // here, unlike the socket, where it is part of the address.
    QCOMPARE(m_http->requests.size(), 1);
    const FakeRequest &r = m_http->requests.first();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path, QStringLiteral("/chat"));
    QCOMPARE(r.query.toString(), QStringLiteral("page_size=50"));
    QCOMPARE(r.header("Authorization"), "Bearer " + kToken.toUtf8());
    QVERIFY(r.body.isEmpty());
}

void TestChat::listErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    // The status tells why before the body does: an expired session or a
    // server fault is not a malformed list.
    const QString signIn = QStringLiteral("Session expired \u2014 please sign in again");
    const QString unreadable = QStringLiteral("The contact list could not be read");
    QTest::newRow("401 without chats") << 401 << QByteArray(R"({"error":"unauthorized"})") << signIn;
    // The body would be a valid empty list on its own, so this row proves that the status is
    // looked at first.
    QTest::newRow("403 with a list") << 403 << QByteArray(R"({"chats":[]})") << signIn;
    QTest::newRow("500") << 500 << QByteArray(R"({"error":"boom"})") << "The server failed (HTTP 500)";
    QTest::newRow("502 not json") << 502 << QByteArray("<html>bad gateway</html>") << "The server failed (HTTP 502)";
    QTest::newRow("404 with a list") << 404 << QByteArray(R"({"chats":[]})")
                                     << "The server refused the request (HTTP 404)";
    // An element that is not an object spoils the whole list, although an object of an unusable
    // shape is merely skipped in contactMapping.
    QTest::newRow("one element not an object")
        << 200 << QByteArray(R"({"chats":[{"type":"group","room_id":"g1"},"x"]})") << unreadable;
    QTest::newRow("chats not an array") << 200 << QByteArray(R"({"chats":{}})") << unreadable;
    QTest::newRow("top-level array") << 200 << QByteArray(R"([{"chats":[]}])") << unreadable;
    QTest::newRow("no body") << 200 << QByteArray() << unreadable;
    QTest::newRow("not json") << 200 << QByteArray("<html>hello</html>") << unreadable;
}

void TestChat::listErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    // Two replies are set for the same route: the first fetch has to get the good list and the
    // second the faulty reply, so that there are contacts to lose.
    m_http->on("GET", QStringLiteral("/chat"),
               FakeResponse::json(200, QByteArray(R"({"chats":[{"type":"group","room_id":"old"}]})")));
    m_http->on("GET", QStringLiteral("/chat"), FakeResponse::json(status, body));
    ChatManager chat(timing());
    QSignalSpy contacts(&chat, &ChatManager::contactsChanged);
    QSignalSpy errors(&chat, &ChatManager::errorMessageChanged);
    chat.fetchContacts(kToken);
    QVERIFY(contacts.wait(3000));

    chat.fetchContacts(kToken);
    // Right after the call there is no error yet; it can only come with the reply.
    QCOMPARE(chat.errorMessage(), std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return chat.errorMessage().has_value(); }, 3000));
    QCOMPARE(*chat.errorMessage(), error);
    // A failed fetch leaves the earlier contacts in place and sends no second contactsChanged.
    QCOMPARE(describe(chat.contacts()), QStringList{"old|old||Group Chat|-|-|-"});
    QCOMPARE(contacts.size(), 1);
    QVERIFY(!chat.isLoading());
}

void TestChat::listTransportFailureAndEmptyToken()
{
    ChatManager chat(timing());
    QSignalSpy loading(&chat, &ChatManager::isLoadingChanged);
    QSignalSpy errors(&chat, &ChatManager::errorMessageChanged);
    // An empty token ends the call silently: no request, no loading state and no error. The wait
    // gives any of them time to show up.
    chat.fetchContacts(QString());
    QTest::qWait(100);
    QCOMPARE(loading.size(), 0);
    QCOMPARE(errors.size(), 0);
    QVERIFY(m_http->requests.isEmpty());
    QVERIFY(!chat.isLoading());

    // The address changes while the manager already exists, so the fetch below works only if the
    // endpoint is looked up at the time of the call.
    qputenv("FG_PLATFORM_API_URL", QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort()).toUtf8());
    Endpoints::reload();
    chat.fetchContacts(kToken);
    QVERIFY(QTest::qWaitFor([&] { return chat.errorMessage().has_value(); }, 5000));
    QCOMPARE(*chat.errorMessage(), QStringLiteral("No connection to the server"));
    QVERIFY(chat.contacts().isEmpty());
    QVERIFY(!chat.isLoading());
}

void TestChat::listLoadingDropsBeforeOutcomeAndLastReplyWins()
{
    // The first request answers late, so its list is the one that stays.
    int served = 0;
    m_http->onHandler("GET", QStringLiteral("/chat"), [&served](const FakeRequest &) {
        FakeResponse r = FakeResponse::json(
            200, served == 0 ? QByteArray(R"({"chats":[{"type":"group","room_id":"slow"}]})")
                             : QByteArray(R"({"chats":[{"type":"group","room_id":"fast"}]})"));
        // Only the first request is held back, for 400 ms, so the reply to the second overtakes
        // it.
        r.delayMs = served == 0 ? 400 : 0;
        ++served;
        return r;
    });
    ChatManager chat(timing());
    QStringList events;
    QObject alive; // dies before the locals its connections capture
    connect(&chat, &ChatManager::isLoadingChanged, &alive,
            [&] { events.append(chat.isLoading() ? QStringLiteral("loading") : QStringLiteral("idle")); });
    connect(&chat, &ChatManager::contactsChanged, &alive,
            [&] { events.append(QStringLiteral("contacts:") + chat.contacts().value(0).id); });
    chat.fetchContacts(kToken);
    // Lets the first request reach the server before the second is made; otherwise the slow and
    // fast replies could be swapped.
    QTest::qWait(50);
    chat.fetchContacts(kToken);
    QVERIFY(QTest::qWaitFor([&] { return events.size() >= 6; }, 5000));
    // Both fetches announce loading, and each reply announces idle before its contacts. The fast
    // list appears first and the slow one then replaces it, so the order of arrival decides and
    // not the order of asking.
    QCOMPARE(events, (QStringList{"loading", "loading", "idle", "contacts:fast", "idle", "contacts:slow"}));
}

void TestChat::roomStartFrames_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("expected");
    // The ids are deliberately out of alphabetical order, which shows that they are sent as given.
    QTest::newRow("two ids and a name") << QStringList{"u-2", "u-1"} << "Crew"
                                        << QByteArray(R"({"type":"room.start","participant_ids":["u-2","u-1"],"name":"Crew"})");
    // An empty name leaves the key out instead of sending an empty string.
    QTest::newRow("no name") << QStringList{"u-1"} << ""
                             << QByteArray(R"({"type":"room.start","participant_ids":["u-1"]})");
}

void TestChat::roomStartFrames()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    // The server sends these frames as soon as a client connects. The client holds its request
    // back until it has seen the ready frame.
    m_ws->greeting = {kReady};
    answer(*m_ws, {{QStringLiteral("room.start"), {QStringLiteral(R"({"type":"room.active","data":{"room":{"room_id":"r-1"}}})")}}});
    ChatManager chat(timing());
    RoomResult result;
    chat.createGroupChat(ids, name, kToken, [&](std::optional<QString> id) {
        ++result.calls;
        result.roomId = id;
    });
    QCOMPARE(result.calls, 0); // never inline
    QVERIFY(QTest::qWaitFor([&] { return result.calls > 0; }, 3000));
    QCOMPARE(result.roomId, std::optional<QString>(QStringLiteral("r-1")));
    QCOMPARE(m_ws->received.size(), 1);
    QCOMPARE(frame(m_ws->received.first()), QJsonDocument::fromJson(expected).object());
    // The logged text is the very frame the server received, which is allowed because the token is
    // in the address and not in the frame.
    QVERIFY(hasLog(QStringLiteral("room.start → ") + m_ws->received.first()));

    QCOMPARE(m_ws->connections.size(), 1);
    const QUrl url = m_ws->connections.first().url();
    QCOMPARE(url.path(), QStringLiteral("/chat"));
    // The token travels in the query, and the next check makes sure that it is not sent a second
    // time as a header.
    QCOMPARE(url.query(QUrl::FullyEncoded), QStringLiteral("auth_token=") + kToken);
    QVERIFY(m_ws->connections.first().rawHeader("Authorization").isEmpty());
    // Waiting for the close before counting again shows that closing the socket does not call the
    // callback a second time.
    QVERIFY(m_ws->waitForDisconnects(1, 3000));
    QCOMPARE(result.calls, 1);
}

void TestChat::roomAnswers_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("roomId"); // empty: none
    QTest::addColumn<QString>("logLine");
    QTest::newRow("room.active with id")
        << R"({"type":"room.active","data":{"room":{"room_id":"room-9"}}})" << "room-9" << "room.active: roomId=room-9";
    QTest::newRow("room.active without room") << R"({"type":"room.active","data":{}})" << ""
                                              << "room.active: roomId=nil";
    // A numeric id is treated like no id: it is not turned into text, and the exchange ends
    // without a room.
    QTest::newRow("room.active with numeric id")
        << R"({"type":"room.active","data":{"room":{"room_id":12}}})" << "" << "room.active: roomId=nil";
    QTest::newRow("error without message") << R"({"type":"error"})" << "" << "room.start error: unknown";
    QTest::newRow("error with message") << R"({"type":"error","message":"no such user"})" << ""
                                        << "room.start error: no such user";
}

void TestChat::roomAnswers()
{
    QFETCH(QString, reply);
    QFETCH(QString, roomId);
    QFETCH(QString, logLine);
    m_ws->greeting = {kReady};
    // Unrelated frames before the answer are passed over.
    answer(*m_ws, {{QStringLiteral("room.start"), {QStringLiteral(R"({"type":"message.new"})"), reply}}});
    ChatManager chat(timing());
    RoomResult result;
    chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken, [&](std::optional<QString> id) {
        ++result.calls;
        result.roomId = id;
    });
    QVERIFY(QTest::qWaitFor([&] { return result.calls > 0; }, 3000));
    // Two checks are needed because an empty id and no id look the same after value_or; the second
    // insists that a failure gives no value.
    QCOMPARE(result.roomId.value_or(QString()), roomId);
    QCOMPARE(result.roomId.has_value(), !roomId.isEmpty());
    QVERIFY2(hasLog(logLine), qPrintable(m_logs.join(QLatin1Char('\n'))));
    QVERIFY(m_ws->waitForDisconnects(1, 3000)); // closed on every ending
    QTest::qWait(50);
    QCOMPARE(result.calls, 1);
}

void TestChat::pingBinaryAndNoiseBeforeReady()
{
    // No ready frame is among these, so the client has to stay waiting. The first three are passed
    // over: broken JSON, an array, and a type that is not a string. The ping must be answered even
    // at this stage.
    m_ws->greeting = {QStringLiteral("not json"), QStringLiteral("[1,2]"), QStringLiteral(R"({"type":7})"), kPing};
    answer(*m_ws, {{QStringLiteral("pong"), {}}});
    ChatManager chat(timing());
    RoomResult result;
    chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken, [&](std::optional<QString> id) {
        ++result.calls;
        result.roomId = id;
    });
    QVERIFY(m_ws->waitForFrames(1, 3000));
    QCOMPARE(m_ws->received.first(), QStringLiteral(R"({"type":"pong"})"));
    // The exact length rules out any added space: the braces, colon and two quoted words make 1 +
    // 6 + 1 + 6 + 1 = 15.
    QCOMPARE(m_ws->received.first().size(), 15);

    // The ready frame arrives as binary UTF-8 JSON.
    QVERIFY(QTest::qWaitFor([&] { return !m_ws->sockets.isEmpty() && m_ws->sockets.first(); }, 3000));
    QWebSocket *server = m_ws->sockets.first();
    // Binary data that is not valid UTF-8 must be passed over like other noise and must not end
    // the exchange.
    server->sendBinaryMessage(QByteArray("\xff\xfe not utf-8"));
    server->sendBinaryMessage(kReady.toUtf8());
    // The first frame was the pong, so the second can only be the request released by the ready
    // frame.
    QVERIFY(m_ws->waitForFrames(2, 3000));
    QCOMPARE(type(m_ws->received.at(1)), QStringLiteral("room.start"));
    server->sendTextMessage(QStringLiteral(R"({"type":"room.active","data":{"room":{"room_id":"b-1"}}})"));
    QVERIFY(QTest::qWaitFor([&] { return result.calls > 0; }, 3000));
    QCOMPARE(result.roomId, std::optional<QString>(QStringLiteral("b-1")));
}

void TestChat::timeoutClosesSocket_data()
{
    QTest::addColumn<bool>("message");
    QTest::newRow("room.start") << false;
    QTest::newRow("sendMessage") << true;
}

void TestChat::timeoutClosesSocket()
{
    QFETCH(bool, message);
    // The server sends no greeting, so both kinds of exchange wait for a ready frame that does not
    // come until the 300 ms are over.
    ChatManager chat(timing(300));
    int calls = 0;
    // Starts as true so that the later check proves the callback really reported a failure.
    bool outcome = true;
    QElapsedTimer clock;
    clock.start();
    if (message)
        chat.sendMessage(QStringLiteral("room-1"), QStringLiteral("hi"), kToken, [&](bool ok) {
            ++calls;
            outcome = ok;
        });
    else
        chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken, [&](std::optional<QString> id) {
            ++calls;
            outcome = id.has_value();
        });
    QVERIFY(QTest::qWaitFor([&] { return !m_ws->sockets.isEmpty() && m_ws->sockets.first(); }, 3000));
    QPointer<QWebSocket> server = m_ws->sockets.first();
    int closeCode = -1;
    QObject alive; // dies before the locals its connections capture
    // The code is read while the signal is being delivered, since the socket may be gone later. It
    // starts at -1, so a close that was not seen cannot pass for a normal one.
    connect(server, &QWebSocket::disconnected, &alive, [&] { closeCode = server->closeCode(); });
    QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, 3000));
    // Allows 10 ms for timer rounding; ending much sooner would mean that something other than the
    // time-out finished the exchange.
    QVERIFY(clock.elapsed() >= 290);
    QVERIFY(!outcome);
    QVERIFY(hasLog(message ? QStringLiteral("sendMessage timed out") : QStringLiteral("room.start timed out")));
    QVERIFY(m_ws->waitForDisconnects(1, 3000));
    // A time-out still has to close the connection with a proper handshake and the normal code,
    // not just drop it.
    QCOMPARE(closeCode, int(QWebSocketProtocol::CloseCodeNormal));
    QCOMPARE(calls, 1);
}

void TestChat::lateFrameRacingTimeoutCompletesOnce()
{
    // Answers land just before, at and just after the time-out.
    const int timeoutMs = 250;
    m_ws->greeting = {kReady};
    FakeWebSocketServer *server = m_ws.get();
    m_ws->onText = [server, timeoutMs](QWebSocket *socket, const QString &) {
        // Each connection answers at its own offset around the time-out.
        const int delay = std::max(0, timeoutMs - 40 + int(server->sockets.indexOf(socket)) * 10);
        QPointer<QWebSocket> s(socket);
        // The socket is also the timer's context, so the shot is cancelled if the socket is
        // destroyed first.
        QTimer::singleShot(delay, socket, [s] {
            if (s)
                s->sendTextMessage(QStringLiteral(R"({"type":"room.active","data":{"room":{"room_id":"late"}}})"));
        });
    };
    ChatManager chat(timing(timeoutMs));
    QList<int> calls(9, 0);
    for (int i = 0; i < 9; ++i)
        chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken,
                             [&calls, i](std::optional<QString>) { ++calls[i]; });
    QVERIFY(QTest::qWaitFor([&] { return std::all_of(calls.begin(), calls.end(), [](int c) { return c > 0; }); }, 3000));
    // Waits until the last answers have landed, since a second completion would come after the
    // first.
    QTest::qWait(timeoutMs + 100);
    // Which side wins each race is left open, so only the number of completions is checked and not
    // the room ids.
    QCOMPARE(calls, QList<int>(9, 1));
}

void TestChat::readFailureEndsAndNeverLogsToken()
{
    qputenv("FG_CHAT_SOCKET_URL", QStringLiteral("ws://127.0.0.1:%1").arg(closedLocalPort()).toUtf8());
    Endpoints::reload();
    ChatManager chat(timing());
    RoomResult room;
    SendResult send;
    chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken, [&](std::optional<QString> id) {
        ++room.calls;
        room.roomId = id;
    });
    chat.sendMessage(QStringLiteral("room-1"), QStringLiteral("hi"), kToken, [&](bool ok) {
        ++send.calls;
        send.sent = ok;
    });
    QVERIFY(QTest::qWaitFor([&] { return room.calls > 0 && send.calls > 0; }, 3000));
    QVERIFY(!room.roomId);
    QVERIFY(!send.sent);
    // Only the start of the line is compared because the rest is the socket's own error text,
    // which can differ between systems. Room and message exchanges word their lines differently,
    // hence the two searches.
    QVERIFY(std::any_of(m_logs.begin(), m_logs.end(),
                        [](const QString &l) { return l.startsWith(QLatin1String("[ChatManager] room.start ws error: ")); }));
    QVERIFY(std::any_of(m_logs.begin(), m_logs.end(),
                        [](const QString &l) { return l.startsWith(QLatin1String("[ChatManager] sendMessage WS error: ")); }));
    QTest::qWait(100);
    QCOMPARE(room.calls, 1);
    QCOMPARE(send.calls, 1);
    // The server drops the connection while the room answer is awaited.
    qputenv("FG_CHAT_SOCKET_URL", m_ws->baseUrl().toUtf8());
    Endpoints::reload();
    m_ws->greeting = {kReady};
    // abort drops the connection without a closing handshake. It happens on the first frame, which
    // is the room request, so the client is by then waiting for the answer.
    m_ws->onText = [](QWebSocket *socket, const QString &) { socket->abort(); };
    RoomResult dropped;
    chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken, [&](std::optional<QString> id) {
        ++dropped.calls;
        dropped.roomId = id;
    });
    QVERIFY(QTest::qWaitFor([&] { return dropped.calls > 0; }, 3000));
    QVERIFY(!dropped.roomId);
}

void TestChat::invalidSocketUrlCompletesAtOnce()
{
    qputenv("FG_CHAT_SOCKET_URL", "not a socket url");
    Endpoints::reload();
    ChatManager chat(timing());
    RoomResult room;
    SendResult send;
    chat.createGroupChat({QStringLiteral("u-1")}, QString(), kToken, [&](std::optional<QString> id) {
        ++room.calls;
        room.roomId = id;
    });
    chat.sendMessage(QStringLiteral("room-1"), QStringLiteral("hi"), kToken, [&](bool ok) {
        ++send.calls;
        send.sent = ok;
    });
    // There is no wait before this check, so both callbacks must have run inside their calls. This
    // is the exception to the normal path, where roomStartFrames checks that the callback does not
    // run inline.
    QCOMPARE(room.calls, 1);
    QCOMPARE(send.calls, 1);
    QVERIFY(!room.roomId);
    QVERIFY(!send.sent);
    QVERIFY(hasLog(QStringLiteral("sendMessage: invalid WS URL")));
    // The two calls differ on a bad address: sending a message logs a line, while starting a room
    // writes nothing about it.
    QVERIFY(!std::any_of(m_logs.begin(), m_logs.end(), [](const QString &l) { return l.contains(QLatin1String("room.start")); }));
}

void TestChat::sendMessageSucceedsAfterSettle()
{
    const int settleMs = 300;
    // The ping comes before the ready frame, so the server has to see the pong first and the
    // message second.
    m_ws->greeting = {kPing, kReady};
    // A second ready frame after the send is not read: one message only.
    answer(*m_ws, {{QStringLiteral("message.send"), {kReady}}});
    ChatManager chat(timing(3000, settleMs));
    SendResult result;
    chat.sendMessage(QStringLiteral("room-123456789abcdef"), QStringLiteral("hello \u2014 there"), kToken, [&](bool ok) {
        ++result.calls;
        result.sent = ok;
    });
    QVERIFY(m_ws->waitForFrames(2, 3000));
    QElapsedTimer sinceSend;
    sinceSend.start();
    QCOMPARE(m_ws->received.at(0), QStringLiteral(R"({"type":"pong"})"));
    QCOMPARE(frame(m_ws->received.at(1)),
             frame(QStringLiteral(R"({"type":"message.send","room_id":"room-123456789abcdef",)"
                                  R"("content":"hello — there","content_type":"text"})")));
    QVERIFY(QTest::qWaitFor([&] { return result.calls > 0; }, 3000));
    // The clock starts when the server has the frame, slightly after the client sent it, so the
    // settle of 300 ms may look up to 50 ms shorter. A success reported earlier would mean that
    // the settle time was skipped.
    QVERIFY(sinceSend.elapsed() >= settleMs - 50);
    QVERIFY(result.sent);
    // Logs carry only the first 12 characters of the room id: "room-123456789abcdef" becomes
    // "room-1234567". The connecting line adds dots and the next one does not.
    QVERIFY(hasLog(QStringLiteral("sendMessage: connecting to WS for room=room-1234567...")));
    QVERIFY(hasLog(QStringLiteral("sendMessage: connected, sending to room=room-1234567")));
    QVERIFY(hasLog(QStringLiteral("sendMessage: sent successfully")));
    QVERIFY(m_ws->waitForDisconnects(1, 3000));
    QCOMPARE(m_ws->received.size(), 2);
    QCOMPARE(result.calls, 1);
}

void TestChat::sendMessageSettlePastTimeoutFails()
{
    // Ready at 200 ms, settle 300 ms, time-out 350 ms: the time-out ends it first.
    m_ws->onText = nullptr;
    ChatManager chat(timing(350, 300));
    SendResult result;
    chat.sendMessage(QStringLiteral("room-1"), QStringLiteral("hi"), kToken, [&](bool ok) {
        ++result.calls;
        result.sent = ok;
    });
    QVERIFY(QTest::qWaitFor([&] { return !m_ws->sockets.isEmpty() && m_ws->sockets.first(); }, 3000));
    QPointer<QWebSocket> server = m_ws->sockets.first();
    // The ready frame is sent by hand to place it in time: 200 + 300 = 500 ms would be needed,
    // which is past the 350 ms limit.
    QTimer::singleShot(200, server, [server] {
        if (server)
            server->sendTextMessage(kReady);
    });
    QVERIFY(QTest::qWaitFor([&] { return result.calls > 0; }, 3000));
    QVERIFY(!result.sent);
    // Both lines are expected. "sent successfully" is logged when the frame goes out, before the
    // settle time ends, so it does not mean that the caller was told of a success.
    QVERIFY(hasLog(QStringLiteral("sendMessage: sent successfully")));
    QVERIFY(hasLog(QStringLiteral("sendMessage timed out")));
    // Runs well past the moment when the settle would have ended, to catch a late second
    // completion.
    QTest::qWait(400);
    QCOMPARE(result.calls, 1);
}

void TestChat::sendMessageServerError()
{
    // The error arrives in place of the ready frame, so the exchange ends before anything is sent
    // and the server must have received nothing. An error without a message is logged as unknown.
    m_ws->greeting = {QStringLiteral(R"({"type":"error"})")};
    ChatManager chat(timing());
    SendResult result;
    chat.sendMessage(QStringLiteral("room-1"), QStringLiteral("hi"), kToken, [&](bool ok) {
        ++result.calls;
        result.sent = ok;
    });
    QVERIFY(QTest::qWaitFor([&] { return result.calls > 0; }, 3000));
    QVERIFY(!result.sent);
    QVERIFY(hasLog(QStringLiteral("sendMessage error from server: unknown")));
    QVERIFY(m_ws->waitForDisconnects(1, 3000));
    QVERIFY(m_ws->received.isEmpty());
}

void TestChat::callLinkText_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("start");
    QTest::newRow("named host") << "ann" << "ann wants";
    QTest::newRow("empty host") << "" << "Someone wants";
}

void TestChat::callLinkText()
{
    QFETCH(QString, host);
    QFETCH(QString, start);
    const QString sentence = QStringLiteral(
        " wants to connect and chat with you on floop-grip \u2014 it's a video calling tool for floop users, plus way "
        "more. floop-grip is the future of agentic social media. have your first call now.");
    const QString link = QStringLiteral("https://ann.floop-grip.com/call/c-1");
    const QString text = ChatManager::callLinkText(host, link);
    // The whole text is compared, so any change of wording in callLinkText has to be made here as
    // well. An empty host becomes "Someone", and the link stands alone after a blank line.
    QCOMPARE(text, (host.isEmpty() ? QStringLiteral("Someone") : host) + sentence + QStringLiteral("\n\n") + link);
    QVERIFY(text.startsWith(start));

    m_ws->greeting = {kReady};
    ChatManager chat(timing(3000, 50));
    // sendCallLink takes no callback, so the frame that reaches the server is the only evidence;
    // it must hold the same text as callLinkText returns.
    chat.sendCallLink(QStringLiteral("room-7"), link, kToken, host);
    QVERIFY(m_ws->waitForFrames(1, 3000));
    QCOMPARE(frame(m_ws->received.first()).value(QStringLiteral("content")).toString(), text);
    QCOMPARE(frame(m_ws->received.first()).value(QStringLiteral("room_id")).toString(), QStringLiteral("room-7"));
    QVERIFY(m_ws->waitForDisconnects(1, 3000));
}

void TestChat::callLinkToUserUsesTwoSocketsInSequence()
{
    m_ws->greeting = {kReady};
    answer(*m_ws, {{QStringLiteral("room.start"), {QStringLiteral(R"({"type":"room.active","data":{"room":{"room_id":"dm-1"}}})")}}});
    ChatManager chat(timing(3000, 50));
    chat.sendCallLinkToUser(QStringLiteral("u-7"), QStringLiteral("https://x/call/1"), kToken, QStringLiteral("bo"));
    QVERIFY(m_ws->waitForFrames(2, 3000));
    // Finding the room and sending the message each use a connection of their own. The order of
    // the frames shows that the second waits for the first, as it needs the room id dm-1 from that
    // answer.
    QCOMPARE(m_ws->connections.size(), 2);
    QCOMPARE(frame(m_ws->received.at(0)), frame(QStringLiteral(R"({"type":"room.start","participant_ids":["u-7"]})")));
    const QJsonObject message = frame(m_ws->received.at(1));
    QCOMPARE(message.value(QStringLiteral("type")).toString(), QStringLiteral("message.send"));
    QCOMPARE(message.value(QStringLiteral("room_id")).toString(), QStringLiteral("dm-1"));
    QCOMPARE(message.value(QStringLiteral("content")).toString(),
             ChatManager::callLinkText(QStringLiteral("bo"), QStringLiteral("https://x/call/1")));
    QVERIFY(m_ws->waitForDisconnects(2, 3000));
}

void TestChat::callLinkToUserFailure()
{
    m_ws->greeting = {kReady};
    answer(*m_ws, {{QStringLiteral("room.start"), {QStringLiteral(R"({"type":"error","message":"blocked"})")}}});
    ChatManager chat(timing());
    chat.sendCallLinkToUser(QStringLiteral("u-7"), QStringLiteral("https://x/call/1"), kToken, QString());
    QVERIFY(QTest::qWaitFor(
        [&] { return hasLog(QStringLiteral("sendCallLinkToUser failed: could not resolve direct room for userId=u-7")); },
        3000));
    // Gives a wrongly made second connection time to appear. Without a room there is nowhere to
    // send the link, so one connection and one frame are all there may be.
    QTest::qWait(100);
    QCOMPARE(m_ws->connections.size(), 1);
    QCOMPARE(m_ws->received.size(), 1);
}

void TestChat::nimboNotification()
{
    m_ws->greeting = {kReady};
    answer(*m_ws, {{QStringLiteral("room.start"), {QStringLiteral(R"({"type":"room.active","data":{"room":{"room_id":"nimbo-dm"}}})")}}});
    ChatManager chat(timing(3000, 50));
    chat.sendNimboNotification(QStringLiteral("Server restarted"), kToken);
    QVERIFY(m_ws->waitForFrames(2, 3000));
    // The participant is the account id that init put into FG_AGENT_ACCOUNT_ID, so the recipient
    // comes from the settings and not from the caller.
    QCOMPARE(frame(m_ws->received.at(0)),
             frame(QStringLiteral(R"({"type":"room.start","participant_ids":["0b9d2c4e-1111-4222-8333-944455556666"]})")));
    QCOMPARE(frame(m_ws->received.at(1)),
             frame(QStringLiteral(R"({"type":"message.send","room_id":"nimbo-dm","content":"Server restarted","content_type":"text"})")));
    QVERIFY(m_ws->waitForDisconnects(2, 3000));

    // Replaces the replies for the same server, so the second notification gets an answer with no
    // room in it.
    answer(*m_ws, {{QStringLiteral("room.start"), {QStringLiteral(R"({"type":"room.active","data":{}})")}}});
    chat.sendNimboNotification(QStringLiteral("again"), kToken);
    QVERIFY(QTest::qWaitFor([&] { return hasLog(QStringLiteral("sendNimboNotification: could not resolve Nimbo DM room")); }, 3000));
    QTest::qWait(100);
    // The first notification used two connections and the failed one adds a single one, which
    // makes three; a fourth would mean that a message was tried without a room.
    QCOMPARE(m_ws->connections.size(), 3);
}

// The sockets, timers and signal waits need a running event loop, which the application object
// created here provides.
QTEST_MAIN(TestChat)
#include "tst_chat.moc"
