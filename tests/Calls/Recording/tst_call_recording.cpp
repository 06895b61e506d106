/*
 * Runs the call recording code from the press of record to the posted upload, with a fake call
 * page handing over the sound and a fake upload platform taking the requests. A typical test calls
 * startRecording() and stopRecording() on the controller, passes the page's answer to
 * handleRecordingComplete(), and waits for isFinishing() to turn false before it reads the status,
 * the bytes and the folders on disk. Posting tests go on through CallRecordingPoster and compare
 * what the server received with what was recorded. The last tests cover the list of recent
 * recordings read from the same calls folder. The tests share the home and platform that init()
 * makes anew, and their counts of folders and requests rely on that.
 */
#include "AvInput.h"
#include "CallManager.h"
#include "CallRecorder.h"
#include "CallRecordingController.h"
#include "CallOverlayStyle.h"
#include "CallRecordingPoster.h"
#include "CameraManager.h"
#include "Endpoints.h"
#include "FakeCallPage.h"
#include "FilmPanel.h"
#include "FakeHttpServer.h"
#include "FakeUploadPlatform.h"
#include "FloopUploader.h"
#include "PeakResident.h"
#include "QuickRecordingTiming.h"
#include "RecentRecordingList.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QJsonArray>
#include <QPalette>
#include <QJsonDocument>
#include <QJsonObject>
#include <QCryptographicHash>
#include <QDir>
#include <cstring>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QWidget>
#include <cmath>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// Passed to each post in these tests; postStagesEachMode() checks that the create request carries
// it behind the word Bearer in its Authorization header.
const QString kToken = QStringLiteral("tok-secret");

// Byte i is i * 7 mod 253: 0, 7, 14 and so on up to 252 at i = 36, then 6 at i = 37. The run
// repeats after 253 bytes, which divides no power of two, so data shifted by a block of such a
// size does not compare equal.
QByteArray pattern(qint64 size)
{
    // The array starts with undefined contents, so the loop below has to write each of its bytes.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 253);
    return bytes;
}

// Gives bare folder names, not paths, and leaves out files lying directly in the calls folder. A
// calls folder that does not exist also gives an empty list, so isEmpty() holds both when nothing
// was made and when what was made has been cleared away.
QStringList callFolders()
{
    return QDir(RecentRecordingList::callsDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Lists the folders in which a post lays out its files before the upload. As directories alone
// count, the filler file that one test puts in the same place does not disturb the count.
QStringList stagingFolders()
{
    return QDir(QDir::homePath() + QStringLiteral("/Downloads/floop")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// A file that cannot be opened gives the same empty array as an empty file. Compare the result
// with bytes that are not empty, or a missing file passes for a right one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the missing parent folders first, so a test can name a file in a call folder that does not
// exist yet. A failed QVERIFY in here marks the test as failed but returns from this helper alone;
// the calling test runs on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Sets the modification time through an open file, as setFileTime() requires. ReadWrite keeps the
// contents, where WriteOnly alone would cut the file to nothing. Call it after the last write,
// since writing moves the time on again.
void setDate(const QString &path, const QDateTime &when)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
}

// A recording is dated by its birth time where the file system keeps one, else
// by its modification time. Tests order their files both ways: they set the
// modification time and let the file-system clock (a few milliseconds coarse)
// move on before the next file is made.
void nextBirth() { QThread::msleep(12); }

// A panel whose film shows something (one flat colour counts as nothing).
bool hasSoundTrack(const QString &path)
{
    AvInput film;
    QString error;
    // A file that cannot be opened counts as having no sound track. A test that expects false
    // therefore needs another check that the film is there, such as its size or its bytes.
    return film.open(path, AvInput::Kind::Film, &error) && film.firstStream(AVMEDIA_TYPE_AUDIO) >= 0;
}

// A guest video film saved silent, its sound still to come from `page`.
bool filmSavedSilent(CallRecordingController &model, QWidget &panel, FakeCallPage &page)
{
    // Waits for three pictures before the stop, because a film without pictures is not kept at
    // all. The page is told to stop but hands nothing over, so the controller's wait for sound
    // runs out. The model needs lateSoundTiming() or similar for that to happen soon, and the
    // panel has to be on screen with more than one colour. False means that a wait timed out.
    model.startRecording(RecordingMode::guestVideo, &panel, page.hooks());
    if (!QTest::qWaitFor([&] { return model.callRecorder()->frameCount() >= 3; }, 15000))
        return false;
    model.stopRecording(&panel, page.hooks());
    return QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Film saved silent")); }, 15000)
        && model.soundPending();
}

// Splits the two waits for the page's sound: after 200 ms the film is saved silent, while sound
// that comes within 60 s is still taken for it. The parts that grow with the recording's length
// are set to zero, so both limits are the same however long a slow machine films.
CallRecordingController::Timing lateSoundTiming()
{
    CallRecordingController::Timing timing = quickRecordingTiming();
    timing.audioWaitMs = 200;
    timing.audioWaitPerRecordedSecondMs = 0;
    timing.handOverLimitMs = 60000;
    timing.handOverLimitPerRecordedSecondMs = 0;
    return timing;
}

// An invalid QVariant leaves its key out altogether. pageData({}) is thus an empty map, while
// pageData(42) has a data key whose value is not text; the two take different ways through the
// controller's checks.
QVariantMap pageData(const QVariant &data, const QVariant &thumbnail = {})
{
    QVariantMap map;
    if (data.isValid())
        map.insert(QStringLiteral("data"), data);
    if (thumbnail.isValid())
        map.insert(QStringLiteral("thumbnail"), thumbnail);
    return map;
}

} // namespace

// Lets QtTest carry this enum in a data column: addColumn() and QFETCH need its meta type. It has
// to stand outside any namespace and ahead of the first such use.
Q_DECLARE_METATYPE(CallRecordingController::PageEnd)

class TestCallRecording : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this before each test function and again before each row of a data-driven one,
    // with cleanup() after it, so no row sees the folders or requests of the row before.
    void init();
    void cleanup();

    void modesKeepTheirLabels();
    // QtTest pairs a slot ending in _data with the slot of the same name without it: the first
    // fills a table, and the second runs once for each row and reads it with QFETCH. Renaming one
    // without the other breaks the pair.
    void audioModeSavesThePageRecording_data();
    void audioModeSavesThePageRecording();
    void unusablePageData_data();
    void unusablePageData();
    void pageRecordingWithoutSoundIsNoRecording_data();
    void pageRecordingWithoutSoundIsNoRecording();
    void soundPlacementTrustsOnlyAStampInsideTheFilm();
    void pageSoundWithGapsIsSaid_data();
    void pageSoundWithGapsIsSaid();
    void startClearsTheLastRecording();
    void filmModeWithoutFilmSavesThePageRecording();
    void failedSaveKeepsTheRecording();
    void recordingsInOneSecondGetFoldersOfTheirOwn_data();
    void recordingsInOneSecondGetFoldersOfTheirOwn();
    void filmWithoutFramesIsNoFilm_data();
    void filmWithoutFramesIsNoFilm();
    void fullAVTogglesCleanModeAndWindowButtons();
    void pageIsToldBeforeTheFilmStarts_data();
    void pageIsToldBeforeTheFilmStarts();
    void pageReloadTellsWaitingRecordingsAtOnce_data();
    void pageReloadTellsWaitingRecordingsAtOnce();

    void postWithoutRecordingOnlyLogs();
    void postStagesEachMode_data();
    void postStagesEachMode();
    void postOfAudioOverThumbnailMakesAVideo();
    void recentRecordingOverrideWins();
    void largeFilmIsPostedFromItsFile();
    void failedUploadEndsTheWatch_data();
    void failedUploadEndsTheWatch();
    void postWaitsForAnotherPostAndFollowsItsOwn();
    void postOutcomesStayWithTheirCall();
    void postWaitsForTheFilmsSound_data();
    void postWaitsForTheFilmsSound();
    void lateSoundThatCannotBeWrittenIsSaidAndKept_data();
    void lateSoundThatCannotBeWrittenIsSaidAndKept();
    void postWithoutRoomForTheSoundSaysItWentSilent();
    void recentFilmWithoutSoundIsPostedAsSuch();
    void joinOpensOnlyRegularFiles_data();
    void joinOpensOnlyRegularFiles();

    void scanRules();
    void scanKeepsTenNewestAndListsFolders();
    void scanDatesByBirthElseModification();
    void missingFolderKeepsTheList();
    void monitorRescans();

private:
    // Held by pointer so that each test can get a new one. init() makes it ahead of the platform,
    // and cleanup() gives the platform up first.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeUploadPlatform> m_platform;
};

void TestCallRecording::init()
{
    m_home = std::make_unique<TestHome>();
    m_platform = std::make_unique<FakeUploadPlatform>();
    // The id ends up in the watch link: tests that post successfully expect a link that ends in
    // watch/floop-7.
    m_platform->floopId = QStringLiteral("floop-7");
    // Larger than the recordings posted in these tests, so each goes up as one part and the body
    // sent to /upload/1 is the whole file. The large film test sets its own smaller size.
    m_platform->chunkSize = 50000000;
}

void TestCallRecording::cleanup()
{
    // The reverse of the order in init(), so the platform never stands without the home it was
    // made in.
    m_platform.reset();
    m_home.reset();
}

void TestCallRecording::modesKeepTheirLabels()
{
    // The round trip also catches two modes with one label: fromRawValue() could give back just
    // one of them, and the other would fail here.
    for (RecordingMode mode : RecordingModes::allCases())
        QCOMPARE(RecordingModes::fromRawValue(RecordingModes::rawValue(mode)), std::optional<RecordingMode>(mode));
    QCOMPARE(RecordingModes::rawValue(RecordingMode::fullAV), QStringLiteral("Full A/V (Video Podcast)"));
    // A label has to match in its letter case too, and a null string is no mode. Neither falls
    // back to a default mode.
    QVERIFY(!RecordingModes::fromRawValue(QStringLiteral("audio only")));
    QVERIFY(!RecordingModes::fromRawValue(QString()));
}

void TestCallRecording::audioModeSavesThePageRecording_data()
{
    QTest::addColumn<RecordingMode>("mode");
    QTest::addColumn<QString>("startStatus");
    QTest::newRow("audio only") << RecordingMode::audioOnly << "Audio Only...";
    QTest::newRow("audio over thumbnail") << RecordingMode::audioOverThumbnail << "Audio over Thumbnail...";
}

void TestCallRecording::audioModeSavesThePageRecording()
{
    QFETCH(RecordingMode, mode);
    QFETCH(QString, startStatus);
    CallRecordingController model(quickRecordingTiming());
    int saves = 0;
    // Counts the saved notice, which has to come once for a recording that was written and not at
    // all for one that failed.
    model.onRecordingSaved = [&] { ++saves; };
    FakeCallPage page;
    const CallRecordingController::PageHooks hooks = page.hooks();
    QWidget panel;
    panel.resize(200, 300);
    panel.show();

    model.startRecording(mode, &panel, hooks);
    QCOMPARE(model.recordingStatus(), startStatus);
    QVERIFY(model.isRecording());
    QVERIFY(!model.callRecorder()->isRecording()); // no film in an audio mode
    // The counter has to move before the stop; otherwise the later check that it stands still
    // would pass for a clock that never ran.
    QVERIFY(QTest::qWaitFor([&] { return model.recordingSeconds() >= 2; }, 2000));
    model.stopRecording(&panel, hooks);
    // Read right after the stop, as the value the clock must still show 60 ms later.
    const int seconds = model.recordingSeconds();
    model.stopRecording(&panel, hooks); // the second stop does nothing
    QCOMPARE(model.recordingStatus(), QStringLiteral("Processing..."));
    QTest::qWait(60);
    QCOMPARE(model.recordingSeconds(), seconds); // the clock stopped
    // Both stops were pressed by now, so a single stop in the list shows that the second one never
    // reached the page.
    QCOMPARE(page.calls, (QStringList{QStringLiteral("start mixed"), QStringLiteral("stop")}));

    const QByteArray bytes = pattern(1234567);
    const QByteArray thumb("\xff\xd8page-thumb");
    model.handleRecordingComplete(page.handOver(QString::fromLatin1(bytes.toBase64()), QString::fromLatin1(thumb.toBase64())));
    // handleRecordingComplete() returns before the recording is on disk. Until isFinishing() is
    // false again, the status, bytes and path may still change, which is why the tests wait for it
    // or for the final status.
    QVERIFY(model.isFinishing());
    QTRY_COMPARE(model.recordingStatus(), QStringLiteral("Saved 1.2MB"));
    QVERIFY(!model.isFinishing());
    QCOMPARE(model.recordingData(), std::optional<QByteArray>(bytes));
    QCOMPARE(saves, 1);
    const QStringList folders = callFolders();
    QCOMPARE(folders.size(), 1);
    // The end of the pattern is anchored: in an empty calls folder the name carries no number
    // behind the time, unlike the -2 given when the name is taken.
    QVERIFY(QRegularExpression(QStringLiteral("^call_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d$")).match(folders[0]).hasMatch());
    const QString folder = RecentRecordingList::callsDirectory() + QLatin1Char('/') + folders[0];
    QCOMPARE(model.savedRecordingPath(), std::optional<QString>(folder + QStringLiteral("/video.mp4")));
    QVERIFY(readAll(folder + QStringLiteral("/video.mp4")) == bytes);
    QCOMPARE(readAll(folder + QStringLiteral("/thumbnail.jpg")), thumb);
    // In an audio mode the page's sound is itself the recording and is stored as video.mp4, so no
    // second copy may lie beside it under the name a film's separate sound has.
    QVERIFY(!QFile::exists(folder + QStringLiteral("/audio.wav")));
}

void TestCallRecording::unusablePageData_data()
{
    QTest::addColumn<RecordingMode>("mode");
    // Decides whether a film mode films at all: with a null panel no film starts, and the mode is
    // judged like an audio mode.
    QTest::addColumn<bool>("withPanel");
    // False hands over just what the fake page puts in by itself, which the row names call nothing
    // but the id.
    QTest::addColumn<bool>("hasData");
    QTest::addColumn<QVariantMap>("data");
    QTest::addColumn<QString>("status");
    const QString failed = QStringLiteral("Recording failed: no data");
    // The film ends at the stop (it showed nothing) and the page answered without sound.
    const QString silent = CallRecordingController::noFramesStatus;
    // Both * and ! lie outside the base64 alphabet.
    const QVariantMap invalid = pageData(QStringLiteral("not*base64!"));
    // Each half is valid base64 and the line break alone spoils it. A lenient decoder would skip
    // the break and return six bytes, so this row holds the decoding to the strict reading.
    const QVariantMap broken = pageData(QStringLiteral("AAAA\nAAAA"));
    const QVariantMap number = pageData(42);
    QTest::newRow("nothing but the id, audio mode") << RecordingMode::audioOverThumbnail << false << false << QVariantMap() << failed;
    QTest::newRow("no data key, audio mode") << RecordingMode::audioOnly << false << true << pageData({}) << failed;
    QTest::newRow("not text, audio mode") << RecordingMode::audioOnly << false << true << number << failed;
    QTest::newRow("invalid, audio mode") << RecordingMode::audioOverThumbnail << true << true << invalid << failed;
    QTest::newRow("line break, audio mode") << RecordingMode::audioOnly << false << true << broken << failed;
    // With a film running, bad page data costs just the sound. The film is then judged by itself,
    // and the expected status speaks of its pictures and not of the page's data.
    QTest::newRow("invalid, film running") << RecordingMode::guestVideo << true << true << invalid << silent;
    QTest::newRow("nothing but the id, film running") << RecordingMode::fullAV << true << false << QVariantMap() << silent;
    QTest::newRow("invalid, film never started") << RecordingMode::guestVideo << false << true << invalid << failed;
}

void TestCallRecording::unusablePageData()
{
    QFETCH(RecordingMode, mode);
    QFETCH(bool, withPanel);
    QFETCH(bool, hasData);
    QFETCH(QVariantMap, data);
    QFETCH(QString, status);
    CallRecordingController model(quickRecordingTiming());
    QWidget panel;
    panel.resize(90, 160);
    panel.show();
    FakeCallPage page;
    model.startRecording(mode, withPanel ? &panel : nullptr, page.hooks());
    // Taken before the stop, since isRecording() is false again afterwards and would no longer
    // tell whether a film had been started.
    const bool filming = model.callRecorder()->isRecording();
    model.stopRecording(&panel, page.hooks());
    QVariantMap handed = page.handOver({});
    // Lays the row's keys over the page's own answer; a key present in both takes the row's value,
    // and the id stays in place.
    if (hasData)
        handed.insert(data);
    model.handleRecordingComplete(handed);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), 20000);
    // A short extra wait, so that a status change arriving just after the end of the work still
    // shows in the checks below.
    QTest::qWait(20);
    QVERIFY2(model.recordingStatus().startsWith(status), qPrintable(model.recordingStatus()));
    QVERIFY(!model.recordingData());
    // Unusable data must not linger as sound waiting for a film, or it could be joined to one.
    QVERIFY(!model.jsAudioData());
    if (!filming)
        QVERIFY(callFolders().isEmpty());
}

