#pragma once
#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class StillCamera;

// Holds a still-photo session on the front camera and turns the last photo into
// the two pictures a post needs: a 9:16 JPEG thumbnail and a 1080x1920 frame.
// Session work runs in order on a thread of its own; published state changes on
// the main thread, each change followed by `changed()`. Without a camera the
// session simply never starts.
class CameraManager : public QObject {
    Q_OBJECT
public:
    static constexpr int frameWidth = 1080;
    static constexpr int frameHeight = 1920;

    explicit CameraManager(QObject *parent = nullptr);
    ~CameraManager() override;

    // The last photo, mirrored, full size (null when none arrived yet).
    QImage capturedImage() const { return m_capturedImage; }
    // The last photo, mirrored and cut to 9:16 at 1080x1920.
    QImage croppedPreview() const { return m_croppedPreview; }
    bool isRunning() const { return m_isRunning; }

    void start();
    void stop();
    void takePhoto();
    void clearPhoto();

    // JPEG of the current photo cut to 9:16; none without a photo.
    std::optional<QByteArray> thumbnailJPEG(double quality) const;
    // The current photo cut to 9:16 in a new 1080x1920 frame of 32-bit pixels
    // stored B, G, R, A (premultiplied); none without a photo.
    std::optional<QImage> pixelBuffer1080x1920() const;

    // A finished photo as encoded file data; data that is no image is ignored.
    void didFinishProcessingPhoto(const QByteArray &fileData);
    void didFinishProcessingPhoto(const QImage &photo);

    // The centred 9:16 rectangle of an image: full height when wider, else full width.
    static QRect cropRect(const QSize &size);
    // Cut to 9:16 and scaled to 1080x1920; the image itself when that fails.
    static QImage cropTo9by16(const QImage &image);
    // Mirrored left to right; the image itself when that fails.
    static QImage mirrorHorizontally(const QImage &image);

signals:
    void changed();

private:
    void startSession();
    void setupSession(const std::function<std::unique_ptr<StillCamera>()> &makeCamera); // on the session thread
    template <typename F> void onSessionQueue(F &&fn);
    void setRunning(bool running);

    QImage m_capturedImage;
    QImage m_croppedPreview;
    bool m_isRunning = false;

    // Owned by the session thread.
    QThread *m_sessionThread = nullptr;
    QObject *m_sessionContext = nullptr;
    std::unique_ptr<StillCamera> m_camera;
    bool m_sessionConfigured = false;
    bool m_isStartingSession = false;
};
