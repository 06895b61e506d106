/*
 * Drives the reel widgets as a user would: each test shows a view or the HUD, clicks it or sends
 * it keys, and reads the outcome from child widgets found by object name. Clips come from a small
 * movie written on the spot, and camera input from a fake source given to a recorder. Handlers
 * passed to the views only count or note their calls, so a test can compare what was called and in
 * what order. State that changes through the event loop is polled with a time limit, never slept
 * for, except where a test must show that nothing more happens. The HUD tests at the end run the
 * same views inside one shared panel.
 */
#include "FloopUploader.h"
#include "Log.h"
#include "MediaBackend.h"
#include "Paths.h"
#include "QuickFloopRecorder.h"
#include "QuickFloopReelHUD.h"
#include "QuickFloopReelPostedView.h"
#include "QuickFloopReelPreviewView.h"
#include "QuickFloopReelReviewView.h"
#include "QuickFloopReelUploadingView.h"
#include "ReelCameraPreview.h"
#include "ReelFakes.h"
#include "ReelMovieWriter.h"
#include "ReelRecordButton.h"
#include "SilentPanel.h"
#include "TestHome.h"

#include <QDir>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <memory>

namespace {
// Searches all descendants and gives null when none has both the type and the name, so the object
// names set in the views are part of what these tests depend on.
template <typename T> T *child(QWidget *root, const char *name)
{
    return root->findChild<T *>(QString::fromLatin1(name));
}

// Writes ten frames 33333 apart, the last at 9 * 33333 = 299997, which makes a clip of about a
// third of a second. The path comes back only when the writer finished; an empty string means
// there is no usable movie.
QString makeMovie(const QString &path)
{
    ReelMovieWriter writer(path, false, false);
    for (int i = 0; i < 10; ++i)
        writer.addVideo(ReelTest::splitFrame(320, 240, Qt::red, Qt::blue), i * 33333);
    QString error;
    return writer.finish(&error) ? path : QString();
}

// No test reads these pictures back, and a failed save does not fail the test.
void grab(QWidget *w, const QString &name)
{
    // Into the test's own temporary folder, never a fixed name in the shared /tmp.
    w->grab().save(QDir::temp().filePath(QStringLiteral("reel-") + name + QStringLiteral(".png")));
}
} // namespace

