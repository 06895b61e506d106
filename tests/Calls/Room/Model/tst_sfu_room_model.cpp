/*
 * Drives an SfuRoomManager the way a room page would, by feeding named events with JSON payloads
 * to handleSfuEvent, and checks the state, links, files and notes that come out. A fresh home, a
 * fake recorder and a room with short timers are built before a test and taken down after it.
 * Recording results arrive through the event loop, so a test sends its event, waits until nothing
 * is pending or the recorder was stopped, and then reads the result. Where a film was started, the
 * test itself finishes it by calling the completion that the fake recorder kept. The later tests
 * look at real files on disk, two of them on a mount or folder made to refuse writes.
 */
#include "Endpoints.h"
#include "FakeRoomRecorder.h"
#include "Log.h"
#include "AtomicFile.h"
#include "Paths.h"
#include "RecordingRecovery.h"
#include "RoomSoundMark.h"
#include "SfuRoomManager.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QSet>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>
#include <memory>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Text that is not a JSON object gives an empty object and no error, so a slip in a payload shows
// up as a missing field in the room, not as a parse failure.
QJsonObject obj(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// The fixed waits in the tests are chosen against these values: change one here and the waits of
// 60, 150, 200 and 250 ms have to be checked again.
SfuRoomManager::Timing shortTiming()
{
    SfuRoomManager::Timing t;
    // The room's duration goes up by one per tick, so a duration of 3 is reached after about 60 ms
    // instead of three seconds.
    t.clockIntervalMs = 20;
    t.resetDelayMs = 60;
    // Far enough from the short delay that a wait of 250 ms falls clearly between the two: past 60
    // ms, well before 1500 ms.
    t.resetDelayWithRecordingMs = 1500;
    t.postWatchIntervalMs = 20;
    // Pieces of sound come as fast as a test hands them over, not as they
    // are recorded.
    t.soundAheadMs = qint64(3600) * 1000;
    return t;
}

// Standard alphabet with padding and no line breaks, the one form the room accepts; the rows of
// undecodableAudioKeepsEverything show the others being refused.
QString base64(const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); }

// Two samples: the shortest WAV that holds sound.
const QString kWav = base64(wavFile(QByteArray(4, '\1'), 8000));
// A page whose audio starved hands over the header alone.
const QString kHeaderOnlyWav = base64(wavFile({}, 48000));
} // namespace

// Qt Test runs the private slots as tests in the order they are declared. A slot whose name ends
// in _data fills the table for the slot of the same name without that ending, which then runs once
// per row and reads its columns with QFETCH.
class TestSfuRoomModel : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init and cleanup around every run of a test, so around each row of a table as
    // well: no row sees the room or the log lines of the row before.
    void init();
    void cleanup();

    void linkHost_data();
    void linkHost();
    void createRoomBuildsIdAndLinks();
    void createRoomClearsRoomValuesOnly();
    void endRoomStopsRecordingAndLeaves();
    void delayedResetWaitsLongerWithRecording();
    void createRoomDuringResetWindowKeepsNewRoom();
    void connectedStartsClockOnce();

    void roster_data();
    void roster();
    void peerState_data();
    void peerState();
    void chatParsingAndCap();
    void hooksAndSmallEvents();
    void disconnectedEndsRoomAndClosesPanel();
    void noStartReachesAStoppedPage();

    void recordingWithIdleRecorderWritesWav();
    void recordingsOfOneSecondKeepTheirOwnFiles();
    void recordingWithFilmWaitsForJoin();
    void failedJoinFallsBackToWav();
    void filmNotesSayWhatWasKept_data();
    void filmNotesSayWhatWasKept();
    void soundGapsAreSaid_data();
    void soundGapsAreSaid();
    void recordingStartedNeedsPanelAndLogsFailure();
    void undecodableAudioKeepsEverything_data();
    void undecodableAudioKeepsEverything();
    void pageAudioWithoutSoundIsNoRecording_data();
    void pageAudioWithoutSoundIsNoRecording();
    void soundInPiecesIsKeptAsItCame_data();
    void soundInPiecesIsKeptAsItCame();
    void soundThatCannotTakeItsNameIsKeptForTheNextStart();
    void filmStartedAfterItsSoundNamesIt();
    void aFullDiskShowsTheKeptLength();
    void writeErrorIsSaidAsItIs();

private:
    // Has to outlive the room, which writes its recordings below this home. Both cleanup and the
    // declaration order (members are destroyed in reverse) keep to that.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<SfuRoomManager> m_room;
    // Borrowed: the room owns the recorder. The pointer dangles as soon as m_room is reset, so a
    // test that does so must copy what it needs first.
    FakeRoomRecorder *m_recorder = nullptr;
    // Log lines since init. Some tests compare the whole list, so one more line logged by the room
    // makes them fail even when its behaviour is unchanged.
    QStringList m_lines;
};

// The order matters: the home comes first because paths depend on it, the endpoint is set before a
// room exists that builds links from it, and the log sink goes in last, so that lines logged
// during construction are not counted.
void TestSfuRoomModel::init()
{
    m_home = std::make_unique<TestHome>();
    qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
    // The variable alone is not enough once the endpoints have been read, so they are read again
    // here; cleanup does the same after removing it.
    Endpoints::reload();
    auto recorder = std::make_unique<FakeRoomRecorder>();
    // Taken before the move in the next statement, after which the local unique_ptr is null.
    m_recorder = recorder.get();
    m_room = std::make_unique<SfuRoomManager>(shortTiming(), std::move(recorder));
    m_lines.clear();
    Log::setSink([this](const QString &line) { m_lines.append(line); });
}

// Undoes init. The room goes while its home is still there.
void TestSfuRoomModel::cleanup()
{
    // The sink captures this and appends to m_lines. It is removed before the room is destroyed,
    // so that nothing logged on the way down reaches it.
    Log::setSink({});
    m_room.reset();
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
    m_home.reset();
}

// A usable name becomes a subdomain; everything else falls back to the bare host. Surrounding
// spaces and the at sign are removed first, so "  @Alice " ends as "alice", while "@@" leaves
// nothing and gives the bare host.
void TestSfuRoomModel::linkHost_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::newRow("trimmed, lower-cased, no at") << QStringLiteral("  @Alice ") << QStringLiteral("alice.rooms.example");
    QTest::newRow("only at signs") << QStringLiteral("@@") << QStringLiteral("rooms.example");
    QTest::newRow("empty") << QString() << QStringLiteral("rooms.example");
    QTest::newRow("inner space") << QStringLiteral("Alice Smith") << QStringLiteral("rooms.example");
    QTest::newRow("inner tab") << QStringLiteral("a\tb") << QStringLiteral("rooms.example");
    // With the name pasted in as it is, the slash would end the host part of the link at evil.com.
    // A name holding characters that have a meaning in a URL is therefore dropped as a whole, not
    // cleaned up piece by piece.
    QTest::newRow("would leave the host") << QStringLiteral("evil.com/x#") << QStringLiteral("rooms.example");
    // In a URL a colon separates user and password, or host and port, so a name with one cannot
    // become part of the host.
    QTest::newRow("user info trick") << QStringLiteral("me:pw") << QStringLiteral("rooms.example");
    QTest::newRow("dash and digits") << QStringLiteral("bob-42") << QStringLiteral("bob-42.rooms.example");
}

