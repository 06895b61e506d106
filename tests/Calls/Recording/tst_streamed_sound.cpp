#include "AvInput.h"
#include "CallOverlayStyle.h"
#include "CallRecordingController.h"
#include "FakeCallPage.h"
#include "FilmPanel.h"
#include "FilmSound.h"
#include "LaggingPage.h"
#include "PageSoundWriter.h"
#include "QuickRecordingTiming.h"
#include "PageWav.h"
#include "RecentRecordingList.h"
#include "RecordingRecovery.h"
#include "SmallDisk.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QTest>
#include <QWidget>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QtEndian>
#include <QImage>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

// The page's sound reaches the disk piece by piece while it records: what
// came is kept whatever happens after, and nothing waits for the whole.
namespace {
constexpr int kRate = 48000;
// How long a test waits for work done off the GUI thread (writing, syncing,
// encoding and joining the sound): a busy machine's disk and workers take
// seconds where an idle one takes milliseconds. A bound for a hang, not for
// speed: each wait ends as soon as what it waits for holds.
struct Waits {
    static constexpr int workMs = 60000;
};
using Pieces = QList<QPair<int, int>>;

QStringList callFolders()
{
    return QDir(RecentRecordingList::callsDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

QString onlyFolder()
{
    const QStringList folders = callFolders();
    return folders.size() == 1 ? RecentRecordingList::callsDirectory() + QLatin1Char('/') + folders[0] : QString();
}

// The samples of a 16-bit WAV file, past its 44-byte header; empty when the
// header's sizes do not match the file.
QByteArray samplesOf(const QByteArray &wav)
{
    if (wav.size() < 44 || !wav.startsWith("RIFF"))
        return {};
    const quint32 data = qFromLittleEndian<quint32>(wav.constData() + 40);
    if (qint64(data) + 44 != wav.size())
        return {};
    return wav.mid(44);
}

// What a WAV file being written has declared whole: the samples its header
// counts. The writer lays a piece's samples before it rewrites the header, so
// frames past the header's count are a piece still on its way. The header is
// read before the samples, so every frame it counts is already there.
QByteArray declaredSamplesOf(const QByteArray &wav)
{
    if (wav.size() < 44 || !wav.startsWith("RIFF"))
        return {};
    const quint32 data = qFromLittleEndian<quint32>(wav.constData() + 40);
    if (qint64(data) + 44 > wav.size())
        return {};
    return wav.mid(44, data);
}

bool hasSoundTrack(const QString &path)
{
    AvInput film;
    QString error;
    return film.open(path, AvInput::Kind::Film, &error) && film.firstStream(AVMEDIA_TYPE_AUDIO) >= 0;
}

// Hands `seconds` of the beeping microphone to the model in one-second pieces.
QByteArray handPieces(CallRecordingController &model, const FakeCallPage &page, int seconds, qint64 from = 0)
{
    QByteArray all;
    for (int i = 0; i < seconds; ++i) {
        const QByteArray samples = beepSamples(from + qint64(i) * kRate, kRate);
        model.handleRecordingSound(page.soundPiece(from + qint64(i) * kRate, samples), page.page);
        all += samples;
    }
    return all;
}
} // namespace

Q_DECLARE_METATYPE(RecordingMode)
Q_DECLARE_METATYPE(CallRecordingController::PageEnd)

class TestStreamedSound : public QObject {
    Q_OBJECT

private slots:
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void writerLaysEachPieceAtItsPlace_data();
    void writerLaysEachPieceAtItsPlace();
    void holesMoveTheSoundAfterThem_data();
    void holesMoveTheSoundAfterThem();
    void streamedRecordingIsSaved_data();
    void streamedRecordingIsSaved();
    void soundThatCannotTakeItsNameIsKeptForTheNextStart();
    void pageThatGoesKeepsWhatItHandedOver_data();
    void pageThatGoesKeepsWhatItHandedOver();
    void soundOfAFilmThatShowedNothingIsKeptAsItsFile();
    void fullDiskStopsTheRecordingAtOnce();
    void farOffPiecesAreBoundByTheTimeRecorded();
    void aNameNotTheRecordingsOwnStopsIt_data();
    void aNameNotTheRecordingsOwnStopsIt();
    void fullDiskEndsTheFilmWithItsSound();
    void otherWriteErrorsAreSaidAsTheyAre();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestStreamedSound::writerLaysEachPieceAtItsPlace_data()
{
    // Pieces as (at, frames); the file expected as (frames of sound or -frames of silence).
    QTest::addColumn<Pieces>("pieces");
    QTest::addColumn<qint64>("pageStartsAfterFilmMs");
    QTest::addColumn<QList<int>>("expected");
    using P = QPair<int, int>;
    QTest::newRow("in order") << QList<P>{{0, 4800}, {4800, 4800}, {9600, 100}} << qint64(0) << QList<int>{9700};
    QTest::newRow("a piece that leaves room leaves silence")
        << QList<P>{{0, 4800}, {9600, 4800}} << qint64(0) << QList<int>{4800, -4800, 4800};
    QTest::newRow("sound on disk is not laid twice")
        << QList<P>{{0, 4800}, {2400, 4800}} << qint64(0) << QList<int>{7200};
    QTest::newRow("a piece far past the sound so far is dropped")
        << Pieces{{0, 4800}, {4800 + 48000 * 601, 4800}, {4800, 100}} << qint64(0) << QList<int>{4900};
    QTest::newRow("a film's sound starts where the page did")
        << QList<P>{{0, 4800}} << qint64(250) << QList<int>{-12000, 4800};
    QTest::newRow("a page that says it began before its film starts the film")
        << QList<P>{{0, 4800}} << qint64(-250) << QList<int>{4800};
}

void TestStreamedSound::writerLaysEachPieceAtItsPlace()
{
    QFETCH(Pieces, pieces);
    QFETCH(qint64, pageStartsAfterFilmMs);
    QFETCH(QList<int>, expected);
    const QString path = m_home->file(QStringLiteral(".audio.wav.part"));
    const qint64 film = 1700000000000;
    PageSoundWriter writer(path, pageStartsAfterFilmMs ? film : 0);
    QByteArray source;
    for (const auto &[at, frames] : pieces) {
        const QByteArray samples = beepSamples(at, frames);
        QVERIFY(writer.append(at, kRate, film + pageStartsAfterFilmMs, QString::fromLatin1(samples.toBase64())));
        // Between pieces the file is a whole WAV of what has come.
        QTRY_VERIFY_WITH_TIMEOUT(!declaredSamplesOf(readFile(path)).isEmpty(), Waits::workMs);
    }
    // Not pieces: nothing changes.
    QVERIFY(!writer.append(-1, kRate, std::nullopt, QStringLiteral("AAAA")));
    QVERIFY(!writer.append(0, kRate, std::nullopt, QVariant(42)));
    QVERIFY(writer.append(0, kRate, std::nullopt, QStringLiteral("not base64!")));
    std::optional<PageSoundWriter::Result> result;
    writer.finish([&](const PageSoundWriter::Result &r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result, Waits::workMs);
    QVERIFY(result->error.isEmpty());

    QByteArray want;
    qint64 at = 0;
    for (const int stretch : expected) {
        want += stretch < 0 ? QByteArray(-stretch * 2, '\0') : beepSamples(at, stretch);
        at += std::abs(stretch);
    }
    // Silence before the page's sound does not count as the page's frames.
    if (!expected.isEmpty() && expected.first() < 0) {
        want = QByteArray(-expected.first() * 2, '\0') + beepSamples(0, expected.at(1));
    }
    const QByteArray got = samplesOf(readFile(path));
    QCOMPARE(got.size(), want.size());
    QVERIFY(got == want);
    QCOMPARE(result->frames, qint64(want.size() / 2));
}

using Steps = QList<QList<qint64>>;

void TestStreamedSound::holesMoveTheSoundAfterThem_data()
{
    // Steps: {at, frames, source frame} a piece, {at, frames} a hole the page
    // found; the file expected as {source frame, frames} (-1: silence).
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<Steps>("expected");
    const qint64 s = kRate;
    QTest::newRow("a hole before sound handed over moves that sound")
        << Steps{{0, 4800, 0}, {4800, 4800, 4800}, {2400, 1200}, {10800, 4800, 9600}}
        << Steps{{0, 2400}, {-1, 1200}, {2400, 12000}};
    QTest::newRow("a hole where the sound so far ends is the next piece's to leave")
        << Steps{{0, 4800, 0}, {4800, 1200}, {6000, 4800, 4800}} << Steps{{0, 4800}, {-1, 1200}, {4800, 4800}};
    QTest::newRow("two holes, one inside the other's moved sound")
        << Steps{{0, 9600, 0}, {1000, 500}, {5000, 700}, {10800, 100, 9600}}
        << Steps{{0, 1000}, {-1, 500}, {1000, 3500}, {-1, 700}, {4500, 5200}};
    QTest::newRow("the first sound from before the page's start goes")
        << Steps{{0, 9600, 0}, {0, -2400}, {7200, 100, 9600}} << Steps{{2400, 7300}};
    QTest::newRow("a hole said too late goes where the sound can still move")
        << Steps{{0, 40 * s, 0}, {s, s}, {41 * s, s, 40 * s}} << Steps{{0, 10 * s}, {-1, s}, {10 * s, 31 * s}};
}

// The page hands its sound over at once and says later where some went
// missing: silence goes in there and the sound after it moves on, in the
// sound file and in the sound encoded for the film.
void TestStreamedSound::holesMoveTheSoundAfterThem()
{
    QFETCH(Steps, steps);
    QFETCH(Steps, expected);
    const QString path = m_home->file(QStringLiteral(".audio.wav.part"));
    const qint64 film = 1700000000000;
    // The steps' minutes of sound come at once: laid however far ahead of
    // the time recorded they are.
    PageSoundWriter writer(path, film, QElapsedTimer(), qint64(3600) * 1000);
    for (const QList<qint64> &step : steps) {
        if (step.size() == 2) {
            QVERIFY(writer.insertSilence(step.at(0), step.at(1)));
            continue;
        }
        for (qint64 done = 0; done < step.at(1); done += kRate) {
            const qint64 n = std::min<qint64>(kRate, step.at(1) - done);
            QVERIFY(writer.append(step.at(0) + done, kRate, film,
                                  QString::fromLatin1(beepSamples(step.at(2) + done, int(n)).toBase64())));
        }
    }
    std::optional<PageSoundWriter::Result> result;
    writer.finish([&](const PageSoundWriter::Result &r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result, Waits::workMs);
    QVERIFY(result->error.isEmpty());
    QByteArray want;
    for (const QList<qint64> &stretch : expected)
        want += stretch.at(0) < 0 ? QByteArray(stretch.at(1) * 2, '\0') : beepSamples(stretch.at(0), int(stretch.at(1)));
    const QByteArray got = samplesOf(readFile(path));
    QCOMPARE(got.size(), want.size());
    QVERIFY(got == want);
    // The film's sound was encoded from the file as it lies: whole, to its end.
    QVERIFY(!result->encodedPath.isEmpty());
    AvInput encoded;
    QString error;
    QVERIFY2(encoded.open(result->encodedPath, AvInput::Kind::EncodedSound, &error), qPrintable(error));
    // Its zeros' stretches were found as it was encoded, as reading the file finds them.
    QVERIFY(result->dropouts);
    const PageWav::Dropouts read = PageWav::dropoutsOfFile(path, PageWav::gapSeconds);
    QVERIFY(result->dropouts->stretches == read.stretches);
    QCOMPARE(result->dropouts->seconds, read.seconds);
    QCOMPARE(result->dropouts->leading, read.leading);
}

void TestStreamedSound::streamedRecordingIsSaved_data()
{
    QTest::addColumn<RecordingMode>("mode");
    QTest::newRow("audio only") << RecordingMode::audioOnly;
    QTest::newRow("guest video") << RecordingMode::guestVideo;
}

void TestStreamedSound::streamedRecordingIsSaved()
{
    QFETCH(RecordingMode, mode);
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const bool film = RecordingModes::capturesWindow(mode);
    model.startRecording(mode, &panel, page.hooks());
    if (film)
        QTRY_VERIFY_WITH_TIMEOUT(model.callRecorder()->frameCount() >= 3, Waits::workMs);
    const QByteArray sound = handPieces(model, page, 3);
    // The sound is on disk before the stop.
    const QString folder = film ? QFileInfo(*model.savedRecordingPath()).absolutePath() : QString();
    if (film)
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(folder + QStringLiteral("/.audio.wav.part")).size(), qint64(44 + sound.size()), Waits::workMs);
    model.stopRecording(&panel, page.hooks());
    model.handleRecordingComplete(page.handOverStreamed(sound.size() / 2), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(model.recordingStatus().startsWith(QStringLiteral("Saved")), Waits::workMs);
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::ok);
    const QString saved = onlyFolder();
    QVERIFY(!saved.isEmpty());
    QVERIFY(!QFile::exists(saved + QStringLiteral("/.audio.wav.part")));
    if (film) {
        // The sound encoded as it came is the film's, whole; nothing of it stays behind.
        const double seconds = filmSoundSeconds(saved + QStringLiteral("/video.mp4"));
        QVERIFY2(std::abs(seconds - 3.0) < 0.05, qPrintable(QString::number(seconds)));
        QVERIFY(!QFile::exists(saved + QStringLiteral("/.audio.aac.part")));
        QVERIFY(samplesOf(readFile(saved + QStringLiteral("/audio.wav"))) == sound);
    } else {
        QVERIFY(samplesOf(readFile(saved + QStringLiteral("/video.mp4"))) == sound);
        QVERIFY(model.recordingData() && samplesOf(*model.recordingData()) == sound);
    }
}

// An Audio Only recording whose last step fails (here its rename, a folder
// standing at its name) is not thrown away: the sound stays as the part it
// was written to, the status says where, and the next start saves it.
void TestStreamedSound::soundThatCannotTakeItsNameIsKeptForTheNextStart()
{
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    model.startRecording(RecordingMode::audioOnly, nullptr, page.hooks());
    const QByteArray sound = handPieces(model, page, 3);
    QTRY_VERIFY_WITH_TIMEOUT(!onlyFolder().isEmpty(), Waits::workMs);
    const QString folder = onlyFolder();
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(folder + QStringLiteral("/.audio.wav.part")).size(), qint64(44 + sound.size()), Waits::workMs);
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/video.mp4/in the way")));
    model.stopRecording(nullptr, page.hooks());
    model.handleRecordingComplete(page.handOverStreamed(sound.size() / 2), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), Waits::workMs);
    const QString status = model.recordingStatus();
    QVERIFY2(status.startsWith(QStringLiteral("Not saved: cannot write to ~/Downloads/floop-grip/calls/")
                               + QFileInfo(folder).fileName()),
             qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral(".audio.wav.part")), qPrintable(status));
    QVERIFY(!model.savedRecordingPath());
    QVERIFY(samplesOf(readFile(folder + QStringLiteral("/.audio.wav.part"))) == sound);

    // The next start, with the way clear.
    QVERIFY(QDir(folder + QStringLiteral("/video.mp4")).removeRecursively());
    const QStringList kept = RecordingRecovery::settleLeftoverParts(QFileInfo(RecentRecordingList::callsDirectory()).absolutePath(),
                                                                   QDateTime::currentDateTime().addSecs(60));
    QCOMPARE(kept, QStringList{folder + QStringLiteral("/video.mp4")});
    QVERIFY(samplesOf(readFile(folder + QStringLiteral("/video.mp4"))) == sound);
}

// A film that showed nothing leaves its page's sound as the recording: the
// sound file is moved into a folder of its own and kept as that file, never
// read back whole, and the film's emptied folder does not stay behind.
void TestStreamedSound::soundOfAFilmThatShowedNothingIsKeptAsItsFile()
{
    CallRecordingController::Timing timing = quickRecordingTiming();
    timing.audioWaitMs = 30000; // the sound is written out on a busy machine's workers
    CallRecordingController model(timing);
    FakeCallPage page;
    QWidget panel;
    panel.resize(90, 160); // never on screen: the film gets no picture
    model.startRecording(RecordingMode::guestVideo, &panel, page.hooks());
    QVERIFY(model.callRecorder()->isRecording());
    const QByteArray sound = handPieces(model, page, 3);
    model.stopRecording(&panel, page.hooks());
    model.handleRecordingComplete(page.handOverStreamed(sound.size() / 2), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(model.recordingStatus().startsWith(QStringLiteral("Film showed nothing")), Waits::workMs);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), Waits::workMs);
    QCOMPARE(model.recordingStatus(), CallRecordingController::soundOnlyStatus(44 + sound.size()));
    QCOMPARE(model.recordingMode(), RecordingMode::audioOverThumbnail);