class TestReelViews : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all tests, so the choice is made before any view creates a player.
    void initTestCase() { MediaBackend::preferFFmpeg(); }
    // Runs before each test function and before each row of a data-driven one, so no files or
    // settings kept under the home carry over.
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup()
    {
        // A test's sink may capture that test's locals by reference, and those are gone by now,
        // also when a failed check returned early. The sink therefore goes before anything else
        // can log.
        Log::setSink({});
        m_home.reset();
    }

    void previewFollowsTheRecorder();
    void timeText_data();
    void timeText();
    void reviewPrivacyAndButtons();
    void reviewLoopsOnlyWhileShown();
    void downloadCopiesTheRecordingOnce();
    void uploadingShowsProgress_data();
    void uploadingShowsProgress();
    void postedView();
    void panelIsReusedAcrossSteps();
    void keysReachOnlyTheCurrentHandlers();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestReelViews::previewFollowsTheRecorder()
{
    // The test keeps this pointer to push frames by hand and never deletes it; the recorder is
    // handed the source.
    auto *source = new FakeReelSource;
    QuickFloopRecorder recorder(source);
    int toggles = 0;
    int cancels = 0;
    QuickFloopReelPreviewView view(&recorder, [&] { ++toggles; }, [&] { ++cancels; }, 20);
    view.show();
    // isVisible() is true only when every ancestor is shown too, so these checks mean something
    // only after view.show().
    QVERIFY(child<QWidget>(&view, "warmingUp")->isVisible());
    QVERIFY(!child<QWidget>(&view, "cameraPreview")->isVisible());
    QCOMPARE(child<QLabel>(&view, "title")->text(), QStringLiteral("QUICK FLOOP"));
    QCOMPARE(child<QLabel>(&view, "hint")->text(), QStringLiteral("TAP OR SPACE TO RECORD"));
    QVERIFY(!child<QLabel>(&view, "timer")->isVisible());
    QVERIFY(!child<QLabel>(&view, "recDot")->isVisible());
    grab(&view, QStringLiteral("preview-warming"));

    recorder.startPreview();
    // Starting is not immediate. The view is read only once the recorder says it runs, and it must
    // have followed by then, as nothing waits in between.
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRunning(); }, 5000));
    QVERIFY(child<QWidget>(&view, "cameraPreview")->isVisible());
    QVERIFY(!child<QWidget>(&view, "warmingUp")->isVisible());
    auto *camera = child<ReelCameraPreview>(&view, "cameraPreview");
    QVERIFY(camera->isFlipped());
    source->pushFrame(ReelTest::splitFrame(640, 480, Qt::red, Qt::blue), 1);
    // The frame may reach the preview through the event loop, so its arrival is polled for instead
    // of being read right after the push.
    QVERIFY(QTest::qWaitFor([&] { return !camera->lastFrame().isNull(); }, 2000));

    recorder.startRecording();
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRecording(); }, 5000));
    QCOMPARE(child<QLabel>(&view, "title")->text(), QStringLiteral("QUICK FLOOP · REC"));
    QCOMPARE(child<QLabel>(&view, "hint")->text(), QStringLiteral("TAP OR SPACE TO STOP"));
    QVERIFY(child<QLabel>(&view, "recDot")->isVisible());
    QVERIFY(child<QLabel>(&view, "timer")->isVisible());
    QVERIFY(child<ReelRecordButton>(&view, "recordButton")->isRecording());
    // Three whole seconds would not fit into the 2000 ms limit, so elapsed() counts ticks here,
    // which the 20 given to the view makes short.
    QVERIFY(QTest::qWaitFor([&] { return view.elapsed() >= 3; }, 2000));
    // Text and count are read with no event loop run between them, so no tick can come in between
    // and make them differ.
    QCOMPARE(child<QLabel>(&view, "timer")->text(), QuickFloopReelPreviewView::timeText(view.elapsed()));
    grab(&view, QStringLiteral("preview-recording"));

    bool finished = false;
    // The end is reported through the callback, which writes to a local by reference, so the test
    // has to wait for it before going on. The path it delivers is not used here.
    recorder.stopRecording([&](std::optional<QString>) { finished = true; });
    QVERIFY(QTest::qWaitFor([&] { return finished; }, 5000));
    QVERIFY(!child<QLabel>(&view, "timer")->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return view.elapsed() == 0; }, 1000));

    // Without a position mouseClick hits the widget's centre, which lies inside the round button;
    // the click at (2, 2) further down does not and must leave the count at 1.
    QTest::mouseClick(child<ReelRecordButton>(&view, "recordButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(&view, "cancelButton"), Qt::LeftButton);
    QCOMPARE(toggles, 1);
    QCOMPARE(cancels, 1);
    // The ring's corner is outside the button's circle.
    QTest::mouseClick(child<ReelRecordButton>(&view, "recordButton"), Qt::LeftButton, {}, QPoint(2, 2));
    QCOMPARE(toggles, 1);
}

void TestReelViews::timeText_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("start") << 0 << QStringLiteral("00:00");
    QTest::newRow("65 ticks") << 65 << QStringLiteral("01:05");
    // Minutes do not roll over into hours: 3600 / 60 gives 60 minutes and 0 seconds, while 65
    // gives 1 and 5.
    QTest::newRow("an hour") << 3600 << QStringLiteral("60:00");
}

void TestReelViews::timeText()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(QuickFloopReelPreviewView::timeText(seconds), text);
}

// The clip's player, which the review makes through the media classes.
static QMediaPlayer *playerOf(const QuickFloopReelReviewView &view)
{
    // Gives null if the view's player is of another class, so the tests that use it need the media
    // backend to make a QMediaPlayer.
    return qobject_cast<QMediaPlayer *>(view.player());
}