void TestSfuRoomModel::linkHost()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    QCOMPARE(SfuRoomManager::linkHost(name), host);
}

// Checks the links of both modes: voice uses /voice/ID with /listen for the audience, video uses
// /room/ID with /watch. The host name is set before createRoom, and it stays in force for the
// rooms created after it.
void TestSfuRoomModel::createRoomBuildsIdAndLinks()
{
    m_room->hostUsername = QStringLiteral("@Alice");
    m_room->createRoom(SfuRoomMode::voice, QStringLiteral("AbC"));
    QCOMPARE(m_room->roomID(), std::optional<QString>(QStringLiteral("AbC")));
    QCOMPARE(m_room->mode(), SfuRoomMode::voice);
    QCOMPARE(m_room->state(), SfuRoomState::waiting);
    QCOMPARE(*m_room->participantLink(), QStringLiteral("https://alice.rooms.example/voice/AbC"));
    QCOMPARE(*m_room->audienceLink(), QStringLiteral("https://alice.rooms.example/voice/AbC/listen"));

    m_room->createRoom(SfuRoomMode::video);
    const QString id = *m_room->roomID();
    // Without a given ID the room makes its own: a lower-case UUID of 8-4-4-4-12 hex digits,
    // without the braces that QUuid::toString puts around it by default.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")).match(id).hasMatch());
    QCOMPARE(*m_room->participantLink(), QStringLiteral("https://alice.rooms.example/room/") + id);
    QCOMPARE(*m_room->audienceLink(), QStringLiteral("https://alice.rooms.example/room/") + id + QStringLiteral("/watch"));

    // An ID from a link stays one path segment.
    m_room->createRoom(SfuRoomMode::video, QStringLiteral("x/../y?z"));
    QCOMPARE(*m_room->roomID(), QStringLiteral("x/../y?z"));
    // Slash and question mark are percent-encoded, so "x/../y?z" becomes x%2F..%2Fy%3Fz. Left as
    // they are, they would change the path of the link or start a query. roomID itself keeps the
    // plain text.
    QCOMPARE(*m_room->participantLink(), QStringLiteral("https://alice.rooms.example/room/x%2F..%2Fy%3Fz"));
}

// Fills a room with participants, an audience count, chat, a recording and a mute, then creates
// the next one and checks that these are gone. The sample rate is the exception that stays.
void TestSfuRoomModel::createRoomClearsRoomValuesOnly()
{
    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("roster"), obj(R"({"roster":[{"peerId":"p"}],"audienceCount":4})"));
    m_room->handleSfuEvent(QStringLiteral("chat"), obj(R"({"message":{"id":"m","from":{},"content":"hi"}})"));
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), kWav}, {QStringLiteral("sampleRate"), 16000},
                                       {QStringLiteral("durationSec"), 7}});
    // The recording is handled after handleSfuEvent has returned. Without this wait there might be
    // no saved path yet, and the checks after createRoom would prove nothing.
    QTRY_VERIFY(!m_room->isRecordingPending());
    m_room->setIsMuted(true);
    QVERIFY(m_room->savedRecordingPath());

    m_room->createRoom(SfuRoomMode::voice, QStringLiteral("next"));
    QVERIFY(m_room->participants().isEmpty());
    QCOMPARE(m_room->audienceCount(), 0);
    QVERIFY(m_room->chatMessages().isEmpty());
    QVERIFY(!m_room->recordingWavData());
    QVERIFY(!m_room->savedRecordingPath());
    QCOMPARE(m_room->recordingDurationSec(), 0);
    QVERIFY(!m_room->isMuted());
    QCOMPARE(m_room->recordingSampleRate(), 16000); // kept across rooms
}

// Ends a room three times: without hooks, with hooks but no recording, and while recording. The
// middle case must not ask the page to stop a recording that never began.
void TestSfuRoomModel::endRoomStopsRecordingAndLeaves()
{
    QStringList calls;
    // Nil hooks: the room still ends.
    m_room->endRoom();
    QCOMPARE(m_room->state(), SfuRoomState::ended);

    m_room->jsStopRecording = [&] { calls << QStringLiteral("stop"); };
    m_room->jsLeave = [&] { calls << QStringLiteral("leave"); };
    m_room->createRoom(SfuRoomMode::video);
    m_room->endRoom();
    QCOMPARE(calls, QStringList{QStringLiteral("leave")});

    calls.clear();
    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(m_room->isRecording());
    m_room->endRoom();
    // Comparing the whole list checks the order as well: the page is asked to stop recording
    // before it is asked to leave.
    QCOMPARE(calls, (QStringList{QStringLiteral("stop"), QStringLiteral("leave")}));
    QVERIFY(!m_room->isRecording());
}

// An ended room goes back to idle by itself, after 60 ms when it has no recording and after 1500
// ms when it has one, which leaves time to use the recording.
void TestSfuRoomModel::delayedResetWaitsLongerWithRecording()
{
    m_room->createRoom(SfuRoomMode::video, QStringLiteral("r1"));
    m_room->endRoom();
    QTRY_COMPARE_WITH_TIMEOUT(m_room->state(), SfuRoomState::idle, 2000);
    QVERIFY(!m_room->roomID());
    QVERIFY(!m_room->participantLink());

    m_room->createRoom(SfuRoomMode::video, QStringLiteral("r2"));
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), kWav}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    const QString saved = *m_room->savedRecordingPath();
    m_room->endRoom();
    QTest::qWait(250); // past the short delay: the recording is still there
    QCOMPARE(m_room->state(), SfuRoomState::ended);
    // The link keeps working on the ended room until the reset. No host name is set in this test,
    // so it has the bare host.
    QCOMPARE(*m_room->participantLink(), QStringLiteral("https://rooms.example/room/r2"));
    QVERIFY(m_room->recordingWavData());
    // The limit of 5 seconds is only an upper bound for a slow machine; the reset itself is due
    // 1500 ms after endRoom.
    QTRY_COMPARE_WITH_TIMEOUT(m_room->state(), SfuRoomState::idle, 5000);
    QVERIFY(!m_room->recordingWavData());
    QVERIFY(!m_room->savedRecordingPath());
    QVERIFY(QFile::exists(saved)); // the file outlives the reset
}

