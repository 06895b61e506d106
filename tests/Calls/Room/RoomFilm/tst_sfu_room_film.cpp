#include "AvInput.h"
#include "AvPacket.h"
#include "FakeRecordingPage.h"
#include "FilmPanel.h"
#include "FilmSound.h"
#include "FilmTiming.h"
#include "LaggingPage.h"
#include "Log.h"
#include "MediaLures.h"
#include "Paths.h"
#include "SfuRoomManager.h"
#include "SmallDisk.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestWav.h"
#include "../../Recording/KeptFilm.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QPalette>
#include <QTest>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <QtEndian>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// Pictures in the film's first video stream.
// Counted packet by packet: a film in fragments declares no count.
qint64 pictureCount(const QString &path)
{
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return -1;
    const int index = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (index < 0)
        return -1;
    qint64 count = 0;
    AvPacket packet;
    while (input.read(packet) >= 0) {
        count += packet->stream_index == index;
        packet.unref();
    }
    return count;
}

// A WAV whose header says its sound goes 100 times faster than its samples do.
QByteArray wavWithLyingByteRate(const QByteArray &wav)
{
    QByteArray lying = wav;
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(wav.constData() + 28) * 100, lying.data() + 28);
    return lying;
}

// A voice room whose page has started recording, its panel filmed.
struct FilmedRoom {
    SfuRoomManager room;
    QLabel panel{QStringLiteral("room")};

    bool start()
    {
        panel.resize(400, 700);
        panel.show();
        if (!QTest::qWaitForWindowExposed(&panel))
            return false;
        room.setRoomPanel(&panel);
        room.createRoom(SfuRoomMode::voice);
        room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
        return room.callRecorder()->isRecording();
    }
};
} // namespace

// The room with the program's own window recorder: the page's start films the
// panel, the page's audio is joined to the film.
class TestSfuRoomFilm : public QObject {
    Q_OBJECT
private slots:
    void pageRecordingFilmsThePanel();
    void blackFilmKeepsTheAudio();
    void filmEndsWithThePageSoundHoweverLateItComes();
    void pageFiguresCannotCutThePictures_data();
    void pageFiguresCannotCutThePictures();
    void pageSoundThatIsNoWavIsKeptBesideTheSilentFilm_data();
    void pageSoundThatIsNoWavIsKeptBesideTheSilentFilm();
    void streamedSoundIsEncodedAsItCame();
    void soundOfAPageThatStartedBeforeTheFilmKeepsStepWithThePictures();
    void filmBeginsAtThePagesPressOnlyWhereThatCanBeTrue_data();
    void filmBeginsAtThePagesPressOnlyWhereThatCanBeTrue();
    void fullDiskKeepsFilmAndSoundTogether_data();
    void fullDiskKeepsFilmAndSoundTogether();
    void aRefusedFileLeavesNoFilmToPost();
};

void TestSfuRoomFilm::pageRecordingFilmsThePanel()
{
    TestHome home;
    QStringList lines;
    // The sink goes with the locals it captures, however the test ends.
    const auto sinkGone = qScopeGuard([] { Log::setSink({}); });
    Log::setSink([&lines](const QString &line) { lines.append(line); });
    SfuRoomManager room;
    QLabel panel(QStringLiteral("room"));
    panel.resize(400, 700);
    panel.show();
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);

    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(room.callRecorder()->isRecording());
    QTest::qWait(500);
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(silentWav(0.5, 16000).toBase64())}});
    QVERIFY(!room.savedRecordingPath());
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    Log::setSink({});
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.startsWith(Paths::recordings() + QStringLiteral("/calls/call_")) && film.endsWith(QLatin1String("/video.mp4")),
             qPrintable(film));
    QVERIFY(QFileInfo(film).size() > 0);
    QVERIFY(room.recordingThumbnail()); // the recorder's, as the page sent none
    QVERIFY(lines.contains(QStringLiteral("[SfuRoomManager] mux complete: ") + film));
}