// Checks that the view pauses the clip before it calls out. Each handler notes the playback state
// at the moment it is called, so an event ending in "-playing" would mean the handler ran first.
void TestReelViews::reviewPrivacyAndButtons()
{
    const QString movie = makeMovie(Paths::privateTemp() + QStringLiteral("/quickfloop_5.mov"));
    QVERIFY(!movie.isEmpty());
    QStringList posted;
    QStringList events;
    // The handlers need the view, but they are built as arguments of its constructor. They capture
    // this pointer by reference and see the value set right after construction, so none of them
    // may run before that.
    QuickFloopReelReviewView *viewPtr = nullptr;
    const auto playing = [&] { return playerOf(*viewPtr)->playbackState() == QMediaPlayer::PlayingState; };
    QuickFloopReelReviewView view(
        movie, [&](const QString &privacy) { posted << privacy; events << (playing() ? "post-playing" : "post-paused"); },
        [&] { events << (playing() ? "retake-playing" : "retake-paused"); },
        [&] { events << (playing() ? "cancel-playing" : "cancel-paused"); });
    viewPtr = &view;
    view.show();
    QCOMPARE(view.privacy(), QStringLiteral("public"));
    QVERIFY(child<QPushButton>(&view, "privacyPublic")->isChecked());
    grab(&view, QStringLiteral("review"));

    QTest::mouseClick(child<QPushButton>(&view, "postButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(&view, "privacyUnlisted"), Qt::LeftButton);
    QVERIFY(!child<QPushButton>(&view, "privacyPublic")->isChecked());
    // The privacy is handed over as it stands at the click: the first post gave "public", the
    // default, and this one gives "unlisted".
    QTest::mouseClick(child<QPushButton>(&view, "postButton"), Qt::LeftButton);
    QCOMPARE(posted, (QStringList{QStringLiteral("public"), QStringLiteral("unlisted")}));

    // The post above left the clip paused. Without starting it again, here and before the cancel,
    // a paused state in the handler would prove nothing.
    playerOf(view)->play();
    QTest::mouseClick(child<QPushButton>(&view, "retakeButton"), Qt::LeftButton);
    playerOf(view)->play();
    QTest::mouseClick(child<QPushButton>(&view, "cancelButton"), Qt::LeftButton);
    QCOMPARE(events, (QStringList{"post-paused", "post-paused", "retake-paused", "cancel-paused"}));
}

void TestReelViews::reviewLoopsOnlyWhileShown()
{
    const QString movie = makeMovie(Paths::privateTemp() + QStringLiteral("/quickfloop_6.mov"));
    QuickFloopReelReviewView view(movie, [](const QString &) {}, [] {}, [] {});
    int ends = 0;
    QObject alive; // dies before the locals its connections capture
    // Each pass through the clip ends in EndOfMedia, so counting that status counts the rounds.
    connect(playerOf(view), &QMediaPlayer::mediaStatusChanged, &alive, [&](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia)
            ++ends;
    });
    QVERIFY(!view.isLooping());
    view.show();
    QVERIFY(view.isLooping());
    // The third of a second clip comes round again and again.
    QVERIFY(QTest::qWaitFor([&] { return ends >= 3; }, 10000));
    // Between the end of one round and the start of the next the player is briefly not playing, so
    // the state is waited for.
    QVERIFY(QTest::qWaitFor([&] { return playerOf(view)->playbackState() == QMediaPlayer::PlayingState; }, 2000));
    view.hide();
    QVERIFY(!view.isLooping());
    QVERIFY(playerOf(view)->playbackState() != QMediaPlayer::PlayingState);
    // One end may already be on its way when the view hides, so one more is allowed. 800 ms would
    // hold two full rounds of the clip, so a loop still running would exceed that.
    const int endsWhenLeft = ends;
    QTest::qWait(800);
    QVERIFY(ends <= endsWhenLeft + 1);
    QVERIFY(playerOf(view)->playbackState() != QMediaPlayer::PlayingState);
}

void TestReelViews::downloadCopiesTheRecordingOnce()
{
    QStringList lines;
    // Collects the log in a local by reference, so that the one expected failure line can be
    // counted; cleanup() takes the sink away again.
    Log::setSink([&](const QString &l) { lines << l; });
    const QString movie = makeMovie(Paths::privateTemp() + QStringLiteral("/quickfloop_7.mov"));
    QuickFloopReelReviewView view(movie, [](const QString &) {}, [] {}, [] {});
    QStringList revealed;
    // Replaces the step that would open a file manager, and notes which paths were to be shown.
    view.revealInFileManager = [&](const QString &path) { revealed << path; };
    view.show();

    // Two copies in the same second: the second finds the first in its way.
    std::optional<QString> first;
    std::optional<QString> second;
    // The copies clash only when both are made within one second. If the clock moved on between
    // them, both are removed and the pair is tried again, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const qint64 second0 = QDateTime::currentSecsSinceEpoch();
        first = view.downloadCropped();
        second = view.downloadCropped();
        if (QDateTime::currentSecsSinceEpoch() == second0)
            break;
        // value_or gives an empty name where no copy was made, and then nothing is removed. The
        // notes are cleared as well, since the checks below count those of the last pair alone.
        QFile::remove(first.value_or(QString()));
        QFile::remove(second.value_or(QString()));
        revealed.clear();
        lines.clear();
    }
    QVERIFY(first);
    // An existing copy is not overwritten: the second call gives no path, reveals nothing and logs
    // one failure.
    QVERIFY(!second);
    QVERIFY(first->startsWith(Paths::home() + QStringLiteral("/Desktop/floop-")));
    QVERIFY(first->endsWith(QStringLiteral(".mov")));
    QFile source(movie);
    QFile copy(*first);
    QVERIFY(source.open(QIODevice::ReadOnly) && copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), source.readAll()); // byte for byte, not cut to 9:16
    QCOMPARE(revealed, QStringList{*first});
    QCOMPARE(lines.filter(QStringLiteral("[QuickFloop] Download failed: ")).size(), 1);
    QCOMPARE(playerOf(view)->playbackState(), QMediaPlayer::PlayingState); // DOWNLOAD does not pause
}