// A reset timer that is still running belongs to the room that ended. If it cleared whatever room
// is current when it fires, a new room created within the delay would vanish.
void TestSfuRoomModel::createRoomDuringResetWindowKeepsNewRoom()
{
    m_room->createRoom(SfuRoomMode::video, QStringLiteral("old"));
    m_room->endRoom();
    m_room->createRoom(SfuRoomMode::voice, QStringLiteral("new"));
    // Past the 60 ms after which the old room would have been reset.
    QTest::qWait(150);
    QCOMPARE(m_room->state(), SfuRoomState::waiting);
    QCOMPARE(*m_room->roomID(), QStringLiteral("new"));

    // The old room's reset clears only the old room, also when the new one has
    // ended too and waits for its own (longer) reset with its recording.
    m_room->createRoom(SfuRoomMode::video, QStringLiteral("first"));
    m_room->endRoom();
    m_room->createRoom(SfuRoomMode::video, QStringLiteral("second"));
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {}); // a recording on its way: the long delay
    m_room->endRoom();
    // The two timers run side by side here: the first room's is due after 60 ms, the second's
    // after 1500 ms. Checking the state alone would not catch a mix-up, since both rooms are
    // ended; the reset of the first must know that the second took its place.
    QTest::qWait(250); // past the first room's short delay
    QCOMPARE(m_room->state(), SfuRoomState::ended);
    QCOMPARE(m_room->roomID().value_or(QString()), QStringLiteral("second"));
    QVERIFY(m_room->participantLink());
    QTRY_COMPARE_WITH_TIMEOUT(m_room->state(), SfuRoomState::idle, 5000);
}

// Follows the clock through connect, a repeated connect, disconnect and reconnect. It must run
// once however often the page says "connected", stop on "disconnected", and go on from the old
// value afterwards.
void TestSfuRoomModel::connectedStartsClockOnce()
{
    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("connected"), {});
    QCOMPARE(m_room->state(), SfuRoomState::live);
    QTRY_VERIFY_WITH_TIMEOUT(m_room->roomDuration() >= 3, 2000);
    // A second "connected" neither resets nor doubles the clock.
    m_room->handleSfuEvent(QStringLiteral("connected"), {});
    const double before = m_room->roomDuration();
    QTest::qWait(200);
    // About ten ticks of one clock; two clocks would give about twenty.
    const double ticks = m_room->roomDuration() - before;
    // The wait of 200 ms at 20 ms per tick gives ten. The upper limit of 13 leaves room for a wait
    // that runs long but still lies well below the twenty of a doubled clock; the lower limit of 1
    // tolerates a busy machine.
    QVERIFY2(ticks >= 1 && ticks <= 13, qPrintable(QString::number(ticks)));

    m_room->handleSfuEvent(QStringLiteral("disconnected"), {});
    QCOMPARE(m_room->state(), SfuRoomState::ended);
    const double stopped = m_room->roomDuration();
    // Three tick intervals: a clock still running would have moved on by now.
    QTest::qWait(60);
    QCOMPARE(m_room->roomDuration(), stopped); // clock stopped, value kept
    m_room->handleSfuEvent(QStringLiteral("connected"), {});
    QCOMPARE(m_room->state(), SfuRoomState::live);
    QTRY_VERIFY_WITH_TIMEOUT(m_room->roomDuration() > stopped, 2000);
    // Five characters, the length of a text such as 00:03.
    QCOMPARE(m_room->formattedDuration().size(), 5);
}

// The roster and the audience count are applied independently of each other: a payload can change
// one, both or neither. A roster is taken whole or not at all, except that entries without a
// peerId are left out.
void TestSfuRoomModel::roster_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<qint64>("audience");
    // Each row starts from the roster [a] and an audience of 1.
    QTest::newRow("replaces, skipping an entry without peerId")
        << QByteArray(R"({"roster":[{"peerId":"x","name":"X","avatar":"u","muted":true},{"name":"nobody"},{"peerId":"y"}]})")
        << QStringList{QStringLiteral("x"), QStringLiteral("y")} << qint64(1);
    QTest::newRow("empty list empties") << QByteArray(R"({"roster":[]})") << QStringList{} << qint64(1);
    // One element that is not a dictionary makes the whole list unusable, so [a] stays instead of
    // a list with only x in it. The count of 9 in the same payload is still applied.
    QTest::newRow("non-dictionary element: roster kept, count applied")
        << QByteArray(R"({"roster":[{"peerId":"x"},3],"audienceCount":9})") << QStringList{QStringLiteral("a")} << qint64(9);
    QTest::newRow("count only") << QByteArray(R"({"audienceCount":5})") << QStringList{QStringLiteral("a")} << qint64(5);
    // The count must be a whole number: 2.5 is not rounded, the 1 from before stays.
    QTest::newRow("fractional count ignored") << QByteArray(R"({"audienceCount":2.5})") << QStringList{QStringLiteral("a")} << qint64(1);
}

void TestSfuRoomModel::roster()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, ids);
    QFETCH(qint64, audience);
    // The starting point named in the table: participant a and an audience of 1. A row that
    // expects one of these back is checking that the second event left it alone.
    m_room->handleSfuEvent(QStringLiteral("roster"), obj(R"({"roster":[{"peerId":"a"}],"audienceCount":1})"));
    m_room->handleSfuEvent(QStringLiteral("roster"), QJsonDocument::fromJson(data).object());
    QStringList got;
    for (const SfuParticipant &p : m_room->participants())
        got << p.id;
    QCOMPARE(got, ids);
    QCOMPARE(m_room->audienceCount(), audience);
    // Picks out the first row by its result to check the fields too. The entry with only a peerId
    // gets empty texts and false for both flags.
    if (ids.value(0) == QLatin1String("x") && ids.size() == 2) {
        QCOMPARE(m_room->participants()[0], (SfuParticipant{QStringLiteral("x"), QStringLiteral("X"), QStringLiteral("u"), true, false}));
        QCOMPARE(m_room->participants()[1], (SfuParticipant{QStringLiteral("y"), QString(), QString(), false, false}));
    }
}

// An event updates just the flags it carries with the right type, and just for the peer it names.
// Rows expecting muted true and cameraOff false mean that nothing changed.
void TestSfuRoomModel::peerState_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<bool>("cameraOff");
    // The peer starts muted with the camera on.
    QTest::newRow("only muted keeps cameraOff") << QByteArray(R"({"peerId":"b","muted":false})") << false << false;
    QTest::newRow("both") << QByteArray(R"({"peerId":"b","muted":false,"cameraOff":true})") << false << true;
    QTest::newRow("unknown peer") << QByteArray(R"({"peerId":"zz","muted":false,"cameraOff":true})") << true << false;
    QTest::newRow("no peerId") << QByteArray(R"({"muted":false})") << true << false;
    // The text "no" is not read as false. A conversion to bool that falls back to false would
    // unmute the peer here.
    QTest::newRow("mistyped value keeps") << QByteArray(R"({"peerId":"b","muted":"no"})") << true << false;
}

void TestSfuRoomModel::peerState()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, muted);
    QFETCH(bool, cameraOff);
    m_room->handleSfuEvent(QStringLiteral("roster"), obj(R"({"roster":[{"peerId":"a"},{"peerId":"b","muted":true}]})"));
    m_room->handleSfuEvent(QStringLiteral("peer-state"), QJsonDocument::fromJson(data).object());
    QCOMPARE(m_room->participants()[1].muted, muted);
    QCOMPARE(m_room->participants()[1].cameraOff, cameraOff);
    // The peer next to the named one must not be touched; this also catches an unknown or missing
    // peerId being applied to the first entry.
    QCOMPARE(m_room->participants()[0], (SfuParticipant{QStringLiteral("a"), {}, {}, false, false}));
}

