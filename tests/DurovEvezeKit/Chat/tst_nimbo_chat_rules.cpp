/*
 * Pins down which chat messages are shown, under whose name and in what order, and the exact text
 * that goes to and comes from the chat socket. Two sets of rules are tested: conversation()
 * filters and sorts a whole history, while liveMessage() judges one incoming message more
 * narrowly, and the data tables show where the two differ. Both get the agent's account ID as an
 * argument. The socket helpers are called as static functions, without a connection; the address
 * test also depends on shared state, the environment variable behind Endpoints.
 */
#include "Endpoints.h"
#include "NimboChatRules.h"
#include "NimboChatSocket.h"
#include "NimboEmoji.h"

#include <QJsonDocument>
#include <QTest>

namespace {
// The data rows repeat this ID as literal text, so a change here must be made there too.
const QString kAgent = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Malformed JSON gives an empty object rather than an error, so a typing slip in a literal shows
// up as missing members.
QJsonObject obj(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }

QStringList contents(const QList<NimboChatMessage> &list)
{
    QStringList out;
    for (const NimboChatMessage &m : list)
        out << m.content;
    return out;
}
} // namespace

class TestNimboChatRules : public QObject {
    Q_OBJECT
private slots:
    void conversationRules_data();
    void conversationRules();
    void conversationOrderAndIds();
    void liveRules_data();
    void liveRules();
    void liveMessageObject();
    void socketAddressAndFrames();
    void readFrame_data();
    void readFrame();
};

// One message object each: is it shown, is it the agent's, under which name.
void TestNimboChatRules::conversationRules_data()
{
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("isNimbo");
    QTest::addColumn<QString>("sender");

    // Thirty characters without a space sit right on the limit: the first 29 are hidden, all 30
    // are shown.
    const QString thirty = QStringLiteral("abcdefghij0123456789ABCDEFGHIJ");
    // A message with this content and the members in `extra` (",\"key\":value" pairs).
    auto text = [](const QString &content, const char *extra = "") {
        // The dummy member "_" gives the leading comma of `extra` something to follow: with a user
        // name the text becomes {"_":0,"username":"ann"}. It is removed again before the message
        // is used.
        QJsonObject o = obj(QByteArray("{\"_\":0") + extra + "}");
        o.remove(QStringLiteral("_"));
        // Inserted as a value instead of pasted into the JSON text, so quotes or emoji in it need
        // no escaping.
        o.insert(QStringLiteral("content"), content);
        return o;
    };
    QTest::newRow("plain text") << text(QStringLiteral("hello there"), ",\"username\":\"ann\"") << true << false << "ann";
    QTest::newRow("system type") << text(QStringLiteral("hello you"), ",\"content_type\":\"system\"") << false << false << "";
    QTest::newRow("image type") << text(QStringLiteral("hello you"), ",\"content_type\":\"image\"") << false << false << "";
    QTest::newRow("floop type") << text(QStringLiteral("look at this"), ",\"content_type\":\"floop\"") << true << false << "You";
    QTest::newRow("camel-case type read when snake is absent")
        << text(QStringLiteral("hello you"), ",\"contentType\":\"system\"") << false << false << "";
    QTest::newRow("snake-case type wins") << text(QStringLiteral("hello you"), ",\"content_type\":\"text\",\"contentType\":\"system\"")
                                          << true << false << "You";
    QTest::newRow("empty content") << text(QString()) << false << false << "";
    QTest::newRow("29 letters and digits") << text(thirty.left(29)) << false << false << "";
    QTest::newRow("30 letters and digits") << text(thirty) << true << false << "You";
    // A space exempts a short text from the length limit: this one has 5 characters.
    QTest::newRow("short with a space") << text(QStringLiteral("ok go")) << true << false << "You";
    QTest::newRow("joined") << text(QStringLiteral("ann joined the group")) << false << false << "";
    QTest::newRow("added") << text(QStringLiteral("bob was added by ann")) << false << false << "";
    QTest::newRow("left") << text(QStringLiteral("bob left the group")) << false << false << "";
    // The matching account decides, so the name shown is Nimbo and not the user name bot.
    QTest::newRow("agent account") << text(QStringLiteral("working on it"), ",\"user_id\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"username\":\"bot\"")
                                   << true << true << "Nimbo";
    QTest::newRow("agent emoji prefix") << text(NimboEmoji::agent() + QStringLiteral(" on it"), ",\"username\":\"ann\"")
                                        << true << true << "Nimbo";
    // In a history the opening words alone make it the agent's, although the account is someone
    // else's; the live table expects the opposite.
    QTest::newRow("Hey @ from anyone") << text(QStringLiteral("Hey @ann, done"), ",\"user_id\":\"someone\",\"username\":\"ann\"")
                                       << true << true << "Nimbo";
    QTest::newRow("cross prefix") << text(QStringLiteral("\u274C failed")) << true << true << "Nimbo";
    QTest::newRow("stop prefix") << text(QStringLiteral("\U0001F6D1 stopped")) << true << true << "Nimbo";
    QTest::newRow("check prefix") << text(QStringLiteral("\u2705 finished")) << true << true << "Nimbo";
    QTest::newRow("Wish granted inside") << text(QStringLiteral("Your Wish granted today")) << true << true << "Nimbo";
    // The same sign as in the check prefix row, but at the end, where it does not count.
    QTest::newRow("check mark not first") << text(QStringLiteral("done \u2705")) << true << false << "You";
    QTest::newRow("full name when no user name") << text(QStringLiteral("hello you"), ",\"full_name\":\"Ann Lee\"") << true << false << "Ann Lee";
    QTest::newRow("user name wins") << text(QStringLiteral("hello you"), ",\"username\":\"ann\",\"full_name\":\"Ann Lee\"")
                                    << true << false << "ann";
    // A number is not a usable user name, so the full name takes its place.
    QTest::newRow("mistyped user name") << text(QStringLiteral("hello you"), ",\"username\":3,\"full_name\":\"Ann Lee\"")
                                        << true << false << "Ann Lee";
}