void TestCallRecording::pageRecordingWithoutSoundIsNoRecording_data()
{
    QTest::addColumn<RecordingMode>("mode");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("kept");
    const QByteArray header = wavFile({}, 48000);
    // Pins what the rows below rely on: without samples the helper writes the 44 header bytes and
    // nothing else. A longer header would make the header-only rows test something different.
    QCOMPARE(header.size(), 44);
    QTest::newRow("header only, audio mode") << RecordingMode::audioOnly << header << false;
    QTest::newRow("header only, film never started") << RecordingMode::guestVideo << header << false;
    QTest::newRow("empty, audio mode") << RecordingMode::audioOverThumbnail << QByteArray("") << false;
    // One byte after the header is half a frame of two bytes. The file is longer than 44 bytes, so
    // a check of size alone would take it for sound.
    QTest::newRow("half a sample frame") << RecordingMode::audioOnly << wavFile(QByteArray(1, '\1'), 48000) << false;
    // A hundredth of a second is enough: the rule asks whether there is sound, not whether there
    // is much of it.
    QTest::newRow("short sound, audio mode") << RecordingMode::audioOnly << toneWav(0.01) << true;
}

// The page's audio starves now and then and it hands over a WAV of its header
// alone (or nothing): that is not reported as saved, and nothing is written.
void TestCallRecording::pageRecordingWithoutSoundIsNoRecording()
{
    QFETCH(RecordingMode, mode);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, kept);
    CallRecordingController model(quickRecordingTiming());
    int saves = 0;
    model.onRecordingSaved = [&] { ++saves; };
    FakeCallPage page;
    // Passing no panel lets the guest video row start without a film, so the page's bytes are the
    // whole recording in each row.
    model.startRecording(mode, nullptr, page.hooks());
    model.stopRecording(nullptr, page.hooks());
    model.handleRecordingComplete(page.handOverWav(bytes));
    QTRY_VERIFY(!model.isFinishing());
    if (kept) {
        QCOMPARE(model.recordingStatus(), CallRecordingController::savedStatus(bytes.size()));
        QVERIFY(model.recordingData() == bytes);
        QCOMPARE(saves, 1);
        QCOMPARE(callFolders().size(), 1);
    } else {
        QCOMPARE(model.recordingStatus(), QStringLiteral("Recording failed: no data"));
        QVERIFY(!model.recordingData());
        QVERIFY(!model.savedRecordingPath());
        QCOMPARE(saves, 0);
        QVERIFY(callFolders().isEmpty());
    }
}

// The page's stamp places its sound in the film; a stamp from a wrong clock
// (before the film's start, past its end) or none lays it from the start, never
// minutes of silence in front of it.
void TestCallRecording::soundPlacementTrustsOnlyAStampInsideTheFilm()
{
    // No film is run here. soundOffsetMs() works on the ended film's start in milliseconds since
    // 1970 and its length, so filling in these two is enough.
    CallRecorder::EndedFilm film;
    film.startedAtMs = 1700000000000;
    film.filmMs = 20000;
    // 3000 ms after the start lies within the 20000 ms of the film, so the sound is laid in three
    // seconds late, where it belongs.
    QCOMPARE(film.soundOffsetMs(film.startedAtMs + 3000), 3000);
    QCOMPARE(film.soundOffsetMs(std::nullopt), 0);
    QCOMPARE(film.soundOffsetMs(film.startedAtMs - 40), 0);
    // One hour past the start of a film of 20 s. Taken at its word, this stamp would put 3600 s of
    // silence before the sound.
    QCOMPARE(film.soundOffsetMs(film.startedAtMs + 3600000), 0);
}

