/*
 * Drives a room from its page's events to a posted recording and checks both ends: what the page
 * and the uploader are told, and which bytes reach a fake upload server. handleSfuEvent brings the
 * recording in, either as a WAV from the page or as a film path handed over by the fake recorder.
 * Once it is saved, postAsFloop stages it under Downloads/floop and sends it through the shared
 * FloopUploader. The room's callbacks fill two lists that the tests compare whole, so an extra or
 * missing report fails them too. Saving and posting finish later in the event loop, hence the
 * polling waits after most steps.
 */
#include "CameraManager.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeUploadPlatform.h"
#include "FakeRoomRecorder.h"
#include "FloopUploader.h"
#include "Paths.h"
#include "SfuRoomManager.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {
// Goes into each postAsFloop call; no test looks for it in the requests.
const QString kToken = QStringLiteral("tok-room-post");

SfuRoomManager::Timing shortTiming()
{
    SfuRoomManager::Timing t;
    // The fixed waits below rest on this: 100 ms spans about 5 intervals and 300 ms about 15,
    // enough for a watch that still runs to show itself.
    t.postWatchIntervalMs = 20;
    return t;
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with its _data table by name. The
// helpers sit under plain private so that they are not run as tests.
class TestSfuRoomPosting : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and before each row of a data table, so no row sees the recording,
    // requests or reports of another.
    void init();
    void cleanup();

    void noRecordingReportsAndChangesNothing();
    void aRecordingOnItsWayIsNotReplacedByAnOlderOne();
    void soundlessRecordingIsNotPosted();
    void mp4IsCopiedAndPosted();
    void stagingFailure_data();
    void stagingFailure();
    void failedUploadReportsFailed_data();
    void failedUploadReportsFailed();
    void postWaitsForAnotherPostAndFollowsItsOwn();
    void wavIsMuxedOverStillFrameAndPosted();
    void aRecordingIsPostedOnceWhileItsPostRuns();
    void postsGoUpInTheOrderTheyWereAskedFor();

private:
    // Saves a recording without a film: no panel is set and no start is announced, so the page's
    // WAV itself becomes the room's recording.
    void recordWav(const QByteArray &wav);
    // A camera photo gives both the thumbnail and the still frame.
    static void takePhoto(CameraManager &camera);
    // Writes into the test home and returns the full path. An existing file of that name is
    // overwritten, so two films in one test need two names.
    QString writeFile(const QString &name, const QByteArray &bytes);
    // A film saved by the window recorder, ready to post.
    void saveFilm(QWidget *panel, const QByteArray &film, const QString &name = QStringLiteral("v.mp4"));

    // These four are declared with the users after what they use; destruction in reverse then
    // follows the same order as cleanup().
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeUploadPlatform> m_platform;
    std::unique_ptr<FloopUploader> m_uploader;
    std::unique_ptr<SfuRoomManager> m_room;
    // Everything the room tells the page through jsPostProgress, in order of arrival. Notes about
    // saving a recording land here too, but "POSTED" does not: that is read from postStatus().
    QStringList m_progress;
    // One watch link for each post that succeeded; a failed post adds nothing.
    QStringList m_done;
};

// The home is set up first, so that everything built after it already finds the test's own
// folders.
void TestSfuRoomPosting::init()
{
    m_home = std::make_unique<TestHome>();
    m_platform = std::make_unique<FakeUploadPlatform>();
    m_platform->floopId = QStringLiteral("room-floop");
    FloopUploader::Timing t;
    // Half of the 10 s most tests wait for an outcome, so a stuck request ends as a failed post
    // before the test gives up.
    t.requestTimeoutMs = 5000;
    t.notifyTimeoutMs = 1000;
    m_uploader = std::make_unique<FloopUploader>(t);
    // The room owns the fake recorder; tests reach it again through callRecorder().
    m_room = std::make_unique<SfuRoomManager>(shortTiming(), std::make_unique<FakeRoomRecorder>());
    m_progress.clear();
    m_done.clear();
    // Set before the room is created, so a report made during creation would also end up in the
    // lists and break the exact comparisons.
    m_room->jsPostProgress = [this](const QString &s, RecordingOutcome::Severity) { m_progress << s; };
    m_room->jsPostDone = [this](const QString &s) { m_done << s; };
    m_room->createRoom(SfuRoomMode::video);
}

