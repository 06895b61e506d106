/*
 * Drives a QuickFloop through recording, filing, posting, cancelling and failing, with a fake
 * audio backend and a fake HTTP server standing in for device and network. Before each test init()
 * builds the surroundings; a flow test then calls scriptServer() if it expects requests, start()
 * to make the QuickFloop and record() to feed it audio. After that it clicks the panel's buttons
 * and checks phase, requests, files and log lines. The picture and subtitle tests at the end call
 * QuickFloop's static functions directly. The objects are shared through members, which cleanup()
 * takes down in a fixed order.
 */
#include "AudioRecorder.h"
#include "AvBackground.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FakeHttpServer.h"
#include "FloopUploader.h"
#include "Log.h"
#include "Paths.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "QuickFloopPostedView.h"
#include "QuickFloopUploadingView.h"
#include "TestHome.h"

#include <QDir>
#include <QJsonArray>
#include <QImage>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QThreadPool>
#include <QTest>
#include <QtEndian>
#include <cmath>

namespace {
const QString kWeb = QStringLiteral("https://web.example");

// The offset is the block's position in frames within the whole recording, so the sine runs on
// without a jump from one block to the next. Both channels carry the same samples at half of full
// scale, which lets a test predict the level after mixing.
AudioPcmBuffer sineBlock(int frames, int channels, qint64 offset)
{
    AudioPcmBuffer b;
    b.format = AudioTapFormat{48000, channels};
    b.frameLength = frames;
    b.channels.assign(size_t(channels), std::vector<float>(size_t(frames)));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            b.channels[size_t(c)][size_t(i)] = 0.5f * float(std::sin(2 * M_PI * 440 * double(offset + i) / 48000.0));
    return b;
}

// Short intervals keep the tests quick. Fields not set here keep their defaults, among them the
// recording limit that recordsFilesAndPosts() sees as 600 seconds.
QuickFloop::Timing fastTiming()
{
    QuickFloop::Timing t;
    t.uploadWatchMs = 30;
    t.recordingTickMs = 50;
    t.hud.postedCloseMs = 300;
    return t;
}
} // namespace

class TestQuickFloopFlow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void recordsFilesAndPosts();
    void postFailureEndsTheFloop_data();
    void postFailureEndsTheFloop();
    void waitsForAnotherPost();
    void withoutTokenNothingIsPosted();
    void failedAssemblyPostsTheRawRecording();
    void cancelThrowsTheRecordingAway();
    void stopsItselfAtTheLimit();
    void noMicrophoneShowsAlert();
    void startFailures_data();
    void startFailures();
    void coverFitFrame();
    void defaultPictures_data();
    void defaultPictures();
    void subtitleTimes_data();
    void subtitleTimes();
    void subtitleCues();

private:
    void start(QuickFloop::Timing timing = fastTiming());
    void scriptServer(int createStatus = 200, int partStatus = 200);
    void record(int blocks);
    QPushButton *panelButton(const QString &name) const;
    QStringList logLines();
    QDir libraryFolder() const;

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeHttpServer> m_server;
    // Shared with the QuickFloop, so a test can change the device or reach the running engine from
    // outside.
    std::shared_ptr<FakeAudioBackend> m_audio;
    std::shared_ptr<FakeAudioBackend> m_monitorAudio;
    std::unique_ptr<AudioRecorder> m_monitor;
    // QuickFloop gets this and the monitor as raw pointers, so both must outlive m_qf.
    std::unique_ptr<FloopUploader> m_uploader;
    std::unique_ptr<QuickFloop> m_qf;
    // Guards m_log, so that a line may be logged from a worker thread while a test reads the list.
    QMutex m_logLock;
    QStringList m_log;
};