void TestReelViews::uploadingShowsProgress_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("percent");
    QTest::newRow("created") << 0.1 << QStringLiteral("Uploading: 1/3 parts") << QStringLiteral("10%");
    QTest::newRow("parts up") << 0.85 << QStringLiteral("Completing upload...") << QStringLiteral("85%");
    // 0.996 is 99.6 percent and is shown as 100%, while 0.004 is 0.4 percent and is shown as 0%.
    QTest::newRow("rounds up") << 0.996 << QStringLiteral("Posted!") << QStringLiteral("100%");
    QTest::newRow("rounds down, no status") << 0.004 << QString() << QStringLiteral("0%");
}

void TestReelViews::uploadingShowsProgress()
{
    QFETCH(double, progress);
    QFETCH(QString, status);
    QFETCH(QString, percent);
    FloopUploader uploader;
    QuickFloopReelUploadingView view(&uploader);
    view.show();
    // The labels are read right after the setters with no event loop run between, so the view has
    // to update within the setter calls.
    uploader.setProgress(progress);
    uploader.setUploadStatus(status);
    QCOMPARE(child<QLabel>(&view, "percent")->text(), percent);
    auto *statusLabel = child<QLabel>(&view, "status");
    QCOMPARE(statusLabel->isVisible(), !status.isEmpty());
    if (!status.isEmpty())
        QCOMPARE(statusLabel->text(), status.toUpper());
    // All rows would write the same file name, so only one of them takes the picture.
    if (QByteArray(QTest::currentDataTag()) == "created")
        grab(&view, QStringLiteral("uploading"));
}

void TestReelViews::postedView()
{
    QuickFloopReelPostedView view;
    view.show();
    const QList<QLabel *> labels = view.findChildren<QLabel *>();
    QStringList texts;
    // The checkmark is a label too, with a picture and no text, so empty texts are skipped before
    // the order of the rest is compared.
    for (QLabel *l : labels)
        if (!l->text().isEmpty())
            texts << l->text();
    QCOMPARE(texts, (QStringList{QStringLiteral("QUICK FLOOP"), QStringLiteral("POSTED")}));
    QVERIFY(!child<QLabel>(&view, "checkmark")->pixmap().isNull());
    QVERIFY(view.findChildren<QPushButton *>().isEmpty());
    QCOMPARE(view.size(), QSize(240, 240));
    grab(&view, QStringLiteral("posted"));
}

