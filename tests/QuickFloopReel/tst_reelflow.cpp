/*
 * Drives whole reels through QuickFloopReel, from opening and recording through review to upload,
 * with a fake camera and a fake upload platform in place of real ones. A test builds its reel with
 * makeReel(), and most then call recordOnce() to reach the review panel. From there they click
 * buttons found by object name or call the key handlers, and read the outcome from the phase, the
 * panel, the files on disk and the requests the fake server received. The uploader, platform, home
 * and log list belong to the fixture and are rebuilt for each test. Much of the work finishes
 * later, so tests wait on a condition before checking its results.
 */
#include "AvInput.h"
#include "FakeAudioBackend.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeUploadPlatform.h"
#include "FloopUploader.h"
#include "Log.h"
#include "MediaBackend.h"
#include "Paths.h"
#include "QuickFloopRecorder.h"
#include "QuickFloopReel.h"
#include "QuickFloopReelPostedView.h"
#include "QuickFloopReelPreviewView.h"
#include "QuickFloopReelReviewView.h"
#include "QuickFloopReelUploadingView.h"
#include "ReelFakes.h"
#include "SilentPanel.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// The token makeReel() gives a signed-in reel. The first test looks for it in the Authorization
// header of the create request.
const QString kToken = QStringLiteral("tok-reel-0123456789");

// Reads the picture size from the first video stream of a finished movie. A file that cannot be
// opened, or that has no video, gives a default QSize, which is invalid and so never equals an
// expected size.
QSize videoSize(const QString &path)
{
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return {};
    // A negative index means there is no such stream, so it has to be ruled out before it is used
    // to index streams.
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (v < 0)
        return {};
    return QSize(input.get()->streams[v]->codecpar->width, input.get()->streams[v]->codecpar->height);
}

// Gives the panel's content as a T, or null both when there is no panel and when the panel shows
// some other view. That makes it a test of which view is up as well as a way to reach it.
template <typename T> T *content(QuickFloopReel &reel)
{
    SilentPanel *panel = reel.hud()->panel();
    return panel ? qobject_cast<T *>(panel->content()) : nullptr;
}
} // namespace

class TestReelFlow : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test, so the choice of backend is in place before any reel or
    // recorder is created.
    void initTestCase() { MediaBackend::preferFFmpeg(); }
    void init();
    void cleanup();

    void recordReviewAndPostACroppedReel();
    void keyboardHookDrivesTheReel();
    void keysDependOnThePhase();
    void spaceBeforeTheCameraRunsEndsTheReel();
    void retakeDropsTheRecordingAndKeepsTheCamera();
    void escapeDuringReviewDeletesAndStops();
    void postRefusals_data();
    void postRefusals();
    void postWhileSignedOutKeepsTheClip();
    void postWaitsForAnotherPostAndShowsOnlyItsOwn();
    void failedPostsKeepTheClipForReview_data();
    void failedPostsKeepTheClipForReview();

private:
    // Opens a reel and records one second; returns the recording under review.
    QString recordOnce(QuickFloopReel &reel, FakeReelSource &source);
    // The tests create the source with new, never delete it, and go on using their pointer only
    // while the reel is alive.
    std::unique_ptr<QuickFloopReel> makeReel(FakeReelSource *source);

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeUploadPlatform> m_platform;
    std::unique_ptr<FloopUploader> m_uploader;
    // What the sink set in init() has collected during the current test, one entry per log line.
    // Tests search it for exact messages.
    QStringList m_lines;
};

// Gives each test its own home, platform and uploader and an empty log list, so no request, link
// or log line carries over from the test before.
void TestReelFlow::init()
{
    m_home = std::make_unique<TestHome>();
    m_platform = std::make_unique<FakeUploadPlatform>();
    // This id comes back as the end of the posted link (watch/reel-1), which is how tests tell the
    // reel's own link from one planted earlier.
    m_platform->floopId = QStringLiteral("reel-1");
    // At 50 MiB a part, a one-second clip goes up as a single part. The comparison of lastPart
    // with the whole cropped file depends on that.
    m_platform->chunkSize = 50 * 1024 * 1024;
    FloopUploader::Timing timing;
    timing.requestTimeoutMs = 5000;
    timing.notifyTimeoutMs = 1000;
    m_uploader = std::make_unique<FloopUploader>(timing);
    m_lines.clear();
    // The sink holds a pointer to this fixture, so cleanup() has to take it out again.
    Log::setSink([this](const QString &l) { m_lines << l; });
}