// The room goes first: its callbacks write to this object's lists, and a post works with the
// uploader's raw pointer. The server and the home outlive both.
void TestSfuRoomPosting::cleanup()
{
    m_room.reset();
    m_uploader.reset();
    m_platform.reset();
    m_home.reset();
}

void TestSfuRoomPosting::takePhoto(CameraManager &camera)
{
    QImage photo(640, 480, QImage::Format_RGB32);
    photo.fill(Qt::red);
    camera.didFinishProcessingPhoto(photo);
    // The thumbnail may come only after some turns of the event loop. A post made before it exists
    // would have no still frame to offer.
    QTRY_VERIFY(camera.thumbnailJPEG(0.9));
}

// Plays the window recorder by hand: announces the start, hands in the page's sound, waits until
// the room asks for the film, then answers with a file. The panel must outlive the room's use of
// it, so callers keep it on their stack.
void TestSfuRoomPosting::saveFilm(QWidget *panel, const QByteArray &film, const QString &name)
{
    // The cast holds because init() gave the room this very type.
    auto *recorder = static_cast<FakeRoomRecorder *>(m_room->callRecorder());
    m_room->setRoomPanel(panel);
    // A second film in the same test would otherwise find the first one's callback still set, and
    // the wait below would pass before the room had asked for anything.
    recorder->pending = nullptr;
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    // With the page's sound: a whole film, about which the page hears nothing more.
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(QByteArray("RIFF").toBase64())}});
    QTRY_VERIFY(recorder->pending);
    recorder->pending(writeFile(name, film), std::nullopt, false);
    // Both halves are needed: a recording can stop being pending without leaving anything to post,
    // as a WAV without samples does.
    QTRY_VERIFY(!m_room->isRecordingPending() && m_room->savedRecordingPath());
}

QString TestSfuRoomPosting::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_home->file(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    // The file closes as the function returns, which writes out its buffer before the caller uses
    // the path.
    return path;
}

void TestSfuRoomPosting::recordWav(const QByteArray &wav)
{
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(wav.toBase64())}});
    // Waits for the save to end first, so that a recording turned down fails on the next line at
    // once rather than after a timeout.
    QTRY_VERIFY(!m_room->isRecordingPending());
    QVERIFY(m_room->savedRecordingPath());
}

void TestSfuRoomPosting::noRecordingReportsAndChangesNothing()
{
    // A marker: a refused post adds its log line but must leave the uploader's status alone.
    m_uploader->setUploadStatus(QStringLiteral("Ready"));
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // Compared without a wait, because the refusal is given inside postAsFloop itself.
    QCOMPARE(m_progress, QStringList{QStringLiteral("NO RECORDING")});
    QCOMPARE(m_uploader->logs(), QStringList{QStringLiteral("No recording to post — did recording finish?")});
    QCOMPARE(m_uploader->uploadStatus(), QStringLiteral("Ready"));
    QVERIFY(!m_room->isPosting());
    // The refusal goes to the page only and is not kept as the room's post status.
    QCOMPARE(m_room->postStatus(), QString());
    QVERIFY(!QDir(Paths::home() + QStringLiteral("/Downloads/floop")).exists());
}