    // Kept as the saved file, not as bytes in memory.
    QVERIFY(model.savedRecordingPath());
    QCOMPARE(model.recordingFile(), model.savedRecordingPath());
    const QString saved = onlyFolder();
    QVERIFY2(!saved.isEmpty(), qPrintable(callFolders().join(QLatin1Char(' '))));
    QCOMPARE(*model.savedRecordingPath(), saved + QStringLiteral("/video.mp4"));
    QVERIFY(samplesOf(readFile(saved + QStringLiteral("/video.mp4"))) == sound);
    QVERIFY(model.recordingData() && samplesOf(*model.recordingData()) == sound);
    QCOMPARE(QDir(saved).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("video.mp4")});
}

void TestStreamedSound::pageThatGoesKeepsWhatItHandedOver_data()
{
    using PageEnd = CallRecordingController::PageEnd;
    QTest::addColumn<RecordingMode>("mode");
    QTest::addColumn<PageEnd>("why");
    QTest::addColumn<bool>("duringRecording");
    QTest::newRow("audio, crash while recording") << RecordingMode::audioOnly << PageEnd::crashed << true;
    QTest::newRow("film, crash while recording") << RecordingMode::fullAV << PageEnd::crashed << true;
    QTest::newRow("film, reload while recording") << RecordingMode::guestVideo << PageEnd::reloaded << true;
    QTest::newRow("film, crash before the hand-over") << RecordingMode::guestVideo << PageEnd::crashed << false;
    QTest::newRow("audio, reload before the hand-over") << RecordingMode::audioOnly << PageEnd::reloaded << false;
}