// Checks the fields of a message, the ones that cause it to be dropped, the defaults for missing
// ones, and the limit of 200 messages, at which the oldest makes way.
void TestSfuRoomModel::chatParsingAndCap()
{
    m_room->handleSfuEvent(QStringLiteral("chat"),
                           obj(R"({"message":{"id":"m1","from":{"peerId":"p","name":"Pat","avatar":"a"},"content":"hello","tip":25,"at":2500}})"));
    QCOMPARE(m_room->chatMessages().size(), 1);
    const SfuChatMessage first = m_room->chatMessages()[0];
    QCOMPARE(first, (SfuChatMessage{QStringLiteral("m1"), QStringLiteral("p"), QStringLiteral("Pat"), QStringLiteral("a"),
                                    QStringLiteral("hello"), 25, QDateTime::fromMSecsSinceEpoch(2500, Qt::UTC)}));

    // Dropped: no "from", "from" not a dictionary, no content, no id, no message.
    for (const char *bad : {R"({"message":{"id":"x","content":"text"}})", R"({"message":{"id":"x","from":"p","content":"t"}})",
                            R"({"message":{"id":"x","from":{}}})", R"({"message":{"from":{},"content":"t"}})", R"({})"})
        m_room->handleSfuEvent(QStringLiteral("chat"), obj(bad));
    // Still the one good message: the five bad payloads left no empty entries behind.
    QCOMPARE(m_room->chatMessages().size(), 1);

    // The same id as the first message, and it is still added: messages are not merged by id. It
    // carries no time and no name, which gives the epoch and an empty text.
    m_room->handleSfuEvent(QStringLiteral("chat"), obj(R"({"message":{"id":"m1","from":{},"content":"again"}})"));
    QCOMPARE(m_room->chatMessages()[1].at, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    QCOMPARE(m_room->chatMessages()[1].fromName, QString());
    for (int i = 2; i <= 200; ++i)
        m_room->handleSfuEvent(QStringLiteral("chat"),
                               QJsonObject{{QStringLiteral("message"),
                                            QJsonObject{{QStringLiteral("id"), QString::number(i)},
                                                        {QStringLiteral("from"), QJsonObject()},
                                                        {QStringLiteral("content"), QStringLiteral("n")}}}});
    // Two messages with id m1 plus the ids 2 to 200, which are 199 more, make 201. One is over the
    // limit of 200, so the first, "hello", goes and "again" becomes the oldest.
    QCOMPARE(m_room->chatMessages().size(), 200);
    QCOMPARE(m_room->chatMessages().first().content, QStringLiteral("again")); // the first one went
    QCOMPARE(m_room->chatMessages().last().id, QStringLiteral("200"));
}

// Covers the events that just pass something on. A post without a privacy value is asked for as
// "public"; a URL that is not text and an event name in the wrong case do nothing.
void TestSfuRoomModel::hooksAndSmallEvents()
{
    QStringList posts, urls;
    m_room->onPostRequested = [&](const QString &p) { posts << p; };
    m_room->onOpenURLRequested = [&](const QString &u) { urls << u; };
    m_room->handleSfuEvent(QStringLiteral("postAsFloop"), {});
    m_room->handleSfuEvent(QStringLiteral("postAsFloop"), obj(R"({"privacy":"unlisted"})"));
    m_room->handleSfuEvent(QStringLiteral("openURL"), obj(R"({"url":"https://x.example/a"})"));
    m_room->handleSfuEvent(QStringLiteral("openURL"), obj(R"({"url":5})"));
    m_room->handleSfuEvent(QStringLiteral("PostAsFloop"), {}); // names are exact
    m_room->handleSfuEvent(QStringLiteral("error"), obj(R"({"message":"ice failed"})"));
    m_room->handleSfuEvent(QStringLiteral("error"), {});
    QCOMPARE(posts, (QStringList{QStringLiteral("public"), QStringLiteral("unlisted")}));
    QCOMPARE(urls, QStringList{QStringLiteral("https://x.example/a")});
    // One line for two "error" events: the one without a message logs nothing.
    QCOMPARE(m_lines, QStringList{QStringLiteral("[SfuRoomManager] error: ice failed")});

    // Unset hooks are skipped.
    m_room->onPostRequested = nullptr;
    m_room->handleSfuEvent(QStringLiteral("postAsFloop"), {});

    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), kWav}, {QStringLiteral("thumbnail"), QStringLiteral("/9j/")},
                                       {QStringLiteral("durationSec"), 3}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    const QString saved = *m_room->savedRecordingPath();
    m_room->handleSfuEvent(QStringLiteral("discardRecording"), {});
    QVERIFY(!m_room->recordingWavData());
    QVERIFY(!m_room->recordingThumbnail());
    QVERIFY(!m_room->savedRecordingPath());
    QCOMPARE(m_room->recordingDurationSec(), 0);
    // Discarding clears what the room offers for posting; the file stays on disk.
    QVERIFY(QFile::exists(saved));
}

void TestSfuRoomModel::disconnectedEndsRoomAndClosesPanel()
{
    // Shown first, as a widget starts out hidden and the check at the end would otherwise pass
    // without the room doing anything.
    QWidget panel;
    panel.show();
    m_room->setRoomPanel(&panel);
    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("connected"), {});
    m_room->handleSfuEvent(QStringLiteral("disconnected"), {});
    QCOMPARE(m_room->state(), SfuRoomState::ended);
    QVERIFY(!panel.isVisible());
}

// The hooks outlive the page's renderer: a start asked of the room while the
// page is stopped goes nowhere, and says so. A page loading again, or a new
// room, can be asked again.
void TestSfuRoomModel::noStartReachesAStoppedPage()
{
    int asked = 0;
    m_room->jsStartRecording = [&asked] { ++asked; };
    m_room->createRoom(SfuRoomMode::video);
    m_room->pageGone(SfuRoomManager::PageEnd::crashed);
    m_room->startRecording();
    QCOMPARE(asked, 0);
    QVERIFY(!m_room->isRecording() && !m_room->isRecordingPending());
    // The refusal goes to the log alone; the post line stays empty.
    QCOMPARE(m_room->postStatus(), QString());
    QCOMPARE(m_lines.size(), 1);
    QVERIFY(m_lines.at(0).contains(QStringLiteral("the room page has stopped")));

    // A page that reloads takes starts again, so the hook is reached once from here. After the
    // next crash it is createRoom that lifts the block, which makes two.
    m_room->pageGone(SfuRoomManager::PageEnd::reloaded);
    m_room->startRecording();
    QCOMPARE(asked, 1);
    m_room->pageGone(SfuRoomManager::PageEnd::crashed);
    m_room->createRoom(SfuRoomMode::voice);
    m_room->startRecording();
    QCOMPARE(asked, 2);
}

