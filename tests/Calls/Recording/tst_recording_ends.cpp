#include "AtomicFile.h"
#include "ChildProcess.h"
#include "FailingDisk.h"
#include "FakeUploadPlatform.h"
#include "FakeRecordingPage.h"
#include "FilmPanel.h"
#include "FilmSound.h"
#include "FloopUploader.h"
#include "LaggingPage.h"
#include "Paths.h"
#include "RecentRecordingList.h"
#include "RecordingRecovery.h"
#include "SmallDisk.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kRate = FakeRecordingPage::rate;

// How a recording ends.
enum class End {
    stop,
    crash,
    reload,
    hang,
    diskFull,
    diskFullAfterStop,
    writeError,
    // The disk answers every write with EIO from a moment on, with room left.
    diskFails,
    refused,
    joinFails
};
} // namespace

namespace {
// How the program ends while it records.
enum class ProgramEnd { quit, term, kill };
} // namespace

Q_DECLARE_METATYPE(End)
Q_DECLARE_METATYPE(ProgramEnd)
Q_DECLARE_METATYPE(RecordingOutcome::Kind)

namespace {

// Whether `file` is the mark the next start leaves beside a recording it
// recovered (the Library's sign of it), not a file of its own.
bool isRecoveredMark(const QString &file)
{
    const QFileInfo info(file);
    for (const QString &name : QDir(info.absolutePath()).entryList(QDir::Files))
        if (info.fileName() == QFile::decodeName(RecordingRecovery::recoveredMarkName(QFile::encodeName(name))))
            return true;
    return false;
}

// Every file under the recordings folder but the test's own filler and the
// marks of recovered recordings.
QStringList recordingFiles()
{
    QStringList files;
    QDirIterator it(Paths::recordings(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (QFileInfo(file).fileName() != QLatin1String("filler") && !isRecoveredMark(file))
            files << QDir(Paths::recordings()).relativeFilePath(file);
    }
    files.sort();
    return files;
}

// The disk under the recordings folder a row needs: a small one that fills,
// one that fails, or none (the test's home).
struct RowDisk {
    std::optional<SmallDisk> small;
    std::optional<FailingDisk> failing;

    static bool needed(End end)
    {
        return end == End::diskFull || end == End::diskFullAfterStop || end == End::writeError || end == End::diskFails;
    }
    // Mounts the disk `end` needs, a small one of `megabytes`: why the row
    // cannot run on this machine, else nothing.
    QString mountFor(End end, int megabytes)
    {
        if (!needed(end))
            return {};
        if (::geteuid() != 0)
            return QStringLiteral("mounting the disk the recording fills or loses needs root");
        if (end != End::diskFails) {
            small.emplace(Paths::recordings(), megabytes);
            return {};
        }
        failing.emplace(Paths::recordings(), 16);
        // A machine without loop devices has no disk to fail.
        return failing->mounted() ? QString() : QStringLiteral("no disk that fails: ") + failing->error();
    }
    bool mounted() const { return small ? small->mounted() : !failing || failing->mounted(); }
};

// The next start with room on the disk again: what a recording left is
// settled, a film joined with the sound beside it. What it found.
RecordingRecovery::Recovery settleAsTheNextStart()
{
    RecordingRecovery::Recovery recovery;
    recovery.join = [](const QString &film, const QString &sound, const QString &output) {
        return CallRecorder::muxVideoAndAudio(film, sound, output);
    };
    recovery.notes = RecordingRecovery::notesFolder(Paths::applicationSupport());
    RecordingRecovery::settleLeftoverParts(Paths::recordings(), QDateTime::currentDateTime().addSecs(5), nullptr,
                                           &recovery);
    return recovery;
}

// FIFOs where a room's voice recording started within the next seconds writes
// its sound, as names planted for it: their paths under the recordings folder.
QStringList plantRoomSoundParts()
{
    QStringList planted;
    const QDateTime now = QDateTime::currentDateTime();
    for (int s = -1; s <= 5; ++s) {
        const QString sound = Paths::recordings() + QStringLiteral("/rooms/room_voice_")
                            + now.addSecs(s).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + QStringLiteral(".wav");
        const QString part = AtomicFile::partName(sound);
        if (::mkfifo(QFile::encodeName(part).constData(), 0600) == 0)
            planted << QDir(Paths::recordings()).relativeFilePath(part);
    }
    planted.sort();
    return planted;
}

// `a` films `panel`: the film's call folder, the only one there; empty when
// no film started.
QString filmIn(FakeRecordingPage &a, FilmPanel &panel)
{
    panel.show();
    if (!QTest::qWaitForWindowExposed(&panel))
        return {};
    a.start(&panel);
    const QString calls = RecentRecordingList::callsDirectory();
    const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return a.filming() && folders.size() == 1 ? calls + QLatin1Char('/') + folders.first() : QString();
}

// The page's end as the room names it (the call's is the same).
SfuRoomManager::PageEnd pageEndOf(End end)
{
    return end == End::crash  ? SfuRoomManager::PageEnd::crashed
           : end == End::hang ? SfuRoomManager::PageEnd::unanswered
                              : SfuRoomManager::PageEnd::reloaded;
}

// The rows of a table: each end through the call and through the room.
struct Row {
    const char *name;
    End end;
    RecordingOutcome::Kind kind;
    RecordingOutcome::Severity severity;
    double kept;
};
// The ends of any recording, a film or not: the first rows of each table.
const Row kPageEnds[] = {
    {"stop", End::stop, RecordingOutcome::Kind::saved, RecordingOutcome::Severity::ok, 3},
    {"page crash", End::crash, RecordingOutcome::Kind::pageCut, RecordingOutcome::Severity::failure, 3},
    {"page reload", End::reload, RecordingOutcome::Kind::pageCut, RecordingOutcome::Severity::failure, 3},
    {"page hung at close", End::hang, RecordingOutcome::Kind::pageCut, RecordingOutcome::Severity::failure, 3},
};

// The page's ends, then `rows`.
void addRows(std::initializer_list<Row> rows)
{
    QTest::addColumn<End>("end");
    QTest::addColumn<bool>("room");
    QTest::addColumn<RecordingOutcome::Kind>("kind");
    QTest::addColumn<RecordingOutcome::Severity>("severity");
    // Seconds of sound kept on disk (0: nothing kept; -1: as long as the disk took).
    QTest::addColumn<double>("kept");
    QList<Row> all(std::begin(kPageEnds), std::end(kPageEnds));
    all.append(QList<Row>(rows));
    for (const Row &row : all)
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
    void aFilmThatCannotBeFinishedKeepsItsSoundWithIt_data();
    void aFilmThatCannotBeFinishedKeepsItsSoundWithIt();
    void aPageGoneBeforeAnySoundEndsAlike_data();
    void aPageGoneBeforeAnySoundEndsAlike();
    void eachEndOfTheProgramIsTheSameForCallAndRoom_data();
    void eachEndOfTheProgramIsTheSameForCallAndRoom();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestRecordingEnds::eachEndIsTheSameForCallAndRoom_data()
{
    using K = RecordingOutcome::Kind;
    using S = RecordingOutcome::Severity;
    addRows({
        {"full disk while recording", End::diskFull, K::diskFull, S::failure, 3},
        {"full disk after the stop", End::diskFullAfterStop, K::diskFull, S::failure, 3},
        {"read-only folder", End::writeError, K::writeFailed, S::failure, 0},
        // Kept until the disk failed, as the part the next start settles.
        {"disk failing while recording", End::diskFails, K::partKept, S::failure, 3},
        {"refused file", End::refused, K::notOwn, S::failure, 0},
    });
}

void TestRecordingEnds::eachEndIsTheSameForCallAndRoom()
{
    QFETCH(End, end);
    QFETCH(bool, room);
    QFETCH(RecordingOutcome::Kind, kind);
    QFETCH(RecordingOutcome::Severity, severity);
    QFETCH(double, kept);

    QVERIFY(QDir().mkpath(Paths::recordings()));
    RowDisk disk;
    if (const QString why = disk.mountFor(end, 2); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(disk.mounted());
    QVERIFY(QDir().mkpath(RecentRecordingList::callsDirectory()));
    QVERIFY(QDir().mkpath(Paths::recordings() + QStringLiteral("/rooms")));
    if (end == End::writeError)
        QVERIFY(disk.small->makeReadOnly());

    FakeRecordingPage a(room);
    a.start();
    // Names planted for the recording's files (under the recordings folder),
    // and a folder a link planted for the call's leads to.
    QStringList planted;
    const QString elsewhere = m_home->file(QStringLiteral("elsewhere"));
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
        a.pageGone(pageEndOf(end));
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
    case End::diskFails:
        for (qint64 s = 0; s < 3; ++s)
            a.second(s);
        // Written before the disk fails.
        QTest::qWait(500);
        QVERIFY(disk.failing->fail());
        for (qint64 s = 3; s < 6 && !a.stopped(); ++s)
            a.second(s);
        QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
        a.handOver(6 * kRate);
        break;
    case End::refused:
        // The room's sound goes to a name known before it starts; the
        // call's to a folder it makes with its first piece, swapped for a
        // link to another folder before the rest.
        if (room)
            planted = plantRoomSoundParts();
        a.second(0);
        if (!room) {
            QTRY_COMPARE(QDir(RecentRecordingList::callsDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
            const QString folder = RecentRecordingList::callsDirectory() + QLatin1Char('/')
                                 + QDir(RecentRecordingList::callsDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).first();
            QTest::qWait(500);
            // The link leads to an older call's folder, its film and the
            // sound of a cut recording the next start is to save.
            writeFile(elsewhere + QStringLiteral("/video.mp4"), "the older call's film");
            writeFile(elsewhere + QStringLiteral("/.audio.wav.part"), "the older call's sound");
            QVERIFY(QDir().rename(folder, m_home->file(QStringLiteral("moved"))));
            QVERIFY(QFile::link(elsewhere, folder));
        }
        for (qint64 s = 1; s < 3 && !a.stopped(); ++s)
            a.second(s);
        if (!a.stopped())
            a.stop();
        a.handOver(3 * kRate);
        break;
    case End::joinFails:
        QFAIL("a film's end here");
    }
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 20000);
    if (end == End::diskFails) {
        // The disk comes back, and the program starts again.
        QVERIFY2(disk.failing->comeBack(), qPrintable(disk.failing->error()));
        settleAsTheNextStart();
    }

    const RecordingOutcome outcome = a.outcome();
    const QString saved = a.saved();
    const QStringList files = recordingFiles();
    qInfo("%s: \"%s\", kept until %lld ms; %s", room ? "room" : "call", qPrintable(a.said()), outcome.keptUntilMs,
          qPrintable(files.join(QStringLiteral(", "))));
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.severity(), severity);
    if (kept == 0) {
        // Nothing reached the disk, or nothing is the recording's: nothing
        // is left, not even a part; what was planted stays as it was.
        QCOMPARE(files, planted);
        for (const QString &file : planted) {
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(Paths::recordings() + QLatin1Char('/') + file).constData(), &st), 0);
            QVERIFY(S_ISFIFO(st.st_mode));
        }
        if (QFileInfo::exists(elsewhere)) {
            QCOMPARE(entries(elsewhere), (QStringList{QStringLiteral(".audio.wav.part"), QStringLiteral("video.mp4")}));
            QCOMPARE(readFile(elsewhere + QStringLiteral("/video.mp4")), QByteArray("the older call's film"));
            QCOMPARE(readFile(elsewhere + QStringLiteral("/.audio.wav.part")), QByteArray("the older call's sound"));
        }
        QVERIFY(saved.isEmpty());
        QVERIFY(outcome.keptUntilMs <= 0);
        return;
    }
    // One recording, whole: its sound under its own name, no part beside it
    // (a disk that failed: once the next start settled what it left).
    QCOMPARE(files.size(), 1);
    const QString recording = Paths::recordings() + QLatin1Char('/') + files.first();
    if (end == End::diskFails) {
        QVERIFY2(saved.isEmpty() || saved == recording, qPrintable(saved));
    } else {
        QVERIFY2(QFileInfo(saved).isFile(), qPrintable(saved));
        QCOMPARE(QDir(Paths::recordings()).relativeFilePath(saved), files.first());
    }
    QVERIFY2(QFileInfo(recording).isFile(), qPrintable(recording));
    const double onDisk = wavFileSeconds(recording);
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
        {"refused file", End::refused, K::notOwn, S::failure, 0},
        // The join cannot write its film, with room on the disk.
        {"join fails", End::joinFails, K::soundBeside, S::failure, 3},
        // Kept until the disk took no more: how long that is, is the disk's.
        {"full disk", End::diskFull, K::diskFull, S::failure, -1},
        {"full disk after the stop", End::diskFullAfterStop, K::diskFull, S::failure, 3},
        // Kept until the disk failed, and settled at the next start.
        {"disk failing while recording", End::diskFails, K::writeFailed, S::failure, 3},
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
    RowDisk disk;
    if (const QString why = disk.mountFor(end, 3); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(disk.mounted());
    QVERIFY(QDir().mkpath(calls));
    QVERIFY(QDir().mkpath(Paths::recordings() + QStringLiteral("/rooms")));
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeRecordingPage a(room);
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
        QVERIFY(SmallDisk::fillLeaving(Paths::recordings() + QStringLiteral("/filler"), 400 * 1024));
        const qint64 at = LaggingPage::handUntilStopped(a.startedAt, 150, [&a] { return a.stopped(); },
                                                        [&a](qint64 from, qint64 frames) { a.piece(from, frames); });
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
        a.pageGone(pageEndOf(end));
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
    case End::diskFails: {
        // The disk fails while the film runs on, the page's pieces with it.
        QVERIFY(disk.failing->fail());
        qint64 s = 3;
        for (; s < 6 && !a.stopped(); ++s)
            a.second(s);
        QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
        a.handOver(s * kRate);
        break;
    }
    case End::writeError:
        QFAIL("not a film's end here");
    }
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 60000);
    if (end == End::diskFails) {
        // The disk comes back, and the program starts again.
        QVERIFY2(disk.failing->comeBack(), qPrintable(disk.failing->error()));
        settleAsTheNextStart();
    }