// The sink goes first, so nothing logged during the teardown is added to the list. The objects
// then go in the reverse of the order init() made them.
void TestReelFlow::cleanup()
{
    Log::setSink({});
    m_uploader.reset();
    m_platform.reset();
    m_home.reset();
}

// Builds a signed-in reel around the given source, with timings short enough for tests. Callers
// may replace the uploader or the token before they post.
std::unique_ptr<QuickFloopReel> TestReelFlow::makeReel(FakeReelSource *source)
{
    QuickFloopReel::Timing timing;
    // At 20 ms a poll, the 100 ms pause in the test with two competing posts spans about five
    // polls.
    timing.uploadPollMs = 20;
    timing.hud.postedHideMs = 150;
    // One tick is shorter than the 60 ms pause after which a test reads the preview's hint.
    timing.hud.previewTickMs = 50;
    // Without an animation the panel has its final size at once, so tests can compare sizes right
    // after a phase change.
    timing.hud.resizeAnimationMs = 0;
    auto reel = std::make_unique<QuickFloopReel>(source, timing);
    // The reel only borrows the uploader. Each test's reel is a local that is destroyed when the
    // test returns, before cleanup() resets the uploader.
    reel->uploader = m_uploader.get();
    // The token is supplied by a function, not a fixed value, so a test can change the answer
    // between two attempts to post.
    reel->floopToken = [] { return kToken; };
    reel->floopUsername = [] { return QStringLiteral("reeler"); };
    return reel;
}

// Takes each step only once the one before has taken hold: camera running, recording, pictures
// fed, phase reviewing, review panel up. An empty result means one of them failed or timed out, so
// callers check it before they touch the panel.
QString TestReelFlow::recordOnce(QuickFloopReel &reel, FakeReelSource &source)
{
    reel.activate();
    // Space pressed before the camera runs would lead to a reel without a movie, so the first
    // press has to wait for this.
    if (!QTest::qWaitFor([&] { return reel.recorder()->isRunning(); }, 5000))
        return {};
    reel.handleSpace();
    if (!QTest::qWaitFor([&] { return reel.recorder()->isRecording(); }, 5000))
        return {};
    // The 30 pictures are pushed in a tight loop, and only their timestamps make them a second
    // long. They are 33,333 µs apart, from 1,000,000 to 1,966,657 µs.
    ReelTest::feed(source, 30, ReelTest::splitFrame(1280, 720, Qt::red, Qt::blue));
    reel.handleSpace();
    // The phase changes within the second key press itself, while the review view appears only
    // later. That is why the phase is checked at once and the view is waited for.
    if (reel.phase() != QuickFloopReel::Phase::reviewing)
        return {};
    if (!QTest::qWaitFor([&] { return content<QuickFloopReelReviewView>(reel) != nullptr; }, 15000))
        return {};
    return reel.recordedURL().value_or(QString());
}