// While a new recording is being made, handed over or saved, a post answers
// "NO RECORDING" instead of posting the room's older recording.
void TestSfuRoomPosting::aRecordingOnItsWayIsNotReplacedByAnOlderOne()
{
    recordWav(silentWav(0.5, 48000));
    QVERIFY(m_room->savedRecordingPath());
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    // Drops whatever was reported so far, leaving only the answers to the posts.
    m_progress.clear();
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    QCOMPARE(m_progress, QStringList{QStringLiteral("NO RECORDING")});
    QVERIFY(!m_room->isPosting());

    // 1.0 s at 16000 is 16000 samples, while the older 0.5 s at 48000 is 24000, so the two files
    // differ and the byte comparison below tells which one was saved.
    const QByteArray newer = silentWav(1.0, 16000);
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(newer.toBase64())}});
    // No event loop turn lies between the page's event and this call, so the save is still under
    // way.
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    QCOMPARE(m_progress, (QStringList{QStringLiteral("NO RECORDING"), QStringLiteral("NO RECORDING")}));
    QVERIFY(!m_room->isPosting());

    QTRY_VERIFY(!m_room->isRecordingPending());
    QFile saved(*m_room->savedRecordingPath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll() == newer);
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    QCOMPARE(m_progress.last(), QStringLiteral("PREPARING"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_room->isPosting(), 30000); // the staging must not outlive the uploader
}

// A WAV of its header alone (the page's audio starved) is no recording to
// post, and the room's earlier one is not posted in its place.
void TestSfuRoomPosting::soundlessRecordingIsNotPosted()
{
    recordWav(silentWav(0.5, 48000)); // quiet, but sound all the same
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"),
                           QJsonObject{{QStringLiteral("audio"), QString::fromLatin1(wavFile({}, 48000).toBase64())}});
    QTRY_VERIFY(!m_room->isRecordingPending());
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // The save reports the missing sound first, then the post is refused. The list was never
    // cleared, so the earlier good recording must have reported nothing.
    QCOMPARE(m_progress, (QStringList{SfuRoomManager::emptySoundNote, QStringLiteral("NO RECORDING")}));
    QVERIFY(!m_room->isPosting());
    QVERIFY(!QDir(Paths::home() + QStringLiteral("/Downloads/floop")).exists());
}

// Sets up the film by hand instead of through saveFilm(), since the page's thumbnail has to travel
// in the same event as the sound.
void TestSfuRoomPosting::mp4IsCopiedAndPosted()
{
    // A film from the window recorder, and the page's thumbnail.
    QWidget panel;
    auto *recorder = static_cast<FakeRoomRecorder *>(m_room->callRecorder());
    m_room->setRoomPanel(&panel);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("thumbnail"), QStringLiteral("/9j/2w==")},
                                                                            {QStringLiteral("audio"), QStringLiteral("UklGRg==")}});
    // Plain text that no mux could read: the same bytes arriving at the server prove that the film
    // was copied.
    const QByteArray film("not really an mp4 but copied as is");
    QTRY_VERIFY(recorder->pending);
    recorder->pending(writeFile(QStringLiteral("video.mp4"), film), std::nullopt, false);
    QTRY_VERIFY(m_room->savedRecordingPath());

    // A leftover link and log from an earlier post, there to show that a new post clears both.
    m_uploader->setFloopURL(QStringLiteral("https://stale.example"));
    m_uploader->setLogs({QStringLiteral("old line")});
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("unlisted"));
    // This check and the four after it run before the event loop turns, so postAsFloop must have
    // done all of this before returning.
    QVERIFY(m_room->isPosting());
    QCOMPARE(m_room->postStatus(), QStringLiteral("PREPARING"));
    QCOMPARE(m_uploader->uploadStatus(), QStringLiteral("Preparing room recording..."));
    QVERIFY(!m_uploader->floopURL());
    QVERIFY(m_uploader->logs().isEmpty());

    QTRY_COMPARE_WITH_TIMEOUT(m_room->postStatus(), QStringLiteral("POSTED"), 10000);
    QCOMPARE(m_progress, (QStringList{QStringLiteral("PREPARING"), QStringLiteral("UPLOADING")}));
    QCOMPARE(m_done, QStringList{QStringLiteral("https://web.example/watch/room-floop")});
    QCOMPARE(m_room->postedFloopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/room-floop")));
    QVERIFY(!m_room->isPosting());

    const QList<FakeRequest> parts = m_platform->server.requestsTo(QStringLiteral("/upload/1"));
    // The film is 34 bytes long and fits in a single part.
    QCOMPARE(parts.size(), 1);
    QCOMPARE(parts[0].body, film);
    // value(0) gives an empty request when none came, so a missing one fails the comparison
    // instead of reading past the list.
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/v3/floop")).value(0).json().value(QStringLiteral("privacy")).toString(),
             QStringLiteral("unlisted"));
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/thumb")).value(0).body, QByteArray::fromBase64("/9j/2w=="));
    // The staging folder is still there after the post, one per post, with the thumbnail beside
    // the film.
    const QStringList staged = QDir(Paths::home() + QStringLiteral("/Downloads/floop")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(staged.size(), 1);
    QVERIFY(staged[0].startsWith(QLatin1String("flooproom-")));
    QFile thumb(Paths::home() + QStringLiteral("/Downloads/floop/") + staged[0] + QStringLiteral("/thumbnail.jpeg"));
    QVERIFY(thumb.open(QIODevice::ReadOnly));
    QCOMPARE(thumb.readAll(), QByteArray::fromBase64("/9j/2w=="));
}