// The order matters: the server must exist before its address goes into the environment, and the
// variables must be set before the endpoints are reloaded. The monitor is already recording when a
// test begins, so each test can check whether it was stopped and handed back.
void TestQuickFloopFlow::init()
{
    m_home = std::make_unique<TestHome>();
    m_server = std::make_unique<FakeHttpServer>();
    qputenv("FG_PLATFORM_API_URL", m_server->baseUrl().toUtf8());
    qputenv("FG_PLATFORM_WEB_URL", kWeb.toUtf8());
    qputenv("FG_AGENT_SERVER_URL", m_server->baseUrl().toUtf8());
    Endpoints::reload();
    m_audio = std::make_shared<FakeAudioBackend>();
    m_audio->setFormat(0, AudioTapFormat{48000, 2});
    // The microphone monitor runs on its own fake device and must be handed back.
    m_monitorAudio = std::make_shared<FakeAudioBackend>();
    m_monitor = std::make_unique<AudioRecorder>(m_monitorAudio);
    m_monitor->startRecording();
    QTRY_VERIFY(m_monitor->isRecording());
    m_uploader = std::make_unique<FloopUploader>();
    {
        // Qt Test runs all test functions on one object, so lines left by the previous test would
        // otherwise satisfy a later check.
        QMutexLocker lock(&m_logLock);
        m_log.clear();
    }
    Log::setSink([this](const QString &line) {
        QMutexLocker lock(&m_logLock);
        m_log << line;
    });
}

// m_qf goes first because it points at the uploader and the monitor. The thread pools are then
// drained while the home folder and the log sink still exist; the sink is removed before the
// objects behind it go.
void TestQuickFloopFlow::cleanup()
{
    m_qf.reset();
    // Transcriptions still running write into this test's folders.
    AvBackground::pool()->waitForDone(30000);
    QThreadPool::globalInstance()->waitForDone(30000);
    Log::setSink({});
    m_uploader.reset();
    m_monitor.reset();
    m_server.reset();
    m_home.reset();
}

// The fake keyboard hook is only there to satisfy the constructor: tests start a floop through
// activateNimbo(). Token and user name are callbacks, so a test can replace them between start()
// and record().
void TestQuickFloopFlow::start(QuickFloop::Timing timing)
{
    m_qf = std::make_unique<QuickFloop>(std::make_shared<FakeKeyboardHook>(), m_audio, timing);
    m_qf->uploader = m_uploader.get();
    m_qf->audioRecorder = m_monitor.get();
    m_qf->floopToken = [] { return QStringLiteral("token-123"); };
    m_qf->floopUsername = [] { return QStringLiteral("maker"); };
}

// Scripts the whole upload: creating the floop returns the id f1 and upload addresses on this same
// server, then come the thumbnail, the single part and the completion call. A status other than
// 200 makes the creation or the part fail while the other replies stay good.
void TestQuickFloopFlow::scriptServer(int createStatus, int partStatus)
{
    const QString base = m_server->baseUrl();
    // One part address is enough as long as a file fits into one chunk of 8 MiB (8,388,608 bytes);
    // a test with a larger file would need more entries in the array.
    QJsonObject part{{"part_number", 1}, {"url", base + "/upload/part1"}};
    QJsonObject floop{{"id", "f1"},
                      {"video", QJsonObject{{"chunk_size", 8 * 1024 * 1024}, {"multipart_upload_urls", QJsonArray{part}}}},
                      {"thumbnail", QJsonObject{{"upload_url", base + "/upload/thumb"}}}};
    m_server->on("PUT", "/v3/floop",
                 createStatus == 200 ? FakeResponse::json(200, QJsonObject{{"floop", floop}})
                                     : FakeResponse::json(createStatus, QByteArray("{\"error\":\"no\"}")));
    m_server->on("PUT", "/upload/thumb", FakeResponse::text(200, ""));
    // The reply carries an ETag, as S3-style multipart storage returns for a stored part.
    FakeResponse partReply = FakeResponse::text(partStatus, "");
    partReply.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"etag-1\"")));
    m_server->on("PUT", "/upload/part1", partReply);
    m_server->on("POST", "/v3/floop/f1/complete-upload", FakeResponse::json(200, QByteArray("{\"success\":true}")));
    m_server->on("POST", "/clip/*", FakeResponse::text(200, "ok"));
}