// A film whose pictures all show nothing (a window the screen holds nothing
// of) is no film: the room keeps the page's audio instead.
void TestSfuRoomFilm::blackFilmKeepsTheAudio()
{
    TestHome home;
    SfuRoomManager room;
    QWidget panel;
    QPalette black;
    black.setColor(QPalette::Window, Qt::black);
    panel.setPalette(black);
    panel.setAutoFillBackground(true);
    panel.resize(400, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);

    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(room.callRecorder()->isRecording());
    QTest::qWait(500);
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(silentWav(0.5, 16000).toBase64())}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    QVERIFY2(room.savedRecordingPath()->endsWith(QLatin1String(".wav")), qPrintable(*room.savedRecordingPath()));
}

// The page stops its recording and takes a while to hand the sound over: the
// panel is not filmed on into the wait, so the film's pictures and its sound
// cover the same span.
void TestSfuRoomFilm::filmEndsWithThePageSoundHoweverLateItComes()
{
    TestHome home;
    FilmedRoom filmed;
    QVERIFY(filmed.start());
    SfuRoomManager &room = filmed.room;
    QTest::qWait(1500); // the page records 1.5 s...
    QTest::qWait(4000); // ...and hands its sound over 4 s after its stop
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(toneWav(1.5, 16000).toBase64())},
                                    {QStringLiteral("durationSec"), 2}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.endsWith(QLatin1String(".mp4")), qPrintable(film));
    const double pictures = filmStreamSeconds(film, AVMEDIA_TYPE_VIDEO);
    const double sound = filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO);
    const QByteArray facts = QStringLiteral("pictures %1 s, sound %2 s").arg(pictures).arg(sound).toUtf8();
    QVERIFY2(std::abs(sound - 1.5) < 0.1, facts.constData());
    QVERIFY2(std::abs(pictures - sound) < 0.25, facts.constData());
}

void TestSfuRoomFilm::pageFiguresCannotCutThePictures_data()
{
    QTest::addColumn<QByteArray>("audio"); // empty: the page sends none
    QTest::addColumn<QJsonValue>("durationSec");
    // The sound plays by its samples; a byte rate 100 times too high would end
    // the pictures after 15 ms.
    QTest::newRow("WAV header with a lying byte rate") << wavWithLyingByteRate(toneWav(1.5, 16000)) << QJsonValue();
    // Times 1000 this wraps round to 384 ms.
    QTest::newRow("duration past what milliseconds hold") << QByteArray() << QJsonValue(qint64(18446744073709552LL));
}

// What the page says of its recording never ends the pictures before what
// was filmed: a WAV's length comes from its samples, and the page's duration
// is held to the film's.
void TestSfuRoomFilm::pageFiguresCannotCutThePictures()
{
    QFETCH(QByteArray, audio);
    QFETCH(QJsonValue, durationSec);
    TestHome home;
    FilmedRoom filmed;
    QVERIFY(filmed.start());
    SfuRoomManager &room = filmed.room;
    QTest::qWait(1500);
    QJsonObject data;
    if (!audio.isEmpty())
        data.insert(QStringLiteral("audio"), QString::fromLatin1(audio.toBase64()));
    if (!durationSec.isUndefined())
        data.insert(QStringLiteral("durationSec"), durationSec);
    room.handleSfuEvent(QStringLiteral("recordingComplete"), data);
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.endsWith(QLatin1String(".mp4")), qPrintable(film));
    const double pictures = filmStreamSeconds(film, AVMEDIA_TYPE_VIDEO);
    const qint64 count = pictureCount(film);
    const QByteArray facts = QStringLiteral("%1 pictures over %2 s").arg(count).arg(pictures).toUtf8();
    QVERIFY2(pictures > 1.2, facts.constData());
    QVERIFY2(count >= 5, facts.constData());
}

