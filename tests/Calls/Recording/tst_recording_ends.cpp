#include "AvInput.h"
#include "CallRecordingController.h"
#include "FakeCallPage.h"
#include "FilmPanel.h"
#include "Paths.h"
#include "RecentRecordingList.h"
#include "RecordingRecovery.h"
#include "CallRecorder.h"
#include "SfuRoomManager.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QtTest>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
constexpr int kRate = 48000;

CallRecordingController::Timing fastTiming()
{
    CallRecordingController::Timing t;
    t.recordingTickMs = 20;
    t.finishDelayMs = 50;
    t.audioWaitMs = 50;
    return t;
}

// How a recording ends.
enum class End { stop, crash, reload, hang, diskFull, diskFullAfterStop, writeError, refused, joinFails };
} // namespace

Q_DECLARE_METATYPE(End)
Q_DECLARE_METATYPE(RecordingOutcome::Kind)

namespace {

// Every file under the recordings folder but the test's own filler.
QStringList recordingFiles()
{
    QStringList files;
    QDirIterator it(Paths::recordings(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (QFileInfo(file).fileName() != QLatin1String("filler"))
            files << QDir(Paths::recordings()).relativeFilePath(file);
    }
    files.sort();
    return files;
}

// Seconds of sound in a saved WAV (16-bit mono).
double wavSeconds(const QString &path) { return double(QFileInfo(path).size() - 44) / (2.0 * kRate); }

// Seconds of the film's first stream of `type` (-1: none).
double streamSeconds(const QString &path, AVMediaType type)
{
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return -1;
    const int index = input.firstStream(type);
    if (index < 0)
        return -1;
    const AVStream *s = input.get()->streams[index];
    return s->duration > 0 ? double(s->duration) * av_q2d(s->time_base) : 0.0;
}

// The same page events into the call's controller or the room's manager.
struct Adapter {
    bool room = false;
    CallRecordingController call{fastTiming()};
    FakeCallPage page;
    SfuRoomManager roomModel;
    int roomStops = 0;
    qint64 startedAt = 0;

    explicit Adapter(bool isRoom)
        : room(isRoom)
    {
        roomModel.jsStopRecording = [this] { ++roomStops; };
    }
    // A voice recording, or a film of `panel`.
    void start(QWidget *panel = nullptr)
    {
        if (room) {
            roomModel.setRoomPanel(panel);
            roomModel.createRoom(panel ? SfuRoomMode::video : SfuRoomMode::voice);
            roomModel.handleSfuEvent(QStringLiteral("recordingStarted"), {});
            startedAt = QDateTime::currentMSecsSinceEpoch();
        } else {
            call.startRecording(panel ? RecordingMode::guestVideo : RecordingMode::audioOnly, panel, page.hooks());
            startedAt = panel ? call.callRecorder()->filmStartedAtMs() : 0;
        }
    }
    bool filming()
    {
        return room ? roomModel.callRecorder() && roomModel.callRecorder()->isRecording()
                    : call.callRecorder()->isRecording();
    }
    // `frames` of sound `at` frames into the recording.
    void piece(qint64 at, qint64 frames)
    {
        const QByteArray samples = beepSamples(at, frames);
        if (room)
            roomModel.handleSfuEvent(QStringLiteral("recordingSound"),
                                     QJsonObject{{QStringLiteral("at"), at},
                                                 {QStringLiteral("rate"), kRate},
                                                 {QStringLiteral("data"), QString::fromLatin1(samples.toBase64())}});
        else
            call.handleRecordingSound(page.soundPiece(at, samples, kRate, startedAt), page.page);
    }
    void second(qint64 s) { piece(s * kRate, kRate); }
    void stop(QWidget *panel = nullptr)
    {
        if (room)
            roomModel.stopRecording();
        else
            call.stopRecording(panel, page.hooks());
    }
    void handOver(qint64 frames)
    {
        if (room)
            roomModel.handleSfuEvent(QStringLiteral("recordingComplete"),
                                     QJsonObject{{QStringLiteral("streamed"), true}});
        else
            call.handleRecordingComplete(page.handOverStreamed(frames), page.page);
    }
    void pageGone(End end)
    {
        const auto why = end == End::crash  ? SfuRoomManager::PageEnd::crashed
                         : end == End::hang ? SfuRoomManager::PageEnd::unanswered
                                            : SfuRoomManager::PageEnd::reloaded;
        if (room)
            roomModel.pageGone(why);
        else
            call.pageGone(page.page, CallRecordingController::PageEnd(int(why)));
    }
    // The page was told to stop.
    bool stopped() const { return room ? roomStops > 0 : page.calls.contains(QStringLiteral("stop")); }
    bool done()
    {
        return room ? !roomModel.isRecordingPending() && !filming() : !call.isFinishing() && !call.awaitsPageSound();
    }
    RecordingOutcome outcome() const { return room ? roomModel.postOutcome() : call.recordingOutcome(); }
    QString said() const { return room ? roomModel.postStatus() : call.recordingStatus(); }
    QString saved() const
    {
        return (room ? roomModel.savedRecordingPath() : call.savedRecordingPath()).value_or(QString());
    }
};

// The rows of a table: each end through the call and through the room.
struct Row {
    const char *name;
    End end;
    RecordingOutcome::Kind kind;
    RecordingOutcome::Severity severity;
    double kept;
};
void addRows(std::initializer_list<Row> rows)
{
    QTest::addColumn<End>("end");
    QTest::addColumn<bool>("room");
    QTest::addColumn<RecordingOutcome::Kind>("kind");
    QTest::addColumn<RecordingOutcome::Severity>("severity");
    // Seconds of sound kept on disk (0: nothing kept; -1: as long as the disk took).
    QTest::addColumn<double>("kept");
    for (const Row &row : rows)
        for (const bool room : {false, true})
            QTest::newRow(qPrintable(QString::fromLatin1(row.name) + (room ? QStringLiteral(", room")
                                                                           : QStringLiteral(", call"))))
                << row.end << room << row.kind << row.severity << row.kept;
}
} // namespace

// Every end of a recording that can be driven without a web engine, through
// the call and through the room, from the same page events: both end in the
// same outcome (kind, severity, kept time as long as the sound on disk) and
// the same file on disk.
class TestRecordingEnds : public QObject {
    Q_OBJECT
private slots:
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void eachEndIsTheSameForCallAndRoom_data();
    void eachEndIsTheSameForCallAndRoom();
    void eachFilmEndIsTheSameForCallAndRoom_data();
    void eachFilmEndIsTheSameForCallAndRoom();
    void aRoomsSoundBegunBeforeItsFilmStaysWithIt_data();
    void aRoomsSoundBegunBeforeItsFilmStaysWithIt();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestRecordingEnds::eachEndIsTheSameForCallAndRoom_data()
{
    using K = RecordingOutcome::Kind;
    using S = RecordingOutcome::Severity;
    addRows({
        {"stop", End::stop, K::saved, S::ok, 3},
        {"page crash", End::crash, K::pageCut, S::failure, 3},
        {"page reload", End::reload, K::pageCut, S::failure, 3},
        {"page hung at close", End::hang, K::pageCut, S::failure, 3},
        {"full disk while recording", End::diskFull, K::diskFull, S::failure, 3},
        {"full disk after the stop", End::diskFullAfterStop, K::diskFull, S::failure, 3},
        {"read-only folder", End::writeError, K::writeFailed, S::failure, 0},
    });
}

void TestRecordingEnds::eachEndIsTheSameForCallAndRoom()
{
    QFETCH(End, end);
    QFETCH(bool, room);
    QFETCH(RecordingOutcome::Kind, kind);
    QFETCH(RecordingOutcome::Severity, severity);
    QFETCH(double, kept);

    const bool onSmallDisk = end == End::diskFull || end == End::diskFullAfterStop || end == End::writeError;
    QVERIFY(QDir().mkpath(Paths::recordings()));
    std::optional<SmallDisk> disk;
    if (onSmallDisk) {
        if (::geteuid() != 0)
            QSKIP("mounting the small disk the recording fills needs root");
        disk.emplace(Paths::recordings(), 2);
        QVERIFY(disk->mounted());
    }
    QVERIFY(QDir().mkpath(RecentRecordingList::callsDirectory()));
    QVERIFY(QDir().mkpath(Paths::recordings() + QStringLiteral("/rooms")));
    if (end == End::writeError)
        QVERIFY(::mount(nullptr, QFile::encodeName(Paths::recordings()).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                        nullptr)
                == 0);

    Adapter a(room);
    a.start();
    switch (end) {
    case End::stop:
        for (qint64 s = 0; s < 3; ++s)
            a.second(s);
        a.stop();
        a.handOver(3 * kRate);
        break;
    case End::crash:
    case End::reload:
    case End::hang:
        // The page goes right after its last piece, before that is written.
        for (qint64 s = 0; s < 3; ++s)
            a.second(s);
        a.pageGone(end);
        break;
    case End::diskFull:
    case End::diskFullAfterStop:
        for (qint64 s = 0; s < 3; ++s)
            a.second(s);
        // Written before the disk fills.
        QTest::qWait(500);
        if (end == End::diskFullAfterStop)
            a.stop();
        QVERIFY(SmallDisk::fill(Paths::recordings() + QStringLiteral("/filler")));
        for (qint64 s = 3; s < 6 && (end == End::diskFullAfterStop || !a.stopped()); ++s)
            a.second(s);
        QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
        a.handOver(6 * kRate);
        break;
    case End::writeError:
        a.second(0);
        QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
        a.handOver(kRate);
        break;
    case End::refused:
    case End::joinFails:
        QFAIL("a film's end here");
    }
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 20000);

