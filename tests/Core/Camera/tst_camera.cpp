/*
 * Tests how CameraManager turns photo bytes into a mirrored image, a centred 9:16 cut and a JPEG
 * thumbnail, and how it behaves with no photo, bad data or no camera. Photos are painted in memory
 * and handed straight to didFinishProcessingPhoto, so no hardware takes part. The result arrives
 * through the changed signal, so the tests wait for that before reading the images. A last test
 * checks that SpeechManager stays idle when asked to listen.
 */
#include "CameraManager.h"
#include "SpeechManager.h"

#include <QBuffer>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

namespace {
// Left part red, right part blue, a green band outside the centred 9:16 cut.
QImage photo(int w, int h)
{
    // Green covers everything first, so any green in a cut image shows that the cut was misplaced.
    // When the size is already 9:16 the two halves cover it all and no green remains.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::green);
    const QRect keep = CameraManager::cropRect(img.size());
    QPainter p(&img);
    p.fillRect(QRect(keep.left(), keep.top(), keep.width() / 2, keep.height()), Qt::red);
    // The right part takes the width left over after the halving, so an odd width leaves no green
    // column in the middle or at the edge.
    p.fillRect(QRect(keep.left() + keep.width() / 2, keep.top(), keep.width() - keep.width() / 2, keep.height()),
               Qt::blue);
    return img;
}

QByteArray png(const QImage &img)
{
    // PNG is lossless, so any change of colour seen later comes from the camera code's own scaling
    // or JPEG step.
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return bytes;
}

bool near(QColor a, QColor b)
{
    // Each channel may be off by up to 39, which leaves room for JPEG loss and still keeps red,
    // green and blue apart.
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}
} // namespace

class TestCamera : public QObject {
    Q_OBJECT
private slots:
    void cropRect_data();
    void cropRect();
    void photoIsMirroredAndCut_data();
    void photoIsMirroredAndCut();
    void noPhotoGivesNothing();
    void badPhotoDataIsIgnored();
    void noCameraStaysQuiet();
    void speechHolderStartsNothing();
};

void TestCamera::cropRect_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("rect");
    // The height is kept here: 1440 * 9 / 16 = 810 wide, and (2560 - 810) / 2 = 875 is cut from
    // each side.
    QTest::newRow("wider 2560x1440") << QSize(2560, 1440) << QRect(875, 0, 810, 1440);
    // The width is kept here: 1080 * 16 / 9 = 1920 high, and (2400 - 1920) / 2 = 240 is cut from
    // the top and the bottom.
    QTest::newRow("taller 1080x2400") << QSize(1080, 2400) << QRect(0, 240, 1080, 1920);
    QTest::newRow("exactly 9:16") << QSize(1080, 1920) << QRect(0, 0, 1080, 1920);
    QTest::newRow("square") << QSize(1000, 1000) << QRect(218, 0, 564, 1000); // 218.75 to 781.25, widened to whole pixels
}

void TestCamera::cropRect()
{
    QFETCH(QSize, size);
    QFETCH(QRect, rect);
    QCOMPARE(CameraManager::cropRect(size), rect);
}

void TestCamera::photoIsMirroredAndCut_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("2560x1440") << QSize(2560, 1440);
    QTest::newRow("1080x2400") << QSize(1080, 2400);
    QTest::newRow("1080x1920") << QSize(1080, 1920);
}