void TestStreamedSound::pageThatGoesKeepsWhatItHandedOver()
{
    using PageEnd = CallRecordingController::PageEnd;
    QFETCH(RecordingMode, mode);
    QFETCH(PageEnd, why);
    QFETCH(bool, duringRecording);
    CallRecordingController::Timing timing = quickRecordingTiming();
    timing.recordingTickMs = 1000;
    // The page's going ends the wait, not the clock, which runs well past
    // the test's own wait.
    timing.audioWaitMs = 2 * Waits::workMs;
    CallRecordingController model(timing);
    FakeCallPage page;
    page.page = 3;
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const bool film = RecordingModes::capturesWindow(mode);
    model.startRecording(mode, &panel, page.hooks());
    if (film)
        QTRY_VERIFY_WITH_TIMEOUT(model.callRecorder()->frameCount() >= 3, Waits::workMs);
    QTRY_VERIFY_WITH_TIMEOUT(model.recordingSeconds() >= 2, Waits::workMs);
    const QByteArray sound = handPieces(model, page, 2);
    if (!duringRecording)
        model.stopRecording(&panel, page.hooks());
    model.pageGone(page.page, why);
    QVERIFY(!model.isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing() && !model.awaitsPageSound(), Waits::workMs);

    const QString status = model.recordingStatus();
    QVERIFY2(model.recordingData(), qPrintable(status));
    // Said in red, with the recording's time where its sound ends.
    QVERIFY2(status.endsWith(QStringLiteral("; the sound after it is lost")), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral(" at 00:0")), qPrintable(status));
    QVERIFY2(status.startsWith(QStringLiteral("Saved ")), qPrintable(status));
    QVERIFY(status.contains(why == PageEnd::crashed ? QStringLiteral("the call page crashed at")
                                                    : QStringLiteral("the call page reloaded or closed at")));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    const QString saved = onlyFolder();
    if (film) {
        QVERIFY(hasSoundTrack(saved + QStringLiteral("/video.mp4")));
        QVERIFY(samplesOf(readFile(saved + QStringLiteral("/audio.wav"))) == sound);
    } else {
        QVERIFY(samplesOf(readFile(saved + QStringLiteral("/video.mp4"))) == sound);
    }
}