    const RecordingOutcome outcome = a.outcome();
    const QString saved = a.saved();
    const QStringList left = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    qInfo("%s: \"%s\", kept until %lld ms; %s: %s", room ? "room" : "call", qPrintable(a.said()), outcome.keptUntilMs,
          qPrintable(left.join(QStringLiteral(", "))), qPrintable(files.join(QStringLiteral(", "))));
    if (end == End::diskFails)
        // The stop is said first, as a full disk's.
        QCOMPARE(outcome.kind == kind ? outcome.kind : outcome.stoppedBy, kind);
    else if (!diskFull)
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
    // (A disk that failed may have left no film to offer until the next start.)
    const QString film = folder + QStringLiteral("/video.mp4");
    if (end != End::diskFails || !saved.isEmpty())
        QCOMPARE(saved, film);
    // The film with its sound (in it, or beside it when the disk had no room
    // for the join), and no part left beside it.
    for (const QString &file : files)
        QVERIFY2(!file.startsWith(QLatin1Char('.')) || isRecoveredMark(folder + QLatin1Char('/') + file), qPrintable(file));
    const double inFilm = filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO);
    const QString beside = folder + QStringLiteral("/audio.wav");
    const double sound = inFilm > 0 ? inFilm : QFileInfo::exists(beside) ? wavFileSeconds(beside) : -1;
    const double pictures = filmStreamSeconds(film, AVMEDIA_TYPE_VIDEO);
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
    if (end == End::diskFails) {
        // The next start made the film whole with its sound: one in the Library.
        QVERIFY2(inFilm > 0, "the next start joins the film with its sound");
        const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
        QVERIFY(listed);
        QCOMPARE(listed->size(), 1);
        QCOMPARE(listed->first().path, film);
    }
    if (inFilm > 0)
        return;
    // The sound lay beside its silent film: the next start, with room again,
    // makes them one recording, the film with its sound, one in the Library.
    if (diskFull)
        QVERIFY(QFile::remove(Paths::recordings() + QStringLiteral("/filler")));
    settleAsTheNextStart();
    const double joined = filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO);
    qInfo("after the next start: %.2f s of sound in the film; %s", joined,
          qPrintable(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name).join(QStringLiteral(", "))));
    QVERIFY2(std::abs(joined - sound) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound in the film", joined)));
    const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
    QVERIFY(listed);
    QCOMPARE(listed->size(), 1);
    QCOMPARE(listed->first().path, film);
}

