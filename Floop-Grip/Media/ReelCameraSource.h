#pragma once
#include "ReelCaptureSource.h"

#include <QElapsedTimer>
#include <QPointer>

class QAudioSource;
class QCamera;
class QIODevice;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoSink;

// The reel's real capture: the front camera (else the default one) through a
// video sink, and the default microphone. Without a camera it stays inactive and
// says nothing; without a microphone it records pictures only.
class ReelCameraSource : public ReelCaptureSource {
    Q_OBJECT
public:
    explicit ReelCameraSource(QObject *parent = nullptr);
    ~ReelCameraSource() override;

    void configure() override;
    bool start() override;
    void stop() override;
    bool isActive() const override { return m_active; }
    bool hasAudio() const override { return m_hasMicrophone; }

private:
    void onFrame(const QVideoFrame &frame);
    void onAudioReady();

    QMediaCaptureSession *m_session = nullptr;
    QCamera *m_camera = nullptr;
    QVideoSink *m_sink = nullptr;
    QAudioSource *m_audio = nullptr;
    QPointer<QIODevice> m_audioDevice;
    QAudioFormat m_audioFormat;
    QElapsedTimer m_clock;
    bool m_configured = false;
    bool m_hasMicrophone = false;
    bool m_active = false;
};
