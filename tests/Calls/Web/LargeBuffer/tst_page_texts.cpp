/*
 * Checks how long strings in a page's JSON message are lifted out as raw bytes and how those bytes
 * become a saved recording. PageTexts::parseMessage gives a body with empty strings where the long
 * ones stood, plus a set of texts keyed by path, each to be taken once. CallWebView::eventFromBody
 * puts them into a call's event map as byte arrays, while a room receives the set beside its JSON
 * body. The later tests drive both models through recording events, wait for the save, and compare
 * the decoded WAV or the memory given back.
 */
#include "AvBackground.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "LargeBuffer.h"
#include "PageTexts.h"
#include "SfuRoomManager.h"
#include "TestHome.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <unistd.h>

// A long recording's text leaves the page's message as raw bytes beside the
// parsed body, and reaches the call and room models that way.
class TestPageTexts : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the slot ending in _data first to fill a table, then the slot of the same name
    // once for each row.
    void liftsLongStrings_data();
    void liftsLongStrings();
    void longestTextKeepsTheMessagesMemory();
    void everyCopySharesOneTake();
    void callEventCarriesTheBytes();
    void callAndRoomSaveRawBytes();
    void modelsLetGoOfKeptRecordings_data();
    void modelsLetGoOfKeptRecordings();
};

namespace {
// With 20 as the limit, the 24 bytes of kText are lifted and the 8 of "c2hvcnQ=" stay in the body.
constexpr qsizetype kLong = 20; // strings this long are lifted in these tests
const QByteArray kText = "QUJDREVGR0hJSktMTU5PUA=="; // 24 bytes, Base64 of "ABCDEFGHIJKLMNOP"

// parseMessage expects the body as the one element of a JSON array, so each test body is put in
// brackets first.
QByteArray wrap(const QByteArray &body) { return "[" + body + "]"; }

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. If it can't be read the result is 0 both times, and the memory check then fails instead of
// passing unnoticed.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// A WAV's bytes of about `bytes`, and the page's Base64 of them in memory of their own.
QByteArray wavOf(qsizetype bytes) { return QByteArray("RIFF\0\0\0\0WAVEfmt ", 16) + QByteArray(bytes, '\x22'); }
QByteArray pageText(const QByteArray &wav) { return wav.toBase64(); }

// Plays the page's part for a room: the start event, then the completion with an empty "audio" in
// the body and the real text under "data/audio". Pending ends on a failure too, so the bytes are
// compared as well as waited for.
bool handOver(SfuRoomManager &room, const QByteArray &wav)
{
    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    PageTexts texts;
    texts.insert(QStringLiteral("data/audio"), pageText(wav));
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), QString()}}, texts);
    return QTest::qWaitFor([&] { return !room.isRecordingPending(); }, 30000) && room.recordingWavData() == wav;
}

// The call's page hooks, as the page is given each recording's id and hands it back.
QString givePage(CallManager &call)
{
    // The start hook stays in the call after this function returns, so it shares ownership of the
    // string instead of referring to a local.
    auto id = std::make_shared<QString>();
    call.jsStartRecording = [id](const QString &, const QString &recordingId) { *id = recordingId; };
    call.jsStopRecording = [] {};
    call.startRecording(RecordingMode::audioOnly);
    call.stopRecording();
    return *id;
}

// The call's counterpart takes no PageTexts: the raw bytes sit in the event map under "data",
// beside the id that the start hook was given.
bool handOver(CallManager &call, const QByteArray &wav)
{
    const QString id = givePage(call);
    QVariantMap data{{QStringLiteral("data"), QVariant(pageText(wav))}, {QStringLiteral("recordingId"), id}};
    call.handleWebEvent(QStringLiteral("recordingComplete"), std::move(data));
    return QTest::qWaitFor([&] { return call.recordingStatus().startsWith(QStringLiteral("Saved")); }, 30000)
        && call.recordingData() == wav;
}
} // namespace