void TestSfuRoomPosting::stagingFailure_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("exists");
    // Only a lower-case ".mp4" is copied; everything else goes through the mux.
    QTest::newRow("upper-case extension is muxed") << QStringLiteral("film.MP4") << true;
    // Takes the copy path with nothing to copy, and is reported with the same "MUX FAILED" as a
    // real mux failure.
    QTest::newRow("missing film") << QStringLiteral("gone.mp4") << false;
}

void TestSfuRoomPosting::stagingFailure()
{
    QFETCH(QString, fileName);
    QFETCH(bool, exists);
    QWidget panel;
    auto *recorder = static_cast<FakeRoomRecorder *>(m_room->callRecorder());
    m_room->setRoomPanel(&panel);
    m_room->handleSfuEvent(QStringLiteral("recordingStarted"), {});
    m_room->handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), QStringLiteral("UklGRg==")}});
    const QString path = exists ? writeFile(fileName, "garbage that is no audio") : m_home->file(fileName);
    QTRY_VERIFY(recorder->pending);
    // The room accepts the path as the recorder gives it; a film that is not there is noticed only
    // when it is posted.
    recorder->pending(path, std::nullopt, false);
    QTRY_VERIFY(m_room->savedRecordingPath());

    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    QTRY_COMPARE_WITH_TIMEOUT(m_room->postStatus(), QStringLiteral("MUX FAILED"), 10000);
    QVERIFY(!m_room->isPosting());
    QCOMPARE(m_progress, (QStringList{QStringLiteral("PREPARING"), QStringLiteral("MUX FAILED")}));
    // The log line may follow the status, so it gets a wait of its own.
    QTRY_VERIFY(m_uploader->logs().contains(QStringLiteral("Mux failed for SFU room recording")));
    // A failed staging ends the post before anything is sent, not even the request that creates
    // the floop.
    QVERIFY(m_platform->server.requests.isEmpty());
}

void TestSfuRoomPosting::failedUploadReportsFailed_data()
{
    QTest::addColumn<int>("createStatus");
    QTest::addColumn<int>("partStatus");
    QTest::addColumn<bool>("completes");
    QTest::addColumn<QString>("uploaderStatus");
    QTest::newRow("create refused") << 500 << 200 << true << QStringLiteral("Server fault (HTTP 500)");
    QTest::newRow("part refused after the first step") << 200 << 403 << true << QStringLiteral("Upload failed");
    // The server answers 200 here, but the body says no: the HTTP status alone does not make a
    // post succeed.
    QTest::newRow("completion refused") << 200 << 200 << false << QStringLiteral("Response: {\"success\":false}");
}