void TestSfuRoomFilm::pageSoundThatIsNoWavIsKeptBesideTheSilentFilm_data()
{
    QTest::addColumn<QString>("lure");
    QTest::newRow("HLS playlist naming the user's file") << QStringLiteral("hls");
    QTest::newRow("DASH manifest naming the user's file") << QStringLiteral("dash");
}

// The room page's sound is read as the WAV it claims to be: a playlist or a
// manifest that names another file of the user's leaves the film silent, the
// room says the sound could not be read, and the bytes are kept beside the film.
void TestSfuRoomFilm::pageSoundThatIsNoWavIsKeptBesideTheSilentFilm()
{
    QFETCH(QString, lure);
    TestHome home;
    const QString own = home.file(QStringLiteral("Music/private.m4a"));
    QVERIFY(writePrivateTone(own, 1.5));
    const QByteArray sound = lure == QLatin1String("hls") ? hlsPlaylistNaming(own, 1.5) : dashManifestNaming(own, 1.5);
    FilmedRoom filmed;
    QVERIFY(filmed.start());
    SfuRoomManager &room = filmed.room;
    QTest::qWait(800);
    room.handleSfuEvent(QStringLiteral("recordingComplete"),
                        QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(sound.toBase64())}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.endsWith(QLatin1String("/video.mp4")), qPrintable(film));
    QCOMPARE(filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO), -1.0);
    QCOMPARE(room.postStatus(), SfuRoomManager::soundUnreadableNote);
    QVERIFY(readFile(QFileInfo(film).absolutePath() + QStringLiteral("/audio.wav")) == sound);
}

// The room's sound goes beside its film as it comes, encoded on the way: the
// stop only copies it into the film, and never reads it whole.
void TestSfuRoomFilm::streamedSoundIsEncodedAsItCame()
{
    TestHome home;
    QStringList lines;
    Log::setSink([&lines](const QString &line) { lines.append(line); });
    FilmedRoom filmed;
    QVERIFY(filmed.start());
    SfuRoomManager &room = filmed.room;
    QTest::qWait(1000);
    constexpr int rate = 48000;
    QByteArray sound;
    for (int i = 0; i < 3; ++i) {
        const QByteArray samples = beepSamples(qint64(i) * rate, rate);
        sound += samples;
        room.handleSfuEvent(QStringLiteral("recordingSound"), FakeRecordingPage::roomSoundPiece(i * rate, samples));
    }
    const QStringList calls = QDir(Paths::recordings() + QStringLiteral("/calls")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(calls.size(), 1);
    const QString filmFolder = Paths::recordings() + QStringLiteral("/calls/") + calls.first();
    // The encoded sound is made beside it as it comes (the last half minute,
    // which a hole the page finds may still move, at the finish).
    QTRY_VERIFY(QFileInfo::exists(filmFolder + QStringLiteral("/.audio.aac.part")));
    QTRY_COMPARE(QFileInfo(filmFolder + QStringLiteral("/.audio.wav.part")).size(), qint64(44 + sound.size()));
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    Log::setSink({});
    const QString film = *room.savedRecordingPath();
    QCOMPARE(film, filmFolder + QStringLiteral("/video.mp4"));
    const double seconds = filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO);
    QVERIFY2(std::abs(seconds - 3.0) < 0.05, qPrintable(QString::number(seconds)));
    QVERIFY(readFile(filmFolder + QStringLiteral("/audio.wav")).mid(44) == sound);
    QVERIFY(!QFile::exists(filmFolder + QStringLiteral("/.audio.aac.part")));
    QVERIFY(!QFile::exists(filmFolder + QStringLiteral("/.audio.wav.part")));
    QVERIFY(lines.filter(QStringLiteral("received WAV from JS")).isEmpty());
    QCOMPARE(room.postStatus(), QString());
    // Kept as an ordinary film, its sound beside its pictures, with nothing
    // to speak of left empty in it.
    const QString notOrdinary = KeptFilm::notOrdinary(film);
    QVERIFY2(notOrdinary.isEmpty(), qPrintable(notOrdinary));
}

