/*
 * Checks the text that passes between C++ and the room page in both directions, without loading a
 * page. Going in, fillPage takes page text, a set of values and an optional JPEG, and returns the
 * text with its empty script constants filled. Coming back, parseMessage takes a handler name and
 * a JSON value, and yields an event name with a JSON object, or nothing. Both are called
 * statically, so the tests share only the constant sample page.
 */
#include "SfuRoomWebView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {
// INJECTED_HOST_NAME appears twice, the second time with trailing text, so a fill that stops at
// the first match fails the count of 2.
const QString kPage = QStringLiteral(
    "<script>\n"
    "const INJECTED_ROOM_ID = \"\";\n"
    "const INJECTED_ROOM_MODE = \"\";\n"
    "const INJECTED_HOST_NAME = \"\";\n"
    "const INJECTED_HOST_FULL_NAME = \"\";\n"
    "const INJECTED_HOST_AVATAR = \"\";\n"
    "const INJECTED_PARTICIPANT_LINK = \"\";\n"
    "const INJECTED_AUDIENCE_LINK = \"\";\n"
    "const INJECTED_BACKDROP_DATA_URL = \"\";\n"
    "const INJECTED_HOST_NAME = \"\"; // twice\n"
    "</script>\n");
} // namespace

class TestSfuRoomPageText : public QObject {
    Q_OBJECT
private slots:
    void valuesAreWrittenAsStringLiterals();
    void missingLinesAndBackdrop();
    // Qt Test pairs this with messages() by the _data suffix and runs that test once per row.
    void messages_data();
    void messages();
};

void TestSfuRoomPageText::valuesAreWrittenAsStringLiterals()
{
    SfuRoomWebView::PageValues v;
    v.roomID = QStringLiteral("r\"1</script>");
    v.mode = SfuRoomMode::voice;
    v.hostName = QStringLiteral("a\"b\\c");
    v.hostFullName = QStringLiteral("Line\nTwo");
    v.hostAvatar = QStringLiteral("https://img.example/a.png");
    v.participantLink = QStringLiteral("https://x.example/voice/r");
    // The j ends the \xd8 escape because it is not a hex digit; a letter from a to f there would
    // be read as part of it.
    const QString page = SfuRoomWebView::fillPage(kPage, v, QByteArray("\xff\xd8jpeg"));
    QVERIFY(page.contains(QStringLiteral("const INJECTED_ROOM_ID = \"r\\\"1\\u003c/script\\u003e\";")));
    QVERIFY(page.contains(QStringLiteral("const INJECTED_ROOM_MODE = \"voice\";")));
    // The backslash added before a quote is not doubled again.
    QCOMPARE(page.count(QStringLiteral("const INJECTED_HOST_NAME = \"a\\\"b\\\\c\";")), 2);
    QVERIFY(page.contains(QStringLiteral("const INJECTED_HOST_FULL_NAME = \"Line\\nTwo\";")));
    QVERIFY(page.contains(QStringLiteral("const INJECTED_HOST_AVATAR = \"https://img.example/a.png\";")));
    QVERIFY(page.contains(QStringLiteral("const INJECTED_PARTICIPANT_LINK = \"https://x.example/voice/r\";")));
    // audienceLink was not set, so its constant stays an empty literal.
    QVERIFY(page.contains(QStringLiteral("const INJECTED_AUDIENCE_LINK = \"\";")));
    QVERIFY(page.contains(QStringLiteral("const INJECTED_BACKDROP_DATA_URL = \"data:image/jpeg;base64,")
                          + QString::fromLatin1(QByteArray("\xff\xd8jpeg").toBase64()) + QStringLiteral("\";")));
    // The page's own closing tag is followed by a newline, so only an unescaped room ID could
    // match this.
    QVERIFY(!page.contains(QStringLiteral("</script>\";")));
}

void TestSfuRoomPageText::missingLinesAndBackdrop()
{
    const QString partial = QStringLiteral("const INJECTED_ROOM_ID = \"\";\nconst INJECTED_BACKDROP_DATA_URL = \"\";\n");
    SfuRoomWebView::PageValues v;
    v.roomID = QStringLiteral("abc");
    // Comparing the whole text also proves that constants absent from the page are not added.
    const QString page = SfuRoomWebView::fillPage(partial, v, std::nullopt);
    QCOMPARE(page, QStringLiteral("const INJECTED_ROOM_ID = \"abc\";\nconst INJECTED_BACKDROP_DATA_URL = \"\";\n"));
}

void TestSfuRoomPageText::messages_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("event"); // empty: dropped
    QTest::addColumn<QString>("data");
    const QString h = QStringLiteral("sfuBridge");
    QTest::newRow("event and data") << h << QStringLiteral(R"({"event":"chat","data":{"a":1},"x":2})") << QStringLiteral("chat") << QStringLiteral(R"({"a":1})");
    QTest::newRow("no data") << h << QStringLiteral(R"({"event":"connected"})") << QStringLiteral("connected") << QStringLiteral("{}");
    // An array is replaced by an empty object, and the event still gets through.
    QTest::newRow("data of another type") << h << QStringLiteral(R"({"event":"roster","data":[1]})") << QStringLiteral("roster") << QStringLiteral("{}");
    QTest::newRow("event a number") << h << QStringLiteral(R"({"event":3})") << QString() << QString();
    QTest::newRow("empty body") << h << QStringLiteral("{}") << QString() << QString();
    QTest::newRow("body not a dictionary") << h << QStringLiteral(R"("connected")") << QString() << QString();
    QTest::newRow("other handler") << QStringLiteral("callBridge") << QStringLiteral(R"({"event":"connected"})") << QString() << QString();
}

void TestSfuRoomPageText::messages()
{
    QFETCH(QString, handler);
    QFETCH(QString, body);
    QFETCH(QString, event);
    QFETCH(QString, data);
    // QJsonDocument takes an array or object at the top level, so the brackets let a bare string
    // like "connected" parse too.
    const QJsonValue value = QJsonDocument::fromJson("[" + body.toUtf8() + "]").array().at(0);
    const auto parsed = SfuRoomWebView::parseMessage(handler, value);
    QCOMPARE(parsed.has_value(), !event.isEmpty());
    if (parsed) {
        QCOMPARE(parsed->first, event);
        QCOMPARE(QJsonDocument(parsed->second).toJson(QJsonDocument::Compact), data.toUtf8());
    }
}

QTEST_GUILESS_MAIN(TestSfuRoomPageText)
#include "tst_sfu_room_page_text.moc"
