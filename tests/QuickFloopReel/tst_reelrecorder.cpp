/*
 * Checks QuickFloopRecorder, and the movie writer and cropper it works with, by producing small
 * movies and reading them back through libavformat and by pixel colour. Recorder tests push
 * pictures through a FakeReelSource, while crop and thumbnail tests make their input with
 * writeMovie(), so the recorder's mirroring does not affect it. Starting, stopping and finishing
 * are waited for, whereas some refusals must be answered before the call returns. Each test has
 * its own home, and the log sink is removed after it.
 */
#include "AvInput.h"
#include "Log.h"
#include "MediaBackend.h"
#include "Paths.h"
#include "QuickFloopRecorder.h"
#include "ReelCameraSource.h"
#include "ReelFakes.h"
#include "ReelMovieCropper.h"
#include "ReelMovieWriter.h"
#include "TestHome.h"

#include <QFile>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// What a test wants to know about a movie. The defaults stand for "not found": a file that cannot
// be opened leaves them all, and a missing stream leaves its own fields empty or zero.
struct StreamFacts {
    QString video;
    int width = 0;
    int height = 0;
    double frameRate = 0;
    QString audio;
    double seconds = 0;
};

StreamFacts factsOf(const QString &path)
{
    StreamFacts facts;
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return facts;
    facts.seconds = input.durationSeconds();
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (v >= 0) {
        const AVStream *s = input.get()->streams[v];
        facts.video = QString::fromLatin1(avcodec_get_name(s->codecpar->codec_id));
        facts.width = s->codecpar->width;
        facts.height = s->codecpar->height;
        // The rate is stored as a fraction. 30/1 becomes exactly 30.0, so the crop test can
        // compare it without a tolerance.
        facts.frameRate = av_q2d(s->r_frame_rate);
    }
    const int a = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (a >= 0)
        facts.audio = QString::fromLatin1(avcodec_get_name(input.get()->streams[a]->codecpar->codec_id));
    return facts;
}

// Compares each channel by itself, because lossy video shifts colours a little. With a tolerance
// of 40, (230, 20, 10) still passes for pure red (255, 0, 0), while pure green is 255 away in two
// channels and fails.
bool near(QColor actual, QColor expected, int tolerance = 40)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
           && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// A movie written straight through the writer (no recorder, no mirroring).
QString writeMovie(const QString &path, const QImage &picture, int frames, bool withSound)
{
    ReelMovieWriter writer(path, withSound, false);
    for (int i = 0; i < frames; ++i) {
        // The clock starts at five seconds, not zero, so the writer has to cope with a first
        // picture at any time. Twenty pictures run from 5,000,000 to 5,633,327 µs.
        const qint64 us = 5000000 + i * (1000000 / 30);
        writer.addVideo(picture, us);
        if (withSound)
            writer.addAudio(ReelTest::tone(33), ReelTest::monoInt16(), us);
    }
    QString error;
    // The path is returned only if the writer finished the file, so callers can take an empty
    // string as failure.
    return writer.finish(&error) ? path : QString();
}
} // namespace

class TestReelRecorder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { MediaBackend::preferFFmpeg(); }
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup()
    {
        // Some tests set a sink that refers to their own local list. That list is gone by now, so
        // the sink has to be removed before anything else logs.
        Log::setSink({});
        m_home.reset();
    }

    void recordsMirroredMovieWithSound();
    void previewPublishing();
    void recordingWithoutPicturesDeliversNoFile();
    void withoutCameraNothingRunsAndNothingIsSaid();
    void cropWindow_data();
    void cropWindow();
    void cropMakesCentredPortraitAt30();
    void cropWithoutVideoFailsAtOnceAndClearsStaleOutput();
    void thumbnails();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestReelRecorder::recordsMirroredMovieWithSound()
{
    auto *source = new FakeReelSource;
    QuickFloopRecorder recorder(source);
    recorder.startPreview();
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRunning(); }, 5000));
    recorder.startRecording();
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRecording(); }, 5000));
    // The path is settled as soon as recording starts, and the callback must later deliver the
    // same one.
    const QString url = recorder.recordingURL().value_or(QString());
    QVERIFY(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(Paths::privateTemp())
                               + QStringLiteral("/quickfloop_\\d+\\.mov$"))
                .match(url)
                .hasMatch());

    ReelTest::feed(*source, 30, ReelTest::splitFrame(640, 480, Qt::red, Qt::blue));
    std::optional<QString> finished;
    bool called = false;
    recorder.stopRecording([&](std::optional<QString> u) {
        called = true;
        finished = u;
    });
    QVERIFY(QTest::qWaitFor([&] { return called; }, 15000));
    QCOMPARE(finished.value_or(QString()), url);
    QVERIFY(!recorder.isRecording());

    const StreamFacts facts = factsOf(url);
    QCOMPARE(facts.video, QStringLiteral("h264"));
    QCOMPARE(facts.width, 640);
    QCOMPARE(facts.height, 480);
    QCOMPARE(facts.audio, QStringLiteral("aac"));
    // Thirty pictures at 33,333 µs make about one second. The limits leave room for how the last
    // picture and the sound are rounded off.
    QVERIFY2(facts.seconds > 0.85 && facts.seconds < 1.3, qPrintable(QString::number(facts.seconds)));
    // Mirrored: what was on the left is on the right.
    const QImage first = ReelMovieCropper::firstFrame(url, QSize(4000, 4000));
    QVERIFY(near(first.pixelColor(40, 240), Qt::blue));
    QVERIFY(near(first.pixelColor(600, 240), Qt::red));
}

