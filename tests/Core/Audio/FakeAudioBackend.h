/*
 * Stands in for the audio input layer so that tests can run recording code without hardware. The
 * backend holds the devices, formats and start error that a test sets up, and keeps the engines it
 * makes, so the test can fetch one and push blocks into it. An engine asks the backend for device
 * and format answers at call time, while its own tap and running state sit behind a separate lock.
 * A block gets through only once a tap is installed and start() has succeeded.
 */
#pragma once
#include "AudioInputBackend.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <memory>

// Engines hold a pointer to the backend, and the backend's makeEngine() creates engines, so the
// engine methods that read backend members are defined after both classes.
class FakeAudioBackend;

// An engine that records nothing by itself: the test hands it blocks through
// deliver(), from whatever thread plays the audio thread.
class FakeAudioEngine : public AudioInputEngine {
public:
    explicit FakeAudioEngine(FakeAudioBackend *backend) : m_backend(backend) {}
    bool setCurrentDevice(AudioDeviceID id) override;
    AudioTapFormat inputFormat() override;
    void installTap(int bufferSize, const AudioTapFormat &format, Tap tap) override
    {
        QMutexLocker lock(&m_lock);
        m_bufferSize = bufferSize;
        m_tapFormat = format;
        m_tap = std::move(tap);
    }
    void removeTap() override
    {
        QMutexLocker lock(&m_lock);
        m_tap = nullptr;
    }
    std::optional<QString> start() override;
    void stop() override
    {
        QMutexLocker lock(&m_lock);
        m_running = false;
        // Counts calls, including those made while the engine is not running.
        ++m_stops;
    }
    // Hands a block to the tap, as the audio thread would; false when nothing listens.
    bool deliver(const AudioPcmBuffer &buffer)
    {
        // The lock stays held while the tap runs, so removeTap() or stop() on another thread waits
        // for the current block to finish. QMutex is not recursive by default, so a tap that calls
        // back into a locking method of this engine would deadlock.
        QMutexLocker lock(&m_lock);
        if (!m_tap || !m_running)
            return false;
        m_tap(buffer, m_time);
        // Time counts delivered frames: two blocks of 512 get times 0 and 512. Refused blocks
        // don't advance it, and stop() doesn't reset it.
        m_time += buffer.frameLength;
        return true;
    }
    AudioTapFormat tapFormat()
    {
        QMutexLocker lock(&m_lock);
        return m_tapFormat;
    }
    int bufferSize()
    {
        QMutexLocker lock(&m_lock);
        return m_bufferSize;
    }
    bool running()
    {
        QMutexLocker lock(&m_lock);
        return m_running;
    }
    bool hasTap()
    {
        QMutexLocker lock(&m_lock);
        return bool(m_tap);
    }
    int stops()
    {
        QMutexLocker lock(&m_lock);
        return m_stops;
    }
    AudioDeviceID device = 0;

private:
    // Not owned; the backend must outlive any call that reads it.
    FakeAudioBackend *m_backend;
    QMutex m_lock;
    Tap m_tap;
    AudioTapFormat m_tapFormat;
    int m_bufferSize = 0;
    bool m_running = false;
    int m_stops = 0;
    qint64 m_time = 0;
};

class FakeAudioBackend : public AudioInputBackend {
public:
    // The recorder sets its engine up on the global pool, and an engine reads
    // this backend: a set-up still running when a test lets go of the backend
    // would read freed memory (or block on a freed mutex).
    ~FakeAudioBackend() override { QThreadPool::globalInstance()->waitForDone(); }
    QList<AudioInputDevice> inputDevices() override
    {
        QMutexLocker lock(&mutex);
        return devices;
    }
    AudioDeviceID defaultInputDevice() override
    {
        QMutexLocker lock(&mutex);
        return defaultId;
    }
    bool hasDefaultCaptureDevice() override
    {
        QMutexLocker lock(&mutex);
        return hasMicrophone;
    }
    std::shared_ptr<AudioInputEngine> makeEngine() override
    {
        auto engine = std::make_shared<FakeAudioEngine>(this);
        QMutexLocker lock(&mutex);
        // The list shares ownership, so a test can still inspect an engine after the code under
        // test has dropped it.
        engines.append(engine);
        return engine;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override { configChanged = std::move(handler); }

    std::shared_ptr<FakeAudioEngine> lastEngine()
    {
        QMutexLocker lock(&mutex);
        return engines.isEmpty() ? nullptr : engines.last();
    }
    int engineCount()
    {
        QMutexLocker lock(&mutex);
        return int(engines.size());
    }
    // The hardware format of a device (0: the default input).
    void setFormat(AudioDeviceID id, AudioTapFormat format)
    {
        QMutexLocker lock(&mutex);
        formats.insert(id, format);
    }
    void setMicrophone(bool present)
    {
        QMutexLocker lock(&mutex);
        hasMicrophone = present;
    }

    // The methods here lock this themselves, so don't call them while holding it.
    QMutex mutex;
    QList<AudioInputDevice> devices;
    AudioDeviceID defaultId = 0;
    bool hasMicrophone = true;
    QHash<AudioDeviceID, AudioTapFormat> formats;
    std::optional<QString> startError;
    QList<std::shared_ptr<FakeAudioEngine>> engines;
    std::function<void()> configChanged;
};

inline bool FakeAudioEngine::setCurrentDevice(AudioDeviceID id)
{
    QMutexLocker lock(&m_backend->mutex);
    for (const auto &d : m_backend->devices)
        if (d.id == id) {
            // An unknown id leaves the earlier choice in place.
            device = id;
            return true;
        }
    return false;
}

inline AudioTapFormat FakeAudioEngine::inputFormat()
{
    QMutexLocker lock(&m_backend->mutex);
    const AudioDeviceID id = device ? device : m_backend->defaultId;
    // With device 0, defaultId 5 and only formats[0] set, the lookup of 5 misses and formats[0] is
    // returned; with no formats at all, the result is {48000, 1}.
    return m_backend->formats.value(id, m_backend->formats.value(0, AudioTapFormat{48000, 1}));
}

inline std::optional<QString> FakeAudioEngine::start()
{
    std::optional<QString> error;
    {
        // The inner scope releases the backend's mutex before m_lock is taken, so this method
        // never holds both.
        QMutexLocker lock(&m_backend->mutex);
        error = m_backend->startError;
    }
    if (error)
        return error;
    QMutexLocker lock(&m_lock);
    m_running = true;
    return std::nullopt;
}