// A room whose film began after its sound (the film's first start failed)
// writes that sound in rooms/ until the Stop: it is still the film's, and one
// recording is left, the film with its sound. With calls/ and rooms/ on two
// file systems, the sound's one full, it cannot be renamed into the film's
// folder; the note names the full disk and the time kept. With the film's
// one too full for the sound's copy, the sound stays in rooms/, hidden, the
// film silent: the note names the full disk, and the next start with room
// joins them.
void TestRecordingEnds::aRoomsSoundBegunBeforeItsFilmStaysWithIt_data()
{
    QTest::addColumn<bool>("apart");
    // The disk that fills: rooms/ while the room records, or calls/ after the Stop.
    QTest::addColumn<QString>("full");
    // The next start finds calls/ still full: the sound waits for a later one.
    QTest::addColumn<bool>("fullAtNextStart");
    QTest::newRow("one file system, Stop") << false << QString() << false;
    QTest::newRow("calls/ and rooms/ apart, rooms/ full") << true << QStringLiteral("rooms") << false;
    QTest::newRow("calls/ and rooms/ apart, calls/ full after the Stop") << true << QStringLiteral("calls") << false;
    QTest::newRow("calls/ and rooms/ apart, calls/ full after the Stop and at the next start")
        << true << QStringLiteral("calls") << true;
}