void TestCallRecording::pageSoundWithGapsIsSaid_data()
{
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<QJsonArray>("mutes"); // as the page says them, ms of its recording
    QTest::addColumn<bool>("gaps");
    // The figures are seconds, negative for silence, so the silences lie at 2.0 to 5.0 s and 7.0
    // to 8.5 s. The mutes the page says, 1.95 to 4.9 s and 6.9 to 8.35 s, end 100 and 150 ms
    // before the sound returns. That remainder has to be put down to the mute and not called a
    // gap.
    QTest::newRow("muted twice") << stretchesWav({2, -3, 2, -1.5, 1.5})
                                 << QJsonArray{QJsonArray{1950, 4900}, QJsonArray{6900, 8350}} << false;
    // Silence lies at 0 to 3.1 s, 6.0 to 6.55 s and 6.8 to 7.3 s with no mute said, and then 15 s
    // of sound run without a break. These early pieces must not be reported.
    QTest::newRow("a microphone in 3 s pieces") << stretchesWav({-3.1, 2.9, -0.55, 0.25, -0.5, 15}) << QJsonArray()
                                                << false;
    // The last two mutes overlap and together cover 1.95 to 4.9 s, the same as in the first row.
    // The result has to be the same too, so neither the order nor the overlap of the entries may
    // matter.
    QTest::newRow("muted twice, said out of order and overlapping")
        << stretchesWav({2, -3, 2, -1.5, 1.5})
        << QJsonArray{QJsonArray{6900, 8350}, QJsonArray{2500, 4900}, QJsonArray{1950, 3000}} << false;
    // The mute covers just the second silence. The one at 2.0 to 5.0 s has no explanation and
    // makes this a recording with gaps.
    QTest::newRow("one of two stretches muted") << stretchesWav({2, -3, 2, -1.5, 1.5})
                                                << QJsonArray{QJsonArray{6900, 8350}} << true;
    QTest::newRow("a steady source") << stretchesWav({10}) << QJsonArray() << false;
    // The silence at 4.0 to 4.56 s stands in the middle of ten seconds of otherwise steady sound,
    // with no mute to explain it.
    QTest::newRow("a real gap of 0.56 s") << stretchesWav({4, -0.56, 5.44}) << QJsonArray() << true;
}

// A page's sound that lost stretches on the way is saved, and the panel says
// it has gaps; the user's mute (which the page says) and a microphone's
// pieces settling in are no gaps.
void TestCallRecording::pageSoundWithGapsIsSaid()
{
    QFETCH(QByteArray, wav);
    QFETCH(QJsonArray, mutes);
    QFETCH(bool, gaps);
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    model.startRecording(RecordingMode::audioOnly, nullptr, page.hooks());
    model.stopRecording(nullptr, page.hooks());
    QVariantMap data = page.handOverWav(wav);
    // The mutes travel in the same map as the sound, as a list of start and end pairs in
    // milliseconds.
    data.insert(QStringLiteral("mutes"), mutes.toVariantList());
    model.handleRecordingComplete(data);
    QTRY_VERIFY(!model.isFinishing());
    QCOMPARE(model.recordingStatus(), gaps ? CallRecordingController::soundGapsStatus(wav.size())
                                           : CallRecordingController::savedStatus(wav.size()));
    // Gaps change what is said, not what is kept: the bytes are saved as they came in both cases.
    QVERIFY(model.recordingData() == wav);
    // Pins the wording itself. The comparison above takes its expected text from the controller,
    // so it would still agree if that text changed.
    QCOMPARE(CallRecordingController::soundGapsStatus(500000), QStringLiteral("Saved 0.5MB \u2014 the sound has gaps"));
}

void TestCallRecording::startClearsTheLastRecording()
{
    CallRecordingController model(quickRecordingTiming());
    // Fills by hand the state that an earlier recording and its post could have left, so that each
    // field has something to lose at the next start.
    model.setPostedFloopURL(QStringLiteral("https://web.example/watch/1"));
    model.setIsPosting(true);
    model.setRecordingData(QByteArray("old"));
    model.setRecordingThumbnail(QByteArray("thumb"));
    model.setSavedRecordingPath(QStringLiteral("/x/video.mp4"));
    model.setShowRecordingPicker(true);
    QWidget panel;
    panel.resize(90, 160);
    panel.show();
    FakeCallPage page;
    model.startRecording(RecordingMode::guestVideo, &panel, page.hooks());
    model.handleRecordingComplete(page.handOver(QString::fromLatin1(QByteArray("audio").toBase64())));
    // The film still runs, so the page's sound is held aside for it. That gives the next start a
    // held sound to clear as well.
    QTRY_COMPARE(model.jsAudioData(), std::optional<QByteArray>(QByteArray("audio")));

    // Starts without a stop in between: the new recording replaces one whose film is still running
    // and whose sound has already come.
    model.startRecording(RecordingMode::audioOnly, nullptr, {});
    QVERIFY(!model.postedFloopURL());
    QVERIFY(!model.isPosting());
    QVERIFY(!model.recordingData());
    QVERIFY(!model.recordingThumbnail());
    QVERIFY(!model.savedRecordingPath());
    QVERIFY(!model.jsAudioData());
    QVERIFY(!model.showRecordingPicker());
    QCOMPARE(model.recordingMode(), RecordingMode::audioOnly);
    QCOMPARE(model.formattedRecordingDuration(), QStringLiteral("00:00"));
}

void TestCallRecording::filmModeWithoutFilmSavesThePageRecording()
{
    // No panel, so no film: the page's recording is all there is, and it is
    // saved rather than left waiting for a film that will never finish.
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    model.startRecording(RecordingMode::guestVideo, nullptr, page.hooks());
    // A film sets this path as soon as it starts, so an empty one confirms that no film was begun.
    QVERIFY(!model.savedRecordingPath());
    QVERIFY(!model.callRecorder()->isRecording());
    model.stopRecording(nullptr, page.hooks());
    model.handleRecordingComplete(page.handOver(QString::fromLatin1(QByteArray("page recording").toBase64())));
    // The 14 bytes come to 0.000014 MB and are shown as 0.0. They are not a WAV file, yet they are
    // saved byte for byte as the page sent them.
    QTRY_COMPARE(model.recordingStatus(), QStringLiteral("Saved 0.0MB"));
    QCOMPARE(model.recordingData(), std::optional<QByteArray>(QByteArray("page recording")));
    // Sound left here would mean that it was still set aside for a film instead of having become
    // the recording.
    QVERIFY(!model.jsAudioData());
    QCOMPARE(readAll(*model.savedRecordingPath()), QByteArray("page recording"));
}

// A recording that cannot be written is not reported as saved: the status
// names the folder, and the recording stays in memory so it can still be posted.
void TestCallRecording::failedSaveKeepsTheRecording()
{
    // A file where the calls folder belongs: nothing can be written there, not even by root.
    writeBytes(RecentRecordingList::callsDirectory(), "not a folder");
    CallRecordingController model(quickRecordingTiming());
    int saves = 0;
    model.onRecordingSaved = [&] { ++saves; };
    FakeCallPage page;
    model.startRecording(RecordingMode::audioOnly, nullptr, page.hooks());
    model.stopRecording(nullptr, page.hooks());
    const QByteArray bytes = pattern(2500000);
    model.handleRecordingComplete(page.handOver(QString::fromLatin1(bytes.toBase64())));
    QTRY_VERIFY(!model.isFinishing());
    // The text is written out in full, so the folder has to be shown with the short ~ and not as
    // the test's long home path.
    QCOMPARE(model.recordingStatus(), QStringLiteral("Not saved: cannot write to ~/Downloads/floop-grip/calls"));
    QVERIFY(!model.recordingStatus().startsWith(QStringLiteral("Saved")));
    // With no path set below, the copy in memory is the one left, so a failed write must not drop
    // it.
    QVERIFY(model.recordingData() == bytes);
    QVERIFY(!model.savedRecordingPath());
    QCOMPARE(saves, 0);
}

void TestCallRecording::recordingsInOneSecondGetFoldersOfTheirOwn_data()
{
    QTest::addColumn<bool>("film");
    QTest::newRow("page recording") << false;
    QTest::newRow("film") << true;
}

// Folders are named to the second. An earlier recording of the same second
// stands in every folder name the next two minutes can give: whichever second
// the new recording lands in, its name is taken, and it must neither write into
// that folder nor clear it.
void TestCallRecording::recordingsInOneSecondGetFoldersOfTheirOwn()
{
    QFETCH(bool, film);
    const QString calls = RecentRecordingList::callsDirectory();
    const QDateTime now = QDateTime::currentDateTime();
    QStringList earlier;
    // Makes 122 folders, from one second before now to 120 after it. The recording takes its time
    // stamp later than now, so this range holds its name unless the test takes over two minutes to
    // get there.
    for (int s = -1; s <= 120; ++s) {
        const QString name = QStringLiteral("call_") + now.addSecs(s).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
        // Each file holds the name of its own folder, so a file that was overwritten or moved
        // shows in the last loop.
        writeBytes(calls + QLatin1Char('/') + name + QStringLiteral("/video.mp4"), name.toUtf8());
        earlier << name;
    }

    QString video;
    if (film) {
        QWidget panel;
        panel.resize(90, 160);
        panel.show();
        CallRecorder recorder;
        // The path is returned at the start, while the film has yet to be written, so the name of
        // the folder is settled by this time.
        const std::optional<QString> future = recorder.start(&panel);
        QVERIFY(future);
        video = *future;
        bool finished = false;
        // What became of the film does not matter here. The wait that follows makes sure that its
        // last work on disk is over before the earlier folders are compared.
        recorder.stop(std::nullopt, [&](std::optional<QString>, std::optional<QByteArray>, bool) { finished = true; });
        QVERIFY(QTest::qWaitFor([&] { return finished; }, 30000));
    } else {
        CallRecordingController model(quickRecordingTiming());
        FakeCallPage page;
        model.startRecording(RecordingMode::audioOnly, nullptr, page.hooks());
        model.stopRecording(nullptr, page.hooks());
        model.handleRecordingComplete(page.handOver(QString::fromLatin1(QByteArray("new recording").toBase64())));
        QTRY_VERIFY(!model.isFinishing());
        QVERIFY(model.savedRecordingPath());
        video = *model.savedRecordingPath();
        QCOMPARE(readAll(video), QByteArray("new recording"));
    }

    const QString folder = QFileInfo(video).dir().dirName();
    // The first free name after a taken one ends in -2, not -1: the folder without a number counts
    // as the first.
    QVERIFY2(QRegularExpression(QStringLiteral("^call_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-2$")).match(folder).hasMatch(),
             qPrintable(folder));
    // Without its -2 the name has to be one of those made above. This shows that the new folder
    // really met a taken name.
    QVERIFY(earlier.contains(folder.chopped(2)));
    for (const QString &name : earlier)
        QCOMPARE(readAll(calls + QLatin1Char('/') + name + QStringLiteral("/video.mp4")), name.toUtf8());
}