// Blocks hold 4800 frames, 0.1 s at 48 kHz, so record(10) yields exactly one second of audio
// however fast the test runs. A failed check returns from this helper only; the calling test still
// goes on to its next line.
void TestQuickFloopFlow::record(int blocks)
{
    m_qf->activateNimbo();
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::recording);
    auto engine = m_audio->lastEngine();
    QVERIFY(engine && engine->running());
    QCOMPARE(engine->bufferSize(), 4096);
    for (int i = 0; i < blocks; ++i)
        QVERIFY(engine->deliver(sineBlock(4800, 2, qint64(i) * 4800)));
}

// Finds a button by object name anywhere in the panel. The result is null when no panel is open or
// the name is missing, so a caller that clicks at once relies on a recording being under way.
QPushButton *TestQuickFloopFlow::panelButton(const QString &name) const
{
    return m_qf->hud()->panel() ? m_qf->hud()->panel()->findChild<QPushButton *>(name) : nullptr;
}

// Returns a copy taken under the lock, so callers can search it while further lines arrive.
QStringList TestQuickFloopFlow::logLines()
{
    QMutexLocker lock(&m_logLock);
    return m_log;
}

// Expects exactly one recording. With none, or with more than one, it returns a path that does not
// exist, so a check of exists() also catches duplicates.
QDir TestQuickFloopFlow::libraryFolder() const
{
    const QDir nimbo(Paths::recordings() + QStringLiteral("/nimbo"));
    const QStringList folders = nimbo.entryList({QStringLiteral("nimbo-*")}, QDir::Dirs);
    return folders.size() == 1 ? QDir(nimbo.filePath(folders.first())) : QDir(QStringLiteral("/nonexistent"));
}