void TestPageTexts::liftsLongStrings_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("paths"); // texts lifted, each holding kText
    QTest::addColumn<QByteArray>("expected"); // the body left, compact
    // Expected bodies list their keys alphabetically, because QJsonObject keeps them sorted:
    // "event" comes first in this input and last in the output.
    QTest::newRow("short strings stay") << QByteArray(R"({"event":"x","data":"c2hvcnQ="})") << QStringList()
                                        << QByteArray(R"({"data":"c2hvcnQ=","event":"x"})");
    QTest::newRow("call: data is the text")
        << QByteArray(R"({"event":"recordingComplete","data":")" + kText + R"(","mode":"mixed"})")
        << QStringList{QStringLiteral("data")} << QByteArray(R"({"data":"","event":"recordingComplete","mode":"mixed"})");
    // A nested text's path is its keys joined by a slash. The spaces around colons and commas
    // check that lifting doesn't depend on compact JSON.
    QTest::newRow("room: nested, with spaces")
        << QByteArray("{ \"event\" : \"recordingComplete\", \"data\" : { \"audio\" : \"" + kText
                      + "\" , \"durationSec\": 5, \"thumbnail\":\"" + kText + "\" } }")
        << QStringList{QStringLiteral("data/audio"), QStringLiteral("data/thumbnail")}
        << QByteArray(R"({"data":{"audio":"","durationSec":5,"thumbnail":""},"event":"recordingComplete"})");
    // Array elements are named by their index from zero; the number 1 is element 0, so the text is
    // "list/1".
    QTest::newRow("in an array") << QByteArray(R"({"list":[1,")" + kText + R"("]})")
                                 << QStringList{QStringLiteral("list/1")} << QByteArray(R"({"list":[1,""]})");
    // A body that is itself the text has the empty path. Its expected column is unused, since the
    // test returns before comparing objects.
    QTest::newRow("the body itself") << QByteArray("\"" + kText + "\"") << QStringList{QString()} << QByteArray();
    // Written with escapes, a text is left to the parser (it is no recording).
    QTest::newRow("escaped stays") << QByteArray(R"({"data":"QUJDREVGR0hJ\"KLMNOP=="})") << QStringList()
                                   << QByteArray(R"({"data":"QUJDREVGR0hJ\"KLMNOP=="})");
    // The key is 24 bytes, over the limit, but only values are lifted; a key must stay for the
    // object to keep its shape.
    QTest::newRow("a long key stays") << QByteArray(R"({")" + kText + R"(":1})") << QStringList()
                                      << QByteArray(R"({")" + kText + R"(":1})");
    // A string the page wrote that looks like a stand-in is the page's own.
    QTest::newRow("NUL string stays") << QByteArray(R"({"a":"\u00000:0","b":")" + kText + R"("})")
                                      << QStringList{QStringLiteral("b")} << QByteArray(R"({"a":"\u00000:0","b":""})");
}

void TestPageTexts::liftsLongStrings()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, paths);
    QFETCH(QByteArray, expected);
    std::optional<PageMessage> message = PageTexts::parseMessage(wrap(body), kLong);
    QVERIFY(message);
    // Comparing the count first shows that nothing beyond the listed paths was lifted, which the
    // takes below would not notice.
    QCOMPARE(message->texts.size(), paths.size());
    for (const QString &path : paths)
        QCOMPARE(message->texts.take(path), std::optional<QByteArray>(kText));
    // A lifted top-level string leaves an empty string as the body, and there is no object to
    // compare.
    if (message->body.isString()) {
        QCOMPARE(message->body.toString(), QString());
        return;
    }
    QCOMPARE(QJsonDocument(message->body.toObject()).toJson(QJsonDocument::Compact), expected);

    // Dropping the last byte removes the closing bracket, so the message is cut short and must be
    // refused.
    QVERIFY(!PageTexts::parseMessage(wrap(body).chopped(1), kLong));
    // Well-formed JSON is refused too when the array holds two elements instead of one.
    QVERIFY(!PageTexts::parseMessage("[1,2]", kLong));
}

// The longest text may be moved within the message's own memory: every text
// still comes out as written, wherever the longest stands, and a message text
// another holder shares is left as it was.
void TestPageTexts::longestTextKeepsTheMessagesMemory()
{
    // The longest text, b with 72 bytes, stands between a with 24 and c with 48, so a move within
    // the buffer could damage a neighbour on either side.
    const QByteArray a = kText, b = kText + kText + kText, c = kText + kText;
    const QByteArray json = wrap(R"({"a":")" + a + R"(","b":")" + b + R"(","c":")" + c + R"(","n":1})");
    for (const bool shared : {false, true}) {
        // Building from pointer and size makes a real copy, so input is the sole holder of its
        // memory unless other is made to share it.
        QByteArray input(json.constData(), json.size());
        const QByteArray other = shared ? input : QByteArray();
        std::optional<PageMessage> message = PageTexts::parseMessage(std::move(input), kLong);
        QVERIFY(message);
        QCOMPARE(message->texts.take(QStringLiteral("a")), std::optional<QByteArray>(a));
        QCOMPARE(message->texts.take(QStringLiteral("b")), std::optional<QByteArray>(b));
        QCOMPARE(message->texts.take(QStringLiteral("c")), std::optional<QByteArray>(c));
        QCOMPARE(QJsonDocument(message->body.toObject()).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"a":"","b":"","c":"","n":1})"));
        // json has memory of its own, so it still shows what the shared buffer held before
        // parsing.
        if (shared)
            QVERIFY(other == json);
    }
}