void TestCallRecording::filmWithoutFramesIsNoFilm_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("withAudio");
    QTest::addColumn<QByteArray>("wav");
    QTest::addColumn<bool>("heard"); // the page's audio holds sound
    // Also decides what is expected. Black rows expect no film, and the others expect one, since a
    // white half is then laid over the panel to give it two colours. The rows that are never shown
    // are therefore black as well.
    QTest::addColumn<QColor>("colour");
    const QByteArray tone = toneWav(1.0, 44100);
    const QByteArray header = wavFile({}, 44100); // the page's audio starved
    QTest::newRow("never shown, page audio") << false << true << tone << true << QColor(Qt::black);
    QTest::newRow("never shown, no audio") << false << false << QByteArray() << false << QColor(Qt::black);
    QTest::newRow("never shown, header-only audio") << false << true << header << false << QColor(Qt::black);
    QTest::newRow("all black, page audio") << true << true << tone << true << QColor(Qt::black);
    QTest::newRow("all black, no audio") << true << false << QByteArray() << false << QColor(Qt::black);
    QTest::newRow("all black, empty audio") << true << true << QByteArray("") << false << QColor(Qt::black);
    QTest::newRow("pictures, no audio") << true << false << QByteArray() << false << QColor(Qt::darkCyan);
    QTest::newRow("pictures, header-only audio") << true << true << header << false << QColor(Qt::darkCyan);
    // The sound of 0.2 s may be shorter than the film; that still counts as a film with sound.
    QTest::newRow("pictures, page audio") << true << true << toneWav(0.2, 44100) << true << QColor(Qt::darkCyan);
}

// A film mode on a panel that is never on screen gets no picture, and one
// whose pictures are all black shows nothing: no such film is handed on; the
// page's audio is kept as an audio recording, and without it the recording is
// reported as failed, never as saved. What was kept is what the status says;
// a film the page sent no sound for is kept, and says it is silent.
void TestCallRecording::filmWithoutFramesIsNoFilm()
{
    QFETCH(bool, shown);
    QFETCH(bool, withAudio);
    QFETCH(QByteArray, wav);
    QFETCH(bool, heard);
    QFETCH(QColor, colour);
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    // The page hands its sound over in answer to the stop, so the film and the sound finish close
    // together. Rows that say no audio get empty hooks below and never reach this.
    page.onStop = [&] { model.handleRecordingComplete(page.handOverWav(wav)); };
    const CallRecordingController::PageHooks hooks = withAudio ? page.hooks() : CallRecordingController::PageHooks();
    QWidget panel;
    panel.resize(90, 160);
    QPalette black;
    black.setColor(QPalette::Window, colour);
    panel.setPalette(black);
    // Makes the panel paint the colour given in the palette; that colour is what the film sees.
    panel.setAutoFillBackground(true);
    if (colour != QColor(Qt::black)) {
        // Something to see: one flat colour counts as nothing.
        auto *half = new QWidget(&panel);
        // Covers 45 of the panel's 90 pixels in width, so a picture shows as much white as panel
        // colour.
        half->setGeometry(0, 0, 45, 160);
        QPalette white;
        white.setColor(QPalette::Window, Qt::white);
        half->setPalette(white);
        // A child widget paints no background of its own by default. Without this the panel's
        // colour would show through, and the film would be flat and dropped.
        half->setAutoFillBackground(true);
    }
    if (shown) {
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
    }
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    // A film counts as started even if its panel never appears. Whether it caught anything is
    // judged at the stop.
    QVERIFY(model.callRecorder()->isRecording());
    // A shown panel is waited on by its picture count. One that is never shown gives no count to
    // wait for, so that case films for a fixed 150 ms.
    if (shown)
        QTRY_VERIFY(model.callRecorder()->frameCount() >= 3);
    else
        QTest::qWait(150);
    model.stopRecording(&panel, hooks);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), 20000);
    QVERIFY(!model.callRecorder()->isRecording());
    if (colour != QColor(Qt::black)) {
        QVERIFY(model.recordingData());
        if (heard) {
            QCOMPARE(model.recordingStatus(), CallRecordingController::savedStatus(model.recordingData()->size()));
        } else {
            QCOMPARE(model.recordingStatus(), CallRecordingController::silentFilmStatus(model.recordingData()->size()));
            // Checks the wording on its own, since the line above compares the controller's text
            // with itself.
            QVERIFY(model.recordingStatus().startsWith(QStringLiteral("No sound from the page")));
        }
        QCOMPARE(model.recordingMode(), RecordingMode::guestVideo);
        QVERIFY(model.savedRecordingPath() && model.savedRecordingPath()->endsWith(QStringLiteral("/video.mp4")));
    } else if (heard) {
        // Not "Saved": the film showed nothing and its sound is what was kept.
        QCOMPARE(model.recordingStatus(), CallRecordingController::soundOnlyStatus(wav.size()));
        QVERIFY(model.recordingStatus().startsWith(QStringLiteral("Film showed nothing")));
        QVERIFY(model.recordingData() == wav);
        // The folder made for the film now holds the page's sound under the film's own name, and
        // the folder count below shows that no second one was made for it.
        QVERIFY(readAll(*model.savedRecordingPath()) == wav);
        // Posted as audio: over a picture, not as a film.
        QCOMPARE(model.recordingMode(), RecordingMode::audioOverThumbnail);
        QCOMPARE(callFolders().size(), 1);
    } else {
        QCOMPARE(model.recordingStatus(),
                 QStringLiteral("Recording failed: the film showed nothing and got no sound"));
        QVERIFY(!model.recordingData());
        // The path was set when the film started. With nothing kept it has to be taken back, along
        // with the folder, or the panel would point at a file that is not there.
        QVERIFY(!model.savedRecordingPath());
        QVERIFY(callFolders().isEmpty());
    }
}

void TestCallRecording::fullAVTogglesCleanModeAndWindowButtons()
{
    CallRecordingController model(quickRecordingTiming());
    QWidget panel;
    auto *close = new QWidget(&panel);
    // The name is the sole mark this plain widget has, so it is by the name that the recording
    // finds the buttons to hide.
    close->setObjectName(QStringLiteral("windowCloseButton"));
    panel.resize(200, 300);
    panel.show();
    QList<bool> clean;

    // Without page hooks the buttons still hide and the film still starts.
    model.startRecording(RecordingMode::fullAV, &panel, {});
    QVERIFY(!close->isVisible());
    QVERIFY(model.callRecorder()->isRecording());
    QVERIFY(model.savedRecordingPath() && model.savedRecordingPath()->endsWith(QStringLiteral("/video.mp4")));
    // Fills in just one hook. The stop has to work with the others empty, as the start above
    // worked with no hooks at all.
    CallRecordingController::PageHooks hooks;
    hooks.setCleanMode = [&](bool on) { clean << on; };
    model.stopRecording(&panel, hooks);
    QVERIFY(close->isVisible());
    // One call with false, made by the stop. The start had no hooks to call, so a second entry
    // would mean that the stop switched the mode twice.
    QCOMPARE(clean, QList<bool>{false});
    // Lets the film finish before the panel and the list go out of scope. What the status turns
    // into is not judged.
    QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus() != QStringLiteral("Processing..."); }, 15000));
}

void TestCallRecording::pageIsToldBeforeTheFilmStarts_data()
{
    QTest::addColumn<RecordingMode>("mode");
    QTest::newRow("full A/V") << RecordingMode::fullAV;
    QTest::newRow("guest video") << RecordingMode::guestVideo;
}

// Words said right after the press belong in the film: the page is told to
// record before the film's time begins, never after it, and the film still
// gets its pictures and the page's sound.
void TestCallRecording::pageIsToldBeforeTheFilmStarts()
{
    QFETCH(RecordingMode, mode);
    CallRecordingController model(quickRecordingTiming());
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    CallRecordingController::PageHooks hooks = page.hooks();
    // The -1 stays if the hook never runs, so a page that was not told cannot be mistaken for one
    // told in time.
    qint64 filmTimeWhenTold = -1; // when the film's time began, as the page is told (0: not yet)
    qint64 toldAt = 0;
    // The page's own hook is copied into tell before the assignment replaces it. Calling
    // hooks.startRecording inside the lambda instead would make it call itself without end.
    hooks.startRecording = [&, tell = hooks.startRecording](const QString &pageMode, const QString &id) {
        filmTimeWhenTold = model.callRecorder()->filmStartedAtMs();
        toldAt = QDateTime::currentMSecsSinceEpoch();
        tell(pageMode, id);
    };
    page.onStop = [&] { model.handleRecordingComplete(page.handOverWav(toneWav(0.5, 48000))); };

    model.startRecording(mode, &panel, hooks);
    // No events have been processed since startRecording() was called, so the hook must have run
    // inside that call.
    QVERIFY(toldAt > 0);
    QVERIFY2(filmTimeWhenTold == 0, "the film started before the page was told to record");
    QVERIFY(model.callRecorder()->isRecording());
    // Equality is allowed: telling the page and starting the film can fall in the same
    // millisecond.
    QVERIFY(model.callRecorder()->filmStartedAtMs() >= toldAt);
    QTRY_VERIFY(model.callRecorder()->frameCount() >= 3);
    model.stopRecording(&panel, hooks);
    // Needs both conditions: a film saved silent can be finished while its sound is still awaited,
    // and the sound track is checked below.
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing() && !model.awaitsPageSound(), 20000);
    QVERIFY(model.recordingData());
    QCOMPARE(model.recordingStatus(), CallRecordingController::savedStatus(model.recordingData()->size()));
    QVERIFY(hasSoundTrack(*model.savedRecordingPath()));
}

void TestCallRecording::pageReloadTellsWaitingRecordingsAtOnce_data()
{
    using PageEnd = CallRecordingController::PageEnd;
    QTest::addColumn<RecordingMode>("mode");
    QTest::addColumn<bool>("duringRecording"); // else between the stop and the hand-over
    QTest::addColumn<PageEnd>("why");
    QTest::newRow("full A/V, reload between stop and hand-over") << RecordingMode::fullAV << false << PageEnd::reloaded;
    QTest::newRow("full A/V, reload during the recording") << RecordingMode::fullAV << true << PageEnd::reloaded;
    QTest::newRow("audio only, reload between stop and hand-over") << RecordingMode::audioOnly << false << PageEnd::reloaded;
    QTest::newRow("audio only, reload during the recording") << RecordingMode::audioOnly << true << PageEnd::reloaded;
    QTest::newRow("guest video, reload between stop and hand-over") << RecordingMode::guestVideo << false << PageEnd::reloaded;
    QTest::newRow("audio over thumbnail, reload during the recording")
        << RecordingMode::audioOverThumbnail << true << PageEnd::reloaded;
    QTest::newRow("guest video, crash during the recording") << RecordingMode::guestVideo << true << PageEnd::crashed;
    QTest::newRow("full A/V, crash between stop and hand-over") << RecordingMode::fullAV << false << PageEnd::crashed;
    QTest::newRow("audio only, crash during the recording") << RecordingMode::audioOnly << true << PageEnd::crashed;
    QTest::newRow("audio over thumbnail, crash between stop and hand-over")
        << RecordingMode::audioOverThumbnail << false << PageEnd::crashed;
}

