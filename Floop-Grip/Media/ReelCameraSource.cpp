/*
 * Turns the camera and microphone into timed pictures and sound chunks for a reel. configure()
 * must come first, as it chooses the devices and makes the capture objects; start() and stop()
 * then run them, and onFrame() and onAudioReady() pass on what arrives. Both stamp their data in
 * microseconds from the one clock started in the constructor, so pictures and sound can be lined
 * up.
 */
#include "ReelCameraSource.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

ReelCameraSource::ReelCameraSource(QObject *parent) : ReelCaptureSource(parent)
{
    m_clock.start();
}

ReelCameraSource::~ReelCameraSource()
{
    stop();
}

void ReelCameraSource::configure()
{
    if (m_configured)
        return;
    // Set before the search, so a machine without a camera is searched once and later calls return
    // at once.
    m_configured = true;
    // Without a camera there is nothing to run: no capture objects are made at
    // all, so a machine without one stays quiet (no backend warnings).
    const QList<QCameraDevice> cameras = QMediaDevices::videoInputs();
    if (cameras.isEmpty())
        return;
    QCameraDevice chosen;
    for (const QCameraDevice &device : cameras) {
        if (device.position() == QCameraDevice::FrontFace) {
            chosen = device;
            break;
        }
    }
    if (chosen.isNull())
        chosen = QMediaDevices::defaultVideoInput();
    // The system may name no default although cameras are listed; the first one then serves.
    if (chosen.isNull())
        chosen = cameras.first();

    m_session = new QMediaCaptureSession(this);
    m_sink = new QVideoSink(this);
    m_session->setVideoSink(m_sink);
    // Direct, so onFrame() takes its time stamp as the frame is delivered, not after a wait in an
    // event queue.
    connect(m_sink, &QVideoSink::videoFrameChanged, this, &ReelCameraSource::onFrame, Qt::DirectConnection);
    m_camera = new QCamera(chosen, this);
    m_session->setCamera(m_camera);

    const QAudioDevice microphone = QMediaDevices::defaultAudioInput();
    if (!microphone.isNull()) {
        QAudioFormat format = microphone.preferredFormat();
        // At most stereo: a microphone preferring 4 channels is asked for 2, and goes back to its
        // own 4 if it does not support that.
        if (format.channelCount() > 2)
            format.setChannelCount(2);
        if (!microphone.isFormatSupported(format))
            format = microphone.preferredFormat();
        m_audioFormat = format;
        m_audio = new QAudioSource(microphone, format, this);
        m_hasMicrophone = true;
    }
}

// Fails only when there is no camera. A microphone that does not open leaves m_audioDevice null,
// and the reel runs on without sound.
bool ReelCameraSource::start()
{
    if (m_active)
        return true;
    if (!m_camera)
        return false;
    m_camera->start();
    if (m_audio) {
        m_audioDevice = m_audio->start();
        if (m_audioDevice)
            connect(m_audioDevice, &QIODevice::readyRead, this, &ReelCameraSource::onAudioReady);
    }
    m_active = true;
    return true;
}

void ReelCameraSource::stop()
{
    if (!m_active)
        return;
    if (m_audio)
        m_audio->stop();
    // The device belongs to the audio source and has ended with it; onAudioReady() returns early
    // once this is null.
    m_audioDevice.clear();
    if (m_camera)
        m_camera->stop();
    m_active = false;
}

void ReelCameraSource::onFrame(const QVideoFrame &frame)
{
    if (!m_active || !frame.isValid())
        return;
    const qint64 now = m_clock.nsecsElapsed() / 1000;
    const QImage image = frame.toImage();
    if (!image.isNull())
        emit videoFrame(image, now);
}

void ReelCameraSource::onAudioReady()
{
    if (!m_audioDevice)
        return;
    const QByteArray pcm = m_audioDevice->readAll();
    if (pcm.isEmpty())
        return;
    // The chunk ends now; its first sample was captured its own length earlier.
    const qint64 now = m_clock.nsecsElapsed() / 1000;
    // In microseconds, like the clock. At 48000 Hz with two 16-bit channels, 19200 bytes last
    // 100000, so a chunk read at 500000 is stamped 400000.
    const qint64 length = m_audioFormat.durationForBytes(int(pcm.size()));
    emit audioData(pcm, ReelSoundFormat::of(m_audioFormat), now - length);
}