void TestQuickFloopFlow::recordsFilesAndPosts()
{
    scriptServer();
    start();
    record(10); // one second of stereo sine
    // Recording takes over from the monitor, and the flag remembers that it was running. Once the
    // floop has ended the monitor must record again and the flag must be cleared.
    QVERIFY(!m_monitor->isRecording());
    QVERIFY(m_monitor->wasRecordingBeforeSpeech);
    QCOMPARE(m_qf->secondsRemaining(), 600);

    QPushButton *send = panelButton(QStringLiteral("sendButton"));
    QVERIFY(send);
    send->click();
    // Checked without waiting: the click itself has to move the phase and swap the panel's
    // content.
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::uploading);
    QVERIFY(qobject_cast<QuickFloopUploadingView *>(m_qf->hud()->panel()->content()));

    // The library copy: 16-bit mono WAVE at the device's rate, both channels mixed.
    const QDir folder = libraryFolder();
    QVERIFY2(folder.exists(), qPrintable(folder.path()));
    const QString base = folder.dirName();
    QFile wav(folder.filePath(base + QStringLiteral(".wav")));
    QVERIFY(wav.open(QIODevice::ReadOnly));
    const QByteArray bytes = wav.readAll();
    // Offsets into the plain 44-byte WAVE header: channel count at 22, sample rate at 24, bits per
    // sample at 34, data size at 40. One second is 48000 frames of 2 bytes, so 96000 bytes of data
    // and 96044 in the file.
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 22), quint16(1));
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 24), quint32(48000));
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 34), quint16(16));
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 40), quint32(48000 * 2));
    QCOMPARE(bytes.size(), 44 + 48000 * 2);
    // A 440 Hz period is 48000 / 440 = 109.1 frames, a quarter of it 27.3, so sample 27 sits
    // almost on the crest. Half of full scale is about 16384; adding the two equal channels
    // instead of averaging them would give about twice that and fail.
    const qint16 peak = qFromLittleEndian<qint16>(bytes.constData() + 44 + 2 * 27); // near a quarter period
    QVERIFY2(std::abs(peak - 16384) < 400, qPrintable(QString::number(peak)));

    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestsTo(QStringLiteral("/v3/floop/f1/complete-upload")).size() == 1, 20000);
    QTRY_COMPARE(m_qf->phase(), QuickFloop::Phase::idle);
    // Must be read soon after the phase turns idle, because fastTiming() lets this panel stay for
    // 300 ms only.
    auto *posted = qobject_cast<QuickFloopPostedView *>(m_qf->hud()->panel()->content());
    QVERIFY(posted);
    QCOMPARE(posted->url(), kWeb + QStringLiteral("/watch/f1"));
    QTRY_VERIFY(m_monitor->isRecording());
    QVERIFY(!m_monitor->wasRecordingBeforeSpeech);

    const auto creates = m_server->requestsTo(QStringLiteral("/v3/floop"));
    QCOMPARE(creates.size(), 1);
    QCOMPARE(creates.first().json().value("privacy").toString(), QStringLiteral("unlisted"));
    QCOMPARE(creates.first().header("Authorization"), QByteArray("Bearer token-123"));
    const QByteArray video = m_server->requestsTo(QStringLiteral("/upload/part1")).first().body;
    // An MP4 file has its first box type in bytes 4 to 7. Finding it there shows that the
    // assembled video was sent and not the WAVE file, which the fallback would post.
    QCOMPARE(video.mid(4, 4), QByteArray("ftyp"));
    // Waited for separately, so the test does not depend on the thumbnail arriving before the
    // completion call.
    QTRY_COMPARE(m_server->requestsTo(QStringLiteral("/upload/thumb")).size(), 1);
    const QImage thumb = QImage::fromData(m_server->requestsTo(QStringLiteral("/upload/thumb")).first().body, "JPEG");
    QCOMPARE(thumb.size(), QSize(1080, 1920));

    const QStringList lines = logLines();
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] Recording started (max 10min)")));
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] Audio saved to ") + wav.fileName()));
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] Posting floop — privacy=unlisted, photo=false")));
    // The measured duration between the two pieces of text varies from run to run, so only the
    // start and the end are compared.
    QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
        return l.startsWith(QStringLiteral("[QuickFloop] Recording stopped ("))
               && l.endsWith(QStringLiteral("s) — posting as unlisted"));
    }));

    // The posted panel closes by itself.
    QTRY_VERIFY(!m_qf->hud()->panel());

    // Transcript and subtitles appear beside the recording whenever recognition ends.
    if (SpeechRecognizer().isAvailable()) {
        // Only the subtitles are waited for; the transcript must already be there when they
        // appear. Where no recognizer is available, neither file is checked.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.filePath(QStringLiteral("subtitles.srt"))), 30000);
        QVERIFY(QFile::exists(folder.filePath(QStringLiteral("transcript.txt"))));
    }
}

void TestQuickFloopFlow::postFailureEndsTheFloop_data()
{
    QTest::addColumn<int>("createStatus");
    QTest::addColumn<int>("partStatus");
    QTest::addColumn<bool>("progressLeftAboveZero");
    QTest::newRow("create refused") << 500 << 200 << false;
    // Creation succeeds and moves the progress above zero. The failing part then ends the floop
    // without putting the progress back, whereas a refused creation leaves it at zero.
    QTest::newRow("part refused after creation") << 200 << 500 << true;
}