void TestCallRecording::pageReloadTellsWaitingRecordingsAtOnce()
{
    using PageEnd = CallRecordingController::PageEnd;
    QFETCH(RecordingMode, mode);
    QFETCH(bool, duringRecording);
    QFETCH(PageEnd, why);
    CallRecordingController::Timing timing = quickRecordingTiming();
    timing.audioWaitMs = 60000; // far beyond the test's bounds
    CallRecordingController model(timing);
    FilmPanel panel;
    // Stands in for the close button that full A/V hides, so the test can see it come back when
    // the page ends.
    auto *close = new QWidget(&panel);
    close->setObjectName(QStringLiteral("windowCloseButton"));
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    // Gives the page a number of its own. Hand-overs and page ends carry this number, and one with
    // another number, such as the 99 below, must leave the recording alone.
    page.page = 7;
    model.startRecording(mode, &panel, page.hooks());
    // Kept because the next recording gets a new id, and the old one is needed to play a late
    // answer from the page that is gone.
    const QString firstId = page.id;
    const bool film = RecordingModes::capturesWindow(mode);
    if (film)
        QTRY_VERIFY(model.callRecorder()->frameCount() >= 3);
    else
        QTest::qWait(100);
    // A film has its path from the start, so this can be compared after the end. In the audio
    // modes it is empty.
    const std::optional<QString> firstFilm = model.savedRecordingPath();
    model.pageGone(99, why); // another page's end is none of this recording's business
    QVERIFY(model.isRecording());
    if (duringRecording) {
        // The recording stops at once and says its sound is lost; it does not count on.
        model.pageGone(page.page, why);
        QVERIFY(!model.isRecording());
        QCOMPARE(model.recordingStatus(), CallRecordingController::recordingCutStatus(why));
        QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
        // pageGone() is given no panel, yet the buttons hidden at the start have to return. It is
        // waited for, since this need not happen within the call.
        QTRY_VERIFY(close->isVisible());
        const QString clock = model.formattedRecordingDuration();
        // Three ticks are long enough for a clock that was still running to show a new value.
        QTest::qWait(3 * timing.recordingTickMs);
        QCOMPARE(model.formattedRecordingDuration(), clock);
    }
    // If the page ended during the recording, this stop comes second. It must not turn the cut
    // recording into an ordinary one, which the cut statuses expected below confirm.
    model.stopRecording(&panel, page.hooks());
    if (!duringRecording)
        model.pageGone(page.page, why);

    // The wait for sound is set to 60 s, so an end within 15 s has to come from pageGone() and not
    // from the wait running out.
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing() && !model.awaitsPageSound(), 15000);
    const QString status = model.recordingStatus();
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    if (film) {
        QVERIFY(model.recordingData());
        // Two texts for one kept film: cut when the page ended while recording ran, lost when it
        // ended after the stop with the sound still owed. Both give the size of the silent film.
        QCOMPARE(status, duringRecording ? CallRecordingController::soundCutStatus(model.recordingData()->size(), why)
                                         : CallRecordingController::soundLostStatus(model.recordingData()->size(), why));
        QCOMPARE(model.savedRecordingPath(), firstFilm);
        QVERIFY(!hasSoundTrack(*firstFilm));
    } else {
        QCOMPARE(status, duringRecording ? CallRecordingController::recordingCutStatus(why)
                                         : CallRecordingController::pageGoneStatusFor(why));
        // In an audio mode the page held the whole recording, so there is nothing to write and no
        // folder may appear.
        QVERIFY(callFolders().isEmpty());
    }

    // The old page's hand-over, should it still come, and one without an id, are not taken.
    model.handleRecordingComplete(page.handOverWav(toneWav(0.5), firstId), page.page);
    // An answer without an id cannot be matched to a recording, even though its page number is
    // right.
    QVariantMap noId = page.handOverWav(toneWav(0.5));
    noId.remove(QStringLiteral("recordingId"));
    model.handleRecordingComplete(noId, page.page);
    // Time for a wrongly accepted answer to be written, so that the checks on status and folder
    // count would notice it.
    QTest::qWait(300);
    QCOMPARE(model.recordingStatus(), status);
    QCOMPARE(callFolders().size(), film ? 1 : 0);

    // The next recording, on the new page, keeps its own sound.
    model.startRecording(mode, &panel, page.hooks());
    QVERIFY(page.id != firstId);
    // Sound for no recording the page holds is not kept for the running one either.
    model.handleRecordingComplete(page.handOverWav(toneWav(0.5), firstId), page.page);
    if (film)
        QTRY_VERIFY(model.callRecorder()->frameCount() >= 3);
    QTest::qWait(200);
    // Sound accepted during a running film would be held here, as startClearsTheLastRecording()
    // shows. Empty means that the stale id was turned away.
    QVERIFY(!model.jsAudioData());
    model.stopRecording(&panel, page.hooks());
    const QByteArray second = toneWav(1.0, 48000);
    model.handleRecordingComplete(page.handOverWav(second), page.page);
    QTRY_VERIFY_WITH_TIMEOUT(model.recordingStatus().startsWith(QStringLiteral("Saved")), 30000);
    const QString secondFolder = QFileInfo(*model.savedRecordingPath()).absolutePath();
    // A film from the first recording stays on disk, which makes two folders. An audio mode wrote
    // nothing the first time, so just the second counts.
    QCOMPARE(callFolders().size(), film ? 2 : 1);
    if (film) {
        QVERIFY(secondFolder != QFileInfo(*firstFilm).absolutePath());
        QVERIFY(hasSoundTrack(*model.savedRecordingPath()));
        // The sound of the second recording, and the late answers of the first, must not have been
        // left beside the silent film.
        QVERIFY(!QFile::exists(QFileInfo(*firstFilm).absolutePath() + QStringLiteral("/audio.wav")));
        QVERIFY(!hasSoundTrack(*firstFilm));
    } else {
        QVERIFY(model.recordingData() == second);
    }
}

void TestCallRecording::postWithoutRecordingOnlyLogs()
{
    CallRecordingController model;
    FloopUploader uploader;
    // A line that is already in the log has to survive, so the message is added behind it.
    uploader.setLogs({QStringLiteral("earlier")});
    CallRecordingPoster().postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader,
                                      QStringLiteral("unlisted"), std::nullopt, std::nullopt);
    QCOMPARE(uploader.logs(), (QStringList{QStringLiteral("earlier"), QStringLiteral("No recording data to post")}));
    QVERIFY(!model.isPosting());
    // Staging or a request that was begun in the background would show up within this time.
    QTest::qWait(50);
    QVERIFY(stagingFolders().isEmpty());
    QVERIFY(m_platform->server.requests.isEmpty());
}

void TestCallRecording::postStagesEachMode_data()
{
    QTest::addColumn<RecordingMode>("mode");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("withThumb");
    QTest::addColumn<QString>("logLine");
    // The log counts in units of 1024 bytes and drops the rest: 2560000 / 1024 is 2500, and the
    // 1000 bytes of the next row come to 0.
    QTest::newRow("guest video") << RecordingMode::guestVideo << qint64(2560000) << true << "Video: 2500KB";
    QTest::newRow("full a/v, no thumbnail") << RecordingMode::fullAV << qint64(1000) << false << "Video: 0KB";
    QTest::newRow("audio only") << RecordingMode::audioOnly << qint64(300000) << true << "Audio-only recording";
}

void TestCallRecording::postStagesEachMode()
{
    QFETCH(RecordingMode, mode);
    QFETCH(qint64, size);
    QFETCH(bool, withThumb);
    QFETCH(QString, logLine);
    CallRecordingController model(quickRecordingTiming());
    // Start and stop are there to set the mode. The bytes are put in afterwards, because a start
    // clears what the model holds.
    model.startRecording(mode, nullptr, {});
    model.stopRecording(nullptr, {});
    const QByteArray bytes = pattern(size);
    model.setRecordingData(bytes);
    const QByteArray thumb("\xff\xd8thumb");
    model.setRecordingThumbnail(withThumb ? std::optional<QByteArray>(thumb) : std::nullopt);
    FloopUploader uploader;
    // Left over from an earlier upload. It has to be replaced by this recording's thumbnail, or
    // removed if there is none, so that the clip does not go out with a wrong picture.
    uploader.setPhotoThumbnailData(QByteArray("stale"));

    // The 20 ms is the pause between looks at the uploader. The poster is a temporary that is gone
    // after this statement, while the post runs on until isPosting() turns false, so nothing in
    // the running post may depend on it.
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("public"), std::nullopt,
                     std::nullopt);
    QVERIFY(model.isPosting());
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Preparing call recording..."));
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 15000));

    QCOMPARE(model.postedFloopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-7")));
    QCOMPARE(model.recordingStatus(), QStringLiteral("Posted!"));
    QVERIFY(uploader.logs().contains(logLine));
    // The recording is described in the log before the upload starts, so nothing clears the log in
    // between.
    QVERIFY(uploader.logs().indexOf(logLine) < uploader.logs().indexOf(QStringLiteral("=== Starting Floop Upload ===")));
    const QStringList staged = stagingFolders();
    QCOMPARE(staged.size(), 1);
    QVERIFY(staged[0].startsWith(QStringLiteral("floopcall-")));
    const QString folder = QDir::homePath() + QStringLiteral("/Downloads/floop/") + staged[0];
    QVERIFY(readAll(folder + QStringLiteral("/video.mp4")) == bytes);
    QVERIFY(!QFile::exists(folder + QStringLiteral("/_temp_audio.mp4")));
    // The staged copy is named thumbnail.jpeg, whereas the calls folder uses thumbnail.jpg.
    QCOMPARE(QFile::exists(folder + QStringLiteral("/thumbnail.jpeg")), withThumb);
    QCOMPARE(uploader.photoThumbnailData(), withThumb ? std::optional<QByteArray>(thumb) : std::nullopt);
    const FakeRequest create = m_platform->server.requestsTo(QStringLiteral("/v3/floop")).value(0);
    QCOMPARE(create.json().value(QStringLiteral("privacy")).toString(), QStringLiteral("public"));
    QCOMPARE(create.header("Authorization"), "Bearer " + kToken.toUtf8());
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body == bytes);
}