void TestPageTexts::everyCopySharesOneTake()
{
    PageTexts texts;
    // A deep copy again: inserting kText itself would leave the constant as a second holder, and
    // the isDetached check below would fail.
    texts.insert(QStringLiteral("data"), QByteArray(kText.constData(), kText.size()));
    const PageTexts copy = texts;
    QVERIFY(copy.contains(QStringLiteral("data")));
    // Taking through a const copy works because copies refer to the same set of texts; the
    // original then no longer has the entry, and a second take gives nothing.
    const std::optional<QByteArray> taken = copy.take(QStringLiteral("data"));
    QCOMPARE(taken, std::optional<QByteArray>(kText));
    QVERIFY(taken->isDetached()); // its memory can go back in slices
    QVERIFY(!texts.contains(QStringLiteral("data")));
    QVERIFY(!texts.take(QStringLiteral("data")));
}

void TestPageTexts::callEventCarriesTheBytes()
{
    const QByteArray json = wrap(R"({"event":"recordingComplete","data":")" + kText + R"(","thumbnail":"c2hvcnQ="})");
    std::optional<PageMessage> message = PageTexts::parseMessage(json, kLong);
    QVERIFY(message);
    const auto event = CallWebView::eventFromBody(message->body, message->texts);
    QVERIFY(event);
    QCOMPARE(event->first, QStringLiteral("recordingComplete"));
    // The type is checked separately because QVariant would also convert a QString to a byte
    // array, hiding a text that came back the slow way.
    QCOMPARE(event->second.value(QStringLiteral("data")).typeId(), QMetaType::QByteArray);
    QCOMPARE(event->second.value(QStringLiteral("data")).toByteArray(), kText);
    QCOMPARE(event->second.value(QStringLiteral("thumbnail")).toString(), QStringLiteral("c2hvcnQ="));
    // Building the event takes the text out of the set, so the set does not remain a second holder
    // of its memory.
    QVERIFY(!message->texts.contains(QStringLiteral("data")));

    // Long texts inside a data object come back under their own keys.
    message = PageTexts::parseMessage(wrap(R"({"event":"e","data":{"a":")" + kText + R"(","n":2}})"), kLong);
    const auto nested = CallWebView::eventFromBody(message->body, message->texts);
    QCOMPARE(nested->second.value(QStringLiteral("a")).toByteArray(), kText);
    QCOMPARE(nested->second.value(QStringLiteral("n")).toInt(), 2);
}

void TestPageTexts::callAndRoomSaveRawBytes()
{
    TestHome home;
    // The length is given because the header contains NUL bytes: 4 for "RIFF", 4 NULs and 8 for
    // "WAVEfmt " make 16. Without it the array would end after "RIFF".
    QByteArray wav("RIFF\0\0\0\0WAVEfmt ", 16);
    wav += QByteArray(5000, '\x11');
    const QByteArray text = wav.toBase64();

    CallManager call;
    call.joinCall(QStringLiteral("c1"));
    const QString id = givePage(call);
    // text stays held here and is handed to the room further down, so the call's decoding must not
    // write over the shared bytes.
    QVariantMap data{{QStringLiteral("data"), QVariant(text)}, {QStringLiteral("recordingId"), id}};
    call.handleWebEvent(QStringLiteral("recordingComplete"), std::move(data));
    QTRY_VERIFY_WITH_TIMEOUT(call.recordingStatus().startsWith(QStringLiteral("Saved")), 10000);
    QCOMPARE(call.recordingData(), std::optional<QByteArray>(wav));

    SfuRoomManager room;
    room.createRoom(SfuRoomMode::voice);
    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    PageTexts texts;
    texts.insert(QStringLiteral("data/audio"), text);
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), QString()}}, texts);
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath().has_value(), 10000);
    QCOMPARE(room.recordingWavData(), std::optional<QByteArray>(wav));
    QFile saved(*room.savedRecordingPath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), wav);
    // The room took the text through its own access to the set, so the entry is gone from this one
    // too.
    QVERIFY(!texts.contains(QStringLiteral("data/audio")));

    // Bytes outside the Base64 alphabet are refused as a text would be.
    SfuRoomManager broken;
    broken.createRoom(SfuRoomMode::voice);
    broken.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    PageTexts bad;
    // The literal is split because a hex escape runs on over hex digits, and would swallow the
    // following "AA". The result is 8 bytes, a multiple of four, so the two foreign bytes are what
    // makes it invalid, not its length.
    bad.insert(QStringLiteral("data/audio"), QByteArray("AAAA\xc3\xa9" "AA"));
    broken.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject(), bad);
    QTRY_VERIFY_WITH_TIMEOUT(!broken.isRecordingPending(), 10000);
    QVERIFY(!broken.recordingWavData());
}