void TestStreamedSound::fullDiskStopsTheRecordingAtOnce()
{
    if (::geteuid() != 0)
        QSKIP("mounting the small disk the recording fills needs root");
    QDir().mkpath(RecentRecordingList::callsDirectory());
    SmallDisk disk(RecentRecordingList::callsDirectory(), 2);
    QVERIFY(disk.mounted());
    CallRecordingController::Timing timing = quickRecordingTiming();
    timing.soundAheadMs = 3600 * 1000; // a minute of pieces handed over at once
    CallRecordingController model(timing);
    FakeCallPage page;
    QWidget panel;
    model.startRecording(RecordingMode::audioOnly, &panel, page.hooks());
    // Pieces until the disk takes no more; the page is told to stop at once.
    qint64 at = 0;
    for (int i = 0; i < 60 && model.isRecording(); ++i) {
        const QByteArray samples = beepSamples(at, kRate);
        model.handleRecordingSound(page.soundPiece(at, samples), page.page);
        at += kRate;
        QTest::qWait(20);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!model.isRecording(), Waits::workMs);
    QVERIFY(page.calls.contains(QStringLiteral("stop")));
    QVERIFY2(model.recordingStatus().startsWith(QStringLiteral("Recording stopped: the disk is full; the sound until 00:")),
             qPrintable(model.recordingStatus()));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    // What reached the disk is kept as the recording, and still said.
    model.handleRecordingSound(page.soundPiece(at, beepSamples(at, kRate)), page.page);
    model.handleRecordingComplete(page.handOverStreamed(at), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), Waits::workMs);
    QVERIFY2(model.recordingStatus().startsWith(QStringLiteral("Recording stopped: the disk is full")),
             qPrintable(model.recordingStatus()));
    const QString saved = onlyFolder();
    const QByteArray kept = samplesOf(readFile(saved + QStringLiteral("/video.mp4")));
    QVERIFY(kept.size() >= kRate * 2);
    QVERIFY(kept == beepSamples(0, int(kept.size() / 2)));
}