// A long film is posted from its file, a range at a time: the platform gets
// every byte of it, and the program never holds it whole.
void TestCallRecording::largeFilmIsPostedFromItsFile()
{
    // 384 MiB in parts of 4 MiB makes 96 parts.
    constexpr qint64 size = 384LL << 20;
    constexpr qint64 chunk = 4LL << 20;
    const QString film = m_home->file(QStringLiteral("film.mp4"));
    QList<QByteArray> partHashes;
    {
        QFile out(film);
        QVERIFY(out.open(QIODevice::WriteOnly));
        const QByteArray slice = pattern(chunk);
        for (qint64 at = 0; at < size; at += chunk) {
            // Each part differs from the others, so one sent twice or out of place shows.
            QByteArray part = slice;
            // Writes the part's offset over its first eight bytes: the second part starts with
            // 4194304, the third with 8388608. The rest of each part is the same.
            std::memcpy(part.data(), &at, sizeof at);
            QCOMPARE(out.write(part), chunk);
            // The hash is kept in place of the part, so the test does not hold in memory the very
            // film it measures.
            partHashes.append(QCryptographicHash::hash(part, QCryptographicHash::Sha256));
        }
    }
    // The platform has to ask for parts of the same size as those hashed above, or no hash would
    // match.
    m_platform->chunkSize = chunk;
    m_platform->parts.clear();
    // One upload address for each part, counted from 1 like the part numbers.
    for (int n = 1; n <= int(size / chunk); ++n)
        m_platform->parts.append({n, QStringLiteral("/upload/") + QString::number(n), {}});
    // The server runs in this same process. If it kept the bodies, the peak would grow by the
    // whole film whatever the uploader did, so it keeps just sizes and hashes.
    m_platform->server.keepBodies = false;

    CallRecordingController model(quickRecordingTiming());
    model.startRecording(RecordingMode::fullAV, nullptr, {});
    model.stopRecording(nullptr, {});
    // Hands the model a path and no bytes, the way of posting that this test is about.
    model.setRecordingFile(film);
    FloopUploader uploader;
    // The peak is reset after the film has been written, so memory used for making it does not
    // count as the post's.
    PeakResident::reset();
    const qint64 peakBefore = PeakResident::bytes();
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("public"), std::nullopt,
                     std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 120000));
    const qint64 growth = PeakResident::bytes() - peakBefore;
    qInfo("posting a %lld MiB film raised the peak resident memory by %lld MiB", size >> 20, growth >> 20);
    QCOMPARE(model.recordingStatus(), QStringLiteral("Posted!"));
    for (int n = 1; n <= int(size / chunk); ++n) {
        const QList<FakeRequest> got = m_platform->server.requestsTo(QStringLiteral("/upload/") + QString::number(n));
        // Exactly one request for each part: a part sent twice would still have the right hash.
        QCOMPARE(got.size(), 1);
        QCOMPARE(got[0].bodySize, chunk);
        // The parts count from 1 and the list of hashes from 0.
        QVERIFY2(got[0].bodySha256 == partHashes[n - 1], qPrintable(QString::number(n)));
    }
    // The parts in flight are held by the stand-in, never the whole film.
    QVERIFY2(growth < size / 2, qPrintable(QString::number(growth >> 20)));
}

void TestCallRecording::postOfAudioOverThumbnailMakesAVideo()
{
    CallRecordingController model(quickRecordingTiming());
    FakeCallPage page;
    model.startRecording(RecordingMode::audioOverThumbnail, nullptr, page.hooks());
    model.stopRecording(nullptr, page.hooks());
    model.handleRecordingComplete(page.handOverWav(toneWav(1.0, 44100)));
    // The page's recording is decoded on a worker: a loaded machine may take a while.
    QVERIFY(QTest::qWaitFor([&] { return model.recordingData().has_value(); }, 20000));
    CameraManager camera;
    QImage photo(900, 1600, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    camera.didFinishProcessingPhoto(photo);
    // The photo becomes available some time after it is handed in; posting before that would find
    // no picture to lay under the sound.
    QVERIFY(QTest::qWaitFor([&] { return !camera.capturedImage().isNull(); }, 2000));
    FloopUploader uploader;

    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), &camera, &uploader, QStringLiteral("unlisted"),
                     std::nullopt, std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 20000));
    QVERIFY(uploader.logs().contains(QStringLiteral("Video created from audio + photo")));
    QCOMPARE(model.recordingStatus(), QStringLiteral("Posted!"));
    const QString folder = QDir::homePath() + QStringLiteral("/Downloads/floop/") + stagingFolders().value(0);
    // Opening the staged file shows that it is a real film with both kinds of track, and not the
    // page's WAV copied under the name video.mp4.
    AvInput staged;
    QString error;
    QVERIFY2(staged.open(folder + QStringLiteral("/video.mp4"), AvInput::Kind::Film, &error), qPrintable(error));
    QVERIFY(staged.firstStream(AVMEDIA_TYPE_VIDEO) >= 0);
    QVERIFY(staged.firstStream(AVMEDIA_TYPE_AUDIO) >= 0);
    QVERIFY(!QFile::exists(folder + QStringLiteral("/_temp_audio.mp4")));
    // The camera's photo became the thumbnail.
    QVERIFY(QFile::exists(folder + QStringLiteral("/thumbnail.jpeg")));
    QVERIFY(uploader.photoThumbnailData());
}

// The last two arguments of postAsFloop() are a recording and a thumbnail picked from the recent
// ones. They take the place of what the model holds, even when it has a recording of its own.
void TestCallRecording::recentRecordingOverrideWins()
{
    CallRecordingController model(quickRecordingTiming());
    model.setRecordingData(QByteArray("current recording"));
    FloopUploader uploader;
    const QByteArray recent = pattern(5000);
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), recent,
                     QByteArray("\xff\xd8recent-thumb"));
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 15000));
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body == recent);
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/thumb")).value(0).body, QByteArray("\xff\xd8recent-thumb"));
}

void TestCallRecording::failedUploadEndsTheWatch_data()
{
    QTest::addColumn<int>("createStatus");
    QTest::addColumn<int>("partStatus");
    QTest::addColumn<QString>("status");
    // The error number set on the platform appears in the text. In the second row the create
    // request succeeds and the upload of the part is refused.
    QTest::newRow("create fails, no progress") << 500 << 200 << "Post failed: Server fault (HTTP 500)";
    QTest::newRow("part fails after progress") << 200 << 403 << "Post failed: Upload failed";
}

void TestCallRecording::failedUploadEndsTheWatch()
{
    QFETCH(int, createStatus);
    QFETCH(int, partStatus);
    QFETCH(QString, status);
    m_platform->createStatus = createStatus;
    m_platform->partStatus = partStatus;
    CallRecordingController model(quickRecordingTiming());
    model.setRecordingData(QByteArray("rec"));
    // Starts from a saved status, so a failure that changed nothing would leave that on show and
    // fail the test.
    model.setRecordingOutcome(RecordingOutcome::of(RecordingOutcome::Kind::saved));
    FloopUploader uploader;
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"),
                     std::nullopt, std::nullopt);
    // No link ever comes in these rows. The watch has to end on the failed upload itself, or the
    // panel would show the post as running for good.
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 15000));
    QVERIFY(!model.postedFloopURL());
    // The panel says the post failed, and why; it never stays on "Saved".
    QCOMPARE(model.recordingStatus(), status);
    QVERIFY(!uploader.isUploading());
}

// A post's outcome belongs to the call whose recording it posted, and an
// unreadable recording posted after it shows its failure, not the old link.
void TestCallRecording::postOutcomesStayWithTheirCall()
{
    // The call passes these on to its recording and posting parts, so both are shortened here.
    CallManager::Timing timing;
    timing.recording = quickRecordingTiming();
    timing.posting.watchIntervalMs = 20;
    CallManager call(timing);
    FloopUploader uploader;
    const QString link = QStringLiteral("https://web.example/watch/floop-7");
    call.createCall();
    call.postAsFloop(kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), pattern(3000),
                     std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return !call.isPosting(); }, 15000));
    QCOMPARE(call.postedFloopURL(), std::optional<QString>(link));

    // Describes a recording whose file was never made, as a list entry would look after its file
    // was deleted.
    RecentRecording gone;
    gone.path = QDir::homePath() + QStringLiteral("/call_gone/video.mp4");
    gone.filename = QStringLiteral("call_gone");
    call.reportUnreadableRecording(gone, QStringLiteral("No such file or directory"), &uploader);
    QCOMPARE(call.recordingStatus(), QStringLiteral("Can't read call_gone — not posted"));
    // The failure is the news: the earlier clip's link does not stand beside it.
    QVERIFY(!call.postedFloopURL());

    // A post still running when the next call starts shows on neither.
    call.postAsFloop(kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), pattern(3000),
                     std::nullopt);
    QVERIFY(call.isPosting());
    // Joining the next call is what separates the running post from the panel. The upload itself
    // goes on.
    call.joinCall(QStringLiteral("next-call"));
    QVERIFY(!call.isPosting());
    QVERIFY(!call.postedFloopURL());
    // The first post already made one request to this address, so the second has arrived when
    // there are two. The uploader also has to be done, so that its result is there to be picked
    // up.
    QVERIFY(QTest::qWaitFor(
        [&] { return m_platform->server.requestsTo(QStringLiteral("/upload/1")).size() == 2 && !uploader.isUploading(); },
        15000));
    // The second post did succeed and the uploader has its link. That the call shows none is thus
    // because it no longer follows that post.
    QCOMPARE(uploader.floopURL(), std::optional<QString>(link));
    // Five watch intervals, enough for a watch that was still running to pass the link on.
    QTest::qWait(5 * timing.posting.watchIntervalMs);
    QVERIFY(!call.postedFloopURL());
    QVERIFY(!call.isPosting());
    QCOMPARE(call.recordingStatus(), QString());
}

void TestCallRecording::postWaitsForTheFilmsSound_data()
{
    QTest::addColumn<bool>("soundComes");
    QTest::addColumn<bool>("pageCrashes"); // while the post waits
    QTest::newRow("the sound comes: the joined film is posted") << true << false;
    QTest::newRow("the wait ends without it: the silent film is posted, and said") << false << false;
    QTest::newRow("the page crashes: the silent film is posted at once, and said") << false << true;
}