namespace {
// A panel black until the wall clock reaches `whiteFromMs`, white from then:
// a film of it shows where in the film that moment lies.
class TurningPanel : public QWidget {
public:
    explicit TurningPanel(qint64 whiteFromMs)
        : m_whiteFromMs(whiteFromMs)
    {
        resize(90, 160);
        connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        m_timer.start(5);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), QDateTime::currentMSecsSinceEpoch() >= m_whiteFromMs ? Qt::white : Qt::black);
    }

private:
    qint64 m_whiteFromMs;
    QTimer m_timer;
};
} // namespace

// The room's Record is the page's own: the page records from its press, and
// the program hears of it (and starts the film) only later, on a busy machine
// half a second later. A beep the page heard at a moment lies in the film
// where the pictures of that moment are.
void TestSfuRoomFilm::soundOfAPageThatStartedBeforeTheFilmKeepsStepWithThePictures()
{
    TestHome home;
    constexpr int rate = 48000;
    constexpr qint64 lateMs = 500;
    constexpr qint64 beepAtMs = 1500; // of the page's recording
    constexpr qint64 soundMs = 3000;
    const qint64 pressedAt = QDateTime::currentMSecsSinceEpoch() - lateMs;
    TurningPanel panel(pressedAt + beepAtMs);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    SfuRoomManager room;
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);
    room.handleSfuEvent(QStringLiteral("recordingStarted"), QJsonObject{{QStringLiteral("startedAt"), double(pressedAt)}});
    QVERIFY(room.callRecorder()->isRecording());

    // Silence with a 100 ms beep at the moment the panel turns white.
    QByteArray sound(soundMs * rate / 1000 * 2, '\0');
    for (int i = 0; i < rate / 10; ++i)
        qToLittleEndian<qint16>(qint16(16000 * std::sin(2 * M_PI * 1000 * i / rate)),
                                sound.data() + (beepAtMs * rate / 1000 + i) * 2);
    for (qint64 at = 0; at * 2 < sound.size(); at += rate) {
        room.handleSfuEvent(QStringLiteral("recordingSound"),
                            QJsonObject{{QStringLiteral("at"), double(at)},
                                        {QStringLiteral("rate"), rate},
                                        {QStringLiteral("startedAt"), double(pressedAt)},
                                        {QStringLiteral("data"), QString::fromLatin1(sound.mid(at * 2, rate * 2).toBase64())}});
    }
    // The page stops once it has recorded its sound.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentMSecsSinceEpoch() >= pressedAt + soundMs, 10000);
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
    QTRY_VERIFY_WITH_TIMEOUT(room.savedRecordingPath(), 60000);
    const QString film = *room.savedRecordingPath();
    QVERIFY2(film.endsWith(QLatin1String(".mp4")), qPrintable(film));

    QList<double> darkBefore;
    const QList<double> flashes = FilmTiming::flashOnsets(film, nullptr, nullptr, &darkBefore);
    const QList<double> beeps = FilmTiming::beepOnsets(film, 0.05);
    const QByteArray facts = QStringLiteral("white from %1 s (dark at %2 s), beeps at %3")
                                 .arg(flashes.value(0, -1))
                                 .arg(darkBefore.value(0, -1))
                                 .arg(beeps.isEmpty() ? QStringLiteral("none") : QString::number(beeps.first()))
                                 .toUtf8();
    qInfo("%s", facts.constData());
    QVERIFY2(flashes.size() == 1 && beeps.size() == 1, facts.constData());
    // The panel turned white somewhere between its last dark picture and its
    // first white one.
    QVERIFY2(beeps.first() >= darkBefore.first() - 0.05 && beeps.first() <= flashes.first() + 0.05, facts.constData());
}

