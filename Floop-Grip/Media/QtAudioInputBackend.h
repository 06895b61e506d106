#pragma once
#include "AudioInputBackend.h"

#include <QByteArray>
#include <QObject>

class QMediaDevices;

// Devices and engines from QtMultimedia (PulseAudio on this platform).
class QtAudioInputBackend : public QObject, public AudioInputBackend {
    Q_OBJECT
public:
    explicit QtAudioInputBackend(QObject *parent = nullptr);
    ~QtAudioInputBackend() override;

    QList<AudioInputDevice> inputDevices() override;
    AudioDeviceID defaultInputDevice() override;
    bool hasDefaultCaptureDevice() override;
    std::shared_ptr<AudioInputEngine> makeEngine() override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

    // The stable number of a QtMultimedia device ID: the first four bytes of its
    // SHA-256, never 0.
    static AudioDeviceID deviceIdFor(const QByteArray &qtDeviceId);

private:
    // On the thread that makes the backend (the main thread), at its first use.
    void connectToSoundServer();

    QMediaDevices *m_devices = nullptr;
    std::function<void()> m_handler;
};