void TestQuickFloopFlow::postFailureEndsTheFloop()
{
    QFETCH(int, createStatus);
    QFETCH(int, partStatus);
    QFETCH(bool, progressLeftAboveZero);
    scriptServer(createStatus, partStatus);
    start();
    record(3);
    panelButton(QStringLiteral("sendButton"))->click();
    // Waiting for a request first makes sure the floop really reached the server and did not end
    // before posting.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requests.size() >= 1, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_qf->phase(), QuickFloop::Phase::idle, 20000);
    QVERIFY(!m_qf->hud()->panel());
    QCOMPARE(m_uploader->progress() > 0, progressLeftAboveZero);
    // No link may be left behind, even in the row where the floop was created before the part
    // failed.
    QVERIFY(!m_uploader->floopURL());
    QTRY_VERIFY(m_monitor->isRecording());
    // A new quick floop can start.
    m_qf->activateNimbo();
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::recording);
}

void TestQuickFloopFlow::waitsForAnotherPost()
{
    scriptServer();
    start();
    record(3);
    // Set by hand to imitate a post that this QuickFloop did not start, together with a link left
    // from before it.
    m_uploader->setIsUploading(true); // another feature's post is running
    m_uploader->setFloopURL(kWeb + QStringLiteral("/watch/other-earlier"));
    panelButton(QStringLiteral("sendButton"))->click();
    // Fifty times the 30 ms of uploadWatchMs, which gives a post that ignored the running one time
    // to show up as a request.
    QTest::qWait(1500);
    QVERIFY(m_server->requests.isEmpty());
    QCOMPARE(m_uploader->floopURL(), std::optional<QString>(kWeb + QStringLiteral("/watch/other-earlier"))); // not this floop's to clear
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::uploading);
    // It ends with its own link; this post then goes out and shows its own.
    m_uploader->setFloopURL(kWeb + QStringLiteral("/watch/other"));
    // The flag drops after the foreign link is set, so at that moment the uploader holds a
    // finished link that is not this floop's. Taking it as its own would show /watch/other in
    // place of /watch/f1 below.
    m_uploader->setIsUploading(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_qf->phase(), QuickFloop::Phase::idle, 20000);
    auto *posted = qobject_cast<QuickFloopPostedView *>(m_qf->hud()->panel()->content());
    QVERIFY(posted);
    QCOMPARE(posted->url(), kWeb + QStringLiteral("/watch/f1"));
}

void TestQuickFloopFlow::withoutTokenNothingIsPosted()
{
    scriptServer();
    start();
    // Replaces the callback from start() while the uploader stays set, so the missing token alone
    // has to stop the post.
    m_qf->floopToken = [] { return QString(); };
    record(2);
    panelButton(QStringLiteral("sendButton"))->click();
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::idle);
    QVERIFY(!m_qf->hud()->panel());
    QVERIFY(logLines().contains(QStringLiteral("[QuickFloop] No token or uploader — cannot post")));
    // The recording is filed in the library even though it cannot be posted.
    QVERIFY(libraryFolder().exists());
    QTRY_VERIFY(m_monitor->isRecording());
    // Leaves a stray request time to arrive before the list is checked for being empty.
    QTest::qWait(100);
    QVERIFY(m_server->requests.isEmpty());
}