void TestRecordingEnds::aRoomsSoundBegunBeforeItsFilmStaysWithIt()
{
    QFETCH(bool, apart);
    QFETCH(QString, full);
    QFETCH(bool, fullAtNextStart);
    const QString calls = RecentRecordingList::callsDirectory();
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    const bool callsFull = full == QLatin1String("calls");
    std::optional<SmallDisk> filmDisk, soundDisk;
    if (apart) {
        if (::geteuid() != 0)
            QSKIP("mounting the two small disks needs root");
        filmDisk.emplace(calls, 16);
        soundDisk.emplace(rooms, callsFull ? 16 : 2);
        QVERIFY(filmDisk->mounted() && soundDisk->mounted());
    }
    QVERIFY(QDir().mkpath(calls));
    QVERIFY(QDir().mkpath(rooms));
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeRecordingPage a(true);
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
    const QString filler = (callsFull ? calls : rooms) + QStringLiteral("/filler");
    if (full == QLatin1String("rooms")) {
        QVERIFY(SmallDisk::fill(filler));
        for (qint64 s = 3; s < 8 && !a.stopped(); ++s)
            a.second(s);
    } else {
        a.stop(&panel);
        // Room for the film's end, none for its sound's copy.
        if (callsFull)
            QVERIFY(SmallDisk::fillLeaving(filler, 64 * 1024));
    }
    QTRY_VERIFY_WITH_TIMEOUT(a.stopped(), 10000);
    a.handOver((callsFull ? 3 : 8) * kRate);
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 60000);

    const RecordingOutcome outcome = a.outcome();
    const QString saved = a.saved();
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    const QStringList leftInRooms = QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    qInfo("\"%s\", kept until %lld ms; %s; rooms/: %s", qPrintable(a.said()), outcome.keptUntilMs,
          qPrintable(files.join(QStringLiteral(", "))), qPrintable(leftInRooms.join(QStringLiteral(", "))));
    QCOMPARE(QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
    QCOMPARE(saved, folder + QStringLiteral("/video.mp4"));
    if (!full.isEmpty()) {
        QCOMPARE(outcome.kind == RecordingOutcome::Kind::diskFull ? outcome.kind : outcome.stoppedBy,
                 RecordingOutcome::Kind::diskFull);
        QCOMPARE(a.said(), QStringLiteral("THE DISK IS FULL \u00b7 RECORDING STOPPED, KEPT UNTIL 00:03"));
    }
    if (callsFull) {
        // The film silent, its sound where it was written, hidden from the
        // Library, and the outcome says where it lies.
        QVERIFY(filmStreamSeconds(saved, AVMEDIA_TYPE_AUDIO) <= 0);
        QCOMPARE(outcome.kind, RecordingOutcome::Kind::soundBeside);
        QCOMPARE(leftInRooms.size(), 1);
        QVERIFY2(leftInRooms.first().startsWith(QLatin1Char('.')), qPrintable(leftInRooms.first()));
        QCOMPARE(outcome.soundPath, rooms + QLatin1Char('/') + leftInRooms.first());
        QVERIFY2(std::abs(wavFileSeconds(outcome.soundPath) - 3) <= 0.1, qPrintable(outcome.soundPath));
        {
            // Post as floop posts what was kept: the film with the sound the
            // outcome says lies in rooms/.
            FakeUploadPlatform platform;
            FloopUploader uploader;
            a.roomModel.postAsFloop(QStringLiteral("tok-room-post"), QStringLiteral("me"), nullptr, &uploader,
                                    QStringLiteral("public"));
            QTRY_COMPARE_WITH_TIMEOUT(a.roomModel.postStatus(), QStringLiteral("POSTED"), 30000);
            const QString posted = m_home->file(QStringLiteral("posted.mp4"));
            writeFile(posted, platform.server.requestsTo(QStringLiteral("/upload/1")).value(0).body);
            const double postedSound = filmStreamSeconds(posted, AVMEDIA_TYPE_AUDIO);
            QVERIFY2(std::abs(postedSound - 3) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound posted", postedSound)));
        }
        if (fullAtNextStart) {
            // No room for the sound's copy yet: it stays as it was, hidden
            // and still the film's, not a recording of its own.
            const RecordingRecovery::Recovery waited = settleAsTheNextStart();
            // The user is told the sound is kept.
            QCOMPARE(waited.soundKeptApart, QStringList{folder});
            const QStringList waiting = QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
            qInfo("after a next start with calls/ still full: rooms/: %s", qPrintable(waiting.join(QStringLiteral(", "))));
            QCOMPARE(waiting, leftInRooms);
            QVERIFY2(std::abs(wavFileSeconds(outcome.soundPath) - 3) <= 0.1, qPrintable(outcome.soundPath));
            const std::optional<QList<RecentRecording>> listedMeanwhile = RecentRecordingList::scan(calls);
            QVERIFY(listedMeanwhile);
            QCOMPARE(listedMeanwhile->size(), 1);
        }
        // The next start, with room again, makes them one recording.
        QVERIFY(QFile::remove(filler));
        settleAsTheNextStart();
        QVERIFY2(QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty(),
                 qPrintable(QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System).join(QLatin1Char(' '))));
        const QStringList after = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        qInfo("after the next start: %s", qPrintable(after.join(QStringLiteral(", "))));
        for (const QString &file : after)
            QVERIFY2(!file.startsWith(QLatin1Char('.')) || isRecoveredMark(folder + QLatin1Char('/') + file),
                     qPrintable(file));
    } else {
        QCOMPARE(leftInRooms, apart ? QStringList{QStringLiteral("filler")} : QStringList());
        for (const QString &file : files)
            QVERIFY2(!file.startsWith(QLatin1Char('.')), qPrintable(file));
    }
    const double inFilm = filmStreamSeconds(saved, AVMEDIA_TYPE_AUDIO);
    QVERIFY2(std::abs(inFilm - 3) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound in the film", inFilm)));
    const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
    QVERIFY(listed);
    QCOMPARE(listed->size(), 1);
    if (full.isEmpty()) {
        QCOMPARE(outcome.kind, RecordingOutcome::Kind::saved);
        return;
    }
    QVERIFY2(std::abs(inFilm - outcome.keptUntilMs / 1000.0) <= 0.5,
             qPrintable(QString::asprintf("kept until %lld ms", outcome.keptUntilMs)));
}

// A film whose pictures cannot take their name at the Stop (a folder stands
// there) is not finished; the sound the page handed over stays with it, in
// the film's folder, not split off as a recording of its own: once the name
// is free again, the next start joins them, one recording with its sound.
void TestRecordingEnds::aFilmThatCannotBeFinishedKeepsItsSoundWithIt_data()
{
    QTest::addColumn<bool>("room");
    QTest::newRow("call") << false;
    QTest::newRow("room") << true;
}

void TestRecordingEnds::aFilmThatCannotBeFinishedKeepsItsSoundWithIt()
{
    QFETCH(bool, room);
    const QString calls = RecentRecordingList::callsDirectory();
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    QVERIFY(QDir().mkpath(calls));
    QVERIFY(QDir().mkpath(rooms));
    FilmPanel panel;
    FakeRecordingPage a(room);
    const QString folder = filmIn(a, panel);
    QVERIFY(!folder.isEmpty());
    const QString blocker = folder + QStringLiteral("/video_only.mp4");
    QVERIFY(QDir().mkpath(blocker + QStringLiteral("/in the way")));
    for (qint64 s = 0; s < 3; ++s)
        a.second(s);
    QTest::qWait(3500);
    a.stop(&panel);
    a.handOver(3 * kRate);
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 60000);

    const RecordingOutcome outcome = a.outcome();
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    qInfo("%s: \"%s\"; %s; rooms/: %s", room ? "room" : "call", qPrintable(a.said()),
          qPrintable(files.join(QStringLiteral(", "))),
          qPrintable(QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System).join(QStringLiteral(", "))));
    QCOMPARE(outcome.kind, RecordingOutcome::Kind::muxFailed);
    QCOMPARE(outcome.severity(), RecordingOutcome::Severity::failure);
    // Nothing finished to post.
    QVERIFY2(!QFileInfo(a.saved()).isFile(), qPrintable(a.saved()));
    // The sound stays with its film: nothing of it in rooms/, nothing listed
    // as a recording of its own.
    QVERIFY(QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    QCOMPARE(QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QFileInfo(folder).fileName()});
    QVERIFY2(files.contains(QStringLiteral("audio.wav")), qPrintable(files.join(QLatin1Char(' '))));
    QVERIFY2(std::abs(wavFileSeconds(folder + QStringLiteral("/audio.wav")) - 3) <= 0.1, "the film's sound, whole");

    // The name is free again, and the program starts anew: one recording,
    // the film with its sound.
    QVERIFY(QDir(blocker).removeRecursively());
    settleAsTheNextStart();
    const QString film = folder + QStringLiteral("/video.mp4");
    const double inFilm = filmStreamSeconds(film, AVMEDIA_TYPE_AUDIO);
    qInfo("after the next start: %.2f s of sound in the film; %s", inFilm,
          qPrintable(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name).join(QStringLiteral(", "))));
    QVERIFY2(std::abs(inFilm - 3) <= 0.1, qPrintable(QString::asprintf("%.2f s of sound in the film", inFilm)));
    QVERIFY(QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
    QVERIFY(listed);
    QCOMPARE(listed->size(), 1);
    QCOMPARE(listed->first().path, film);
}