// Post pressed while the film is saved silent and its sound is still to come:
// the post waits, and the panel says so; it posts the film with its sound
// once joined, or, when the sound does not come in time or its page crashes,
// the silent film, and the panel says that too, for as long as it shows the post.
void TestCallRecording::postWaitsForTheFilmsSound()
{
    QFETCH(bool, soundComes);
    QFETCH(bool, pageCrashes);
    CallRecordingController::Timing timing = lateSoundTiming();
    // Only the row in which neither sound nor crash comes may end by its limit, here 2.5 s. The
    // others get 60 s, so that the event under test ends the wait and not the clock.
    timing.handOverLimitMs = soundComes || pageCrashes ? 60000 : 2500;
    CallRecordingController model(timing);
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    QVERIFY(filmSavedSilent(model, panel, page));
    const QString film = *model.savedRecordingPath();
    QStringList notes;
    QObject alive; // dies before the locals its connections capture
    // Records a note when it differs from the last one recorded and skips the empty note at the
    // beginning. changed() can fire many times for one note, and the list still shows just the
    // steps, such as the waiting note and then an empty one.
    connect(&model, &CallRecordingController::changed, &alive, [&] {
        if (notes.isEmpty() ? !model.postNote().isEmpty() : notes.last() != model.postNote())
            notes << model.postNote();
    });

    FloopUploader uploader;
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), std::nullopt,
                     std::nullopt);
    QVERIFY(model.isPosting());
    QCOMPARE(model.postNote(), CallRecordingController::postWaitsNote);
    // Longer than the 200 ms after which the film was saved silent. Nothing may have been staged
    // or sent while the sound is still expected.
    QTest::qWait(400);
    QVERIFY(m_platform->server.requests.isEmpty());
    QVERIFY(stagingFolders().isEmpty());
    if (soundComes)
        model.handleRecordingComplete(page.handOverWav(toneWav(1.0, 48000)));
    if (pageCrashes)
        model.pageGone(page.page, CallRecordingController::PageEnd::crashed);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 30000));

    QCOMPARE(model.postedFloopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-7")));
    const QByteArray posted = m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body;
    // The film is read from disk after the post, so with sound this is the joined film and not the
    // silent one that was there when the post was pressed.
    QVERIFY(posted == readAll(film));
    QCOMPARE(hasSoundTrack(film), soundComes);
    // The empty string at the end is the note being cleared once the post is over. The silent note
    // has to come between the two when the film goes without sound.
    const QStringList expected = soundComes
        ? QStringList{CallRecordingController::postWaitsNote, QString()}
        : QStringList{CallRecordingController::postWaitsNote, CallRecordingController::postSilentNote, QString()};
    QCOMPARE(notes, expected);
    QCOMPARE(stagingFolders().size(), 1);
    // What was posted stays said after the post, not only while it runs.
    const QString said = soundComes ? QStringLiteral("Posted!") : CallRecordingController::postedSilentStatus;
    QCOMPARE(model.recordingStatus(), said);
    // Checks that nothing running on after the post replaces the status.
    QTest::qWait(300);
    QCOMPARE(model.recordingStatus(), said);
    if (!soundComes)
        QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::warning);
}

void TestCallRecording::postWaitsForAnotherPostAndFollowsItsOwn()
{
    CallRecordingController model(quickRecordingTiming());
    model.setRecordingData(QByteArray("this call's recording"));
    FloopUploader uploader;
    // Another feature's post runs, with its own thumbnail, log and status.
    const QString otherLink = QStringLiteral("https://web.example/watch/someone-elses");
    // Set by hand to play a post of another feature: the flag says that the uploader is busy, and
    // the fields below are what that post shows.
    uploader.setIsUploading(true);
    uploader.setPhotoThumbnailData(QByteArray("other thumbnail"));
    uploader.setLogs({QStringLiteral("other post's line")});
    uploader.setUploadStatus(QStringLiteral("Uploading: 1/3 parts"));
    uploader.setProgress(0.4);
    // The thumbnail's text is split in two because c is a hexadecimal digit: written in one piece,
    // the escape would run on into the word call.
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"),
                     std::nullopt, QByteArray("\xff\xd8" "call-thumb"));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Uploading: 1/3 parts"));
    QCOMPARE(uploader.progress(), 0.4);
    // Only the first line is held fixed; the waiting post may add lines behind it.
    QVERIFY(uploader.logs().startsWith(QStringLiteral("other post's line")));
    uploader.setFloopURL(otherLink); // the other post ends with its link...
    // About fifteen watch intervals, in which the waiting post looks at the uploader and has to
    // leave the other post's link and thumbnail alone.
    QTest::qWait(300);
    QCOMPARE(uploader.photoThumbnailData(), std::optional<QByteArray>("other thumbnail"));
    QVERIFY(model.isPosting());
    QVERIFY(!model.postedFloopURL()); // ...which is not this call's
    QCOMPARE(uploader.floopURL(), std::optional<QString>(otherLink));
    QVERIFY(m_platform->server.requests.isEmpty());

    // It is this flag, and not the link set above, that gives the uploader free for the waiting
    // post.
    uploader.setIsUploading(false);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 15000));
    QCOMPARE(model.postedFloopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-7")));
    QCOMPARE(model.recordingStatus(), QStringLiteral("Posted!"));
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body, QByteArray("this call's recording"));
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/thumb")).value(0).body, QByteArray("\xff\xd8" "call-thumb"));
}

void TestCallRecording::lateSoundThatCannotBeWrittenIsSaidAndKept_data()
{
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<bool>("olderSound"); // an audio.wav of an earlier sound beside the film
    QTest::addColumn<bool>("folderInTheWay"); // a folder named audio.wav
    QTest::addColumn<QString>("why");
    // The last column is the system's own text for the error, which the status is expected to pass
    // on.
    QTest::newRow("disk full") << true << false << false << "No space left on device";
    QTest::newRow("disk full, an older audio.wav beside") << true << true << false << "No space left on device";
    QTest::newRow("a folder named audio.wav") << false << false << true << "Is a directory";
}

// The page's late sound cannot be written beside its film: the panel says the
// sound was not saved and why, never that it is beside the film or that the
// page sent none; an older audio.wav is neither taken for it nor joined; and
// the sound, kept in memory, still goes out with the film on Post Floop.
void TestCallRecording::lateSoundThatCannotBeWrittenIsSaidAndKept()
{
    QFETCH(bool, diskFull);
    QFETCH(bool, olderSound);
    QFETCH(bool, folderInTheWay);
    QFETCH(QString, why);
    // Declared ahead of the model and the panel, so it is destroyed after them and the disk stays
    // there for as long as they may write.
    std::optional<SmallDisk> disk;
    if (diskFull) {
        if (::geteuid() != 0)
            QSKIP("a full disk is a tmpfs of a few megabytes, and only root may mount one");
        // Mounted before the recording starts, so that the film's folder is made on the small
        // disk.
        disk.emplace(RecentRecordingList::callsDirectory(), 4);
        if (!disk->mounted())
            QSKIP("no tmpfs could be mounted here (no mount rights in this container)");
    }
    CallRecordingController model(lateSoundTiming());
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    QVERIFY(filmSavedSilent(model, panel, page));
    const QString film = *model.savedRecordingPath();
    const QString folder = QFileInfo(film).absolutePath();
    // Differs from the late sound in length and rate, so a look at the file tells which of the two
    // it holds.
    const QByteArray older = toneWav(0.3, 8000);
    if (olderSound)
        writeBytes(folder + QStringLiteral("/audio.wav"), older);
    // These obstacles are put up after the silent film is saved: a full disk from the start would
    // have kept the film itself from being written, and the film's folder was not known before.
    if (folderInTheWay)
        QVERIFY(QDir().mkdir(folder + QStringLiteral("/audio.wav")));
    if (diskFull)
        QVERIFY(SmallDisk::fill(RecentRecordingList::callsDirectory() + QStringLiteral("/filler")));

    model.handleRecordingComplete(page.handOverWav(toneWav(3.0, 48000)));
    QVERIFY(QTest::qWaitFor([&] { return !model.awaitsPageSound() && !model.isFinishing(); }, 30000));
    QVERIFY(model.recordingData());
    const QString status = model.recordingStatus();
    QCOMPARE(status, CallRecordingController::soundNotSavedStatus(model.recordingData()->size(), why));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    QVERIFY(!hasSoundTrack(film));
    if (olderSound)
        QVERIFY(readAll(folder + QStringLiteral("/audio.wav")) == older);
    // The sound that could not be written is held here, and this is where the post below has to
    // get it from.
    QVERIFY(model.unsavedSound());

    FloopUploader uploader;
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), std::nullopt,
                     std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 30000));
    QCOMPARE(model.recordingStatus(), QStringLiteral("Posted!"));
    // hasSoundTrack() takes a path, so the uploaded bytes are first written to a file of their
    // own.
    const QString posted = m_home->file(QStringLiteral("posted.mp4"));
    writeBytes(posted, m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body);
    QVERIFY(hasSoundTrack(posted));
}

// The film's sound, kept in memory, cannot be staged for the post (the disk
// has room for the film but not for its sound): the film goes out silent, and
// the panel says so after the post, never a plain "Posted!".
void TestCallRecording::postWithoutRoomForTheSoundSaysItWentSilent()
{
    if (::geteuid() != 0)
        QSKIP("a full disk is a tmpfs of a few megabytes, and only root may mount one");
    const QString stagingRoot = QDir::homePath() + QStringLiteral("/Downloads/floop");
    // Here the small disk lies under the staging folder, not the calls folder: the film is saved
    // normally and space runs out when the post is prepared.
    SmallDisk disk(stagingRoot, 4);
    if (!disk.mounted())
        QSKIP("no tmpfs could be mounted here (no mount rights in this container)");
    CallRecordingController model(lateSoundTiming());
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    QVERIFY(filmSavedSilent(model, panel, page));
    const QString folder = QFileInfo(*model.savedRecordingPath()).absolutePath();
    // The sound cannot be written beside the film: it stays in memory for the post.
    QVERIFY(QDir().mkdir(folder + QStringLiteral("/audio.wav")));
    model.handleRecordingComplete(page.handOverWav(toneWav(3.0, 48000)));
    QVERIFY(QTest::qWaitFor([&] { return !model.awaitsPageSound() && !model.isFinishing(); }, 30000));
    QVERIFY(model.unsavedSound());
    const qint64 film = model.recordingData()->size();
    // Makes sure that the space left below is too small. With a film of 300 KiB, 364 KiB are left
    // free and the sound is larger than 556 KiB, so it does not fit even by itself.
    QVERIFY(model.unsavedSound()->size() > film + 256 * 1024);

    // Room for the film, and a little more, but not for its sound.
    const QString filler = stagingRoot + QStringLiteral("/filler");
    // Fills the disk completely first. Cutting the filler afterwards then frees a known amount,
    // the film's size and 64 KiB more.
    QVERIFY(SmallDisk::fill(filler));
    QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - film - 64 * 1024));

    FloopUploader uploader;
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), std::nullopt,
                     std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 30000));
    QVERIFY(model.postedFloopURL());
    const QByteArray body = m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body;
    // Byte for byte the recording the model holds: the failed attempt to add the sound must not
    // have left a changed film behind.
    QVERIFY(body == *model.recordingData());
    const QString posted = m_home->file(QStringLiteral("posted.mp4"));
    writeBytes(posted, body);
    QVERIFY(!hasSoundTrack(posted));
    QCOMPARE(model.recordingStatus(), CallRecordingController::postedSilentStatus);
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::warning);
}

