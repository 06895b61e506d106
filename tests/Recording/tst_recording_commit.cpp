// A recording written as it came takes its name in one last step. When the
// disk fails that step, nothing the user recorded goes: the part stays where
// it lies, the status says where, and the next start makes the recording of it.
#include "AtomicFile.h"
#include "RecordingCommit.h"
#include "RecordingOutcomeText.h"
#include "RecordingRecovery.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>

namespace {
QString root() { return QDir::homePath() + QStringLiteral("/Downloads/floop-grip"); }

void put(const QString &path, const QByteArray &bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

enum class Fails { sync, rename };
} // namespace

Q_DECLARE_METATYPE(Fails)

class TestRecordingCommit : public QObject {
    Q_OBJECT
    std::optional<TestHome> m_home;

private slots:
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }
    void failedCommitKeepsThePartForTheNextStart_data();
    void failedCommitKeepsThePartForTheNextStart();
    void commitNamesTheRecording();
};

void TestRecordingCommit::failedCommitKeepsThePartForTheNextStart_data()
{
    QTest::addColumn<bool>("room");
    QTest::addColumn<Fails>("fails");
    QTest::addColumn<int>("error");
    QTest::newRow("call, I/O error at the sync") << false << Fails::sync << EIO;
    QTest::newRow("call, no room at write-back") << false << Fails::sync << ENOSPC;
    QTest::newRow("call, I/O error at the rename") << false << Fails::rename << EIO;
    QTest::newRow("room, I/O error at the sync") << true << Fails::sync << EIO;
    QTest::newRow("room, no room at write-back") << true << Fails::sync << ENOSPC;
}

// The call's Audio Only sound commits over its folder's video.mp4, the room's
// sound claims the first free room_<mode>_<stamp>.wav: either way a failing
// disk leaves the part, whole, and the next start's recovery names it.
void TestRecordingCommit::failedCommitKeepsThePartForTheNextStart()
{
    QFETCH(bool, room);
    QFETCH(Fails, fails);
    QFETCH(int, error);
    const QByteArray sound = toneWav(1.5);
    const QString stamp = QStringLiteral("2026-01-01_10-00-00");
    const QString part = room ? root() + QStringLiteral("/rooms/.room_voice_") + stamp + QStringLiteral(".wav.part")
                              : root() + QStringLiteral("/calls/call_") + stamp + QStringLiteral("/.audio.wav.part");
    const QString named = room ? root() + QStringLiteral("/rooms/room_voice_") + stamp + QStringLiteral(".wav")
                               : root() + QStringLiteral("/calls/call_") + stamp + QStringLiteral("/video.mp4");
    put(part, sound);
    RecordingCommit::FileCalls calls = RecordingCommit::systemCalls();
    int syncs = 0;
    if (fails == Fails::sync)
        calls.sync = [&](int) { ++syncs; errno = error; return -1; };
    else
        calls.rename = [&](const char *, const char *) { errno = error; return -1; };
    const RecordingCommit::Result result = room ? RecordingCommit::claim(part, AtomicFile::numberedNames(named), calls)
                                                : RecordingCommit::commit(part, named, calls);
    QVERIFY(!result.path);
    QCOMPARE(result.keptPart, part);
    QCOMPARE(result.error, qt_error_string(error));
    QCOMPARE(syncs, fails == Fails::sync ? 1 : 0);
    QCOMPARE(readAll(part), sound);
    QVERIFY(!QFile::exists(named));
    // Said where it is, in the words of the surface that shows it.
    const QString where = QStringLiteral("~/Downloads/floop-grip/") + (room ? QStringLiteral("rooms") : QStringLiteral("calls/call_") + stamp);
    const RecordingOutcome keptAs = RecordingCommit::keptOutcome(result);
    QCOMPARE(keptAs.severity(), RecordingOutcome::Severity::failure);
    const QString status = RecordingOutcomeText::callStatus(keptAs);
    const QString note = RecordingOutcomeText::roomNote(keptAs);
    QVERIFY2(status.startsWith(QStringLiteral("Not saved: cannot write to ") + where), qPrintable(status));
    QVERIFY(status.contains(QFileInfo(part).fileName()));
    QVERIFY2(note.startsWith(QStringLiteral("COULD NOT WRITE TO ") + where), qPrintable(note));
    QVERIFY(note.contains(QFileInfo(part).fileName()));

    // The next start.
    const QStringList kept = RecordingRecovery::settleLeftoverParts(root(), QDateTime::currentDateTime().addSecs(60));
    QCOMPARE(kept, QStringList{named});
    QCOMPARE(readAll(named), sound);
    QVERIFY(!QFile::exists(part));
}

// With a disk that works: the recording under its name, the part gone.
void TestRecordingCommit::commitNamesTheRecording()
{
    const QString folder = root() + QStringLiteral("/calls/call_2026-01-01_10-00-00");
    put(folder + QStringLiteral("/.audio.wav.part"), toneWav(0.5));
    put(folder + QStringLiteral("/video.mp4"), "an empty claim");
    const RecordingCommit::Result over =
        RecordingCommit::commit(folder + QStringLiteral("/.audio.wav.part"), folder + QStringLiteral("/video.mp4"));
    QCOMPARE(over.path, std::optional<QString>(folder + QStringLiteral("/video.mp4")));
    QVERIFY(over.keptPart.isEmpty());
    QCOMPARE(readAll(folder + QStringLiteral("/video.mp4")), toneWav(0.5));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/.audio.wav.part")));

    put(folder + QStringLiteral("/.other.wav.part"), toneWav(0.25));
    const RecordingCommit::Result claimed = RecordingCommit::claim(
        folder + QStringLiteral("/.other.wav.part"), AtomicFile::numberedNames(folder + QStringLiteral("/video.mp4")));
    QCOMPARE(claimed.path, std::optional<QString>(folder + QStringLiteral("/video-2.mp4")));
    QCOMPARE(readAll(folder + QStringLiteral("/video.mp4")), toneWav(0.5));

    // What is no plain file is no recording of ours: refused, and not named as kept.
    QVERIFY(QFile::link(folder + QStringLiteral("/video.mp4"), folder + QStringLiteral("/.link.wav.part")));
    const RecordingCommit::Result link =
        RecordingCommit::commit(folder + QStringLiteral("/.link.wav.part"), folder + QStringLiteral("/x.wav"));
    QVERIFY(!link.path);
    QVERIFY(link.keptPart.isEmpty());
}

QTEST_GUILESS_MAIN(TestRecordingCommit)
#include "tst_recording_commit.moc"
