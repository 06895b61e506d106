/*
 * Carries calls from the main thread to a worker thread that does the camera work, and posts the
 * results back as queued calls. Starting creates the camera on first use and keeps it for later
 * starts; stopping only halts it. A photo comes in through a callback, is mirrored and cropped
 * where it arrives, and is then stored on the manager's own thread. The thumbnail and the frame
 * are made on request from the stored full-size photo.
 */
#include "CameraManager.h"

#include "MediaModule.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageWriter>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <cmath>

CameraManager::CameraManager(QObject *parent)
    : QObject(parent)
{
    m_sessionThread = new QThread();
    m_sessionThread->setObjectName(QStringLiteral("com.floop-grip.camera.session"));
    // The context object has no parent, since Qt refuses to move a parented object to another
    // thread. Calls queued to it run on the session thread in the order they were posted.
    m_sessionContext = new QObject();
    m_sessionContext->moveToThread(m_sessionThread);
    m_sessionThread->start();
}

CameraManager::~CameraManager()
{
    // The camera is stopped and destroyed on its own thread, after the calls queued before this
    // one. The wait is blocking because those calls use `this`; run from the session thread itself
    // it would deadlock. The context is deleted only once the thread has ended.
    QMetaObject::invokeMethod(
        m_sessionContext,
        [this] {
            if (m_camera)
                m_camera->stop();
            m_camera.reset();
        },
        Qt::BlockingQueuedConnection);
    m_sessionThread->quit();
    m_sessionThread->wait();
    delete m_sessionContext;
    delete m_sessionThread;
}

template <typename F> void CameraManager::onSessionQueue(F &&fn)
{
    QMetaObject::invokeMethod(m_sessionContext, std::forward<F>(fn), Qt::QueuedConnection);
}

void CameraManager::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    emit changed();
}

void CameraManager::start()
{
    // The desktop grants the camera to every local program: access counts as given.
    startSession();
}

void CameraManager::startSession()
{
    // The device is looked up here so the media integration stays on the main thread.
    std::function<std::unique_ptr<StillCamera>()> makeCamera;
    if (MediaModule *media = MediaModule::get())
        makeCamera = media->frontStillCamera([this](const QImage &photo) { didFinishProcessingPhoto(photo); });

    onSessionQueue([this, makeCamera] {
        if (m_isStartingSession)
            return;
        if (m_camera && m_camera->isActive()) {
            QMetaObject::invokeMethod(this, [this] { setRunning(true); }, Qt::QueuedConnection);
            return;
        }
        m_isStartingSession = true;
        setupSession(makeCamera);
        if (m_sessionConfigured) {
            m_camera->start();
            QMetaObject::invokeMethod(this, [this] { setRunning(true); }, Qt::QueuedConnection);
        }
        m_isStartingSession = false;
    });
}

void CameraManager::setupSession(const std::function<std::unique_ptr<StillCamera>()> &makeCamera)
{
    if (m_sessionConfigured)
        return;
    // Without a factory or a camera nothing is marked as configured, so the next start tries
    // again. Once configured, the same camera serves the later starts.
    if (makeCamera)
        m_camera = makeCamera();
    if (!m_camera)
        return; // no camera: stay unconfigured, quietly
    m_sessionConfigured = true;
}

void CameraManager::stop()
{
    onSessionQueue([this] {
        if (m_camera && m_camera->isActive())
            m_camera->stop();
        QMetaObject::invokeMethod(this, [this] { setRunning(false); }, Qt::QueuedConnection);
    });
}

void CameraManager::takePhoto()
{
    onSessionQueue([this] {
        if (m_camera && m_camera->isActive())
            m_camera->capture();
    });
}

void CameraManager::clearPhoto()
{
    if (m_capturedImage.isNull() && m_croppedPreview.isNull())
        return;
    m_capturedImage = QImage();
    m_croppedPreview = QImage();
    emit changed();
}

void CameraManager::didFinishProcessingPhoto(const QByteArray &fileData)
{
    if (fileData.isEmpty())
        return;
    const QImage photo = QImage::fromData(fileData);
    if (photo.isNull())
        return;
    didFinishProcessingPhoto(photo);
}

void CameraManager::didFinishProcessingPhoto(const QImage &photo)
{
    if (photo.isNull())
        return;
    const QImage mirrored = mirrorHorizontally(photo);
    const QImage cropped = cropTo9by16(mirrored);
    // Both pictures are set in one queued call, so no observer sees a new photo beside an old
    // preview. Qt drops the call if the manager is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, mirrored, cropped] {
            m_capturedImage = mirrored;
            m_croppedPreview = cropped;
            emit changed();
        },
        Qt::QueuedConnection);
}

// Needs a height above zero, which cropTo9by16 checks first. For 1920x1080 the ratio 1.78 exceeds
// 0.5625, so the cut is 607.5 wide from x = 656.25; rounding outwards gives x = 656 and width 608.
// For 1080x2400 the cut is 1920 high from y = 240. The intersection keeps the rounding inside the
// image.
QRect CameraManager::cropRect(const QSize &size)
{
    const double w = size.width();
    const double h = size.height();
    constexpr double ratio = 9.0 / 16.0;
    QRectF r;
    if (w / h > ratio)
        r = QRectF((w - h * ratio) * 0.5, 0, h * ratio, h);
    else
        r = QRectF(0, (h - w / ratio) * 0.5, w, w / ratio);
    // Whole pixels that cover the exact rectangle.
    return r.toAlignedRect().intersected(QRect(QPoint(0, 0), size));
}

QImage CameraManager::cropTo9by16(const QImage &image)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return image;
    const QImage cut = image.copy(cropRect(image.size()));
    if (cut.isNull())
        return image;
    QImage out = cut.convertToFormat(QImage::Format_RGBA8888_Premultiplied)
                     .scaled(frameWidth, frameHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (out.isNull())
        return image;
    return out;
}

QImage CameraManager::mirrorHorizontally(const QImage &image)
{
    if (image.isNull())
        return image;
    QImage out = image.mirrored(true, false);
    return out.isNull() ? image : out;
}

std::optional<QByteArray> CameraManager::thumbnailJPEG(double quality) const
{
    if (m_capturedImage.isNull())
        return std::nullopt;
    const QImage cropped = cropTo9by16(m_capturedImage);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Quality runs from 0 to 1 and is clamped before scaling: 0.85 becomes 85, 1.4 becomes 100.
    writer.setQuality(int(std::lround(std::clamp(quality, 0.0, 1.0) * 100)));
    if (!writer.write(cropped.convertToFormat(QImage::Format_RGB32)) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

std::optional<QImage> CameraManager::pixelBuffer1080x1920() const
{
    if (m_capturedImage.isNull())
        return std::nullopt;
    const QImage cropped = cropTo9by16(m_capturedImage);
    // ARGB32 premultiplied keeps each pixel as one 32-bit word, which on this
    // little-endian machine lies in memory as B, G, R, A.
    QImage frame(frameWidth, frameHeight, QImage::Format_ARGB32_Premultiplied);
    if (frame.isNull())
        return std::nullopt;
    // A new QImage has undefined pixels, so it is cleared before anything is drawn.
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    if (!painter.isActive())
        return std::nullopt;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Drawing into the full rectangle gives 1080x1920 even when cropTo9by16 fell back to the uncut
    // image.
    painter.drawImage(QRect(0, 0, frameWidth, frameHeight), cropped);
    painter.end();
    return frame;
}