    const RecordingOutcome outcome = a.outcome();
    const QString saved = a.saved();
    const QStringList files = recordingFiles();
    qInfo("%s: \"%s\", kept until %lld ms; %s", room ? "room" : "call", qPrintable(a.said()), outcome.keptUntilMs,
          qPrintable(files.join(QStringLiteral(", "))));
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.severity(), severity);
    if (kept == 0) {
        // Nothing reached the disk: nothing is left, not even a part.
        QVERIFY2(files.isEmpty(), qPrintable(files.join(QStringLiteral(", "))));
        QVERIFY(saved.isEmpty());
        QVERIFY(outcome.keptUntilMs <= 0);
        return;
    }
    // One recording, whole: its sound under its own name, no part beside it.
    QCOMPARE(files.size(), 1);
    QVERIFY2(QFileInfo(saved).isFile(), qPrintable(saved));
    QCOMPARE(QDir(Paths::recordings()).relativeFilePath(saved), files.first());
    const double onDisk = wavSeconds(saved);
    QVERIFY2(std::abs(onDisk - kept) <= 0.05, qPrintable(QString::asprintf("%.2f s on disk", onDisk)));
    if (outcome.keptUntilMs >= 0)
        QVERIFY2(std::abs(onDisk - outcome.keptUntilMs / 1000.0) <= 0.5,
                 qPrintable(QString::asprintf("kept until %lld ms, %.2f s on disk", outcome.keptUntilMs, onDisk)));
    else
        QCOMPARE(kind, RecordingOutcome::Kind::saved);
}