// No film was started, so the page's audio is the whole recording: its bytes are written unchanged
// to a WAV file named after the mode and the time, and the recorder is never asked to stop.
void TestSfuRoomModel::recordingWithIdleRecorderWritesWav()
{
    m_room->createRoom(SfuRoomMode::voice);
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), kWav}, {QStringLiteral("durationSec"), 12},
                                       {QStringLiteral("sampleRate"), 44100}, {QStringLiteral("thumbnail"), QString()}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    const QString path = *m_room->savedRecordingPath();
    QVERIFY2(QRegularExpression(QStringLiteral("/Downloads/floop-grip/rooms/room_voice_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.wav$"))
                 .match(path).hasMatch(), qPrintable(path));
    QVERIFY(path.startsWith(Paths::home()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray::fromBase64(kWav.toLatin1()));
    QCOMPARE(*m_room->recordingWavData(), QByteArray::fromBase64(kWav.toLatin1()));
    QVERIFY(!m_room->recordingThumbnail()); // empty thumbnail text: none
    QCOMPARE(m_room->recordingDurationSec(), 12);
    QCOMPARE(m_room->recordingSampleRate(), 44100);
    QVERIFY(!m_room->isRecording());
    // 44 bytes of WAV header and 4 bytes of samples make the 48.
    QCOMPARE(m_lines, QStringList{QStringLiteral("[SfuRoomManager] received WAV from JS: 48 bytes")});
    QCOMPARE(m_recorder->stopCalls, 0);
}

// Rooms that end in the same second (a quick second recording) are named by
// the same second; neither may overwrite the other.
void TestSfuRoomModel::recordingsOfOneSecondKeepTheirOwnFiles()
{
    m_room->createRoom(SfuRoomMode::voice);
    QStringList paths;
    // These bytes are no WAV at all and are still written as they came, which makes it easy to
    // tell the files apart afterwards.
    for (const QByteArray &audio : {QByteArray("first"), QByteArray("second"), QByteArray("third")}) {
        m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                               QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(audio.toBase64())}});
        // After the first round a saved path exists already. Asking for one that is not in the
        // list makes sure that the path read below belongs to this round.
        QTRY_VERIFY(!m_room->isRecordingPending() && m_room->savedRecordingPath()
                    && !paths.contains(*m_room->savedRecordingPath()));
        paths << *m_room->savedRecordingPath();
    }
    QCOMPARE(QSet<QString>(paths.begin(), paths.end()).size(), 3);
    const QList<QByteArray> expected{"first", "second", "third"};
    for (int i = 0; i < paths.size(); ++i) {
        QFile file(paths[i]);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), expected[i]);
    }
}

// With a film running, the sound goes to the recorder's stop instead of into a file, and the room
// has no saved path until the recorder reports the joined film through the completion.
void TestSfuRoomModel::recordingWithFilmWaitsForJoin()
{
    QWidget panel;
    m_room->setRoomPanel(&panel);
    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {}); // already filming: no second start
    // The second "recordingStarted" reached the room while the recorder was filming; the list
    // holding the panel once shows that it was not started again.
    QCOMPARE(m_recorder->startedOn, QList<QWidget *>{&panel});
    QVERIFY(m_lines.contains(QStringLiteral("[SfuRoomManager] Screen capture started from JS trigger → /tmp/fake/video.mp4")));

    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), kWav}});
    QTRY_COMPARE(m_recorder->stopCalls, 1);
    QCOMPARE(*m_recorder->stoppedWithAudio, QByteArray::fromBase64(kWav.toLatin1()));
    QVERIFY(!m_room->savedRecordingPath()); // only after the join
    QVERIFY(m_recorder->pending);

    // The recorder may finish on another thread.
    std::thread([done = m_recorder->pending] { done(QStringLiteral("/films/video.mp4"), QByteArray("jpeg"), false); }).join();
    // The path comes from the completion, not from the one start returned. The page sent no
    // thumbnail, so the recorder's is used.
    QTRY_COMPARE(m_room->savedRecordingPath(), std::optional<QString>(QStringLiteral("/films/video.mp4")));
    QCOMPARE(m_room->recordingThumbnail(), std::optional<QByteArray>("jpeg"));
    QVERIFY(m_lines.contains(QStringLiteral("[SfuRoomManager] mux complete: /films/video.mp4")));
    // A joined film already contains the sound, so no separate WAV file may be written; the folder
    // for them is not even created.
    QVERIFY(!QDir(Paths::recordings() + QStringLiteral("/rooms")).exists());
}

// If the film cannot be joined, the sound must not be lost with it: the room writes it as a WAV
// file, as it does without a film.
void TestSfuRoomModel::failedJoinFallsBackToWav()
{
    QWidget panel;
    m_room->setRoomPanel(&panel);
    m_room->createRoom(SfuRoomMode::video);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    // The page's thumbnail wins over the recorder's.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), kWav}, {QStringLiteral("thumbnail"), QStringLiteral("/9j/")}});
    QTRY_COMPARE(m_recorder->stopCalls, 1);
    m_recorder->pending(std::nullopt, QByteArray("other"), false);
    QTRY_VERIFY(m_room->savedRecordingPath());
    QVERIFY(m_room->savedRecordingPath()->contains(QStringLiteral("/rooms/room_video_")));
    QCOMPARE(*m_room->recordingThumbnail(), QByteArray::fromBase64("/9j/"));
    QVERIFY(m_lines.contains(QStringLiteral("[SfuRoomManager] mux failed; falling back to WAV-only path")));

    // Without audio the failed join leaves the path alone; a model gone by then is fine.
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), {});
    QTRY_COMPARE(m_recorder->stopCalls, 2);
    QVERIFY(!m_recorder->stoppedWithAudio);
    // Copied before the reset: the room owns the recorder, so m_recorder and its pending
    // completion are gone once m_room is. The late call must find out that its room no longer
    // exists and do nothing; the short wait lets anything it queued run.
    auto done = m_recorder->pending;
    m_room.reset();
    done(std::nullopt, std::nullopt, false);
    QTest::qWait(20);
}

// The note depends on two things: whether a film came out and whether the page's audio holds
// sound. Audio with a header but no samples counts as no sound, so those rows expect the same
// notes as the rows without audio.
void TestSfuRoomModel::filmNotesSayWhatWasKept_data()
{
    QTest::addColumn<bool>("showed");
    QTest::addColumn<QString>("sound"); // the page's audio; null: none
    QTest::addColumn<QString>("film");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("saved"); // how the saved path ends; empty: none
    QTest::newRow("film with sound") << true << kWav << "/films/video.mp4" << QString() << "/films/video.mp4";
    // The two rows without a film but with sound both keep the WAV file. They differ in the reason
    // given: the film showed nothing, or joining it failed.
    QTest::newRow("blank film, sound") << false << kWav << QString() << SfuRoomManager::filmShowedNothingNote << ".wav";
    QTest::newRow("join failed, sound") << true << kWav << QString() << SfuRoomManager::filmFailedNote << ".wav";
    QTest::newRow("film, no sound") << true << QString() << "/films/video.mp4" << SfuRoomManager::silentFilmNote
                                    << "/films/video.mp4";
    QTest::newRow("film, header-only sound") << true << kHeaderOnlyWav << "/films/video.mp4"
                                             << SfuRoomManager::silentFilmNote << "/films/video.mp4";
    QTest::newRow("nothing at all") << false << QString() << QString() << SfuRoomManager::nothingRecordedNote
                                    << QString();
    QTest::newRow("blank film, header-only sound") << false << kHeaderOnlyWav << QString()
                                                   << SfuRoomManager::nothingRecordedNote << QString();
    QTest::newRow("join failed, empty sound") << true << QStringLiteral("") << QString()
                                              << SfuRoomManager::nothingRecordedNote << QString();
}