void TestStreamedSound::farOffPiecesAreBoundByTheTimeRecorded()
{
    // A page that steps its pieces just under any one-step limit, ten times
    // over: none of them may lie past the time the recording has run.
    const QString path = m_home->file(QStringLiteral(".audio.wav.part"));
    QElapsedTimer recording;
    recording.start();
    PageSoundWriter writer(path, 0, recording);
    QVERIFY(writer.append(0, kRate, std::nullopt, QString::fromLatin1(beepSamples(0, kRate).toBase64())));
    for (int i = 1; i <= 10; ++i) {
        const qint64 at = qint64(i) * 599 * kRate;
        QVERIFY(writer.append(at, kRate, std::nullopt, QString::fromLatin1(beepSamples(at, 4800).toBase64())));
    }
    // A piece at its right place after them is still laid.
    QVERIFY(writer.append(kRate, kRate, std::nullopt, QString::fromLatin1(beepSamples(kRate, kRate).toBase64())));
    std::optional<PageSoundWriter::Result> result;
    writer.finish([&](const PageSoundWriter::Result &r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result, Waits::workMs);
    const qint64 boundMs = recording.elapsed() + 10000;
    const qint64 size = QFileInfo(path).size();
    qInfo("ten pieces 599 s apart: a file of %lld bytes, %lld ms of sound, after %lld ms",
          size, result->writtenMs(), recording.elapsed());
    QVERIFY2(result->writtenMs() <= boundMs, qPrintable(QString::number(result->writtenMs())));
    QVERIFY(size <= 44 + boundMs * kRate / 1000 * 2);
    QCOMPARE(result->frames, qint64(2 * kRate));
    QVERIFY(samplesOf(readFile(path)) == beepSamples(0, 2 * kRate));
}

void TestStreamedSound::aNameNotTheRecordingsOwnStopsIt_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("a link as .audio.aac.part") << QStringLiteral("link");
    QTest::newRow("a FIFO as .audio.wav.part") << QStringLiteral("fifo");
    QTest::newRow("the folder swapped for a link to an older call's") << QStringLiteral("folder");
}