void TestSfuRoomPosting::failedUploadReportsFailed()
{
    QFETCH(int, createStatus);
    QFETCH(int, partStatus);
    QFETCH(bool, completes);
    QFETCH(QString, uploaderStatus);
    m_platform->createStatus = createStatus;
    m_platform->partStatus = partStatus;
    if (!completes)
        m_platform->complete = FakeResponse::json(200, QByteArray(R"({"success":false})"));
    QWidget panel;
    saveFilm(&panel, "film");
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // The page says which failure it was, as the uploader does.
    const QString failed = QStringLiteral("FAILED: ") + uploaderStatus.toUpper();
    QTRY_COMPARE_WITH_TIMEOUT(m_room->postStatus(), failed, 10000);
    QVERIFY(!m_room->isPosting());
    QVERIFY(!m_room->postedFloopURL());
    // "UPLOADING" comes even when the create request is refused, since it is reported before the
    // server's answer is known.
    QCOMPARE(m_progress, (QStringList{QStringLiteral("PREPARING"), QStringLiteral("UPLOADING"), failed}));
    QVERIFY(m_done.isEmpty());
    QCOMPARE(m_uploader->uploadStatus(), uploaderStatus);
    // The watch has stopped: nothing more reaches the page.
    QTest::qWait(100);
    QCOMPARE(m_progress.size(), 3);
    QVERIFY(m_uploader->findChildren<QTimer *>().isEmpty());
}

void TestSfuRoomPosting::postWaitsForAnotherPostAndFollowsItsOwn()
{
    QWidget panel;
    saveFilm(&panel, "room film");
    // Another feature's post runs, with its own link, log and status.
    const QString otherLink = QStringLiteral("https://web.example/watch/someone-elses");
    // Stands in for the other post: while this flag is set, the room may stage its film but must
    // not touch the uploader.
    m_uploader->setIsUploading(true);
    m_uploader->setLogs({QStringLiteral("other post's line")});
    m_uploader->setUploadStatus(QStringLiteral("Uploading: 1/3 parts"));
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    QCOMPARE(m_uploader->uploadStatus(), QStringLiteral("Uploading: 1/3 parts"));
    QCOMPARE(m_uploader->logs(), QStringList{QStringLiteral("other post's line")});
    m_uploader->setFloopURL(otherLink); // the other post ends with its link...
    // About 15 watch intervals, in which the room could wrongly take the foreign link for its own.
    QTest::qWait(300);
    QVERIFY(m_room->isPosting());
    QVERIFY(m_done.isEmpty()); // ...which is not the room's
    QVERIFY(!m_room->postedFloopURL());
    QCOMPARE(m_uploader->floopURL(), std::optional<QString>(otherLink));
    QVERIFY(m_platform->server.requests.isEmpty());

    // Frees the uploader, and only now does the room's upload begin.
    m_uploader->setIsUploading(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_room->postStatus(), QStringLiteral("POSTED"), 10000);
    QCOMPARE(m_done, QStringList{QStringLiteral("https://web.example/watch/room-floop")});
    QCOMPARE(m_progress, (QStringList{QStringLiteral("PREPARING"), QStringLiteral("UPLOADING")}));
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body, QByteArray("room film"));
}

void TestSfuRoomPosting::wavIsMuxedOverStillFrameAndPosted()
{
    recordWav(silentWav(0.5, 16000));
    // Must stay alive until the post is over, as the room is given only its address.
    CameraManager camera;
    takePhoto(camera);
    m_room->postAsFloop(kToken, QStringLiteral("me"), &camera, m_uploader.get(), QStringLiteral("public"));
    // Encoding a video takes far longer than copying one, hence the minute.
    QTRY_COMPARE_WITH_TIMEOUT(m_room->postStatus(), QStringLiteral("POSTED"), 60000);
    const QByteArray video = m_platform->server.requestsTo(QStringLiteral("/upload/1")).value(0).body;
    QVERIFY(video.size() > 1000);
    // An MP4 file opens with a four-byte box size followed by the box type, so bytes 4 to 7 read
    // "ftyp".
    QCOMPARE(video.mid(4, 4), QByteArray("ftyp"));
    QCOMPARE(m_uploader->photoThumbnailData(), camera.thumbnailJPEG(0.9));
}