void TestCamera::photoIsMirroredAndCut()
{
    QFETCH(QSize, size);
    CameraManager camera;
    QSignalSpy spy(&camera, &CameraManager::changed);
    camera.didFinishProcessingPhoto(png(photo(size.width(), size.height())));
    // The photo is not ready when the call returns; this runs the event loop until the signal has
    // come.
    QTRY_COMPARE(spy.count(), 1);

    // Kept at full size, mirrored: blue now on the left.
    const QImage captured = camera.capturedImage();
    QCOMPARE(captured.size(), size);
    // The cut is centred, so the rectangle computed for the unmirrored size also fits the mirrored
    // image.
    const QRect keep = CameraManager::cropRect(size);
    QVERIFY(near(captured.pixelColor(keep.left() + 5, size.height() / 2), Qt::blue));
    QVERIFY(near(captured.pixelColor(keep.right() - 5, size.height() / 2), Qt::red));

    const QImage preview = camera.croppedPreview();
    QCOMPARE(preview.size(), QSize(1080, 1920));

    const auto frame = camera.pixelBuffer1080x1920();
    QVERIFY(frame);
    QCOMPARE(frame->size(), QSize(1080, 1920));
    // 1080 pixels of 4 bytes make 4320, so the rows are packed with no padding between them.
    QCOMPARE(frame->bytesPerLine(), 4320);
    // No green band anywhere along the edges: the cut keeps only the 9:16 middle.
    for (const QImage &img : {preview, *frame}) {
        // The first, middle and last rows are sampled one pixel in from each side, where a cut
        // that is slightly off would show green.
        for (int y : {0, 960, 1919}) {
            QVERIFY(near(img.pixelColor(1, y), Qt::blue));
            QVERIFY(near(img.pixelColor(1078, y), Qt::red));
        }
    }
    // Memory order of a pixel is B, G, R, A.
    const uchar *first = frame->constBits();
    QVERIFY(first[0] > 200 && first[1] < 40 && first[2] < 40 && first[3] == 255);

    const auto jpeg = camera.thumbnailJPEG(0.9);
    QVERIFY(jpeg);
    // FF D8 are the two bytes that begin a JPEG stream.
    QVERIFY(jpeg->startsWith("\xFF\xD8"));
    const QImage decoded = QImage::fromData(*jpeg, "JPEG");
    QCOMPARE(decoded.size(), QSize(1080, 1920));
    QVERIFY(near(decoded.pixelColor(10, 960), Qt::blue));
    // Lower quality gives a smaller file.
    QVERIFY(camera.thumbnailJPEG(0.1)->size() < jpeg->size());
}

void TestCamera::noPhotoGivesNothing()
{
    CameraManager camera;
    QVERIFY(!camera.thumbnailJPEG(0.9));
    QVERIFY(!camera.pixelBuffer1080x1920());
    QVERIFY(camera.capturedImage().isNull());
    QVERIFY(!camera.isRunning());
}

void TestCamera::badPhotoDataIsIgnored()
{
    CameraManager camera;
    QSignalSpy spy(&camera, &CameraManager::changed);
    camera.didFinishProcessingPhoto(png(photo(1080, 2400)));
    QTRY_COMPARE(spy.count(), 1);
    camera.didFinishProcessingPhoto(QByteArray("not an image"));
    camera.didFinishProcessingPhoto(QByteArray());
    // Nothing is expected to happen, so the wait gives a wrong signal time to arrive before the
    // count is checked.
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(camera.capturedImage().size(), QSize(1080, 2400)); // the previous photo stays

    camera.clearPhoto();
    QVERIFY(camera.capturedImage().isNull());
    QVERIFY(!camera.pixelBuffer1080x1920());
}

void TestCamera::noCameraStaysQuiet()
{
    // This machine has no camera: start, photo and stop say nothing and change nothing.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    CameraManager camera;
    QSignalSpy spy(&camera, &CameraManager::changed);
    camera.start();
    // A second start while the first may still be pending must be as quiet as the first.
    camera.start();
    camera.takePhoto();
    QTest::qWait(100);
    QVERIFY(!camera.isRunning());
    camera.stop();
    QTest::qWait(50);
    QVERIFY(!camera.isRunning());
    QCOMPARE(spy.count(), 0);
}

void TestCamera::speechHolderStartsNothing()
{
    SpeechManager speech;
    // Listening is requested but must not begin, and the stop that follows must be harmless
    // although nothing was started.
    speech.startListening();
    QVERIFY(!speech.isListening());
    QVERIFY(speech.transcribedText().isEmpty());
    speech.stopListening();
    QVERIFY(!speech.authorized());
}

// A core application without a window system is enough: the tests need an event loop, and QImage
// and QPainter work on memory.
QTEST_GUILESS_MAIN(TestCamera)
#include "tst_camera.moc"