void TestQuickFloopFlow::failedAssemblyPostsTheRawRecording()
{
    scriptServer();
    start();
    record(0); // no audio at all: no video can be made
    panelButton(QStringLiteral("sendButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_qf->phase(), QuickFloop::Phase::idle, 20000);
    QVERIFY(logLines().contains(QStringLiteral("[QuickFloop] Mux failed — trying raw audio upload")));
    const auto parts = m_server->requestsTo(QStringLiteral("/upload/part1"));
    QCOMPARE(parts.size(), 1);
    // The part holds the WAVE file itself, recognised by its first four bytes, and it goes through
    // the same create and part requests as a video.
    QCOMPARE(parts.first().body.left(4), QByteArray("RIFF"));
}

// No server replies are scripted, as a cancelled recording is not meant to reach the network.
void TestQuickFloopFlow::cancelThrowsTheRecordingAway()
{
    start();
    record(2);
    // Copied before the click, because cancelling clears outputURL() and the file could no longer
    // be named.
    const QString wav = *m_qf->outputURL();
    QVERIFY(QFile::exists(wav));
    QPushButton *cancel = panelButton(QStringLiteral("cancelButton"));
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::idle);
    QVERIFY(!QFile::exists(wav));
    QVERIFY(!m_qf->outputURL());
    // Not even the parent folder may exist: filing into the library belongs to sending, not to
    // recording.
    QVERIFY(!QDir(Paths::recordings() + QStringLiteral("/nimbo")).exists());
    QVERIFY(!m_qf->hud()->panel());
    QTRY_VERIFY(m_monitor->isRecording());
    QVERIFY(logLines().contains(QStringLiteral("[QuickFloop] Recording cancelled")));
}

void TestQuickFloopFlow::stopsItselfAtTheLimit()
{
    QuickFloop::Timing timing = fastTiming();
    // With 1.5 s in all and a warning at 1.0 s, the countdown begins about half a second in, which
    // leaves time to observe it before the stop.
    timing.maxRecordingDuration = 1.5;
    timing.countdownWarning = 1.0;
    start(timing);
    // Without an uploader the automatic stop still files the recording, then ends at once with a
    // log line, so no server is needed.
    m_qf->uploader = nullptr;
    record(1);
    QCOMPARE(m_qf->secondsRemaining(), 1);
    QTRY_VERIFY(m_qf->showCountdown());
    QTRY_COMPARE_WITH_TIMEOUT(m_qf->phase(), QuickFloop::Phase::idle, 5000);
    QVERIFY(!m_qf->showCountdown());
    QCOMPARE(m_qf->secondsRemaining(), 0);
    const QStringList lines = logLines();
    QCOMPARE(lines.filter(QStringLiteral("s remaining — countdown started")).size(), 1);
    // Ticks come every 50 ms, so the one that starts the countdown may fall on the 1.0 s mark or
    // just past it, and the whole seconds left read 1 or 0.
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] 0s remaining — countdown started"))
            || lines.contains(QStringLiteral("[QuickFloop] 1s remaining — countdown started")));
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] 10-minute limit reached — auto-stopping")));
    QVERIFY(lines.contains(QStringLiteral("[QuickFloop] No uploader — cannot post")));
    QVERIFY(libraryFolder().exists());
}

void TestQuickFloopFlow::noMicrophoneShowsAlert()
{
    start();
    // Taken away after start(), so the check for a microphone has to happen at each activation and
    // not when the QuickFloop is built.
    m_audio->setMicrophone(false);
    // Counts visible windows only, so an alert that is closed but not yet deleted does not add to
    // the number.
    const auto alerts = [] {
        int n = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("noMicrophoneAlert") && w->isVisible())
                ++n;
        return n;
    };
    // Every press is logged; the open alert answers them all.
    for (int press = 0; press < 3; ++press) {
        m_qf->activateNimbo();
        QTest::qWait(50);
    }
    QTRY_COMPARE(alerts(), 1);
    // A second look after a pause catches an alert that opens late for one of the other presses.
    QTest::qWait(100);
    QCOMPARE(alerts(), 1);
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::idle);
    // The refusal comes before any audio engine is created, which is also why the monitor is left
    // running.
    QCOMPARE(m_audio->engineCount(), 0);
    QVERIFY(m_monitor->isRecording()); // never touched
    QCOMPARE(logLines().filter(QStringLiteral("[QuickFloop] No microphone available")).size(), 3);
    // The alert need not be modal, in which case there is no active modal widget and the top-level
    // windows are searched for the message box.
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box)
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *b = qobject_cast<QMessageBox *>(w))
                box = b;
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("No Microphone"));
    QCOMPARE(box->informativeText(), QStringLiteral("Connect a microphone to use Quick Floop."));
    // Wide enough that a window manager writes the whole title: GNOME's 11 pt
    // bold title beside openbox's icon and three buttons (about 150 px of them
    // with their margins).
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(std::max(11.0, titleFont.pointSizeF()));
    const int titleRoom = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 150;
    QVERIFY2(box->width() >= titleRoom, qPrintable(QStringLiteral("%1 px wide, the title needs %2").arg(box->width()).arg(titleRoom)));
    // A dark card like the program's other surfaces, its button too: no light
    // native dialog (only the text is light).
    const QImage shot = box->grab().toImage();
    qint64 light = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            light += shot.pixelColor(x, y).value() > 170;
    // Fewer than one pixel in ten may have an HSV value above 170: a box of 300 by 150 has 45000
    // pixels, so fewer than 4500 of them.
    QVERIFY2(light * 10 < qint64(shot.width()) * shot.height(),
             qPrintable(QStringLiteral("%1 of %2 pixels light").arg(light).arg(shot.width() * shot.height())));
    // The alert is a top-level window that cleanup() does not close itself, so it is closed here
    // to keep it from being counted in another test.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("noMicrophoneAlert"))
            w->close();
}