void TestStreamedSound::aNameNotTheRecordingsOwnStopsIt()
{
    QFETCH(QString, planted);
    // Another of the user's files, and an older call whose files must stay as they are.
    const QString precious = m_home->file(QStringLiteral("precious.txt"));
    {
        QFile f(precious);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a file the recording must never write");
    }
    const QString older = RecentRecordingList::callsDirectory() + QStringLiteral("/call_2001-01-01_00-00-00");
    QVERIFY(QDir().mkpath(older));
    for (const char *name : {"video.mp4", "audio.wav", "thumbnail.jpg"}) {
        QFile f(older + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("the older call's ") + name);
    }
    const auto fingerprint = [&] {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const QStringList names = QDir(older).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                                        QDir::Name);
        for (const QString &name : names)
            hash.addData((name + QLatin1Char(':')).toUtf8() + readFile(older + QLatin1Char('/') + name));
        hash.addData(readFile(precious));
        return hash.result();
    };
    const QByteArray before = fingerprint();

    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    model.startRecording(RecordingMode::guestVideo, &panel, page.hooks());
    QTRY_VERIFY_WITH_TIMEOUT(model.callRecorder()->frameCount() >= 3, Waits::workMs);
    const QString folder = QFileInfo(*model.savedRecordingPath()).absolutePath();
    if (planted == QLatin1String("link")) {
        QVERIFY(QFile::link(precious, folder + QStringLiteral("/.audio.aac.part")));
    } else if (planted == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(folder + QStringLiteral("/.audio.wav.part")).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().rename(folder, folder + QStringLiteral("-moved")));
        QVERIFY(QFile::link(older, folder));
    }
    handPieces(model, page, 2);
    // Refused at once, in red; the page is told to stop.
    QTRY_VERIFY_WITH_TIMEOUT(!model.isRecording(), Waits::workMs);
    QVERIFY2(model.recordingStatus().startsWith(QStringLiteral("Recording stopped: ")), qPrintable(model.recordingStatus()));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    QVERIFY(page.calls.contains(QStringLiteral("stop")));
    model.handleRecordingComplete(page.handOverStreamed(2 * kRate), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing() && !model.awaitsPageSound(), Waits::workMs);
    qInfo("%s", qPrintable(model.recordingStatus()));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    // Nothing was written through what was planted, nor into the older call.
    QVERIFY(fingerprint() == before);
    // Nor is what it filmed until then a recording: nothing offered for
    // posting, nothing listed beside the older call.
    QVERIFY(!model.savedRecordingPath());
    QVERIFY(!model.hasRecording());
    const std::optional<QList<RecentRecording>> listed = RecentRecordingList::scan(RecentRecordingList::callsDirectory());
    QVERIFY(listed);
    QStringList names;
    for (const RecentRecording &r : *listed)
        names << r.filename;
    // (A link planted in the folder's place is the planter's, listed as what it leads to.)
    QStringList expected{QFileInfo(older).fileName()};
    if (planted == QLatin1String("folder"))
        expected << QFileInfo(folder).fileName();
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    if (planted == QLatin1String("fifo")) {
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(folder + QStringLiteral("/.audio.wav.part")).constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
    }
}