// Follows one post from end to end and checks both sides of it: what the user sees and what the
// platform received.
void TestReelFlow::recordReviewAndPostACroppedReel()
{
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    QSignalSpy busy(reel.get(), &ReelKeyTarget::busyChanged);
    // An old link is planted so that a reel which took any existing link for its own success would
    // be caught by the comparison with the new link below.
    m_uploader->setFloopURL(QStringLiteral("https://web.example/watch/an-earlier-post"));

    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    QVERIFY(QFile::exists(recording));
    // Opening the reel accounts for this one signal, and recording and reviewing add none. The
    // second has arrived by the time the reel is idle again.
    QCOMPARE(busy.count(), 1);
    QCOMPARE(reel->hud()->panel()->size(), QSize(340, 700));

    auto *review = content<QuickFloopReelReviewView>(*reel);
    // Unlisted is not the panel's default, so finding it in the create request proves that the
    // click was carried through.
    QTest::mouseClick(review->findChild<QPushButton *>(QStringLiteral("privacyUnlisted")), Qt::LeftButton);
    QTest::mouseClick(review->findChild<QPushButton *>(QStringLiteral("postButton")), Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    QVERIFY(content<QuickFloopReelUploadingView>(*reel));
    QCOMPARE(reel->hud()->panel()->size(), QSize(280, 220));

    // The phase is already idle while the confirmation is still on screen, so an idle phase does
    // not mean that the panel has gone.
    QVERIFY(QTest::qWaitFor([&] { return content<QuickFloopReelPostedView>(*reel) != nullptr; }, 30000));
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QCOMPARE(m_uploader->floopURL().value_or(QString()), QStringLiteral("https://web.example/watch/reel-1"));
    QCOMPARE(reel->hud()->panel()->size(), QSize(240, 240));
    QCOMPARE(busy.count(), 2);

    // What went up: an unlisted post of the 720x1280 cut, with its first frame as thumbnail.
    const QList<FakeRequest> creates = m_platform->server.requestsTo(QStringLiteral("/v3/floop"));
    QCOMPARE(creates.size(), 1);
    QCOMPARE(creates.first().json().value(QStringLiteral("privacy")).toString(), QStringLiteral("unlisted"));
    QVERIFY(creates.first().header("Authorization").contains(kToken.toUtf8()));
    const QList<FakeRequest> thumbs = m_platform->server.requestsTo(QStringLiteral("/thumb"));
    QCOMPARE(thumbs.size(), 1);
    const QImage thumb = QImage::fromData(thumbs.first().body, "JPEG");
    QCOMPARE(thumb.size(), QSize(720, 1280));
    // The cut lies beside the recording under the same base name, with .mp4 as its ending in place
    // of .mov.
    const QString cropped = QFileInfo(recording).path() + QLatin1Char('/') + QFileInfo(recording).completeBaseName()
                            + QStringLiteral(".mp4");
    QVERIFY(!QFile::exists(recording)); // the raw recording is gone
    QVERIFY(QFile::exists(cropped));    // the cut stays in the temporary folder
    QCOMPARE(videoSize(cropped), QSize(720, 1280));
    QFile cut(cropped);
    QVERIFY(cut.open(QIODevice::ReadOnly));
    QCOMPARE(m_platform->lastPart, cut.readAll());

    // The confirmation closes by itself and the camera is off.
    QVERIFY(QTest::qWaitFor([&] { return !reel->hud()->panel(); }, 3000));
    QVERIFY(QTest::qWaitFor([&] { return !reel->recorder()->isRunning(); }, 3000));
}

// Sends the keys through the hook and QuickFloop instead of calling the reel, which covers the
// wiring between them. The result of key() tells whether the press was taken or left for other
// programs.
void TestReelFlow::keyboardHookDrivesTheReel()
{
    auto hook = std::make_shared<FakeKeyboardHook>();
    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{48000, 1});
    QuickFloop quick(hook, audio);
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    quick.reelDelegate = reel.get();
    quick.startMonitoring();
    const KeyboardHook::KeyCodes codes = hook->codes;
    const auto key = [&](int code, quint64 flags) { return hook->deliver(KeyboardHook::EventType::KeyDown, code, flags, 0); };

    QVERIFY(key(codes.j, KeyboardHook::Command));
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::previewing);
    // Space and Escape are held back from other programs while the reel is open, and released once
    // it is idle, as checked again below.
    QVERIFY(hook->swallowSpaceEscape);
    QVERIFY(QTest::qWaitFor([&] { return reel->recorder()->isRunning(); }, 5000));
    QVERIFY(key(codes.space, 0));
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::recording);
    // Escape during a recording closes the reel outright, with no review panel in between.
    QVERIFY(key(codes.escape, 0));
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QVERIFY(!hook->swallowSpaceEscape);
    QVERIFY(!reel->hud()->panel());
    QVERIFY(!key(codes.space, 0)); // an idle reel leaves Space to everyone else
}

// Presses keys in phases where they must have no effect: Command-J and Space during review, then
// these two and Escape during an upload.
void TestReelFlow::keysDependOnThePhase()
{
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    // Keeping the widget pointer lets the test show that the keys did not rebuild the review
    // panel, which an unchanged phase alone would not prove.
    QWidget *reviewPanel = reel->hud()->panel()->content();
    reel->activate();    // Command-J while a reel is open
    reel->handleSpace(); // Space while reviewing
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::reviewing);
    QCOMPARE(reel->hud()->panel()->content(), reviewPanel);

    // While uploading, Escape does nothing either; slow the create so the phase holds.
    m_platform->server.onHandler("PUT", QStringLiteral("/v3/floop"), [](const FakeRequest &) {
        FakeResponse r = FakeResponse::json(500, QByteArray("{}"));
        // 600 ms stays far below the uploader's 5000 ms request timeout, so the post fails through
        // the 500 reply and not through a timeout.
        r.delayMs = 600;
        return r;
    });
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("postButton")),
                      Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    reel->handleEscape();
    reel->handleSpace();
    reel->activate();
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    // The refused post brings the clip back for review.
    QVERIFY(QTest::qWaitFor([&] { return reel->phase() == QuickFloopReel::Phase::reviewing; }, 30000));
}