// A page that goes before it handed over any sound: the recording stops and
// says its sound is lost, a film kept silent, the same for call and room.
void TestRecordingEnds::aPageGoneBeforeAnySoundEndsAlike_data()
{
    QTest::addColumn<bool>("film");
    QTest::addColumn<End>("end");
    QTest::addColumn<bool>("room");
    QTest::addColumn<RecordingOutcome::Kind>("kind");
    for (const bool room : {false, true}) {
        const char *who = room ? ", room" : ", call";
        QTest::addRow("voice, page crash%s", who) << false << End::crash << room << RecordingOutcome::Kind::recordingCut;
        QTest::addRow("voice, page hung at close%s", who)
            << false << End::hang << room << RecordingOutcome::Kind::recordingCut;
        QTest::addRow("film, page crash%s", who) << true << End::crash << room << RecordingOutcome::Kind::soundCut;
    }
}

void TestRecordingEnds::aPageGoneBeforeAnySoundEndsAlike()
{
    QFETCH(bool, film);
    QFETCH(End, end);
    QFETCH(bool, room);
    QFETCH(RecordingOutcome::Kind, kind);
    QVERIFY(QDir().mkpath(RecentRecordingList::callsDirectory()));
    QVERIFY(QDir().mkpath(Paths::recordings() + QStringLiteral("/rooms")));
    FilmPanel panel;
    FakeRecordingPage a(room);
    QString folder;
    if (film) {
        folder = filmIn(a, panel);
        QVERIFY(!folder.isEmpty());
        QTest::qWait(1500);
    } else {
        a.start();
    }
    a.pageGone(pageEndOf(end));
    QTRY_VERIFY_WITH_TIMEOUT(a.done(), 30000);

    const RecordingOutcome outcome = a.outcome();
    const QStringList files = recordingFiles();
    qInfo("%s: \"%s\"; %s", room ? "room" : "call", qPrintable(a.said()), qPrintable(files.join(QStringLiteral(", "))));
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.pageEnd, pageEndOf(end) == SfuRoomManager::PageEnd::crashed ? RecordingOutcome::PageEnd::crashed
                                                                                  : RecordingOutcome::PageEnd::unanswered);
    QCOMPARE(outcome.severity(), RecordingOutcome::Severity::failure);
    if (!film) {
        // Nothing of it reached the disk: nothing is left.
        QCOMPARE(files, QStringList());
        return;
    }
    // The film's pictures, silent, one recording.
    const QString saved = folder + QStringLiteral("/video.mp4");
    QCOMPARE(a.saved(), saved);
    QVERIFY(filmStreamSeconds(saved, AVMEDIA_TYPE_VIDEO) > 0);
    QVERIFY(filmStreamSeconds(saved, AVMEDIA_TYPE_AUDIO) <= 0);
    QVERIFY2(files.contains(QDir(Paths::recordings()).relativeFilePath(saved)), qPrintable(files.join(QLatin1Char(' '))));
}