// A Full A/V film whose sound fills the disk: the pictures end with the
// sound that reached the disk (the page hands its sound over seconds after
// it was heard), the end state names the disk, and no cut or empty
// thumbnail is left as if whole.
void TestStreamedSound::fullDiskEndsTheFilmWithItsSound()
{
    if (::geteuid() != 0)
        QSKIP("mounting the small disk the recording fills needs root");
    QDir().mkpath(RecentRecordingList::callsDirectory());
    SmallDisk disk(RecentRecordingList::callsDirectory(), 3);
    QVERIFY(disk.mounted());
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    model.startRecording(RecordingMode::fullAV, &panel, page.hooks());
    QVERIFY(model.callRecorder()->isRecording());
    const qint64 startedAt = model.callRecorder()->filmStartedAtMs();
    // The film runs; then a filler leaves the disk little room, and the
    // page's pieces come 2 s behind the film, as a page holds them back.
    QTest::qWait(3000);
    QVERIFY(SmallDisk::fillLeaving(RecentRecordingList::callsDirectory() + QStringLiteral("/filler"), 400 * 1024));
    const qint64 at = LaggingPage::handUntilStopped(
        startedAt, 120, [&model] { return !model.isRecording(); }, [&](qint64 from, qint64 frames) {
            model.handleRecordingSound(page.soundPiece(from, beepSamples(from, int(frames)), kRate, startedAt), page.page);
        });
    QTRY_VERIFY_WITH_TIMEOUT(!model.isRecording(), Waits::workMs);
    model.handleRecordingComplete(page.handOverStreamed(at), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing() && !model.awaitsPageSound(), Waits::workMs);
    const QString status = model.recordingStatus();
    qInfo("full disk, a film: %s", qPrintable(status));
    QVERIFY2(status.startsWith(QStringLiteral("Recording stopped: the disk is full")), qPrintable(status));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    const QString folder = onlyFolder();
    QVERIFY(!folder.isEmpty());
    // A thumbnail is whole or not there.
    if (QFileInfo::exists(folder + QStringLiteral("/thumbnail.jpg")))
        QVERIFY(!QImage(folder + QStringLiteral("/thumbnail.jpg")).isNull());
    const QString film = folder + QStringLiteral("/video.mp4");
    if (hasSoundTrack(film)) {
        AvInput input;
        QString error;
        QVERIFY(input.open(film, AvInput::Kind::Film, &error));
        const AVStream *video = input.get()->streams[input.firstStream(AVMEDIA_TYPE_VIDEO)];
        const AVStream *audio = input.get()->streams[input.firstStream(AVMEDIA_TYPE_AUDIO)];
        const double pictures = double(video->duration) * av_q2d(video->time_base);
        const double sound = double(audio->duration) * av_q2d(audio->time_base);
        qInfo("full disk, a film: %.2f s of pictures, %.2f s of sound", pictures, sound);
        QVERIFY2(pictures <= sound + 0.25, qPrintable(QString::asprintf("%.2f s of pictures over %.2f s of sound", pictures, sound)));
    }
}