// Covers a reel whose camera refuses to start, so the recorder never runs and neither press of
// Space can produce a movie.
void TestReelFlow::spaceBeforeTheCameraRunsEndsTheReel()
{
    auto *source = new FakeReelSource(false, true); // never runs
    auto reel = makeReel(source);
    reel->activate();
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::previewing);
    QCOMPARE(reel->hud()->panel()->size(), QSize(340, 620));
    auto *preview = content<QuickFloopReelPreviewView>(*reel);
    QVERIFY(preview);
    QVERIFY(preview->findChild<QWidget *>(QStringLiteral("warmingUp"))->isVisible());
    reel->handleSpace();
    // The phase follows the key press and not the recorder, so it says recording although nothing
    // is being recorded.
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::recording);
    // Slightly longer than one 50 ms preview tick, which gives the hint time to change if it is
    // going to. It still invites the user to record.
    QTest::qWait(60);
    QCOMPARE(preview->findChild<QLabel *>(QStringLiteral("hint"))->text(), QStringLiteral("TAP OR SPACE TO RECORD"));
    // The second press asks for the finished movie, gets none and so cancels the reel, leaving the
    // log line checked below.
    reel->handleSpace();
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QVERIFY(m_lines.contains(QStringLiteral("[QuickFloopReel] No URL — cancelling")));
    QVERIFY(!reel->hud()->panel());
}

void TestReelFlow::retakeDropsTheRecordingAndKeepsTheCamera()
{
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    // Retake must swap the content inside this same panel, not close it and open another, so the
    // pointer is kept for comparison.
    SilentPanel *panel = reel->hud()->panel();
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("retakeButton")),
                      Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::previewing);
    QVERIFY(!QFile::exists(recording));
    QVERIFY(!reel->recordedURL());
    QVERIFY(content<QuickFloopReelPreviewView>(*reel));
    QCOMPARE(reel->hud()->panel(), panel);
    QCOMPARE(reel->hud()->panel()->size(), QSize(340, 620));
    // A restart of the camera might come a moment later, so the test pauses before it checks that
    // the only start is still the first one.
    QTest::qWait(50);
    QCOMPARE(source->startCount.load(), 1);
    QVERIFY(reel->recorder()->isRunning());
    QVERIFY(reel->hud()->hasSpaceHandler());
}

void TestReelFlow::escapeDuringReviewDeletesAndStops()
{
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    reel->handleEscape();
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QVERIFY(!QFile::exists(recording));
    QVERIFY(!reel->hud()->panel());
    // The phase is idle at once, but the camera stops in its own time, so this has to be waited
    // for.
    QVERIFY(QTest::qWaitFor([&] { return source->stopCount.load() >= 1 && !reel->recorder()->isRunning(); }, 3000));

    // A reel cancelled while its movie is still being finished drops that movie.
    reel->activate();
    QVERIFY(QTest::qWaitFor([&] { return reel->recorder()->isRunning(); }, 5000));
    reel->handleSpace();
    QVERIFY(QTest::qWaitFor([&] { return reel->recorder()->isRecording(); }, 5000));
    ReelTest::feed(*source, 10, ReelTest::splitFrame(320, 240, Qt::red, Qt::blue));
    // The path is noted while the recorder still has it, so that the test can later check that the
    // file is gone.
    const QString late = reel->recorder()->recordingURL().value_or(QString());
    // No wait belongs between these two calls. The reel has to be cancelled before the finished
    // movie is delivered, or this would only repeat the plain Escape during review tested above.
    reel->handleSpace();
    reel->handleEscape();
    QVERIFY(QTest::qWaitFor([&] { return !reel->recorder()->isRecording(); }, 10000));
    // Leaves time for a late delivery of the movie, which must neither open a review panel nor
    // change the phase.
    QTest::qWait(50);
    QVERIFY(!reel->hud()->panel());
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QVERIFY(!QFile::exists(late));
}

// A row whose line is an empty string expects no particular log message, and the test then skips
// that check.
void TestReelFlow::postRefusals_data()
{
    QTest::addColumn<bool>("withUploader");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("line");
    QTest::newRow("no uploader") << false << kToken << QString();
}

