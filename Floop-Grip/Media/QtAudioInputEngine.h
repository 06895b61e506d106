#pragma once
#include "AudioInputEngine.h"

#include <QAudioDevice>
#include <QMutex>
#include <optional>
#include <vector>

class QAudioSource;
class QIODevice;
class QObject;
class QThread;

// One capture run through QAudioSource. The source lives on a thread of its own
// with an event loop, so its reads never wait on the main thread; blocks of the
// tap's size go to the tap from there.
class QtAudioInputEngine : public AudioInputEngine {
public:
    QtAudioInputEngine();
    ~QtAudioInputEngine() override;

    bool setCurrentDevice(AudioDeviceID id) override;
    AudioTapFormat inputFormat() override;
    void installTap(int bufferSize, const AudioTapFormat &format, Tap tap) override;
    void removeTap() override;
    std::optional<QString> start() override;
    void stop() override;

private:
    QAudioDevice device() const;
    void readAvailable(); // on the engine thread

    std::optional<QAudioDevice> m_device;

    QMutex m_tapLock; // the tap may be removed from the main thread mid-stream
    Tap m_tap;
    AudioTapFormat m_tapFormat;
    int m_bufferSize = 4096;

    QThread *m_thread = nullptr;
    QObject *m_context = nullptr; // lives on m_thread
    QAudioSource *m_source = nullptr;
    QIODevice *m_io = nullptr;
    int m_channels = 0;
    std::vector<float> m_pending; // interleaved samples not yet handed on
    qint64 m_framesDelivered = 0;
};