void TestSfuRoomFilm::filmBeginsAtThePagesPressOnlyWhereThatCanBeTrue_data()
{
    // The page's "startedAt" against the time it is handled (none: not sent);
    // whether the film's time begins there rather than at the handling.
    QTest::addColumn<std::optional<qint64>>("pressedMsBefore");
    QTest::addColumn<bool>("fromThePress");
    QTest::newRow("no stamp") << std::optional<qint64>() << false;
    QTest::newRow("half a second before") << std::optional<qint64>(500) << true;
    QTest::newRow("four seconds before") << std::optional<qint64>(4000) << true;
    QTest::newRow("a minute before") << std::optional<qint64>(60000) << false;
    QTest::newRow("ten seconds to come") << std::optional<qint64>(-10000) << false;
}

// A page's stamp is believed only as far back as a busy machine delays its
// word: a wrong one never gives a film a long still opening.
void TestSfuRoomFilm::filmBeginsAtThePagesPressOnlyWhereThatCanBeTrue()
{
    QFETCH(std::optional<qint64>, pressedMsBefore);
    QFETCH(bool, fromThePress);
    TestHome home;
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    SfuRoomManager room;
    room.setRoomPanel(&panel);
    room.createRoom(SfuRoomMode::voice);
    const qint64 handledAt = QDateTime::currentMSecsSinceEpoch();
    QJsonObject started;
    if (pressedMsBefore)
        started.insert(QStringLiteral("startedAt"), double(handledAt - *pressedMsBefore));
    room.handleSfuEvent(QStringLiteral("recordingStarted"), started);
    QVERIFY(room.callRecorder()->isRecording());
    const qint64 filmFrom = room.callRecorder()->filmStartedAtMs();
    const qint64 expected = fromThePress ? handledAt - *pressedMsBefore : handledAt;
    // Generous: the handling itself may be held up on a busy machine.
    QVERIFY2(filmFrom >= expected && filmFrom - expected < 250,
             qPrintable(QStringLiteral("film from %1 ms after the handling").arg(filmFrom - handledAt)));
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
    QTRY_VERIFY_WITH_TIMEOUT(!room.callRecorder()->isRecording(), 10000);
}

void TestSfuRoomFilm::fullDiskKeepsFilmAndSoundTogether_data()
{
    QTest::addColumn<bool>("roomsApart");
    QTest::newRow("one file system") << false;
    QTest::newRow("calls and rooms apart") << true;
}