// A film that kept less than pictures with sound says on the page what was
// kept, or that nothing was; a whole film says nothing more.
void TestSfuRoomModel::filmNotesSayWhatWasKept()
{
    QFETCH(bool, showed);
    QFETCH(QString, sound);
    QFETCH(QString, film);
    QFETCH(QString, note);
    QFETCH(QString, saved);
    QWidget panel;
    m_room->setRoomPanel(&panel);
    m_room->createRoom(SfuRoomMode::video);
    QStringList progress;
    m_room->jsPostProgress = [&](const QString &text, RecordingOutcome::Severity) { progress << text; };
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    // A null text leaves the audio key out of the payload altogether; the header-only text is sent
    // like real sound, and it is for the room to notice that it is empty.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           sound.isNull() ? QJsonObject() : QJsonObject{{QStringLiteral("audio"), sound}});
    QTRY_COMPARE(m_recorder->stopCalls, 1);
    // Only sound is joined to the film.
    QCOMPARE(bool(m_recorder->stoppedWithAudio), sound == kWav);
    // Set after the stop and before the completion: the room has to ask showedAnything once the
    // film is finished, not when it asks for the stop.
    m_recorder->showedSomething = showed;
    m_recorder->pending(film.isEmpty() ? std::nullopt : std::optional<QString>(film), std::nullopt, false);
    QTRY_VERIFY(!m_room->isRecordingPending());
    QCOMPARE(m_room->postStatus(), note);
    // The note is sent to the page exactly once, and with a whole film not at all.
    QCOMPARE(progress, note.isEmpty() ? QStringList() : QStringList{note});
    if (saved.isEmpty())
        QVERIFY(!m_room->savedRecordingPath());
    else
        QVERIFY2(m_room->savedRecordingPath() && m_room->savedRecordingPath()->endsWith(saved),
                 qPrintable(m_room->savedRecordingPath().value_or(QStringLiteral("<none>"))));
}

// The room counts as recording from the page's event on, whether or not a film can be started.
// Without a panel there is no window to film, and a failed start is logged but does not end the
// recording.
void TestSfuRoomModel::recordingStartedNeedsPanelAndLogsFailure()
{
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(m_room->isRecording());
    QVERIFY(m_recorder->startedOn.isEmpty()); // no panel

    QWidget panel;
    m_room->setRoomPanel(&panel);
    m_recorder->startSucceeds = false;
    // The room is recording already, but the recorder is not filming, so this second event tries
    // the start again, now that there is a panel.
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QCOMPARE(m_lines, QStringList{QStringLiteral("[SfuRoomManager] Screen capture failed to start from JS trigger")});
    QVERIFY(m_room->isRecording());

    // The audio still ends up as a WAV file.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), kWav}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    QVERIFY(m_room->savedRecordingPath()->endsWith(QLatin1String(".wav")));
}

// Audio that cannot be decoded strictly is treated as if it had not come. The first three rows
// hold a character outside the alphabet, which a lenient decoder would skip, giving wrong bytes
// without an error; the fourth has seven characters where a multiple of four is needed.
void TestSfuRoomModel::undecodableAudioKeepsEverything_data()
{
    QTest::addColumn<QJsonValue>("audio");
    QTest::newRow("line break") << QJsonValue(QStringLiteral("UklGRgAA\nAABXQVZF"));
    QTest::newRow("space") << QJsonValue(QStringLiteral("UklGRgAA AABXQVZF"));
    QTest::newRow("outside alphabet") << QJsonValue(QStringLiteral("UklGRgAA*AABXQVZF"));
    QTest::newRow("missing padding") << QJsonValue(QStringLiteral("UklGRgA"));
    QTest::newRow("not text") << QJsonValue(42);
}

void TestSfuRoomModel::undecodableAudioKeepsEverything()
{
    QFETCH(QJsonValue, audio);
    m_room->createRoom(SfuRoomMode::video);
    // Four characters decode to three zero bytes. This is the good recording that the bad one
    // after it must not replace.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), QStringLiteral("AAAA")}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    const std::optional<QString> saved = m_room->savedRecordingPath();
    m_lines.clear();
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), audio},
                                                                            {QStringLiteral("thumbnail"), QStringLiteral("a b=")}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    // Unlike audio that decodes but holds no sound, which clears the earlier recording,
    // undecodable audio leaves data and path as they were and logs nothing.
    QCOMPARE(*m_room->recordingWavData(), QByteArray(3, '\0'));
    QVERIFY(!m_room->recordingThumbnail());
    QCOMPARE(m_room->savedRecordingPath(), saved);
    QVERIFY(m_lines.isEmpty());
}

void TestSfuRoomModel::pageAudioWithoutSoundIsNoRecording_data()
{
    QTest::addColumn<QString>("audio");
    QTest::addColumn<bool>("kept");
    QTest::newRow("header only") << kHeaderOnlyWav << false;
    QTest::newRow("empty") << QStringLiteral("") << false;
    // One byte is half of a 16-bit sample, so there is data after the header but not one whole
    // sample to play.
    QTest::newRow("half a sample frame") << base64(wavFile(QByteArray(1, '\1'), 48000)) << false;
    QTest::newRow("short sound") << kWav << true;
}

// Without a film the page's audio is the recording: one that holds no sound
// is not saved or offered for posting (nor is the earlier one in its place),
// and the post line says why.
void TestSfuRoomModel::pageAudioWithoutSoundIsNoRecording()
{
    QFETCH(QString, audio);
    QFETCH(bool, kept);
    m_room->createRoom(SfuRoomMode::voice);
    // An earlier, good recording. It lets the test see that a soundless second one does not leave
    // this one on offer under the new recording's name.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), kWav}});
    QTRY_VERIFY(!m_room->isRecordingPending() && m_room->savedRecordingPath());
    const QDir rooms(Paths::recordings() + QStringLiteral("/rooms"));
    // QDir::Files without QDir::Hidden leaves out names that begin with a dot, so a part file
    // still being written would not be counted.
    QCOMPARE(rooms.entryList(QDir::Files).size(), 1);
    QStringList progress;
    m_room->jsPostProgress = [&](const QString &text, RecordingOutcome::Severity) { progress << text; };

    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), audio}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    if (kept) {
        QVERIFY(m_room->savedRecordingPath() && m_room->savedRecordingPath()->endsWith(QStringLiteral(".wav")));
        QCOMPARE(rooms.entryList(QDir::Files).size(), 2);
        QVERIFY(m_room->postStatus().isEmpty());
        return;
    }
    QVERIFY(!m_room->savedRecordingPath());
    QVERIFY(!m_room->recordingWavData());
    // The first recording's file is still there; only the room's reference to it has been cleared.
    QCOMPARE(rooms.entryList(QDir::Files).size(), 1);
    QCOMPARE(m_room->postStatus(), SfuRoomManager::emptySoundNote);
    QVERIFY(m_room->postStatus().contains(QStringLiteral("FAILED"))); // the page's failure colour
    QCOMPARE(progress, QStringList{SfuRoomManager::emptySoundNote});
}

