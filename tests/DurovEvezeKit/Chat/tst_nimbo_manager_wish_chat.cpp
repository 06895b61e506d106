/*
 * Tests NimboManager's chat against a local socket server and HTTP server. fetchChatMessages()
 * loads a wish's history once, over the socket when the wish has a room and from the HTTP server
 * otherwise; connectLiveChat() keeps a socket open and follows one room. Fixture points a manager
 * at both servers through environment variables and public fields and undoes this at the end. The
 * tests play the server's part, then check the manager's message lists, the frames received, the
 * close codes and the console, where the token must not appear. The last test covers the model
 * setting and the server restart it causes.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeWebSocketServer.h"
#include "Log.h"
#include "NimboManager.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <memory>

namespace {
// Bytes, because qputenv() takes them; the frames below spell the same ID out, so the two must
// change together.
const QByteArray kAgent = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// An unusual text, so that finding it in a console line means the token itself was written there.
const QString kToken = QStringLiteral("tok-SECRET-0123456789");

QJsonObject obj(const QString &json) { return QJsonDocument::fromJson(json.toUtf8()).object(); }

QString frame(const QByteArray &json) { return QString::fromUtf8(json); }

QString historyFrame(const QByteArray &messagesJson)
{
    return QStringLiteral(R"({"type":"message.history","data":{"messages":%1}})").arg(QString::fromUtf8(messagesJson));
}

QStringList contents(const QList<NimboChatMessage> &list)
{
    QStringList out;
    for (const NimboChatMessage &m : list)
        out << m.content;
    return out;
}

// A frame that is not a JSON object parses to an empty one, has no type and is skipped.
QStringList framesOfType(const QStringList &frames, const QString &type)
{
    QStringList out;
    for (const QString &f : frames)
        if (obj(f).value(QStringLiteral("type")).toString() == type)
            out << f;
    return out;
}

// A missing file reads as empty, which lets preferredModel() poll for a file before the command
// has written it.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

NimboDispatch wish(const QString &clipId, const QString &roomId)
{
    NimboDispatch d;
    d.clipId = clipId;
    d.roomId = roomId;
    return d;
}

// A manager aimed at a fake chat socket and a fake agent server, with short
// waits, the agent account known and the console captured.
struct Fixture {
    TestHome home;
    FakeWebSocketServer ws;
    FakeHttpServer http;
    // A pointer, so that the manager can be made after the environment is set and destroyed before
    // it is cleared.
    std::unique_ptr<NimboManager> m;
    QStringList console;
    QList<int> closeCodes; // as the server saw each client close
    QSet<QWebSocket *> watched;
    // The receiver of the close-code connections. As the last member it is destroyed first, which
    // cuts them before closeCodes and the sockets go.
    QObject context;

    explicit Fixture(bool withToken = true)
    {
        qputenv("FG_CHAT_SOCKET_URL", ws.baseUrl().toUtf8());
        qputenv("FG_AGENT_ACCOUNT_ID", kAgent);
        Endpoints::reload();
        // The sink holds `this`, so the destructor has to remove it before the fixture is gone.
        Log::setSink([this](const QString &line) { console << line; });
        m = std::make_unique<NimboManager>();
        m->webhookBase = http.baseUrl();
        m->statusURL = QUrl(http.baseUrl() + QStringLiteral("/status"));
        NimboManager::ChatTiming t;
        // This limit and the next are 400 ms: long enough for a local server to answer, short
        // enough for the time-out tests to sit through.
        t.fetchTimeoutMs = 400;
        t.liveOpenTimeoutMs = 400;
        t.closeGraceMs = 300;
        t.modelRestartDelayMs = 150;
        m->setChatTiming(t);
        if (withToken) {
            NimboConfig c;
            c.floopAuthToken = kToken;
            m->setConfig(c);
        }
    }
    ~Fixture()
    {
        // The manager goes first, while the console and the addresses still stand; anything it
        // logs on its way out is captured.
        m.reset();
        Log::setSink({});
        qunsetenv("FG_CHAT_SOCKET_URL");
        qunsetenv("FG_AGENT_ACCOUNT_ID");
        Endpoints::reload();
    }

    // Records the close code of every server-side socket it is shown.
    void watch(QWebSocket *s)
    {
        if (watched.contains(s))
            return;
        watched.insert(s);
        // When the client closes first, closeCode() on the server's side is the code the client
        // sent, 1000 for a normal closure.
        QObject::connect(s, &QWebSocket::disconnected, &context, [this, s] { closeCodes << int(s->closeCode()); });
    }
    void watchAll()
    {
        for (const auto &s : std::as_const(ws.sockets))
            if (s)
                watch(s);
    }

    // The one-time load of a clip; `calls` counts completions.
    struct Load {
        int calls = 0;
        QList<NimboChatMessage> messages;
    };
    std::shared_ptr<Load> fetch(const QString &clipId)
    {
        // Shared with the callback, so a completion that comes after the test has let go still
        // writes to live memory.
        auto load = std::make_shared<Load>();
        m->fetchChatMessages(clipId, [load](const QList<NimboChatMessage> &list) {
            ++load->calls;
            load->messages = list;
        });
        return load;
    }

    bool tokenLogged() const
    {
        for (const QString &line : console)
            if (line.contains(kToken))
                return true;
        return false;
    }
};
} // namespace

class TestNimboManagerWishChat : public QObject {
    Q_OBJECT
private slots:
    void fetchLoadsHistoryOverSocket();
    void fetchEndings_data();
    void fetchEndings();
    void fetchWithoutRoomAsksLocalServer_data();
    void fetchWithoutRoomAsksLocalServer();
    void fetchWithoutTokenEndsAtOnce();
    void liveChatFollowsTheRoom();
    void liveChatReplacesRoomAndStopsOnFailure();
    void silentSocketServerEndsEveryWait();
    void preferredModel();
};

void TestNimboManagerWishChat::fetchLoadsHistoryOverSocket()
{
    Fixture f;
    // The wish asked for is second in the list, so its room has to be found by clip ID.
    f.m->setAllDispatches({wish(QStringLiteral("other"), QStringLiteral("room-x")),
                           wish(QStringLiteral("c1"), QStringLiteral("room-1"))});
    // The ping comes before the ready frame, so the pong must be the first frame the server
    // receives.
    f.ws.greeting = {frame(R"({"type":"ping"})"), frame(R"({"type":"connection.ready"})")};
    f.ws.onText = [&f](QWebSocket *s, const QString &text) {
        f.watch(s);
        if (obj(text).value(QStringLiteral("type")).toString() != QLatin1String("message.fetch"))
            return;
        // A live message ahead of the history; the load has to pass over it and keep waiting.
        s->sendTextMessage(frame(R"({"type":"message.new","data":{"content":"not for the load"}})"));
        // Of these three the notice about bob is dropped, and the other two come out oldest first.
        s->sendTextMessage(historyFrame(R"([
            {"id":"2","content":"second message","username":"ann","created_at":"2026-05-02T09:00:00.000Z"},
            {"id":"s","content":"bob joined the group","created_at":"2026-05-01T08:00:00.000Z"},
            {"id":"1","content":"working on your wish","user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","created_at":"2026-05-01T09:00:00.000Z"}])"));
    };

    const auto load = f.fetch(QStringLiteral("c1"));
    QCOMPARE(load->calls, 0); // never before the call returns
    QVERIFY(QTest::qWaitFor([&] { return load->calls == 1; }, 5000));
    QCOMPARE(contents(load->messages), (QStringList{"working on your wish", "second message"}));
    QVERIFY(load->messages[0].isNimbo);
    QCOMPARE(load->messages[0].senderName, QStringLiteral("Nimbo"));
    QCOMPARE(load->messages[1].senderName, QStringLiteral("ann"));

    QCOMPARE(f.ws.received.first(), QStringLiteral(R"({"type":"pong"})"));
    const QStringList fetches = framesOfType(f.ws.received, QStringLiteral("message.fetch"));
    QCOMPARE(fetches.size(), 1);
    QCOMPARE(obj(fetches[0]), obj(QStringLiteral(R"({"type":"message.fetch","room_id":"room-1","limit":100})")));
    QCOMPARE(f.ws.connections.first().url().query(), QStringLiteral("auth_token=") + kToken);
    QVERIFY(QTest::qWaitFor([&] { return f.closeCodes.size() == 1; }, 5000));
    QCOMPARE(f.closeCodes, QList<int>{1000});
    QTest::qWait(500); // past the time-out: still one completion
    QCOMPARE(load->calls, 1);
    QVERIFY(!f.tokenLogged());
}

void TestNimboManagerWishChat::fetchEndings_data()
{
    QTest::addColumn<QStringList>("greeting");
    QTest::addColumn<int>("answerAfterFetches"); // the server answers the n-th message.fetch
    QTest::addColumn<QString>("answer");         // a frame, or "close"; empty: never answers
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("logLine");        // expected console line (prefix), empty: none
    QTest::addColumn<int>("closeCode");          // 0: the server closed itself

    const QString ready = frame(R"({"type":"connection.ready"})");
    const QString history = historyFrame(R"([{"id":"1","content":"all done now"}])");
    // The client fetches again on each ready frame. The server stays silent at the first fetch and
    // answers the second, and that one history completes the load.
    QTest::newRow("two ready frames, two fetches, first history ends")
        << QStringList{ready, ready} << 2 << history << 1 << QString() << 1000;
    QTest::newRow("error frame") << QStringList{ready} << 1 << frame(R"({"type":"error","message":"room not found"})") << 0
                                 << "[NimboManager] chat WS error: room not found" << 1000;
    // A message that is not a string is still written out, here as 42.
    QTest::newRow("error frame with a number") << QStringList{ready} << 1 << frame(R"({"type":"error","message":42})") << 0
                                               << "[NimboManager] chat WS error: 42" << 1000;
    QTest::newRow("error frame without message") << QStringList{ready} << 1 << frame(R"({"type":"error"})") << 0
                                                 << "[NimboManager] chat WS error: " << 1000;
    // One entry that is not an object spoils the whole history: the valid message beside it is not
    // shown either, and the load still completes.
    QTest::newRow("history with a non-object message")
        << QStringList{ready} << 1 << historyFrame(R"([{"id":"1","content":"all done now"},7])") << 0 << QString() << 1000;
    // The answer is empty, so the handler returns before sending and the client's own 400 ms limit
    // ends the load.
    QTest::newRow("never answers: time-out") << QStringList{ready} << 1 << QString() << 0 << QString() << 1000;
    // Without a ready frame the client sends no fetch, so the expected count of fetches is 0.
    QTest::newRow("never ready: time-out") << QStringList{} << 1 << QString() << 0 << QString() << 1000;
    QTest::newRow("server closes") << QStringList{ready} << 1 << "close" << 0 << "[NimboManager] chat WS failure: " << 0;
}

void TestNimboManagerWishChat::fetchEndings()
{
    QFETCH(QStringList, greeting);
    QFETCH(int, answerAfterFetches);
    QFETCH(QString, answer);
    QFETCH(int, shown);
    QFETCH(QString, logLine);
    QFETCH(int, closeCode);

    Fixture f;
    f.m->setAllDispatches({wish(QStringLiteral("c1"), QStringLiteral("room-1"))});
    f.ws.greeting = greeting;
    int fetches = 0;
    f.ws.onText = [&](QWebSocket *s, const QString &text) {
        f.watch(s);
        if (obj(text).value(QStringLiteral("type")).toString() != QLatin1String("message.fetch"))
            return;
        // The count goes up before the test for an empty answer, because it is compared with the
        // number of ready frames later.
        if (++fetches != answerAfterFetches || answer.isEmpty())
            return;
        if (answer == QLatin1String("close"))
            s->close(QWebSocketProtocol::CloseCodeGoingAway);
        else
            s->sendTextMessage(answer);
    };

    QElapsedTimer clock;
    clock.start();
    const auto load = f.fetch(QStringLiteral("c1"));
    // In the never ready case no text reaches onText, so the socket is watched from here or its
    // close code would be missed.
    QVERIFY(QTest::qWaitFor([&] { return !f.ws.sockets.isEmpty(); }, 5000));
    f.watchAll();
    QVERIFY(QTest::qWaitFor([&] { return load->calls == 1; }, 5000));
    QCOMPARE(load->messages.size(), shown);
    // A little under the 400 ms limit, since Qt's default timers may fire up to 5 percent early,
    // here at 380 ms.
    if (QByteArray(QTest::currentDataTag()).contains("time-out"))
        QVERIFY(clock.elapsed() >= 350);
    // One fetch per ready frame: 2, 1 or 0 in these rows.
    QCOMPARE(fetches, greeting.size());
    if (!logLine.isEmpty()) {
        // A log line ending in a space is a prefix and matches whatever follows; the others must
        // match in full.
        QVERIFY2(std::any_of(f.console.cbegin(), f.console.cend(),
                             [&](const QString &l) { return l.startsWith(logLine) && (logLine.endsWith(' ') || l == logLine); }),
                 qPrintable(f.console.join(QLatin1Char('\n'))));
    }
    QVERIFY(f.ws.waitForDisconnects(1));
    if (closeCode)
        QCOMPARE(f.closeCodes, QList<int>{closeCode});
    QTest::qWait(100);
    QCOMPARE(load->calls, 1);
    QVERIFY(!f.tokenLogged());
}

void TestNimboManagerWishChat::fetchWithoutRoomAsksLocalServer_data()
{
    QTest::addColumn<QString>("clipId");
    QTest::addColumn<bool>("inList");
    QTest::addColumn<int>("status"); // 0: no server
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("shown");

    // Three messages out of order: the system one is dropped and the others are sorted by time, so
    // "first words" leads.
    const QByteArray good = R"({"chatMessages":[
        {"id":"b","content":"later words","created_at":"2026-05-02T00:00:00Z"},
        {"id":"a","content":"first words","created_at":"2026-05-01T00:00:00Z","content_type":"floop"},
        {"id":"c","content":"status ping","content_type":"system"}]})";
    QTest::newRow("wish without room") << "c1" << true << 200 << good << QStringList{"first words", "later words"};
    // The slash and the space in the ID test the encoding of the path, and the body counts
    // although the status is 500.
    QTest::newRow("unknown wish, status not read") << "a/b c" << false << 500 << good
                                                   << QStringList{"first words", "later words"};
    QTest::newRow("non-object message") << "c1" << true << 200 << QByteArray(R"({"chatMessages":[{"content":"x y"},1]})")
                                        << QStringList();
    QTest::newRow("array body") << "c1" << true << 200 << QByteArray(R"([{"content":"x y"}])") << QStringList();
    QTest::newRow("no server") << "c1" << true << 0 << QByteArray() << QStringList();
}

void TestNimboManagerWishChat::fetchWithoutRoomAsksLocalServer()
{
    QFETCH(QString, clipId);
    QFETCH(bool, inList);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, shown);

    Fixture f;
    if (inList)
        f.m->setAllDispatches({wish(clipId, QString())});
    // Also set for status 0, but not reached then, because the next lines move the base address to
    // a closed port.
    f.http.on("GET", QStringLiteral("/dispatch/*"), FakeResponse::json(status, body));
    if (!status)
        f.m->webhookBase = QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort());

    const auto load = f.fetch(clipId);
    QCOMPARE(load->calls, 0);
    QVERIFY(QTest::qWaitFor([&] { return load->calls == 1; }, 9000));
    QCOMPARE(contents(load->messages), shown);
    QVERIFY(f.console.contains(QStringLiteral("[NimboManager] fetchChatMessages: no roomId for ") + clipId
                               + QStringLiteral(", falling back to local server")));
    // rawPath is the path as sent: "a/b c" must arrive as a%2Fb%20c, or its slash would split it
    // into two path segments.
    if (status) {
        QCOMPARE(f.http.requests.size(), 1);
        QCOMPARE(f.http.requests[0].rawPath,
                 QStringLiteral("/dispatch/") + QString::fromLatin1(QUrl::toPercentEncoding(clipId)));
    }
    // Without a room the socket is not tried, though a token is set.
    QVERIFY(f.ws.connections.isEmpty());
}

void TestNimboManagerWishChat::fetchWithoutTokenEndsAtOnce()
{
    // A token that was never set and one that is set but empty have to end the same way.
    for (const std::optional<QString> &token : {std::optional<QString>(), std::optional<QString>(QString())}) {
        Fixture f(false);
        NimboConfig c;
        c.floopAuthToken = token;
        f.m->setConfig(c);
        f.m->setAllDispatches({wish(QStringLiteral("c1"), QStringLiteral("room-1"))});
        // This wish has a room, yet without a token neither the socket nor the local server is
        // asked, and the callback runs inside the call, unlike in the other endings.
        const auto load = f.fetch(QStringLiteral("c1"));
        QCOMPARE(load->calls, 1); // before the call returned
        QVERIFY(load->messages.isEmpty());
        QVERIFY(f.console.contains(QStringLiteral("[NimboManager] fetchChatMessages: no auth token")));
        QTest::qWait(100);
        QVERIFY(f.http.requests.isEmpty());
        QVERIFY(f.ws.connections.isEmpty());
        QCOMPARE(load->calls, 1);
    }
}

void TestNimboManagerWishChat::liveChatFollowsTheRoom()
{
    Fixture f;
    f.http.on("POST", QStringLiteral("/chat"), FakeResponse::json(200, QByteArray("{}")));
    NimboChatMessage stale;
    stale.id = QStringLiteral("stale");
    f.m->setLiveChatMessages({stale});
    f.ws.greeting = {frame(R"({"type":"connection.ready"})")};

    f.m->connectLiveChat(QStringLiteral("room-9"));
    QVERIFY(f.m->liveChatMessages().isEmpty());
    QVERIFY(!f.m->liveChatConnected());
    QVERIFY(QTest::qWaitFor([&] { return f.m->liveChatConnected(); }, 5000));
    QVERIFY(f.ws.waitForFrames(1));
    QCOMPARE(obj(f.ws.received[0]), obj(QStringLiteral(R"({"type":"message.fetch","room_id":"room-9","limit":100})")));
    QWebSocket *server = f.ws.sockets.first();
    f.watch(server);

    auto send = [&](const QByteArray &json) { server->sendTextMessage(frame(json)); };
    auto shownNow = [&] { return contents(f.m->liveChatMessages()); };

    server->sendTextMessage(historyFrame(R"([
        {"id":"h2","content":"second old one","created_at":"2026-05-02T00:00:00Z"},
        {"id":"h1","content":"first old one","created_at":"2026-05-01T00:00:00Z"}])"));
    QVERIFY(QTest::qWaitFor([&] { return shownNow().size() == 2; }, 5000));
    QCOMPARE(shownNow(), (QStringList{"first old one", "second old one"}));

    // Dated January, before the history, so a sort would move it to the top. Its opening words do
    // not make it the agent's, as the sender's account is another.
    send(R"({"type":"message.new","data":{"id":"n1","content":"Hey @ann new","user_id":"someone","username":"bob","created_at":"2026-01-01T00:00:00Z"}})");
    send(R"({"type":"message.new","data":{"id":"n1","content":"duplicate of n1"}})");
    // IDs from the history count as known too, so this one is dropped.
    send(R"({"type":"message.new","data":{"id":"h1","content":"duplicate of history"}})");
    // There is no "data" here, so the frame is the message, and with no ID it gets a new one.
    send(R"({"type":"message.created","content":"frame is the message","user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})");
    // The same text again, also without an ID: equal words do not make a duplicate, so both stay.
    send(R"({"type":"message.created","content":"frame is the message"})");
    send(R"({"type":"message.new","data":{"id":"s1","content":"topic changed","content_type":"system"}})");
    send(R"({"type":"message.new","data":{"id":"j1","content":"eve joined the group"}})");
    send(R"({"type":"ping"})");
    // Binary frames are read like text frames; the next one is dropped because 0xFF is not valid
    // UTF-8.
    server->sendBinaryMessage(QByteArray(R"({"type":"message.new","data":{"id":"b1","content":"binary frame"}})"));
    server->sendBinaryMessage(QByteArray("{\"type\":\"message.new\",\"data\":{\"content\":\"bad \xff\"}}"));
    // Six in all: 2 from the history, n1, two frames without an ID and b1. The short wait after it
    // would let an unwanted seventh show up.
    QVERIFY(QTest::qWaitFor([&] { return shownNow().size() == 6; }, 5000));
    QTest::qWait(50);
    // Appended in arrival order, not re-sorted.
    QCOMPARE(shownNow(), (QStringList{"first old one", "second old one", "Hey @ann new", "frame is the message",
                                      "frame is the message", "binary frame"}));
    const auto live = f.m->liveChatMessages();
    QVERIFY(!live[2].isNimbo);
    QCOMPARE(live[2].senderName, QStringLiteral("bob"));
    QVERIFY(live[3].isNimbo);
    QVERIFY(live[3].id != live[4].id);
    QVERIFY(f.ws.received.contains(QStringLiteral(R"({"type":"pong"})")));

    // A later history replaces everything.
    server->sendTextMessage(historyFrame(R"([{"id":"h3","content":"the whole story"}])"));
    QVERIFY(QTest::qWaitFor([&] { return shownNow() == QStringList{"the whole story"}; }, 5000));

    // An answer goes to the local server and into the room; the list waits for the echo.
    const int framesBefore = f.ws.received.size();
    f.m->sendLiveChatMessage(QStringLiteral("stop"));
    QVERIFY(f.http.waitForRequests(1));
    QCOMPARE(f.http.requests[0].path, QStringLiteral("/chat"));
    QCOMPARE(f.http.requests[0].json(), obj(QStringLiteral(R"({"room_id":"room-9","content":"stop"})")));
    // Counted from before the call, because the pong and the first fetch are already in the list.
    QVERIFY(f.ws.waitForFrames(framesBefore + 1));
    QCOMPARE(obj(f.ws.received.last()),
             obj(QStringLiteral(R"({"type":"message.send","room_id":"room-9","content":"stop","content_type":"text"})")));
    QCOMPARE(shownNow(), QStringList{"the whole story"});

    // Closing: at once, normal closure, the list kept; no room, so nothing more is sent.
    f.m->disconnectLiveChat();
    QVERIFY(!f.m->liveChatConnected());
    QVERIFY(f.m->liveChatWS.isNull());
    QVERIFY(QTest::qWaitFor([&] { return f.closeCodes.size() == 1; }, 5000));
    QCOMPARE(f.closeCodes, QList<int>{1000});
    QCOMPARE(shownNow(), QStringList{"the whole story"});
    f.m->sendLiveChatMessage(QStringLiteral("anyone?"));
    QTest::qWait(100);
    QCOMPARE(f.http.requests.size(), 1);
    QVERIFY(!f.tokenLogged());
}

void TestNimboManagerWishChat::liveChatReplacesRoomAndStopsOnFailure()
{
    Fixture f;
    f.http.on("POST", QStringLiteral("/chat"), FakeResponse::json(200, QByteArray("{}")));
    f.ws.greeting = {frame(R"({"type":"connection.ready"})")};

    f.m->connectLiveChat(QStringLiteral("room-a"));
    QVERIFY(QTest::qWaitFor([&] { return f.m->liveChatConnected(); }, 5000));
    // Only the first socket is watched, so the code 1000 below belongs to room-a.
    f.watchAll();
    f.ws.sockets.first()->sendTextMessage(historyFrame(R"([{"id":"1","content":"room a talk"}])"));
    QVERIFY(QTest::qWaitFor([&] { return !f.m->liveChatMessages().isEmpty(); }, 5000));

    // A second room closes the first socket and starts from an empty list.
    f.m->connectLiveChat(QStringLiteral("room-b"));
    QVERIFY(f.m->liveChatMessages().isEmpty());
    QVERIFY(!f.m->liveChatConnected());
    // The frames of both connections go into one list, so the second entry is the fetch for
    // room-b.
    QVERIFY(QTest::qWaitFor([&] { return f.m->liveChatConnected() && f.ws.received.size() == 2; }, 5000));
    QCOMPARE(f.closeCodes, QList<int>{1000});
    QCOMPARE(obj(f.ws.received[1]).value(QStringLiteral("room_id")).toString(), QStringLiteral("room-b"));

    // The server goes away: the view shows it, and nothing reconnects.
    QWebSocket *second = f.ws.sockets.last();
    second->close(QWebSocketProtocol::CloseCodeGoingAway);
    QVERIFY(QTest::qWaitFor([&] { return !f.m->liveChatConnected(); }, 5000));
    QTest::qWait(200);
    QCOMPARE(f.ws.connections.size(), 2);
    QVERIFY(f.m->liveChatWS.isNull());

    // The room is still known: an answer still reaches the local server.
    f.m->sendLiveChatMessage(QStringLiteral("still there?"));
    // Unlike disconnectLiveChat(), a closure by the server keeps the room ID.
    QVERIFY(f.http.waitForRequests(1));
    QCOMPARE(f.http.requests[0].json().value(QStringLiteral("room_id")).toString(), QStringLiteral("room-b"));

    // Without a token a new room is not opened and the old state stays.
    NimboConfig c = f.m->config();
    c.floopAuthToken.reset();
    f.m->setConfig(c);
    NimboChatMessage kept;
    kept.id = QStringLiteral("k");
    f.m->setLiveChatMessages({kept});
    // Were the room opened first, this call would clear the list and replace the room ID, so both
    // are checked.
    f.m->connectLiveChat(QStringLiteral("room-c"));
    QCOMPARE(f.m->liveChatMessages().size(), 1);
    QCOMPARE(f.m->liveChatRoomId, std::optional<QString>(QStringLiteral("room-b")));
    QTest::qWait(100);
    QCOMPARE(f.ws.connections.size(), 2);

    // A failed local post is logged; the token is never.
    f.m->webhookBase = QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort());
    f.m->sendLiveChatMessage(QStringLiteral("hello?"));
    // The post fails some time after the call, so the console is polled.
    QVERIFY(QTest::qWaitFor([&] {
        return std::any_of(f.console.cbegin(), f.console.cend(),
                           [](const QString &l) { return l.startsWith(QLatin1String("[NimboManager] chat send error: ")); });
    }, 5000));
    QVERIFY(!f.tokenLogged());
}

void TestNimboManagerWishChat::silentSocketServerEndsEveryWait()
{
    // Accepts connections and never says a word: no handshake, no frames.
    QTcpServer silent;
    // Port 0 lets the system pick a free one. The system itself completes the TCP connection, but
    // nothing answers the handshake.
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    Fixture f;
    // Comes after the fixture, whose constructor has set the same variable to its own socket
    // server.
    qputenv("FG_CHAT_SOCKET_URL", QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort()).toUtf8());
    Endpoints::reload();
    f.m->setAllDispatches({wish(QStringLiteral("c1"), QStringLiteral("room-1"))});

    f.m->connectLiveChat(QStringLiteral("room-1"));
    // The socket exists as soon as the call returns, before it is open; the 400 ms opening limit
    // is what clears it.
    QVERIFY(!f.m->liveChatWS.isNull());
    const auto load = f.fetch(QStringLiteral("c1"));
    // The one-time load and the live chat have separate limits, so both ends are awaited.
    QVERIFY(QTest::qWaitFor([&] { return load->calls == 1 && f.m->liveChatWS.isNull(); }, 5000));
    QVERIFY(load->messages.isEmpty());
    QVERIFY(!f.m->liveChatConnected());
    QVERIFY(!f.tokenLogged());
}

void TestNimboManagerWishChat::preferredModel()
{
    Fixture f;
    QTemporaryDir bin;
    const QString calls = bin.filePath(QStringLiteral("calls"));
    auto locations = f.m->systemLocations();
    // A script that takes the place of launchctl: it appends its arguments to a file, one line per
    // call, and reports success.
    locations.launchctl = FakeExecutable::write(bin.path(), QStringLiteral("launchctl"),
                                                "echo \"$*\" >> \"" + QFile::encodeName(calls) + "\"\nexit 0\n");
    f.m->setSystemLocations(locations);
    const QString configFile = f.home.path() + QStringLiteral("/home/.nimbo/config.json");

    QCOMPARE(f.m->preferredModel(), QStringLiteral("sonnet"));
    NimboConfig c = f.m->config();
    c.preferredModel = QString();
    f.m->setConfig(c);
    QCOMPARE(f.m->preferredModel(), QString()); // a stored empty choice stands

    // No server folder configured, server not running: stored and saved only.
    f.m->setPreferredModel(QStringLiteral("opus"));
    QCOMPARE(f.m->preferredModel(), QStringLiteral("opus"));
    // Saving the model must leave the rest of the configuration alone, the token included.
    QCOMPARE(f.m->config().floopAuthToken, std::optional<QString>(kToken));
    QVERIFY(readFile(configFile).contains("\"preferredModel\": \"opus\""));
    QVERIFY(QTest::qWaitFor([&] { return f.m->activityLog().contains(QStringLiteral("Model set to opus")); }, 2000));
    // No .env is made when no server folder is configured.
    QVERIFY(!QFile::exists(f.home.path() + QStringLiteral("/home/.duroveveze/server/.env")));

    // With a server folder its .env follows; a running server is restarted.
    const QString repo = f.home.path() + QStringLiteral("/srv");
    // The model line stands between two others, to show that only it is replaced and the order is
    // kept.
    writeFile(repo + QStringLiteral("/.env"), "FLOOP_AUTH_TOKEN=x\nNIMBO_CLAUDE_MODEL=sonnet\nNIMBO_MAX_TURNS=200\n");
    c = f.m->config();
    c.nimboRepoDir = repo;
    f.m->setConfig(c);
    // No server is running; the status alone makes setPreferredModel() go through the restart.
    f.m->setServerStatus(NimboServerStatus::running(0, NimboStats{}));
    f.m->setPreferredModel(QStringLiteral("haiku"));
    QCOMPARE(readFile(repo + QStringLiteral("/.env")),
             QByteArray("FLOOP_AUTH_TOKEN=x\nNIMBO_CLAUDE_MODEL=haiku\nNIMBO_MAX_TURNS=200\n"));
    const QString plist = f.home.path() + QStringLiteral("/home/Library/LaunchAgents/com.duroveveze.server.plist");
    // The unload is done by the time setPreferredModel() returns, while the load waits for
    // modelRestartDelayMs, 150 ms here, and so is not in the file yet.
    QCOMPARE(readFile(calls), (QStringLiteral("unload ") + plist + QLatin1Char('\n')).toUtf8());
    QVERIFY(QTest::qWaitFor([&] { return readFile(calls).contains("load -w"); }, 2000));
    QCOMPARE(readFile(calls), (QStringLiteral("unload ") + plist + QStringLiteral("\nload -w ") + plist + QLatin1Char('\n')).toUtf8());
}

QTEST_GUILESS_MAIN(TestNimboManagerWishChat)
#include "tst_nimbo_manager_wish_chat.moc"