// A folder that takes no writes for another reason than a full disk (here
// read-only) is said as it is, never as a full disk, and nothing is left.
void TestStreamedSound::otherWriteErrorsAreSaidAsTheyAre()
{
    const QString calls = RecentRecordingList::callsDirectory();
    QVERIFY(QDir().mkpath(calls));
    std::optional<SmallDisk> disk;
    QString why;
    if (::geteuid() == 0) {
        // Root writes through any permission: the folder is a read-only file system.
        disk.emplace(calls, 2);
        QVERIFY(disk->mounted());
        QVERIFY(disk->makeReadOnly());
        why = QStringLiteral("Read-only file system");
    } else {
        QVERIFY(::chmod(QFile::encodeName(calls).constData(), 0555) == 0);
        why = QStringLiteral("Permission denied");
    }
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    QWidget panel;
    model.startRecording(RecordingMode::audioOnly, &panel, page.hooks());
    model.handleRecordingSound(page.soundPiece(0, beepSamples(0, kRate)), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isRecording(), Waits::workMs);
    QVERIFY(page.calls.contains(QStringLiteral("stop")));
    const QString said = QStringLiteral("Recording stopped: could not write to ~/Downloads/floop-grip/calls (") + why
                       + QStringLiteral("); nothing was kept");
    QCOMPARE(model.recordingStatus(), said);
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    model.handleRecordingComplete(page.handOverStreamed(kRate), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), Waits::workMs);
    QCOMPARE(model.recordingStatus(), said);
    QVERIFY(callFolders().isEmpty());
    if (!disk)
        ::chmod(QFile::encodeName(calls).constData(), 0755);
}

QTEST_MAIN(TestStreamedSound)
#include "tst_streamed_sound.moc"