// The stretches are in seconds, the negative ones being silent. Silence is a fault unless the page
// reports a mute for it, and short pauses are accepted: 0.55 s passes in the second row, 0.56 s in
// the last is called a gap.
void TestSfuRoomModel::soundGapsAreSaid_data()
{
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<QJsonArray>("mutes"); // as the page says them, ms of its recording
    QTest::addColumn<QString>("note");
    // The silences run from 2000 to 5000 ms and from 7000 to 8500 ms, while the mutes reported are
    // 1950 to 4900 and 6900 to 8350. They are 50 to 150 ms off, so the comparison has to allow for
    // some difference or each mute would be reported as lost sound.
    QTest::newRow("muted twice") << stretchesWav({2, -3, 2, -1.5, 1.5})
                                 << QJsonArray{QJsonArray{1950, 4900}, QJsonArray{6900, 8350}} << QString();
    QTest::newRow("a microphone in 3 s pieces") << stretchesWav({-3.1, 2.9, -0.55, 0.25, -0.5, 15}) << QJsonArray()
                                                << QString();
    QTest::newRow("a steady source") << stretchesWav({10}) << QJsonArray() << QString();
    QTest::newRow("a real gap of 0.56 s") << stretchesWav({4, -0.56, 5.44}) << QJsonArray()
                                          << SfuRoomManager::soundGapsNote;
}

// The room says what the call panel says: a recording whose sound lost
// stretches on the way is saved and said to have gaps, the user's mute is not.
void TestSfuRoomModel::soundGapsAreSaid()
{
    QFETCH(QByteArray, wav);
    QFETCH(QJsonArray, mutes);
    QFETCH(QString, note);
    m_room->createRoom(SfuRoomMode::voice);
    QStringList progress;
    m_room->jsPostProgress = [&](const QString &text, RecordingOutcome::Severity) { progress << text; };
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), base64(wav)}, {QStringLiteral("mutes"), mutes}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    // Gaps do not cost the recording: it is saved in every row, and the note is just added.
    QVERIFY(m_room->savedRecordingPath());
    QCOMPARE(m_room->postStatus(), note);
    QCOMPARE(progress, note.isEmpty() ? QStringList() : QStringList{note});
}


void TestSfuRoomModel::soundInPiecesIsKeptAsItCame_data()
{
    QTest::addColumn<int>("end"); // 0: handed over, 1: the page stopped, 2: the page reloaded
    QTest::newRow("handed over") << 0;
    QTest::newRow("the page stopped while recording") << 1;
    QTest::newRow("the page reloaded while recording") << 2;
}

// Sends three pieces of one second, starting at the samples 0, 48000 and 96000, then ends the
// recording in one of three ways. The saved file must hold the same samples each time, since they
// were written as they came and do not depend on the page being there at the end.
void TestSfuRoomModel::soundInPiecesIsKeptAsItCame()
{
    QFETCH(int, end);
    m_room->createRoom(SfuRoomMode::voice);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QByteArray sound;
    for (int i = 0; i < 3; ++i) {
        const QByteArray samples = beepSamples(qint64(i) * 48000, 48000);
        m_room->handleSfuEvent(QStringLiteral("recordingSound"),
                               QJsonObject{{QStringLiteral("at"), i * 48000}, {QStringLiteral("rate"), 48000},
                                           {QStringLiteral("data"), base64(samples)}});
        sound += samples;
    }
    // On disk as it comes, before any hand-over.
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    // The file in progress has a name that begins with a dot and ends in .part. QDir::Hidden is
    // needed to list it.
    QTRY_VERIFY(!QDir(rooms).entryList({QStringLiteral(".room_*.wav.part")}, QDir::Files | QDir::Hidden).isEmpty());
    // The final event carries no audio, just the mark that it was sent in pieces. When the page is
    // gone there is no such event, and pageGone has to finish the file instead.
    if (end == 0)
        m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                               QJsonObject{{QStringLiteral("streamed"), true}, {QStringLiteral("durationSec"), 3}});
    else
        m_room->pageGone(end == 1 ? SfuRoomManager::PageEnd::crashed : SfuRoomManager::PageEnd::reloaded);
    QTRY_VERIFY(!m_room->isRecordingPending());
    QVERIFY(!m_room->isRecording());
    QVERIFY(m_room->savedRecordingPath());
    QFile saved(*m_room->savedRecordingPath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The samples start after the 44 bytes of the WAV header. QVERIFY instead of QCOMPARE, as the
    // values are large.
    QVERIFY(saved.readAll().mid(44) == sound);
    QVERIFY(QDir(rooms).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden).isEmpty());
    if (end == 0) {
        QCOMPARE(m_room->postStatus(), QString());
    } else {
        // The last digit of the time is left open, so the test does not fix the exact second that
        // is reported.
        QVERIFY2(m_room->postStatus().startsWith(end == 1 ? QStringLiteral("THE PAGE STOPPED AT 00:0")
                                                          : QStringLiteral("THE PAGE RELOADED AT 00:0")),
                 qPrintable(m_room->postStatus()));
        QVERIFY(m_room->postStatus().endsWith(QStringLiteral(" \u00b7 THE SOUND AFTER IT IS LOST")));
        QCOMPARE(m_room->postOutcome().severity(), RecordingOutcome::Severity::failure);
    }
}

// A room's sound that cannot take its name (here every name it may take is
// taken) is not thrown away: it stays as it was written, the post box says
// where, and the next start saves it.
void TestSfuRoomModel::soundThatCannotTakeItsNameIsKeptForTheNextStart()
{
    m_room->createRoom(SfuRoomMode::voice);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QByteArray sound;
    for (int i = 0; i < 2; ++i) {
        const QByteArray samples = beepSamples(qint64(i) * 48000, 48000);
        m_room->handleSfuEvent(QStringLiteral("recordingSound"),
                               QJsonObject{{QStringLiteral("at"), i * 48000}, {QStringLiteral("rate"), 48000},
                                           {QStringLiteral("data"), base64(samples)}});
        sound += samples;
    }
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    QStringList parts;
    QTRY_VERIFY(!(parts = QDir(rooms).entryList({QStringLiteral(".room_*.wav.part")}, QDir::Files | QDir::Hidden)).isEmpty());
    const QString part = rooms + QLatin1Char('/') + parts.first();
    // Turns the part's name into the final one: mid(1) drops the leading dot and chopped(5) the
    // ending .part, so ".room_x.wav.part" becomes "room_x.wav".
    const QString named = rooms + QLatin1Char('/') + parts.first().mid(1).chopped(5);
    // A directory under a name cannot be replaced by a file, so with one under each candidate
    // there is no name left to take. This works for root too, where taking away permissions would
    // not.
    for (const QString &name : AtomicFile::numberedNames(named))
        QVERIFY(QDir().mkdir(name));
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("streamed"), true}, {QStringLiteral("durationSec"), 2}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    QVERIFY(!m_room->savedRecordingPath());
    const QString note = m_room->postStatus();
    QVERIFY2(note.startsWith(QStringLiteral("COULD NOT WRITE TO ~/Downloads/floop-grip/rooms (")), qPrintable(note));
    // The note gives the part file's name, which is how the user can find sound that has no saved
    // path.
    QVERIFY2(note.contains(parts.first()), qPrintable(note));
    QCOMPARE(m_room->postOutcome().severity(), RecordingOutcome::Severity::failure);
    QFile kept(part);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QVERIFY(kept.readAll().mid(44) == sound);
    kept.close();

    // The next start, with a name free.
    QVERIFY(QDir().rmdir(named));
    // The time passed in is a minute ahead, later than the moment the part was written a short
    // while ago.
    const QStringList settled =
        RecordingRecovery::settleLeftoverParts(Paths::recordings(), QDateTime::currentDateTime().addSecs(60));
    QCOMPARE(settled, QStringList{named});
    QFile saved(named);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().mid(44) == sound);
}