void TestNimboChatRules::conversationRules()
{
    QFETCH(QJsonObject, message);
    QFETCH(bool, shown);
    QFETCH(bool, isNimbo);
    QFETCH(QString, sender);

    // Hidden messages are left out of the result, so a one-message input gives a list of size 1 or
    // 0.
    const auto out = NimboChatRules::conversation({message}, kAgent);
    QCOMPARE(out.size(), shown ? 1 : 0);
    if (!shown)
        return;
    QCOMPARE(out[0].content, message.value(QStringLiteral("content")).toString());
    QCOMPARE(out[0].isNimbo, isNimbo);
    QCOMPARE(out[0].senderName, sender);
}

void TestNimboChatRules::conversationOrderAndIds()
{
    // The input mixes the cases that decide the order: dates reversed, a tie at 12:00 on 1 May,
    // one message without a time and two whose time is the number 5.
    const QList<QJsonObject> in{
        obj(R"({"id":"may2","content":"second of may","created_at":"2026-05-02T10:00:00.000Z"})"),
        obj(R"({"id":"none","content":"no time at all"})"),
        obj(R"({"id":"may1","content":"first of may","created_at":"2026-05-01T10:00:00.000Z"})"),
        obj(R"({"id":"tieA","content":"same time a","timestamp":"2026-05-01T12:00:00Z"})"),
        obj(R"({"id":"tieB","content":"same time b","created_at":"2026-05-01T12:00:00Z"})"),
        obj(R"({"content":"no id here","created_at":5})"),
        obj(R"({"content":"no id here either","created_at":5})"),
    };
    const auto out = NimboChatRules::conversation(in, kAgent);
    QStringList ids;
    for (const NimboChatMessage &m : out)
        ids << m.id;
    QCOMPARE(ids.size(), 7);
    QCOMPARE(ids[0], QStringLiteral("none"));
    // The three without a usable time stamp come first, in their input order.
    QCOMPARE(contents(out).mid(0, 3), (QStringList{"no time at all", "no id here", "no id here either"}));
    // The tie keeps its input order, tieA before tieB, so the sort has to be stable.
    QCOMPARE(ids.mid(3), (QStringList{"may1", "tieA", "tieB", "may2"}));
    QCOMPARE(out[4].timestamp, QStringLiteral("2026-05-01T12:00:00Z")); // "timestamp" when "created_at" is absent
    // Missing IDs are fresh UUIDs, never equal to each other.
    QCOMPARE(ids[1].size(), 36);
    QVERIFY(ids[1] != ids[2]);
}