// The same ends of a film: the panel filmed while the page hands its sound
// over in pieces, and the film kept with the sound that reached the disk.
void TestRecordingEnds::eachFilmEndIsTheSameForCallAndRoom_data()
{
    using K = RecordingOutcome::Kind;
    using S = RecordingOutcome::Severity;
    addRows({
        {"stop", End::stop, K::saved, S::ok, 3},
        {"page crash", End::crash, K::pageCut, S::failure, 3},
        {"page reload", End::reload, K::pageCut, S::failure, 3},
        {"page hung at close", End::hang, K::pageCut, S::failure, 3},
        {"refused file", End::refused, K::notOwn, S::failure, 0},
        // The join cannot write its film, with room on the disk.
        {"join fails", End::joinFails, K::soundBeside, S::failure, 3},
        // Kept until the disk took no more: how long that is, is the disk's.
        {"full disk", End::diskFull, K::diskFull, S::failure, -1},
        {"full disk after the stop", End::diskFullAfterStop, K::diskFull, S::failure, 3},
    });
}

void TestRecordingEnds::eachFilmEndIsTheSameForCallAndRoom()
{
    QFETCH(End, end);
    QFETCH(bool, room);
    QFETCH(RecordingOutcome::Kind, kind);
    QFETCH(RecordingOutcome::Severity, severity);
    QFETCH(double, kept);

    const bool diskFull = end == End::diskFull || end == End::diskFullAfterStop;
    const QString calls = RecentRecordingList::callsDirectory();
    QVERIFY(QDir().mkpath(Paths::recordings()));
    std::optional<SmallDisk> disk;
    if (diskFull) {
        if (::geteuid() != 0)
            QSKIP("mounting the small disk the recording fills needs root");
        disk.emplace(Paths::recordings(), 3);
        QVERIFY(disk->mounted());
    }
    QVERIFY(QDir().mkpath(calls));
    QVERIFY(QDir().mkpath(Paths::recordings() + QStringLiteral("/rooms")));
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    Adapter a(room);
    a.start(&panel);
    QVERIFY(a.filming());
    const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);
    const QString folder = calls + QLatin1Char('/') + folders.first();
    if (end == End::refused)
        QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/.audio.wav.part")).constData(), 0600), 0);
    if (end == End::joinFails)
        QVERIFY(QDir(folder).mkdir(QStringLiteral(".video.mp4.part")));
    if (end == End::diskFull) {
        // The film runs; then a filler leaves the disk little room, and the
        // page's pieces come 2 s behind the film, as a page holds them back.
        QTest::qWait(3000);
        const QString filler = Paths::recordings() + QStringLiteral("/filler");
        QVERIFY(SmallDisk::fill(filler));
        QFile::resize(filler, QFileInfo(filler).size() - 400 * 1024);
        qint64 at = 0;
        for (int i = 0; i < 150 && !a.stopped(); ++i) {
            const qint64 behind = (QDateTime::currentMSecsSinceEpoch() - a.startedAt - 2000) * kRate / 1000;
            for (; at + kRate / 4 <= behind && !a.stopped(); at += kRate / 4)
                a.piece(at, kRate / 4);
            QTest::qWait(100);
        }
        QVERIFY2(a.stopped(), "a full disk stops the page");
        a.handOver(at);
    } else {
        // The pictures run past the sound the page handed over: the film is cut to it.
        for (qint64 s = 0; s < 3; ++s)
            a.second(s);
        QTest::qWait(end == End::refused ? 500 : 3500);
    }
    switch (end) {
    case End::joinFails:
        // Nor can the film take the sound in its own file: it has no encoded copy.
        for (QDirIterator it(Paths::recordings(), {QStringLiteral("*.aac.part")}, QDir::Files | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext();)
            QVERIFY(QFile::remove(it.next()));
        Q_FALLTHROUGH();
    case End::stop:
        a.stop(&panel);
        a.handOver(3 * kRate);
        break;
    case End::crash:
    case End::reload:
    case End::hang:
        a.pageGone(end);
        break;
    case End::refused:
        QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
        a.handOver(3 * kRate);
        break;
    case End::diskFull:
        break;
    case End::diskFullAfterStop:
        // The page's last piece comes after the Stop, and the disk takes it no more.
        a.stop(&panel);
        QVERIFY(SmallDisk::fill(Paths::recordings() + QStringLiteral("/filler")));
        a.second(3);
        a.handOver(4 * kRate);
        break;
    case End::writeError:
        QFAIL("not a film's end here");
    }
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 60000);

    const RecordingOutcome outcome = a.outcome();
    const QString saved = a.saved();
    const QStringList left = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    qInfo("%s: \"%s\", kept until %lld ms; %s: %s", room ? "room" : "call", qPrintable(a.said()), outcome.keptUntilMs,
          qPrintable(left.join(QStringLiteral(", "))), qPrintable(files.join(QStringLiteral(", "))));
    if (!diskFull)
        QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.severity(), severity);
    // One recording: the film's folder, nothing in rooms/.
    QCOMPARE(left, folders);
    QVERIFY(QDir(Paths::recordings() + QStringLiteral("/rooms")).entryList(QDir::Files | QDir::Hidden).isEmpty());
    if (kept == 0) {
        // Refused: no film to post or list; what was planted stays.
        QVERIFY(saved.isEmpty());
        QVERIFY(!files.contains(QStringLiteral("video.mp4")));
        QVERIFY(files.contains(QStringLiteral(".audio.wav.part")));
        return;
    }
    QCOMPARE(saved, folder + QStringLiteral("/video.mp4"));
    // The film with its sound (in it, or beside it when the disk had no room
    // for the join), and no part left beside it.
    for (const QString &file : files)
        QVERIFY2(!file.startsWith(QLatin1Char('.')), qPrintable(file));
    const double inFilm = streamSeconds(saved, AVMEDIA_TYPE_AUDIO);
    const QString beside = folder + QStringLiteral("/audio.wav");
    const double sound = inFilm > 0 ? inFilm : QFileInfo::exists(beside) ? wavSeconds(beside) : -1;
    const double pictures = streamSeconds(saved, AVMEDIA_TYPE_VIDEO);
    qInfo("sound %.2f s (in the film: %.2f s), pictures %.2f s", sound, inFilm, pictures);
    QVERIFY2(sound > 0, "the film keeps its sound");
    if (diskFull) {
        // The stop is said, with the time kept, and whether the sound is in
        // the film or beside it (no room left for the join).
        QCOMPARE(inFilm > 0 ? outcome.kind : outcome.stoppedBy, RecordingOutcome::Kind::diskFull);
        if (inFilm <= 0)
            QCOMPARE(outcome.kind, RecordingOutcome::Kind::soundBeside);
        QVERIFY(outcome.keptUntilMs > 0);
    }
    if (kept > 0)
        QVERIFY2(std::abs(sound - kept) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound", sound)));
    // A call's pictures run to its Stop, half a second after the last piece
    // here; a room's end with the page's sound.
    QVERIFY2(std::abs(pictures - sound) <= 0.6, qPrintable(QString::asprintf("pictures %.2f s", pictures)));
    if (outcome.keptUntilMs >= 0)
        QVERIFY2(std::abs(sound - outcome.keptUntilMs / 1000.0) <= 0.5,
                 qPrintable(QString::asprintf("kept until %lld ms, %.2f s of sound", outcome.keptUntilMs, sound)));
    else
        QVERIFY(kind == RecordingOutcome::Kind::saved || kind == RecordingOutcome::Kind::soundBeside);
    if (inFilm > 0)
        return;
    // The sound lay beside its silent film: the next start, with room again,
    // makes them one recording, the film with its sound, one in the Library.
    if (diskFull)
        QVERIFY(QFile::remove(Paths::recordings() + QStringLiteral("/filler")));
    RecordingRecovery::Recovery recovery;
    recovery.join = [](const QString &film, const QString &sound, const QString &output) {
        return CallRecorder::muxVideoAndAudio(film, sound, output);
    };
    recovery.notes = RecordingRecovery::notesFolder(Paths::applicationSupport());
    RecordingRecovery::settleLeftoverParts(Paths::recordings(), QDateTime::currentDateTime().addSecs(5), nullptr,
                                           &recovery);
    const double joined = streamSeconds(saved, AVMEDIA_TYPE_AUDIO);
    qInfo("after the next start: %.2f s of sound in the film; %s", joined,
          qPrintable(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name).join(QStringLiteral(", "))));
    QVERIFY2(std::abs(joined - sound) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound in the film", joined)));
    const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
    QVERIFY(listed);
    QCOMPARE(listed->size(), 1);
    QCOMPARE(listed->first().path, saved);
}