// Without an uploader the post can never succeed, so the reel closes and the recording is deleted.
// A missing token is treated differently: the next test shows that the clip is then kept.
void TestReelFlow::postRefusals()
{
    QFETCH(bool, withUploader);
    QFETCH(QString, token);
    QFETCH(QString, line);
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    reel->floopToken = [token] { return token; };
    if (!withUploader)
        reel->uploader = nullptr;
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("postButton")),
                      Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QVERIFY(!reel->hud()->panel());
    QVERIFY(!QFile::exists(recording));
    if (!line.isEmpty())
        QVERIFY(m_lines.contains(line));
    QVERIFY(m_platform->server.requests.isEmpty());
}

void TestReelFlow::postWhileSignedOutKeepsTheClip()
{
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    QString token;
    // Captured by reference, so that assigning token further down signs the user in without
    // touching the reel.
    reel->floopToken = [&token] { return token; };
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    auto *review = content<QuickFloopReelReviewView>(*reel);
    auto *status = review->findChild<QLabel *>(QStringLiteral("postStatus"));
    QVERIFY(status && !status->isVisible());

    QTest::mouseClick(review->findChild<QPushButton *>(QStringLiteral("postButton")), Qt::LeftButton);
    QVERIFY(m_lines.contains(QStringLiteral("[QuickFloopReel] No token")));
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::reviewing);
    // The view is the same object as before the click, not a rebuilt one, so review and status
    // remain valid for the second attempt.
    QCOMPARE(content<QuickFloopReelReviewView>(*reel), review);
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), QuickFloopReel::needsSignInStatus);
    QVERIFY(QFile::exists(recording));
    QVERIFY(m_platform->server.requests.isEmpty());

    // Signed in, the same clip goes up.
    token = kToken;
    QTest::mouseClick(review->findChild<QPushButton *>(QStringLiteral("postButton")), Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    QVERIFY(QTest::qWaitFor([&] { return content<QuickFloopReelPostedView>(*reel) != nullptr; }, 30000));
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/v3/floop")).size(), 1);
}

// The uploader is shared, and so are its busy flag and its link. The reel has to wait its turn and
// must not mistake a link published by another post for its own.
void TestReelFlow::postWaitsForAnotherPostAndShowsOnlyItsOwn()
{
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());

    // Another feature's post runs and publishes its link while the reel posts.
    const QString otherLink = QStringLiteral("https://web.example/watch/someone-elses");
    // Setting the flag by hand plays the part of another post, so the test decides exactly when it
    // begins and ends.
    m_uploader->setIsUploading(true);
    m_uploader->setUploadStatus(QStringLiteral("Uploading: 1/3 parts"));
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("postButton")),
                      Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    // Reads the status label of the uploading view, with runs of white space folded into single
    // spaces. It gives an empty string while that view is not up, so it can be polled. The label
    // shows capitals, hence the toUpper() in the comparison.
    const auto note = [&] {
        auto *view = content<QuickFloopReelUploadingView>(*reel);
        auto *label = view ? view->findChild<QLabel *>(QStringLiteral("status")) : nullptr;
        return label ? label->text().simplified() : QString();
    };
    QVERIFY(QTest::qWaitFor([&] { return note() == QuickFloopReel::waitingForPostStatus.toUpper(); }, 30000));
    m_uploader->setFloopURL(otherLink);
    QTest::qWait(100); // several polls
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    QVERIFY(!content<QuickFloopReelPostedView>(*reel));
    QCOMPARE(m_uploader->floopURL(), std::optional<QString>(otherLink)); // not the reel's to clear
    QVERIFY(QFile::exists(recording));
    QVERIFY(m_platform->server.requests.isEmpty());

    // The other post ends; the reel's own goes up and only its link counts.
    m_uploader->setIsUploading(false);
    QVERIFY(QTest::qWaitFor([&] { return content<QuickFloopReelPostedView>(*reel) != nullptr; }, 30000));
    QCOMPARE(m_uploader->floopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/reel-1")));
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/v3/floop")).size(), 1);
    QVERIFY(!m_platform->lastPart.isEmpty());
    QVERIFY(!QFile::exists(recording));
}

// The first row fails at the create request, the second only after a create that worked. The
// status column is the uploader's text, which the review panel shows after a prefix, as in "POST
// FAILED: Server fault (HTTP 500)".
void TestReelFlow::failedPostsKeepTheClipForReview_data()
{
    QTest::addColumn<int>("createStatus");
    QTest::addColumn<int>("partStatus");
    QTest::addColumn<QString>("status");
    QTest::newRow("create refused") << 500 << 200 << QStringLiteral("Server fault (HTTP 500)");
    QTest::newRow("part refused after progress") << 200 << 403 << QStringLiteral("Upload failed");
}