void TestReelViews::panelIsReusedAcrossSteps()
{
    QuickFloopReelHUD::Timing timing;
    // The posted panel has to reach its final size before it closes, or the check for 240 by 240
    // could never see it. So the animation, at 20 ms, stays well below the 100 ms until hiding.
    timing.postedHideMs = 100;
    timing.resizeAnimationMs = 20;
    QuickFloopReelHUD hud(timing);
    QuickFloopRecorder recorder(new FakeReelSource);
    FloopUploader uploader;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Waits until the panel is centred on the primary screen at the given size. On a 1920 by 1080
    // screen at the origin, 340 by 620 has to end at x = 790, y = 230. The panel is tested for
    // null first because it can close while this polls.
    const auto centredAt = [&](QSize size) {
        const QRect target(screen.x() + (screen.width() - size.width()) / 2,
                           screen.y() + (screen.height() - size.height()) / 2, size.width(), size.height());
        return QTest::qWaitFor([&] { return hud.panel() && hud.panel()->geometry() == target; }, 2000);
    };

    hud.showPreview(&recorder, [] {}, [] {});
    // Kept to compare addresses: every later step has to show its view in this same panel and not
    // in a new one.
    SilentPanel *panel = hud.panel();
    QVERIFY(panel);
    QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(centredAt(QSize(340, 620)));
    const QString movie = makeMovie(Paths::privateTemp() + QStringLiteral("/quickfloop_8.mov"));
    hud.showReview(movie, [](const QString &) {}, [] {}, [] {});
    QCOMPARE(hud.panel(), panel);
    QVERIFY(centredAt(QSize(340, 700)));
    hud.showUploading(&uploader);
    QCOMPARE(hud.panel(), panel);
    QVERIFY(centredAt(QSize(280, 220)));
    hud.showPosted();
    QCOMPARE(hud.panel(), panel);
    QVERIFY(centredAt(QSize(240, 240)));
    // The posted step closes itself.
    QVERIFY(QTest::qWaitFor([&] { return !hud.panel(); }, 2000));
    QVERIFY(!hud.hasKeyMonitor());

    hud.hide();
    hud.hide(); // harmless
    // Hiding is not final: the same HUD opens a panel again and listens for keys again.
    hud.showPreview(&recorder, [] {}, [] {});
    QVERIFY(hud.panel());
    QVERIFY(hud.hasKeyMonitor());
    hud.hide();
}

void TestReelViews::keysReachOnlyTheCurrentHandlers()
{
    QuickFloopReelHUD::Timing timing;
    timing.resizeAnimationMs = 0;
    QuickFloopReelHUD hud(timing);
    QuickFloopRecorder recorder(new FakeReelSource);
    int spaces = 0;
    int escapes = 0;
    int cancels = 0;
    hud.showPreview(&recorder, [&] { ++spaces; }, [&] { ++escapes; });
    QTest::keyClick(hud.panel(), Qt::Key_Space);
    QTest::keyClick(hud.panel(), Qt::Key_Escape);
    QCOMPARE(spaces, 1);
    QCOMPARE(escapes, 1);
    // The preview's cancel button cancels and closes the panel.
    QTest::mouseClick(child<QPushButton>(hud.panel(), "cancelButton"), Qt::LeftButton);
    // The cancel button and Escape share one handler, so the count goes from 1 to 2.
    QCOMPARE(escapes, 2);
    QVERIFY(!hud.panel());

    const QString movie = makeMovie(Paths::privateTemp() + QStringLiteral("/quickfloop_9.mov"));
    hud.showPreview(&recorder, [&] { ++spaces; }, [&] { ++escapes; });
    // Showing the review replaces both of the preview's handlers. It has no use for Space, so a
    // handler left over from the preview would toggle a recording from the review.
    hud.showReview(movie, [](const QString &) {}, [] {}, [&] { ++cancels; });
    QVERIFY(!hud.hasSpaceHandler());
    QTest::keyClick(hud.panel(), Qt::Key_Space); // swallowed by the panel, no effect
    QCOMPARE(spaces, 1);
    QTest::keyClick(hud.panel(), Qt::Key_Escape);
    QCOMPARE(cancels, 1);
    FloopUploader uploader;
    hud.showUploading(&uploader); // handlers stay as the review left them
    QVERIFY(!hud.hasSpaceHandler());
    QVERIFY(hud.hasEscapeHandler());
    hud.hide();
    QVERIFY(!hud.hasEscapeHandler());
}

// Widgets need a full QApplication, which this macro creates. The moc file is included below
// because the class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestReelViews)
#include "tst_reelviews.moc"