// The disk under the film's folder fills while the room records (its rooms
// folder on the same disk, or on another): the note names the full disk and
// the time kept, the film keeps its sound in its own folder, and that film
// is the recording a post takes.
void TestSfuRoomFilm::fullDiskKeepsFilmAndSoundTogether()
{
    QFETCH(bool, roomsApart);
    TestHome home;
    const QString calls = Paths::recordings() + QStringLiteral("/calls");
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    QVERIFY(QDir().mkpath(rooms));
    // The small disk holds the recordings folder, or the calls folder alone.
    SmallDisk disk(roomsApart ? calls : Paths::recordings(), 3);
    if (!disk.mounted())
        QSKIP("mounting the small disk the recording fills needs root");
    QVERIFY(QDir().mkpath(calls) && QDir().mkpath(rooms));
    FilmedRoom filmed;
    bool stopped = false;
    filmed.room.jsStopRecording = [&stopped] { stopped = true; };
    QVERIFY(filmed.start());
    SfuRoomManager &room = filmed.room;
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
    QTest::qWait(3000);
    QVERIFY(SmallDisk::fillLeaving(calls + QStringLiteral("/filler"), 400 * 1024));
    // The page's pieces come 2 s behind the film, as a page holds them back.
    LaggingPage::handUntilStopped(startedAt, 150, [&stopped] { return stopped; }, [&room](qint64 at, qint64 frames) {
        room.handleSfuEvent(QStringLiteral("recordingSound"),
                            FakeRecordingPage::roomSoundPiece(at, beepSamples(at, int(frames))));
    });
    QVERIFY2(stopped, "the room stops its page when the disk is full");
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
    QTRY_VERIFY_WITH_TIMEOUT(!room.isRecordingPending() && !room.callRecorder()->isRecording(), 60000);
    const QString note = room.postStatus();
    qInfo("full disk, a room's film: %s", qPrintable(note));
    const QRegularExpressionMatch kept =
        QRegularExpression(QStringLiteral("^THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL (\\d\\d):(\\d\\d)$"))
            .match(note);
    QVERIFY2(kept.hasMatch(), qPrintable(note));
    // A full disk, said first when the film kept its sound beside it (as a call's).
    const RecordingOutcome outcome = room.postOutcome();
    QCOMPARE(outcome.kind == RecordingOutcome::Kind::diskFull ? outcome.kind : outcome.stoppedBy,
             RecordingOutcome::Kind::diskFull);
    QCOMPARE(outcome.severity(), RecordingOutcome::Severity::failure);
    // One recording: the film, in its folder, with its sound.
    const QString film = room.savedRecordingPath().value_or(QString());
    QVERIFY2(film.startsWith(calls + QStringLiteral("/call_")), qPrintable(film));
    QVERIFY(QDir(rooms).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
    QCOMPARE(QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    const QString folder = QFileInfo(film).absolutePath();
    const double sound = filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO);
    const double beside = QFileInfo::exists(folder + QStringLiteral("/audio.wav"))
                            ? wavFileSeconds(folder + QStringLiteral("/audio.wav"))
                            : -1;
    qInfo("full disk, a room's film: %.2f s of sound in it, %.2f s beside it", sound, beside);
    const double keptSeconds = kept.captured(1).toDouble() * 60 + kept.captured(2).toDouble();
    const double onDisk = sound > 0 ? sound : beside;
    QVERIFY2(onDisk > 0, "the film keeps its sound");
    // The note's whole seconds against the sound on disk.
    QVERIFY2(onDisk >= keptSeconds - 0.5 && onDisk < keptSeconds + 1.5,
             qPrintable(QString::asprintf("kept until %.0f s, %.2f s of sound", keptSeconds, onDisk)));
    QCOMPARE(room.recordingDurationSec(), qint64(keptSeconds));
}

// A file of the room's film refused for what is there (a FIFO planted where
// its sound goes): the recording stops, says so, and what it filmed until
// then is neither offered for posting nor left as a film in the calls folder.
void TestSfuRoomFilm::aRefusedFileLeavesNoFilmToPost()
{
    TestHome home;
    FilmedRoom filmed;
    bool stopped = false;
    filmed.room.jsStopRecording = [&stopped] { stopped = true; };
    QVERIFY(filmed.start());
    SfuRoomManager &room = filmed.room;
    const QString calls = Paths::recordings() + QStringLiteral("/calls");
    const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);
    const QString folder = calls + QLatin1Char('/') + folders.first();
    QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/.audio.wav.part")).constData(), 0600), 0);
    QTest::qWait(500);
    constexpr int rate = 48000;
    room.handleSfuEvent(QStringLiteral("recordingSound"), FakeRecordingPage::roomSoundPiece(0, beepSamples(0, rate)));
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
    QTRY_VERIFY_WITH_TIMEOUT(!room.isRecordingPending() && !room.callRecorder()->isRecording(), 30000);
    QCOMPARE(room.postOutcome().kind, RecordingOutcome::Kind::notOwn);
    QCOMPARE(room.postStatus(), SfuRoomManager::notOwnNote);
    QVERIFY(!room.savedRecordingPath());
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/video.mp4")));
    // The planted FIFO stays as it was.
    QVERIFY(QFileInfo(folder + QStringLiteral("/.audio.wav.part")).exists());
}

QTEST_MAIN(TestSfuRoomFilm)
#include "tst_sfu_room_film.moc"