// One live message each: the narrower rules.
void TestNimboChatRules::liveRules_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("isNimbo");
    QTest::addColumn<QString>("sender");

    // "t1" is no date, yet liveRules() expects it back unchanged: the live rule passes the time
    // stamp on without insisting on a valid one.
    QTest::newRow("text") << QByteArray(R"({"id":"1","content":"hi","username":"ann","created_at":"t1"})") << true << false << "ann";
    QTest::newRow("Hey @ from another user is not the agent's")
        << QByteArray(R"({"content":"Hey @ann, done","user_id":"other","username":"ann"})") << true << false << "ann";
    QTest::newRow("agent account") << QByteArray(R"({"content":"on it","user_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})")
                                   << true << true << "Nimbo";
    QTest::newRow("system") << QByteArray(R"({"content":"ann joined","content_type":"system"})") << false << false << "";
    QTest::newRow("image kept") << QByteArray(R"({"content":"pic","content_type":"image"})") << true << false << "You";
    // The limit for short texts without a space belongs to the history rules; here 6 characters
    // are enough.
    QTest::newRow("short code kept") << QByteArray(R"({"content":"abc123"})") << true << false << "You";
    QTest::newRow("camel-case type not read") << QByteArray(R"({"content":"x y","contentType":"system"})") << true << false << "You";
    QTest::newRow("full name not read") << QByteArray(R"({"content":"x y","full_name":"Ann Lee"})") << true << false << "You";
    QTest::newRow("membership notice") << QByteArray(R"({"content":"bob was added"})") << false << false << "";
    QTest::newRow("no content") << QByteArray(R"({"id":"1"})") << false << false << "";
    QTest::newRow("empty content") << QByteArray(R"({"content":""})") << false << false << "";
}

void TestNimboChatRules::liveRules()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, shown);
    QFETCH(bool, isNimbo);
    QFETCH(QString, sender);

    const auto m = NimboChatRules::liveMessage(obj(message), kAgent);
    QCOMPARE(bool(m), shown);
    if (!m)
        return;
    QCOMPARE(m->isNimbo, isNimbo);
    QCOMPARE(m->senderName, sender);
    if (QTest::currentDataTag() == QByteArray("text")) {
        QCOMPARE(m->id, QStringLiteral("1"));
        QCOMPARE(m->timestamp, QStringLiteral("t1"));
    } else {
        // The other shown rows carry no ID and get a new UUID: 32 hex digits and 4 hyphens make 36
        // characters.
        QCOMPARE(m->id.size(), 36);
    }
}

void TestNimboChatRules::liveMessageObject()
{
    // When "data" is an object it is the message, and the outer content is ignored.
    const QJsonObject wrapped = obj(R"({"type":"message.new","data":{"content":"inner"},"content":"outer"})");
    QCOMPARE(NimboChatRules::liveMessageObject(wrapped).value(QStringLiteral("content")).toString(), QStringLiteral("inner"));
    // Here "data" is a string, so the frame itself serves as the message.
    const QJsonObject bare = obj(R"({"type":"message.new","data":"x","content":"outer"})");
    QCOMPARE(NimboChatRules::liveMessageObject(bare).value(QStringLiteral("content")).toString(), QStringLiteral("outer"));
}