void TestQuickFloopFlow::startFailures_data()
{
    QTest::addColumn<bool>("noFormat");
    QTest::addColumn<QString>("startError");
    QTest::addColumn<QString>("logLine");
    // The two rows fail at different points: the first has an unusable format before the engine
    // starts, the second a good format but an error on starting.
    QTest::newRow("input without channels") << true << QString()
                                            << QStringLiteral("[QuickFloop] Invalid audio format — no mic connected");
    QTest::newRow("engine refuses to start") << false << QStringLiteral("device busy")
                                             << QStringLiteral("[QuickFloop] Failed to start audio engine: device busy");
}

void TestQuickFloopFlow::startFailures()
{
    QFETCH(bool, noFormat);
    QFETCH(QString, startError);
    QFETCH(QString, logLine);
    if (noFormat)
        m_audio->setFormat(0, AudioTapFormat{0, 0});
    if (!startError.isEmpty())
        m_audio->startError = startError;
    bool popoverClosed = false;
    start();
    m_qf->closePopover = [&popoverClosed] { popoverClosed = true; };
    // Both failures must show without waiting: the phase is idle again, the popover is closed and
    // no panel is left when this call returns.
    m_qf->activateNimbo();
    QCOMPARE(m_qf->phase(), QuickFloop::Phase::idle);
    QVERIFY(popoverClosed);
    QVERIFY(!m_qf->hud()->panel());
    QVERIFY(logLines().contains(logLine));
    QTRY_VERIFY(m_monitor->isRecording()); // handed back
}

void TestQuickFloopFlow::coverFitFrame()
{
    // 1000x1000: scaled by 1.92 to 1920x1920, 420 pixels cut on each side.
    QImage square(1000, 1000, QImage::Format_RGB32);
    square.fill(Qt::blue);
    // The frame shows source columns 420 / 1.92 = 218.75 to 1500 / 1.92 = 781.25. A sliver of red
    // from columns 218 and 781 can therefore touch the outermost pixels, so the samples below lie
    // three pixels inside the edge and allow some blending.
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < 1000; ++x)
            if (x < 219 || x >= 781)
                square.setPixelColor(x, y, Qt::red); // falls outside the frame
    const QImage frame = QuickFloop::makeCoverFitPixelBuffer(square);
    QCOMPARE(frame.size(), QSize(1080, 1920));
    QCOMPARE(frame.format(), QImage::Format_ARGB32_Premultiplied);
    for (const QPoint &p : {QPoint(3, 3), QPoint(1076, 1916), QPoint(540, 960)}) {
        const QColor c = frame.pixelColor(p);
        QVERIFY2(c.blue() > 200 && c.red() < 60, qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
    }
    // A wide picture covers the height and is cut left and right.
    QImage wide(400, 100, QImage::Format_RGB32);
    wide.fill(Qt::green);
    // Scaled by 1920 / 100 = 19.2 to 7680x1920, with 3300 pixels cut on each side. The colour is
    // uniform, so full green in opposite corners shows that no border is left uncovered.
    const QImage f2 = QuickFloop::makeCoverFitPixelBuffer(wide);
    QCOMPARE(f2.pixelColor(0, 0).green(), 255);
    QCOMPARE(f2.pixelColor(1079, 1919).green(), 255);
}