// A film that starts after its room's sound (its first start failed) leaves
// that sound in rooms/: the film's folder names it, so that a recovery after a
// kill joins the two, and no other sound.
void TestSfuRoomModel::filmStartedAfterItsSoundNamesIt()
{
    QWidget panel;
    m_room->setRoomPanel(&panel);
    m_room->createRoom(SfuRoomMode::video);
    // The failing first start makes the room treat the sound as a recording of its own and write
    // it below rooms/, before there is a folder for a film.
    m_recorder->startSucceeds = false;
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingSound"),
                           QJsonObject{{QStringLiteral("at"), 0}, {QStringLiteral("rate"), 48000},
                                       {QStringLiteral("data"), base64(beepSamples(0, 48000))}});
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    QStringList parts;
    // Waits until the part is on disk, as its name is what the film's folder is compared with at
    // the end.
    QTRY_VERIFY(!(parts = QDir(rooms).entryList({QStringLiteral(".room_*.wav.part")}, QDir::Files | QDir::Hidden)).isEmpty());
    const QString folder = Paths::recordings() + QStringLiteral("/calls/call_2026-01-01_10-00-00");
    // The fake recorder creates nothing, so the folder its videoPath points into has to exist
    // before the second start, when the room leaves the mark there.
    QVERIFY(QDir().mkpath(folder));
    m_recorder->videoPath = folder + QStringLiteral("/video.mp4");
    m_recorder->startSucceeds = true;
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(m_recorder->isRecording());
    // The mark is read through a descriptor of the folder, not through a path; O_DIRECTORY makes
    // the open fail if the path is anything else.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The mark holds the file name without its folder, in the encoding of the file system, hence
    // encodeName on the expected side.
    QCOMPARE(RoomSoundMark::readAt(fd), QFile::encodeName(parts.first()));
    ::close(fd);
}

// The disk fills while the room records: the page stops at once, and the post
// box gives the length that was kept, the same as the note beside it, not
// the page's own longer one.
void TestSfuRoomModel::aFullDiskShowsTheKeptLength()
{
    SmallDisk disk(Paths::recordings() + QStringLiteral("/rooms"), 1);
    if (!disk.mounted())
        QSKIP("needs root to mount a small disk");
    bool stopped = false;
    m_room->jsStopRecording = [&stopped] { stopped = true; };
    std::optional<qint64> shownLength;
    m_room->jsRecordingLength = [&shownLength](qint64 seconds) { shownLength = seconds; };
    m_room->createRoom(SfuRoomMode::voice);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    // Sends at most 40 pieces of one second and ends early once the room asks the page to stop.
    // The wait in the loop runs the event loop, without which neither the result of a write nor
    // that request could arrive.
    for (int i = 0; i < 40 && !stopped; ++i) {
        m_room->handleSfuEvent(QStringLiteral("recordingSound"),
                               QJsonObject{{QStringLiteral("at"), i * 48000}, {QStringLiteral("rate"), 48000},
                                           {QStringLiteral("data"), base64(beepSamples(qint64(i) * 48000, 48000))}});
        QTest::qWait(50);
    }
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
    // The page has recorded on for a while by the time it stops.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("streamed"), true}, {QStringLiteral("durationSec"), 59}});
    QTRY_VERIFY_WITH_TIMEOUT(!m_room->isRecordingPending(), 10000);
    QVERIFY(m_room->savedRecordingPath());
    const QString note = m_room->postStatus();
    const QRegularExpressionMatch kept =
        QRegularExpression(QStringLiteral("^THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL (\\d\\d):(\\d\\d)$")).match(note);
    QVERIFY2(kept.hasMatch(), qPrintable(note));
    // From the note's mm:ss back to seconds, for example 00:10 to 10. The duration and the length
    // sent to the page must be this same number.
    const qint64 seconds = kept.captured(1).toLongLong() * 60 + kept.captured(2).toLongLong();
    QVERIFY2(seconds > 0 && seconds < 59, qPrintable(note));
    QCOMPARE(m_room->recordingDurationSec(), seconds);
    QCOMPARE(shownLength, std::optional<qint64>(seconds));
}

// A rooms folder that takes no writes for another reason than a full disk
// (read-only as root, no permission otherwise) is said as it is, in red.
void TestSfuRoomModel::writeErrorIsSaidAsItIs()
{
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    QVERIFY(QDir().mkpath(rooms));
    const QByteArray where = QFile::encodeName(rooms);
    bool mounted = false;
    QString why;
    // Root may write whatever the permission bits say, so a folder with mode 0555 would not refuse
    // it; a read-only mount does. The two ways give different errors, and the expected text
    // follows the one in use.
    if (::geteuid() == 0) {
        // Two calls: the first puts an empty tmpfs over the folder, the second turns that mount
        // read-only with MS_REMOUNT.
        mounted = ::mount("tmpfs", where.constData(), "tmpfs", 0, "size=1m") == 0
               && ::mount(nullptr, where.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        QVERIFY(mounted);
        why = QStringLiteral("READ-ONLY FILE SYSTEM");
    } else {
        QVERIFY(::chmod(where.constData(), 0555) == 0);
        why = QStringLiteral("PERMISSION DENIED");
    }
    m_room->createRoom(SfuRoomMode::voice);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingSound"),
                           QJsonObject{{QStringLiteral("at"), 0}, {QStringLiteral("rate"), 48000},
                                       {QStringLiteral("data"), base64(beepSamples(0, 48000))}});
    // Kept until 00:00, as the very first piece could not be written. The note comes from the
    // failed write alone: the test never sends a "recordingComplete".
    const QString said = QStringLiteral("COULD NOT WRITE TO ~/Downloads/floop-grip/rooms (") + why
                       + QStringLiteral(") \u00b7 RECORDING STOPPED, KEPT UNTIL 00:00");
    QTRY_COMPARE(m_room->postStatus(), said);
    QCOMPARE(m_room->postOutcome().severity(), RecordingOutcome::Severity::failure);
    // Undoes the obstacle so that the folder is writable again before cleanup drops the home.
    // MNT_DETACH takes the mount away even if something still has it open.
    if (mounted)
        ::umount2(where.constData(), MNT_DETACH);
    else
        ::chmod(where.constData(), 0755);
}

// Supplies main with a QApplication, which the tests need for their widgets and for the event loop
// behind the QTRY macros and qWait.
QTEST_MAIN(TestSfuRoomModel)
#include "tst_sfu_room_model.moc"