// The program ends while a recording runs, in a process of its own: Quit and
// SIGTERM save it as the panel's close does (the next start has nothing to
// recover); a kill leaves it to the next start, which recovers it as one
// recording. The call's and the room's, a voice recording and a film, alike:
// nothing on disk at the end is lost.
void TestRecordingEnds::eachEndOfTheProgramIsTheSameForCallAndRoom_data()
{
    QTest::addColumn<ProgramEnd>("how");
    QTest::addColumn<bool>("room");
    QTest::addColumn<bool>("film");
    const std::pair<const char *, ProgramEnd> ends[] = {
        {"Quit", ProgramEnd::quit}, {"SIGTERM", ProgramEnd::term}, {"kill, then the next start", ProgramEnd::kill}};
    for (const auto &[name, how] : ends)
        for (const bool film : {false, true})
            for (const bool room : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2 %3").arg(QLatin1String(name),
                                                                         QLatin1String(room ? "room" : "call"),
                                                                         QLatin1String(film ? "film" : "voice"))))
                    << how << room << film;
}

void TestRecordingEnds::eachEndOfTheProgramIsTheSameForCallAndRoom()
{
    QFETCH(ProgramEnd, how);
    QFETCH(bool, room);
    QFETCH(bool, film);
    // Seconds of sound on disk before the end.
    constexpr double kSeconds = 3;
    const QString calls = RecentRecordingList::callsDirectory();
    const QString rooms = Paths::recordings() + QStringLiteral("/rooms");
    QVERIFY(QDir().mkpath(calls));
    QVERIFY(QDir().mkpath(rooms));

    ChildProcess child;
    QVERIFY(child.start(QStringLiteral(FG_RECORDING_END_CHILD),
                        {QLatin1String(room ? "room" : "call"), QLatin1String(film ? "film" : "voice"),
                         QString::number(kSeconds)},
                        QProcessEnvironment::systemEnvironment()));
    QTRY_VERIFY2_WITH_TIMEOUT(child.says(" s on disk") || !child.running(), child.output().constData(), 60000);
    const QRegularExpressionMatch reported
        = QRegularExpression(QStringLiteral("child: ([0-9.]+) s on disk")).match(QString::fromUtf8(child.output()));
    QVERIFY2(reported.hasMatch(), child.output().constData());
    const double onDiskAtTheEnd = reported.captured(1).toDouble();
    switch (how) {
    case ProgramEnd::quit:
        child.write("quit");
        break;
    case ProgramEnd::term:
        child.signal(SIGTERM);
        break;
    case ProgramEnd::kill:
        child.signal(SIGKILL);
        break;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!child.running(), 90000);
    const QByteArray output = child.output();
    QVERIFY2(child.process().exitStatus() == (how == ProgramEnd::kill ? QProcess::CrashExit : QProcess::NormalExit),
             output.constData());
    // A room's panel is filmed in either mode.
    QCOMPARE(output.contains("child: recording a film"), film || room);
    const bool filmed = film || room;
    // A machine that left the program too little of a processor to save
    // within the end signal's bound: the next start recovers it, as after a
    // kill (unless the save was done by the time the process went).
    const bool atTheBound = output.contains("child: ended at the bound");
    const bool saved = how != ProgramEnd::kill && !atTheBound;

    // The next start: after Quit or SIGTERM nothing to recover; after a kill, the one recording.
    const QStringList recovered = settleAsTheNextStart().recovered;
    qInfo("%s%s", output.constData(), qPrintable(QStringLiteral("recovered: ") + recovered.join(QStringLiteral(", "))));

    // One recording: its sound (a voice recording), or the film's folder with
    // the film and its sound in it, nothing hidden beside it and nothing in rooms/.
    QString recording;
    double sound = 0;
    if (filmed) {
        const QStringList folders = QDir(calls).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        const QString folder = calls + QLatin1Char('/') + folders.first();
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        qInfo("%s: %s", qPrintable(folders.first()), qPrintable(files.join(QStringLiteral(", "))));
        for (const QString &file : files)
            QVERIFY2(!file.startsWith(QLatin1Char('.')) || isRecoveredMark(folder + QLatin1Char('/') + file),
                     qPrintable(file));
        QVERIFY(QDir(rooms).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
        recording = folder + QStringLiteral("/video.mp4");
        sound = filmStreamSeconds(recording, AVMEDIA_TYPE_AUDIO);
        const double pictures = filmStreamSeconds(recording, AVMEDIA_TYPE_VIDEO);
        qInfo("sound %.2f s, pictures %.2f s, %.2f s on disk at the end", sound, pictures, onDiskAtTheEnd);
        QVERIFY2(std::abs(pictures - sound) <= 1.5, qPrintable(QString::asprintf("pictures %.2f s", pictures)));
        // One card in the Library.
        const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(calls);
        QVERIFY(listed);
        QCOMPARE(listed->size(), 1);
        QCOMPARE(listed->first().path, recording);
    } else {
        const QStringList files = recordingFiles();
        QCOMPARE(files.size(), 1);
        recording = Paths::recordings() + QLatin1Char('/') + files.first();
        QVERIFY2(!QFileInfo(recording).fileName().startsWith(QLatin1Char('.')), qPrintable(recording));
        sound = wavFileSeconds(recording);
        qInfo("sound %.2f s, %.2f s on disk at the end", sound, onDiskAtTheEnd);
    }
    // Nothing that was on disk at the end is lost.
    QVERIFY2(sound >= onDiskAtTheEnd - 0.05, qPrintable(QString::asprintf("%.2f s of sound", sound)));

    if (!saved) {
        // Recovered, and so said to the user and marked in the Library.
        if (atTheBound && recovered.isEmpty())
            return;
        QCOMPARE(recovered, QStringList{recording});
        return;
    }
    QVERIFY2(recovered.isEmpty(), qPrintable(recovered.join(QLatin1Char(' '))));
    // Every frame the page handed over up to the end is kept.
    const QRegularExpressionMatch handed
        = QRegularExpression(QStringLiteral("child: handed over (\\d+) frames")).match(QString::fromUtf8(output));
    QVERIFY2(handed.hasMatch(), output.constData());
    const double handedSeconds = handed.captured(1).toDouble() / kRate;
    QVERIFY2(std::abs(sound - handedSeconds) <= 0.1,
             qPrintable(QString::asprintf("%.2f s of sound, %.2f s handed over", sound, handedSeconds)));
    // The outcome the program ended with: saved whole, and where.
    const QRegularExpressionMatch said = QRegularExpression(QStringLiteral("child: outcome (-?\\d+) (-?\\d+) (-?\\d+) (.*)\n"))
                                             .match(QString::fromUtf8(output));
    QVERIFY2(said.hasMatch(), output.constData());
    QCOMPARE(RecordingOutcome::Kind(said.captured(1).toInt()), RecordingOutcome::Kind::saved);
    QCOMPARE(RecordingOutcome::Severity(said.captured(2).toInt()), RecordingOutcome::Severity::ok);
    QCOMPARE(said.captured(4), recording);
    if (const qint64 kept = said.captured(3).toLongLong(); kept >= 0)
        QVERIFY2(std::abs(sound - kept / 1000.0) <= 0.5,
                 qPrintable(QString::asprintf("kept until %lld ms, %.2f s of sound", kept, sound)));
}

QTEST_MAIN(TestRecordingEnds)
#include "tst_recording_ends.moc"