// A failed post puts the clip back on its review panel with the reason; it can
// be posted again (or downloaded) and goes only when the user leaves it.
void TestReelFlow::failedPostsKeepTheClipForReview()
{
    QFETCH(int, createStatus);
    QFETCH(int, partStatus);
    QFETCH(QString, status);
    m_platform->createStatus = createStatus;
    m_platform->partStatus = partStatus;
    auto *source = new FakeReelSource;
    auto reel = makeReel(source);
    m_uploader->setFloopURL(QStringLiteral("https://web.example/watch/an-earlier-post"));
    const QString recording = recordOnce(*reel, *source);
    QVERIFY(!recording.isEmpty());
    // Chosen Unlisted: a failure never turns the clip public.
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("privacyUnlisted")),
                      Qt::LeftButton);
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("postButton")),
                      Qt::LeftButton);
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::uploading);
    QVERIFY(QTest::qWaitFor([&] { return reel->phase() == QuickFloopReel::Phase::reviewing; }, 30000));
    QCOMPARE(m_uploader->uploadStatus(), status);
    QVERIFY(!m_uploader->floopURL()); // the earlier post's link went when this post began
    // The uploading view took the place of the review view that was clicked, so the current one
    // has to be fetched again.
    auto *review = content<QuickFloopReelReviewView>(*reel);
    QVERIFY(review);
    // The raw recording is under review again, not the cropped cut, so a retry starts from the
    // full picture.
    QCOMPARE(review->videoURL(), recording);
    QCOMPARE(review->status(), QStringLiteral("POST FAILED: ") + status);
    QCOMPARE(review->privacy(), QStringLiteral("unlisted"));
    QVERIFY(review->findChild<QPushButton *>(QStringLiteral("privacyUnlisted"))->isChecked());
    QVERIFY(!review->findChild<QPushButton *>(QStringLiteral("privacyPublic"))->isChecked());
    QVERIFY(review->findChild<QLabel *>(QStringLiteral("postStatus"))->isVisible());
    QVERIFY(QFile::exists(recording));
    // Longer than the 150 ms after which a confirmation closes, so a panel that closed on that
    // timer would be noticed.
    QTest::qWait(200); // it stays
    QVERIFY(reel->hud()->panel() && reel->hud()->panel()->isVisible());
    QCOMPARE(reel->recordedURL(), std::optional<QString>(recording));

    // Posted again once the platform takes it.
    m_platform->createStatus = 200;
    m_platform->partStatus = 200;
    QTest::mouseClick(review->findChild<QPushButton *>(QStringLiteral("postButton")), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return content<QuickFloopReelPostedView>(*reel) != nullptr; }, 30000));
    QCOMPARE(m_uploader->floopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/reel-1")));
    QVERIFY(!QFile::exists(recording));
    // Every create, the failed one and the retry, asked for what the user chose.
    const QList<FakeRequest> creates = m_platform->server.requestsTo(QStringLiteral("/v3/floop"));
    // Exactly two creates also shows that a failed post is not tried again until the user asks for
    // it.
    QCOMPARE(creates.size(), 2);
    for (const FakeRequest &create : creates)
        QCOMPARE(create.json().value(QStringLiteral("privacy")).toString(), QStringLiteral("unlisted"));

    // Left after a failure, the clip goes with the reel.
    m_platform->createStatus = createStatus;
    m_platform->partStatus = partStatus;
    // The confirmation of the successful post has to be gone before the same reel is used for
    // another recording.
    QVERIFY(QTest::qWaitFor([&] { return !reel->hud()->panel(); }, 5000));
    const QString second = recordOnce(*reel, *source);
    QVERIFY(!second.isEmpty());
    // A new clip starts at the panel's own default again.
    QCOMPARE(content<QuickFloopReelReviewView>(*reel)->privacy(), QStringLiteral("public"));
    QTest::mouseClick(content<QuickFloopReelReviewView>(*reel)->findChild<QPushButton *>(QStringLiteral("postButton")),
                      Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return reel->phase() == QuickFloopReel::Phase::reviewing; }, 30000));
    // Leaving the panel is what finally deletes the clip; the failed post alone did not.
    reel->handleEscape();
    QCOMPARE(reel->phase(), QuickFloopReel::Phase::idle);
    QVERIFY(!QFile::exists(second));
}

QTEST_MAIN(TestReelFlow)
#include "tst_reelflow.moc"