void TestNimboChatRules::socketAddressAndFrames()
{
    qputenv("FG_CHAT_SOCKET_URL", "wss://chat.example.test");
    // Follows each change of the variable, so that socketUrl() works from the new address.
    Endpoints::reload();
    auto url = NimboChatSocket::socketUrl(QStringLiteral("abc.DEF-123_x"));
    QVERIFY(url);
    QCOMPARE(url->toString(), QStringLiteral("wss://chat.example.test/chat?auth_token=abc.DEF-123_x"));
    // Text that is not a plain token cannot add query keys of its own.
    url = NimboChatSocket::socketUrl(QStringLiteral("a&b=c d"));
    QVERIFY(url);
    // The & becomes %26, the = becomes %3D and the space %20, which leaves auth_token as the
    // single key.
    QCOMPARE(url->query(QUrl::FullyEncoded), QStringLiteral("auth_token=a%26b%3Dc%20d"));

    qputenv("FG_CHAT_SOCKET_URL", "https://chat.example.test");
    Endpoints::reload();
    QVERIFY(!NimboChatSocket::socketUrl(QStringLiteral("t")));
    // The variable belongs to the whole process, so it is taken away again for the tests that
    // follow.
    qunsetenv("FG_CHAT_SOCKET_URL");
    Endpoints::reload();

    QCOMPARE(NimboChatSocket::pongFrame(), QByteArray(R"({"type":"pong"})"));
    QCOMPARE(NimboChatSocket::pongFrame().size(), 15);
    QCOMPARE(obj(NimboChatSocket::messageFetchFrame(QStringLiteral("r1"))),
             obj(R"({"type":"message.fetch","room_id":"r1","limit":100})"));
    QVERIFY(obj(NimboChatSocket::messageFetchFrame(QStringLiteral("r1"))).value(QStringLiteral("limit")).isDouble());
    QCOMPARE(obj(NimboChatSocket::messageSendFrame(QStringLiteral("r1"), QStringLiteral("stop"))),
             obj(R"({"type":"message.send","room_id":"r1","content":"stop","content_type":"text"})"));
    // Neither argument has a space in it, so one found here would come from the formatting: the
    // frame has to be compact.
    QVERIFY(!NimboChatSocket::messageSendFrame(QStringLiteral("r"), QStringLiteral("x")).contains(' '));

    // The token a&b stands in the text in its encoded form a%26b, so redact() has to find that
    // spelling.
    QCOMPARE(NimboChatSocket::redact(QStringLiteral("bad url wss://h/chat?auth_token=a%26b"), QStringLiteral("a&b")),
             QStringLiteral("bad url wss://h/chat?auth_token=<token>"));
}

void TestNimboChatRules::readFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("type");

    QTest::newRow("object with type") << QByteArray(R"({"type":"ping"})") << "ping";
    // The byte 0xFF cannot occur in UTF-8; the literal is not a raw string because the escape has
    // to be processed.
    QTest::newRow("not UTF-8") << QByteArray("{\"type\":\"p\xff\"}") << "";
    QTest::newRow("not JSON") << QByteArray("ping") << "";
    // The object inside is a valid frame, but the outermost value must itself be an object.
    QTest::newRow("array") << QByteArray(R"([{"type":"ping"}])") << "";
    QTest::newRow("no type") << QByteArray(R"({"data":{}})") << "";
    QTest::newRow("type not a string") << QByteArray(R"({"type":1})") << "";
}

void TestNimboChatRules::readFrame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, type);
    const auto frame = NimboChatSocket::readFrame(bytes);
    QCOMPARE(bool(frame), !type.isEmpty());
    if (frame)
        QCOMPARE(NimboChatSocket::frameType(*frame), type);
}

QTEST_GUILESS_MAIN(TestNimboChatRules)
#include "tst_nimbo_chat_rules.moc"