void TestReelRecorder::previewPublishing()
{
    auto *source = new FakeReelSource;
    QuickFloopRecorder recorder(source);
    QSignalSpy changes(&recorder, &QuickFloopRecorder::changed);
    // Stopping a stopped session still reports "not running" (nothing changes).
    recorder.stopPreview();
    recorder.startPreview();
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRunning(); }, 5000));
    recorder.startPreview(); // already running: nothing more is published
    QTest::qWait(100);
    // Only the start that took effect counts. Neither the stop before it nor the second start
    // published anything.
    QCOMPARE(changes.count(), 1);
    QCOMPARE(source->configureCount.load(), 1);
    QCOMPARE(source->startCount.load(), 1);
    recorder.stopPreview();
    QVERIFY(QTest::qWaitFor([&] { return !recorder.isRunning(); }, 5000));
    recorder.startPreview();
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRunning(); }, 5000));
    QCOMPARE(source->configureCount.load(), 1); // configured once for good
}

void TestReelRecorder::recordingWithoutPicturesDeliversNoFile()
{
    QStringList lines;
    Log::setSink([&](const QString &l) { lines << l; });
    auto *source = new FakeReelSource;
    QuickFloopRecorder recorder(source);
    recorder.startPreview();
    QVERIFY(QTest::qWaitFor([&] { return recorder.isRunning(); }, 5000));
    recorder.startRecording();
    bool called = false;
    // Set to a value beforehand, so that an empty result can only have come from the callback.
    std::optional<QString> finished = QStringLiteral("unset");
    recorder.stopRecording([&](std::optional<QString> u) {
        called = true;
        finished = u;
    });
    QVERIFY(QTest::qWaitFor([&] { return called; }, 5000));
    QVERIFY(!finished);
    QVERIFY(lines.filter(QStringLiteral("[QuickFloopRecorder] Recording error: ")).size() == 1);

    // Stopping with nothing being recorded answers at once, with no file.
    called = false;
    finished = QStringLiteral("unset");
    recorder.stopRecording([&](std::optional<QString> u) {
        called = true;
        finished = u;
    });
    // There is no wait here on purpose: the callback has to run inside stopRecording() when
    // nothing is being recorded.
    QVERIFY(called);
    QVERIFY(!finished);
}

void TestReelRecorder::withoutCameraNothingRunsAndNothingIsSaid()
{
    // The real camera source on a machine without a camera, and a fake one
    // without a camera: neither starts, and recording is refused quietly.
    for (const bool real : {true, false}) {
        QStringList lines;
        Log::setSink([&](const QString &l) { lines << l; });
        std::unique_ptr<QuickFloopRecorder> recorder;
        if (real && !QMediaDevices::videoInputs().isEmpty())
            continue; // this machine has a camera
        if (real) {
            // Makes the test fail on a Qt warning that mentions a camera, since such messages
            // would not pass through the log sink.
            QTest::failOnWarning(QRegularExpression(QStringLiteral(".*[Cc]amera.*")));
            recorder = std::make_unique<QuickFloopRecorder>();
        } else {
            recorder = std::make_unique<QuickFloopRecorder>(new FakeReelSource(false, true));
        }
        recorder->startPreview();
        // A fixed pause, because there is no event to wait for when nothing is meant to happen.
        QTest::qWait(300);
        QVERIFY(!recorder->isRunning());
        recorder->startRecording();
        QTest::qWait(50);
        QVERIFY(!recorder->isRecording());
        QVERIFY(!recorder->recordingURL());
        QVERIFY(lines.isEmpty());
    }
}

// The window is as high as the picture, 9/16 of that wide, and centred. For 1920x1080 the width is
// 1080 * 9 / 16 = 607.5, so the left edge is (1920 - 607.5) / 2 = 656.25 and the right edge
// 1263.75.
void TestReelRecorder::cropWindow_data()
{
    QTest::addColumn<QSize>("natural");
    QTest::addColumn<double>("left");
    QTest::addColumn<double>("right");
    QTest::newRow("1920x1080") << QSize(1920, 1080) << 656.25 << 1263.75;
    QTest::newRow("1280x720") << QSize(1280, 720) << 437.5 << 842.5;
    // The window is not clamped to the picture. A width of 607.5 around a picture 400 wide starts
    // at (400 - 607.5) / 2 = -103.75.
    QTest::newRow("portrait reaches past the edges") << QSize(400, 1080) << -103.75 << 503.75;
}

void TestReelRecorder::cropWindow()
{
    QFETCH(QSize, natural);
    QFETCH(double, left);
    QFETCH(double, right);
    const QRectF w = ReelMovieCropper::cropWindow(natural);
    QCOMPARE(w.left(), left);
    QCOMPARE(w.right(), right);
    QCOMPARE(w.height(), double(natural.height()));
    // The window fills 720 wide exactly when the height fills 1280.
    QCOMPARE(720.0 / w.width(), 1280.0 / natural.height());
}