// A room whose film began after its sound (the film's first start failed)
// writes that sound in rooms/ until the Stop: it is still the film's, and one
// recording is left, the film with its sound. With calls/ and rooms/ on two
// file systems, the sound's one full, it cannot be renamed into the film's
// folder; the note names the full disk and the time kept.
void TestRecordingEnds::aRoomsSoundBegunBeforeItsFilmStaysWithIt_data()
{
    QTest::addColumn<bool>("apart");
    QTest::newRow("one file system, Stop") << false;
    QTest::newRow("calls/ and rooms/ apart, rooms/ full") << true;
}

void TestRecordingEnds::aRoomsSoundBegunBeforeItsFilmStaysWithIt()
{
    QFETCH(bool, apart);
    const QString calls = RecentRecordingList::callsDirectory();
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    std::optional<SmallDisk> filmDisk, soundDisk;
    if (apart) {
        if (::geteuid() != 0)
            QSKIP("mounting the two small disks needs root");
        filmDisk.emplace(calls, 16);
        soundDisk.emplace(rooms, 2);
        QVERIFY(filmDisk->mounted() && soundDisk->mounted());
    }
    QVERIFY(QDir().mkpath(calls));
    QVERIFY(QDir().mkpath(rooms));
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    Adapter a(true);
    a.roomModel.createRoom(SfuRoomMode::video);
    // No panel yet: the film cannot start, the sound goes to rooms/.
    a.roomModel.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    a.second(0);
    QTRY_VERIFY(!QDir(rooms).entryList({QStringLiteral(".room_*.wav.part")}, QDir::Files | QDir::Hidden).isEmpty());
    a.roomModel.setRoomPanel(&panel);
    a.roomModel.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QVERIFY(a.filming());
    const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(folders.size(), 1);
    const QString folder = calls + QLatin1Char('/') + folders.first();
    a.second(1);
    a.second(2);
    QTest::qWait(3000);
    if (apart) {
        QVERIFY(SmallDisk::fill(rooms + QStringLiteral("/filler")));
        for (qint64 s = 3; s < 8 && !a.stopped(); ++s)
            a.second(s);
    } else {
        a.stop(&panel);
    }
    QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
    a.handOver(8 * kRate);
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 60000);

    const RecordingOutcome outcome = a.outcome();
    const QString saved = a.saved();
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    const QStringList leftInRooms = QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    qInfo("\"%s\", kept until %lld ms; %s; rooms/: %s", qPrintable(a.said()), outcome.keptUntilMs,
          qPrintable(files.join(QStringLiteral(", "))), qPrintable(leftInRooms.join(QStringLiteral(", "))));
    QCOMPARE(QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
    QCOMPARE(leftInRooms, apart ? QStringList{QStringLiteral("filler")} : QStringList());
    QCOMPARE(saved, folder + QStringLiteral("/video.mp4"));
    for (const QString &file : files)
        QVERIFY2(!file.startsWith(QLatin1Char('.')), qPrintable(file));
    const double inFilm = streamSeconds(saved, AVMEDIA_TYPE_AUDIO);
    QVERIFY2(std::abs(inFilm - 3) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound in the film", inFilm)));
    const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
    QVERIFY(listed);
    QCOMPARE(listed->size(), 1);
    if (!apart) {
        QCOMPARE(outcome.kind, RecordingOutcome::Kind::saved);
        return;
    }
    QCOMPARE(outcome.kind, RecordingOutcome::Kind::diskFull);
    QVERIFY2(std::abs(inFilm - outcome.keptUntilMs / 1000.0) <= 0.5,
             qPrintable(QString::asprintf("kept until %lld ms", outcome.keptUntilMs)));
    QCOMPARE(a.said(), QStringLiteral("THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL 00:03"));
}

QTEST_MAIN(TestRecordingEnds)
#include "tst_recording_ends.moc"