// A second tap on the page's post button while its post runs posts nothing
// more: one floop, one staging, one outcome on the page. A newer recording
// posted meanwhile still goes up after it.
void TestSfuRoomPosting::aRecordingIsPostedOnceWhileItsPostRuns()
{
    QWidget panel;
    saveFilm(&panel, "film");
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // Dropped without a word: the list compared below holds neither a second "PREPARING" nor a
    // refusal.
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    QTRY_COMPARE_WITH_TIMEOUT(m_room->postStatus(), QStringLiteral("POSTED"), 10000);
    // Leaves time for a second post to show up before the requests are counted.
    QTest::qWait(100);
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/v3/floop")).size(), 1);
    QCOMPARE(m_done, QStringList{QStringLiteral("https://web.example/watch/room-floop")});
    QCOMPARE(m_progress, (QStringList{QStringLiteral("PREPARING"), QStringLiteral("UPLOADING")}));
    QCOMPARE(QDir(Paths::home() + QStringLiteral("/Downloads/floop")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
             1);

    // Posting it again once that post is over is a new post.
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // Counts the links, because postStatus() may still read "POSTED" from the post before.
    QTRY_COMPARE_WITH_TIMEOUT(m_done.size(), 2, 10000);

    // Different recordings queue: the newer one goes up after the running post.
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // A name of its own keeps the film now being posted from being overwritten.
    saveFilm(&panel, "newer film", QStringLiteral("newer.mp4"));
    m_room->postAsFloop(kToken, QStringLiteral("me"), nullptr, m_uploader.get(), QStringLiteral("public"));
    // Four uploads in all: the first post, the repeat after it, the third post of the same film
    // and then the newer one.
    QTRY_COMPARE_WITH_TIMEOUT(m_platform->server.requestsTo(QStringLiteral("/upload/1")).size(), 4, 10000);
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/upload/1")).last().body, QByteArray("newer film"));
    // Waits for both, so that cleanup() does not tear the objects down in the middle of a post.
    QTRY_VERIFY_WITH_TIMEOUT(!m_room->isPosting() && !m_uploader->isUploading(), 10000);
}

// A voice recording takes a mux before it can go up, a film only a copy: a
// film posted right after it must still wait its turn.
void TestSfuRoomPosting::postsGoUpInTheOrderTheyWereAskedFor()
{
    // 8 s at 16000 is 128000 samples, which keeps the mux busy while the film below is saved and
    // posted.
    recordWav(silentWav(8.0, 16000));
    CameraManager camera;
    takePhoto(camera);
    m_room->postAsFloop(kToken, QStringLiteral("me"), &camera, m_uploader.get(), QStringLiteral("public"));

    QWidget panel;
    saveFilm(&panel, "film");
    m_room->postAsFloop(kToken, QStringLiteral("me"), &camera, m_uploader.get(), QStringLiteral("public"));

    QTRY_COMPARE_WITH_TIMEOUT(m_platform->server.requestsTo(QStringLiteral("/upload/1")).size(), 2, 60000);
    const auto uploads = m_platform->server.requestsTo(QStringLiteral("/upload/1"));
    // Swapped uploads cannot pass: "film" is four bytes long, so it has nothing from position 4
    // on.
    QCOMPARE(uploads.at(0).body.mid(4, 4), QByteArray("ftyp"));
    QCOMPARE(uploads.at(1).body, QByteArray("film"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_room->isPosting() && !m_uploader->isUploading(), 10000);
}

// Supplies main() with the application object that the QWidget panels need.
QTEST_MAIN(TestSfuRoomPosting)
#include "tst_sfu_room_posting.moc"