void TestReelRecorder::cropMakesCentredPortraitAt30()
{
    // What the crop's thread writes lives as long as the crop does: on a slow
    // machine it may outlast the wait below and this function's frame.
    const auto lines = std::make_shared<QStringList>();
    Log::setSink([lines](const QString &l) { *lines << l; });
    // Green outside the window, red inside it (437.5 .. 842.5 of 1280).
    QImage picture(1280, 720, QImage::Format_RGB32);
    picture.fill(Qt::green);
    // Red covers 440 to 840, just inside the window, so a crop that is off centre by some 20
    // pixels brings green to one of the points sampled below.
    QPainter(&picture).fillRect(440, 0, 400, 720, Qt::red);
    const QString input = writeMovie(Paths::privateTemp() + QStringLiteral("/quickfloop_1.mov"), picture, 20, true);
    QVERIFY(!input.isEmpty());
    const QString output = Paths::privateTemp() + QStringLiteral("/quickfloop_1.mp4");
    // A file already lies at the output path, and the crop has to replace it.
    QFile stale(output);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
    stale.close();

    QuickFloopRecorder recorder(new FakeReelSource);
    // Shared for the same reason as the log lines. -1 means no answer yet, 0 failure and 1
    // success, and being atomic it can be set from any thread.
    const auto result = std::make_shared<std::atomic<int>>(-1);
    recorder.cropTo9x16(input, output, [result](bool ok) { *result = ok ? 1 : 0; });
    QVERIFY(QTest::qWaitFor([&] { return *result >= 0; }, 60000));
    QCOMPARE(result->load(), 1);
    const StreamFacts facts = factsOf(output);
    QCOMPARE(facts.video, QStringLiteral("h264"));
    QCOMPARE(facts.width, 720);
    QCOMPARE(facts.height, 1280);
    QCOMPARE(facts.frameRate, 30.0);
    QCOMPARE(facts.audio, QStringLiteral("aac"));
    const QImage first = ReelMovieCropper::firstFrame(output, QSize(720, 1280));
    QVERIFY(near(first.pixelColor(360, 640), Qt::red));
    // One source pixel becomes 1280 / 720, about 1.78, output pixels. So x = 30 shows source
    // column 454 and x = 690 column 825, both red and clear of the thin green rims.
    QVERIFY(near(first.pixelColor(30, 640), Qt::red));
    QVERIFY(near(first.pixelColor(690, 640), Qt::red));
    QVERIFY(lines->filter(QRegularExpression(QStringLiteral("^\\[QuickFloopRecorder\\] Crop: natural=1280x720 transform="))).size() == 1);
}

void TestReelRecorder::cropWithoutVideoFailsAtOnceAndClearsStaleOutput()
{
    const QString input = Paths::privateTemp() + QStringLiteral("/notamovie.mov");
    QFile in(input);
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.write("this is not a movie");
    in.close();
    const QString output = Paths::privateTemp() + QStringLiteral("/notamovie.mp4");
    QFile stale(output);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("stale");
    stale.close();
    QuickFloopRecorder recorder(new FakeReelSource);
    // A plain local is enough here, unlike in the test above, because the answer arrives before
    // cropTo9x16() returns.
    int result = -1;
    recorder.cropTo9x16(input, output, [&](bool ok) { result = ok ? 1 : 0; });
    QCOMPARE(result, 0); // at once, on this thread
    // The old output is removed although the crop failed, so it cannot be taken for a new cut.
    QVERIFY(!QFile::exists(output));
}

void TestReelRecorder::thumbnails()
{
    // A missing file and a file that is no movie both give no value at all, not an empty picture.
    QVERIFY(!QuickFloopRecorder::thumbnail(QStringLiteral("/nonexistent/x.mov")));
    const QString notMovie = Paths::privateTemp() + QStringLiteral("/x.mov");
    QFile f(notMovie);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    QVERIFY(!QuickFloopRecorder::thumbnail(notMovie));

    // A large picture comes back no larger than 720x1280, aspect kept.
    const QString movie = writeMovie(Paths::privateTemp() + QStringLiteral("/big.mov"),
                                     ReelTest::splitFrame(1920, 1080, Qt::red, Qt::blue), 3, false);
    QVERIFY(!movie.isEmpty());
    const std::optional<QByteArray> jpeg = QuickFloopRecorder::thumbnail(movie);
    QVERIFY(jpeg);
    // JPEG data begins with these two bytes.
    QVERIFY(jpeg->startsWith("\xFF\xD8"));
    const QImage image = QImage::fromData(*jpeg, "JPEG");
    // The width allows a scale of 720 / 1920 = 0.375 and the height 1280 / 1080, about 1.19. The
    // smaller one decides, which gives 720 by 1080 * 0.375 = 405.
    QCOMPARE(image.size(), QSize(720, 405));
}

QTEST_MAIN(TestReelRecorder)
#include "tst_reelrecorder.moc"
