/*
 * Implements the program's media interface with Qt Multimedia: microphones, a still camera, the
 * reel's capture and a movie player. One shared QtMediaModule is registered when this code is
 * loaded and is also returned by the exported function. Players leave here as plain QObjects and
 * come back to play(), pause(), stop() and repeatAtEnd(), which cast them to QMediaPlayer again.
 * Still cameras are chosen first and opened later, through the function that frontStillCamera()
 * returns.
 */
#include "MediaModule.h"

#include "QtAudioInputBackend.h"
#include "ReelCameraSource.h"
#include "SoundServerAsk.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QCamera>
#include <QCameraDevice>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

namespace {
// A camera with its session and photo output, which open() wires together before handing it out.
// Each photo reaches the handler through imageCaptured, some time after capture() has returned.
class QtStillCamera : public StillCamera {
public:
    // Null when the camera cannot be opened.
    static std::unique_ptr<StillCamera> open(const QCameraDevice &device, std::function<void(const QImage &)> photo)
    {
        if (device.isNull())
            return nullptr;
        // std::make_unique cannot reach the private constructor, hence the plain new.
        std::unique_ptr<QtStillCamera> camera(new QtStillCamera(device));
        if (camera->m_camera.error() != QCamera::NoError)
            return nullptr;
        camera->m_session.setCamera(&camera->m_camera);
        camera->m_session.setImageCapture(&camera->m_photoOutput);
        // The photo output is the connection's context too, so the handler is dropped along with
        // it.
        QObject::connect(&camera->m_photoOutput, &QImageCapture::imageCaptured, &camera->m_photoOutput,
                         [photo = std::move(photo)](int, const QImage &image) {
                             if (photo)
                                 photo(image);
                         });
        return camera;
    }
    // The session is declared first and so destroyed last; taking the camera and photo output out
    // of it here means it holds neither when they go.
    ~QtStillCamera() override
    {
        m_camera.stop();
        m_session.setImageCapture(nullptr);
        m_session.setCamera(nullptr);
    }

    void start() override { m_camera.start(); }
    void stop() override
    {
        if (m_camera.isActive())
            m_camera.stop();
    }
    bool isActive() const override { return m_camera.isActive(); }
    // A request made while the camera is inactive or still busy with a photo is dropped, not
    // queued, and the handler is then not called for it.
    void capture() override
    {
        if (m_camera.isActive() && m_photoOutput.isReadyForCapture())
            m_photoOutput.capture();
    }

private:
    explicit QtStillCamera(const QCameraDevice &device) : m_camera(device) {}

    QMediaCaptureSession m_session;
    QCamera m_camera;
    QImageCapture m_photoOutput;
};

class QtMediaModule : public MediaModule {
public:
    std::shared_ptr<AudioInputBackend> makeAudioInputBackend() override
    {
        return std::make_shared<QtAudioInputBackend>();
    }
    bool hasAudioInput() override { return !QMediaDevices::audioInputs().isEmpty(); }
    bool hasVideoInput() override { return !QMediaDevices::videoInputs().isEmpty(); }
    QString defaultAudioInputName() override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        return device.isNull() ? QString() : device.description();
    }

    // The camera is picked now but opened only when the returned function is called. That function
    // keeps its own copies of device and handler, so it can be called again for a new camera; it
    // returns null if there is no camera or it cannot be opened.
    std::function<std::unique_ptr<StillCamera>()>
    frontStillCamera(std::function<void(const QImage &photo)> photo) override
    {
        QCameraDevice device;
        for (const QCameraDevice &c : QMediaDevices::videoInputs())
            if (c.position() == QCameraDevice::FrontFace) {
                device = c;
                break;
            }
        // No camera says it faces the front, as is common for plugged-in ones, so the default is
        // taken; it may be null as well, which open() handles.
        if (device.isNull())
            device = QMediaDevices::defaultVideoInput();
        return [device, photo = std::move(photo)] { return QtStillCamera::open(device, photo); };
    }

    // The leading :: picks the free function; without it the method would call itself without end.
    SoundServerInfo askSoundServer(int timeoutMs) override { return ::askSoundServer(timeoutMs); }

    ReelCaptureSource *makeReelCaptureSource() override { return new ReelCameraSource; }

    // The sound output and video sink are children of the player and die with it. The movie is
    // only loaded here; playing starts with play(). Frames that cannot be turned into an image are
    // skipped.
    QObject *makeMoviePlayer(const QString &path, QObject *parent,
                             std::function<void(const QImage &picture)> picture) override
    {
        auto *player = new QMediaPlayer(parent);
        // Sound only where there is somewhere to play it: a player with an
        // output but no sound device behind it fails inside the media backend.
        const QAudioDevice speaker = QMediaDevices::defaultAudioOutput();
        if (!speaker.isNull())
            player->setAudioOutput(new QAudioOutput(speaker, player));
        auto *sink = new QVideoSink(player);
        QObject::connect(sink, &QVideoSink::videoFrameChanged, player,
                         [picture = std::move(picture)](const QVideoFrame &frame) {
                             const QImage image = frame.toImage();
                             if (!image.isNull() && picture)
                                 picture(image);
                         });
        player->setVideoSink(sink);
        player->setSource(QUrl::fromLocalFile(path));
        return player;
    }
    // qobject_cast gives null for a null pointer or an object that is no player, and the call then
    // does nothing; pause() and stop() work the same way.
    void play(QObject *player) override
    {
        if (auto *p = qobject_cast<QMediaPlayer *>(player))
            p->play();
    }
    void pause(QObject *player) override
    {
        if (auto *p = qobject_cast<QMediaPlayer *>(player))
            p->pause();
    }
    void stop(QObject *player) override
    {
        if (auto *p = qobject_cast<QMediaPlayer *>(player))
            p->stop();
    }
    // The repeat lasts until the player or the context is destroyed, or the caller disconnects the
    // returned connection. For an object that is no player that connection is empty.
    QMetaObject::Connection repeatAtEnd(QObject *player, QObject *context) override
    {
        auto *p = qobject_cast<QMediaPlayer *>(player);
        if (!p)
            return {};
        return QObject::connect(p, &QMediaPlayer::mediaStatusChanged, context, [p](QMediaPlayer::MediaStatus s) {
            if (s == QMediaPlayer::EndOfMedia) {
                p->setPosition(0);
                p->play();
            }
        });
    }

    // Being local to the function, the object is made at the first call, so it is ready for the
    // registration below whatever the order of static initialisation.
    static QtMediaModule *instance()
    {
        static QtMediaModule media;
        return &media;
    }
};
} // namespace

// Linked into a program, the media classes are there from its start; loaded as
// the module, they are there once it is loaded.
[[maybe_unused]] static const bool provided = (MediaModule::provide(QtMediaModule::instance()), true);

// C linkage keeps the name unmangled, so a program that loads the module at run time can look it
// up by that name.
extern "C" Q_DECL_EXPORT MediaModule *fg_mediaModule()
{
    return QtMediaModule::instance();
}