// A kept recording of hundreds of megabytes is given back off the GUI thread
// when the model lets go of it: a copy someone else holds (a post staging it)
// stays whole, and nothing else keeps the recording's memory.
void TestPageTexts::modelsLetGoOfKeptRecordings_data()
{
    QTest::addColumn<QString>("moment");
    // The row name steers the test: its prefix picks the model and its ending picks the branch. An
    // ending that no branch matches falls to the last one, which destroys the model, so a new row
    // needs a branch of its own.
    for (const char *moment : {"room: discard", "room: a newer recording", "room: reset after the end",
                               "room: a new room", "room: model destroyed", "call: a new recording",
                               "call: the next call", "call: reset after the end", "call: model destroyed"})
        QTest::newRow(moment) << QString::fromLatin1(moment);
}

void TestPageTexts::modelsLetGoOfKeptRecordings()
{
    QFETCH(QString, moment);
    TestHome home;
    // The 8 MiB above the minimum are also the margin of the memory check at the end, which asks
    // for more than minimumBytes to come back.
    const QByteArray wav = wavOf(LargeBuffer::minimumBytes + (8 << 20)); // released in slices
    const QByteArray newer = wavOf(4000);
    std::optional<QByteArray> held;
    QString saved;
    if (moment.startsWith(QLatin1String("room"))) {
        SfuRoomManager::Timing timing;
        // Both delays are cut to 10 ms so that the reset after the end comes quickly, whether or
        // not a recording is kept.
        timing.resetDelayMs = timing.resetDelayWithRecordingMs = 10;
        auto room = std::make_unique<SfuRoomManager>(timing, nullptr);
        room->createRoom(SfuRoomMode::voice);
        QVERIFY(handOver(*room, wav));
        // This stands for the other holder of the recording. It is declared outside the block so
        // that it outlives the model.
        held = room->recordingWavData();
        // The path is read now, since the model may be reset or destroyed before the file is
        // checked.
        saved = *room->savedRecordingPath();
        if (moment.endsWith(QLatin1String("discard"))) {
            room->handleSfuEvent(QStringLiteral("discardRecording"), {});
            QVERIFY(!room->recordingWavData());
        } else if (moment.endsWith(QLatin1String("newer recording"))) {
            QVERIFY(handOver(*room, newer));
        } else if (moment.endsWith(QLatin1String("reset after the end"))) {
            room->endRoom();
            QTRY_COMPARE(room->state(), SfuRoomState::idle);
            QVERIFY(!room->recordingWavData());
        } else if (moment.endsWith(QLatin1String("new room"))) {
            room->createRoom(SfuRoomMode::voice);
            QVERIFY(!room->recordingWavData());
        } else {
            room.reset();
        }
    } else {
        CallManager::Timing timing;
        timing.resetDelayMs = timing.resetDelayWithRecordingMs = 10;
        auto call = std::make_unique<CallManager>(timing);
        call->joinCall(QStringLiteral("c1"));
        QVERIFY(handOver(*call, wav));
        held = call->recordingData();
        saved = *call->savedRecordingPath();
        if (moment.endsWith(QLatin1String("new recording"))) {
            call->startRecording(RecordingMode::audioOnly);
            QVERIFY(!call->recordingData());
        } else if (moment.endsWith(QLatin1String("next call"))) {
            call->joinCall(QStringLiteral("c2"));
            QVERIFY(!call->recordingData());
        } else if (moment.endsWith(QLatin1String("reset after the end"))) {
            call->endCall();
            QTRY_COMPARE(call->callState(), CallState::idle);
            QVERIFY(!call->recordingData());
        } else {
            call.reset();
        }
    }
    // The model is gone in every case by now, as its unique_ptr ended with the block. Waiting for
    // the pool and then running posted events lets background work finish, so that no job still
    // holds the bytes when memory is measured.
    AvBackground::pool()->waitForDone();
    QCoreApplication::processEvents();
    QVERIFY(held == wav);
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // (A newer recording saved within the same second takes the same name.)
    if (!moment.endsWith(QLatin1String("newer recording")))
        QVERIFY(file.readAll() == wav);
    // The file is read and closed before the first measurement, so its buffers don't count in the
    // difference.
    file.close();
    // The copy held here is the last one: dropping it gives the memory back.
    const qint64 before = residentBytes();
    held.reset();
    const qint64 given = before - residentBytes();
    // If anything else still held the recording, dropping this copy would free nothing and the
    // difference would stay near zero. wav has separate memory and lives on through both
    // measurements, so it doesn't affect the result.
    QVERIFY2(given > LargeBuffer::minimumBytes, qPrintable(QString::number(given)));
}

// The waits and processEvents above need an application object, which this macro creates before
// running the tests.
QTEST_MAIN(TestPageTexts)
#include "tst_page_texts.moc"