// A recent recording posted from disk is a film saved silent: the panel says
// after the post that it went out without its sound.
void TestCallRecording::recentFilmWithoutSoundIsPostedAsSuch()
{
    // Outlives the block below, so that the recording model and its panel are gone and the bytes
    // are all that is left, as with a file from an earlier run.
    QByteArray silentFilm;
    {
        CallRecordingController earlier(lateSoundTiming());
        FilmPanel panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        FakeCallPage page;
        QVERIFY(filmSavedSilent(earlier, panel, page));
        QVERIFY(!hasSoundTrack(*earlier.savedRecordingPath()));
        silentFilm = readAll(*earlier.savedRecordingPath());
    }
    CallRecordingController model(quickRecordingTiming());
    FloopUploader uploader;
    CallRecordingPoster(CallRecordingPoster::Timing{20})
        .postAsFloop(&model, kToken, QStringLiteral("me"), nullptr, &uploader, QStringLiteral("unlisted"), silentFilm,
                     std::nullopt);
    QVERIFY(QTest::qWaitFor([&] { return !model.isPosting(); }, 15000));
    QVERIFY(model.postedFloopURL());
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body == silentFilm);
    // This model never recorded anything. That the film is silent can therefore be known just from
    // the bytes handed in, not from an earlier status.
    QCOMPARE(model.recordingStatus(), CallRecordingController::postedSilentStatus);
}

void TestCallRecording::joinOpensOnlyRegularFiles_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a link to /dev/zero") << "zero";
    QTest::newRow("a FIFO") << "fifo";
}

// The film's name leads somewhere else by the time its late sound comes: the
// join and the read-back open nothing but a plain file, so a device that never
// ends does not fill the memory and a FIFO does not hold the worker for good;
// the join fails, and the panel says why.
void TestCallRecording::joinOpensOnlyRegularFiles()
{
    QFETCH(QString, what);
    CallRecordingController model(lateSoundTiming());
    FilmPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    QVERIFY(filmSavedSilent(model, panel, page));
    const QString film = *model.savedRecordingPath();
    // The film goes first, since neither a link nor a FIFO can be made under a name that is taken.
    // The model still has the old path.
    QVERIFY(QFile::remove(film));
    if (what == QLatin1String("zero"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), film));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(film).constData(), 0600), 0);

    model.handleRecordingComplete(page.handOverWav(toneWav(1.0, 48000)));
    QVERIFY(QTest::qWaitFor([&] { return !model.awaitsPageSound() && !model.isFinishing(); }, 30000));
    // The status names the file and the reason. Reaching it within 30 s also shows that the worker
    // did not hang on the FIFO.
    QCOMPARE(model.recordingStatus(), QStringLiteral("Mux failed: video.mp4 is not a regular file"));
    QCOMPARE(model.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
}

void TestCallRecording::scanRules()
{
    const QString dir = RecentRecordingList::callsDirectory();
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    int n = 0;
    // Writes first and dates afterwards, since a write would move the time on. Each file is dated
    // one second after the one before and is also made later, so the order is the same by birth
    // time and by modification time.
    const auto add = [&](const QString &name, qint64 size = 10) {
        writeBytes(dir + QLatin1Char('/') + name, pattern(size));
        setDate(dir + QLatin1Char('/') + name, base.addSecs(n++));
        nextBirth();
    };
    // The size is counted in millions: 2340000 gives 2.3, where units of 1024 * 1024 would give
    // 2.2. The ending in capitals has to be accepted too.
    add(QStringLiteral("Talk.MP4"), 2340000);
    // Too small to show in one decimal, so it is listed as 0.0 and not left out.
    add(QStringLiteral("song.mp3"), 999);
    // From here on come six files that must not be listed: marked by _video, _thumb or a leading
    // underscore, of another type, or hidden. The last of them is not wasted, as it becomes the
    // thumbnail of Talk.MP4.
    add(QStringLiteral("Talk_video.mp4"));
    add(QStringLiteral("x_thumb.mov"));
    add(QStringLiteral("_take2.wav"));
    add(QStringLiteral("notes.txt"));
    add(QStringLiteral(".hidden.mp4"));
    add(QStringLiteral("Talk_thumb.jpg"));
    QDir().mkpath(dir + QStringLiteral("/call_2024-01-01_10-00-00"));
    add(QStringLiteral("call_2024-01-01_10-00-00/video_only.mp4")); // a film still running

    const std::optional<QList<RecentRecording>> found = RecentRecordingList::scan(dir);
    QVERIFY(found);
    QCOMPARE(found->size(), 2);
    // Made and dated after Talk.MP4, so it comes first: the list runs from new to old.
    const RecentRecording song = found->at(0); // newer
    const RecentRecording talk = found->at(1);
    QCOMPARE(song.filename, QStringLiteral("song.mp3"));
    QCOMPARE(song.sizeMB, QStringLiteral("0.0"));
    QVERIFY(!song.thumbnailPath);
    QCOMPARE(talk.filename, QStringLiteral("Talk.MP4"));
    QCOMPARE(talk.path, dir + QStringLiteral("/Talk.MP4"));
    QCOMPARE(talk.id, talk.path);
    QCOMPARE(talk.sizeMB, QStringLiteral("2.3"));
    QCOMPARE(talk.thumbnailPath, std::optional<QString>(dir + QStringLiteral("/Talk_thumb.jpg")));
}

void TestCallRecording::scanKeepsTenNewestAndListsFolders()
{
    const QString dir = RecentRecordingList::callsDirectory();
    const QDateTime base = QDateTime::currentDateTime().addDays(-2);
    // Eleven clips and the folder below make twelve recordings for a list of ten.
    for (int i = 0; i < 11; ++i) {
        const QString name = QStringLiteral("clip%1.wav").arg(i);
        writeBytes(dir + QLatin1Char('/') + name, "x");
        // clip9 and clip10 share a modification time and may share a birth time.
        setDate(dir + QLatin1Char('/') + name, base.addSecs(std::min(i, 9) * 60));
        // No pause after clip9, so that clip10 may get the same birth time. Together with the
        // equal modification time this can make a true tie.
        if (i != 9)
            nextBirth();
    }
    const QString folder = dir + QStringLiteral("/call_2024-01-01_10-00-00");
    writeBytes(folder + QStringLiteral("/video.mp4"), "v");
    writeBytes(folder + QStringLiteral("/thumbnail.jpg"), "t");
    // An hour after the base, while the latest clip is dated nine minutes after it. The folder is
    // also made last, so it leads the list by either date.
    setDate(folder + QStringLiteral("/video.mp4"), base.addSecs(3600));

    const QList<RecentRecording> found = RecentRecordingList::scan(dir).value();
    QCOMPARE(found.size(), 10);
    // A recording in a folder goes by the folder's name, as each such file is called video.mp4.
    // Its path still leads to the file.
    QCOMPARE(found[0].filename, QStringLiteral("call_2024-01-01_10-00-00"));
    QCOMPARE(found[0].path, folder + QStringLiteral("/video.mp4"));
    QCOMPARE(found[0].thumbnailPath, std::optional<QString>(folder + QStringLiteral("/thumbnail.jpg")));
    // Two with equal dates keep the folder's listing order; else the later first.
    QStringList expectedPair{QStringLiteral("clip10.wav"), QStringLiteral("clip9.wav")};
    // Whether the two dates are equal depends on the file system and its clock, so the expected
    // order is chosen after looking at them.
    if (found[1].date == found[2].date) {
        // Reads the folder unsorted, in the order the system gives, because that is the order a
        // tie keeps.
        const QStringList listing = QDir(dir).entryList(QDir::Files, QDir::NoSort);
        expectedPair.clear();
        for (const QString &name : listing)
            if (name == QLatin1String("clip9.wav") || name == QLatin1String("clip10.wav"))
                expectedPair << name;
    }
    QCOMPARE((QStringList{found[1].filename, found[2].filename}), expectedPair);
    // The folder takes the first place and clip10 down to clip2 the other nine.
    QCOMPARE(found[9].filename, QStringLiteral("clip2.wav")); // clip0 and clip1 fall off
}

void TestCallRecording::scanDatesByBirthElseModification()
{
    // A copy that kept an old modification time is still dated when it was made here.
    const QString path = RecentRecordingList::callsDirectory() + QStringLiteral("/copied.wav");
    writeBytes(path, "x");
    const QDateTime old = QDateTime::currentDateTime().addDays(-30);
    setDate(path, old);
    // Tells which rule applies here: the birth time is invalid on a file system that keeps none,
    // and then the modification time is expected.
    const QFileInfo info(path);
    const QList<RecentRecording> found = RecentRecordingList::scan(RecentRecordingList::callsDirectory()).value();
    QCOMPARE(found.size(), 1);
    if (info.birthTime().isValid()) {
        QCOMPARE(found[0].date, info.birthTime());
        // The modification time lies 30 days back. A date later than 29 days after it falls within
        // about the last day, so it cannot be the old time.
        QVERIFY(found[0].date > old.addDays(29));
    } else {
        QCOMPARE(found[0].date, info.lastModified());
    }
}

void TestCallRecording::missingFolderKeepsTheList()
{
    RecentRecordingList list;
    int published = 0;
    QObject alive; // dies before the locals its connections capture
    connect(&list, &RecentRecordingList::recentRecordingsChanged, &alive, [&] { ++published; });
    // The scan runs on after this call returns, so isScanning() has to turn false before the
    // counts mean anything.
    list.scanRecentRecordings();
    QTRY_VERIFY(!list.isScanning());
    QCOMPARE(published, 0); // no calls folder yet, and the scan does not make one
    QVERIFY(!QFileInfo::exists(RecentRecordingList::callsDirectory()));
    writeBytes(RecentRecordingList::callsDirectory() + QStringLiteral("/a.mp4"), "a");
    // Two requests in a row without a wait: neither may be dropped because the other is still
    // running, and the count of 2 below checks that.
    list.scanRecentRecordings();
    list.scanRecentRecordings();
    QTRY_COMPARE(published, 2); // every successful scan publishes
    QCOMPARE(list.recentRecordings().size(), 1);
    // Removes the folder after it was listed, so this scan fails with a list already in place.
    QVERIFY(QDir(RecentRecordingList::callsDirectory()).removeRecursively());
    list.scanRecentRecordings();
    QTRY_VERIFY(!list.isScanning());
    // The entry stays although its file is gone: a folder that cannot be read does not empty the
    // list.
    QCOMPARE(list.recentRecordings().size(), 1);
}

void TestCallRecording::monitorRescans()
{
    RecentRecordingList list(RecentRecordingList::Timing{20});
    list.startFolderMonitor();
    // Nobody asks for a scan after this file is written, so the monitor has to notice it by
    // itself. The limit of 2000 ms allows for a hundred of its 20 ms intervals.
    writeBytes(RecentRecordingList::callsDirectory() + QStringLiteral("/late.m4a"), "a");
    QVERIFY(QTest::qWaitFor([&] { return list.recentRecordings().size() == 1; }, 2000));
}

// The class with Q_OBJECT is declared in this source and not in a header, so moc's output has to
// be included after it; without that the meta object would be undefined and QtTest could not find
// the slots.
QTEST_MAIN(TestCallRecording)
#include "tst_call_recording.moc"