void TestQuickFloopFlow::defaultPictures_data()
{
    QTest::addColumn<bool>("withFish");
    QTest::newRow("without the floopfish picture") << false;
    QTest::newRow("with the bundled floopfish") << true;
}

void TestQuickFloopFlow::defaultPictures()
{
    QFETCH(bool, withFish);
    // The variable is put back before the first check, since a failing check returns at once and
    // would leave the changed folder to later tests.
    const QByteArray saved = qgetenv("FG_RESOURCES_DIR");
    qputenv("FG_RESOURCES_DIR", withFish ? qgetenv("FG_SOURCE_DIR") + "/resources" : m_home->path().toUtf8());
    const QImage frame = QuickFloop::makeDefaultPixelBuffer();
    const QImage thumb = QImage::fromData(QuickFloop::defaultThumbnailJPEG(), "JPEG");
    qputenv("FG_RESOURCES_DIR", saved);

    // Black, with the floopfish (when there is one) in the 200x200 square at the centre.
    QCOMPARE(frame.size(), QSize(1080, 1920));
    QCOMPARE(thumb.size(), QSize(1080, 1920));
    QCOMPARE(frame.pixelColor(5, 5), QColor(0, 0, 0));
    // The centre square begins at column (1080 - 200) / 2 = 440, so this point lies ten pixels to
    // its left and must be black in both rows.
    QCOMPARE(frame.pixelColor(430, 960), QColor(0, 0, 0));
    // JPEG is lossy, so the thumbnail's black is held to a small lightness and not to an exact
    // colour as in the frame.
    QVERIFY(thumb.pixelColor(5, 5).lightness() < 5);
    // Comparing with withFish tests both directions: the centre must be brighter with the picture
    // and must stay dark without it.
    QCOMPARE(frame.pixelColor(540, 960).lightness() > 40, withFish);
    QCOMPARE(thumb.pixelColor(540, 960).lightness() > 40, withFish);
}

void TestQuickFloopFlow::subtitleTimes_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "00:00:00,000";
    // 61.2345 s is 1 min 1 s and 234.5 ms; rounding could turn the milliseconds into 235.
    QTest::newRow("cut, not rounded") << 61.2345 << "00:01:01,234";
    // 999.9 ms would round to 1000, which does not fit the three digits and would have to carry
    // into the next minute.
    QTest::newRow("almost a second") << 59.9999 << "00:00:59,999";
    // 3725.5 s is 3600 + 2 * 60 + 5.5.
    QTest::newRow("hours") << 3725.5 << "01:02:05,500";
}

void TestQuickFloopFlow::subtitleTimes()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(QuickFloop::formatSRT(seconds), text);
}

void TestQuickFloopFlow::subtitleCues()
{
    QCOMPARE(QuickFloop::subtitles({}), QString());
    // A segment holds text, start and duration, not an end time: 0.5 + 0.25 gives 0.750 and 0.8 +
    // 1.3 gives 2.100. Cues are numbered from 1 and each one, the last included, is followed by a
    // blank line.
    const QList<SpeechRecognizer::Segment> segments{{QStringLiteral("hey"), 0.5, 0.25},
                                                     {QStringLiteral("nimbo"), 0.8, 1.3}};
    QCOMPARE(QuickFloop::subtitles(segments),
             QStringLiteral("1\n00:00:00,500 --> 00:00:00,750\nhey\n\n2\n00:00:00,800 --> 00:00:02,100\nnimbo\n\n"));
}

QTEST_MAIN(TestQuickFloopFlow)
#include "tst_quickfloopflow.moc"
