/*
 * Keeps a rolling window of microphone audio in memory and publishes a level, a waveform and a
 * length from it. A start makes a new engine and sets it up on a pool thread; the engine's tap
 * then fills Shared on the audio thread, and a main-thread timer reads Shared and updates the
 * published members. Shared has one lock for the audio and one for the levels, and they are never
 * held together, so they need no locking order. Stopping, sleeping and suspending keep the
 * buffered audio; it goes when it is trimmed, cleared or the tap format changes.
 */
#include "AudioRecorder.h"

#include "MediaModule.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <QtConcurrent/QtConcurrent>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>

namespace {
// Uses the steady clock, so a change of the system's time of day cannot look like a stall.
qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Runs `fn` on the main thread.
template <typename F> void postToMain(F &&fn)
{
    // Queued, so `fn` runs in a later turn of the event loop. The context is the application, not
    // the monitor, so the call still arrives after the monitor is gone; callers therefore pass a
    // QPointer and check it first.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(fn), Qt::QueuedConnection);
}
} // namespace

// Everything the tap thread touches. The tap holds this, not the monitor, so a
// monitor that goes away never leaves the audio thread with a dangling pointer.
struct AudioRecorder::Shared {
    mutable QMutex bufferLock; // audioBuffers, totalFrameCount, inputFormat
    std::deque<TimedBuffer> audioBuffers;
    qint64 totalFrameCount = 0;
    std::optional<AudioTapFormat> inputFormat;

    mutable QMutex rawLevelsLock; // rawLevels, levelsAppended
    QList<float> rawLevels;
    // Levels appended since the last reset; unlike the capped list it keeps
    // counting, so the waveform goes on moving once the list is full.
    quint64 levelsAppended = 0;

    // Written by the tap thread and read by the health check without a lock, hence atomic.
    std::atomic<qint64> lastTapTime{nowMs()};
    std::atomic<bool> isEndlessMode{false};

    // Under bufferLock.
    void trimBuffers(double sampleRate)
    {
        if (isEndlessMode.load())
            return;
        // Whole blocks leave from the front until the total fits. At 48000 Hz the limit is
        // 14,400,000 frames; with blocks of 4096 frames, the 3516th brings the total to
        // 14,401,536, so the oldest goes and 14,397,440 remain.
        const qint64 limit = qint64(sampleRate * AudioRecorder::maxDuration);
        while (totalFrameCount > limit && !audioBuffers.empty()) {
            totalFrameCount -= audioBuffers.front().buffer.frameLength;
            audioBuffers.pop_front();
        }
    }

    void tap(const AudioTapFormat &tapFormat, const AudioPcmBuffer &buffer, qint64 time)
    {
        // Copy first: a block that cannot be copied is dropped whole and does not
        // count as a sign of life.
        if (buffer.format.commonFormat != AudioTapFormat::CommonFormat::Float32 || buffer.frameLength < 0
            || int(buffer.channels.size()) < tapFormat.channelCount)
            return;
        AudioPcmBuffer copy;
        copy.format = tapFormat;
        copy.frameLength = buffer.frameLength;
        copy.channels.resize(size_t(tapFormat.channelCount));
        // Only the channels of the tap format are kept, and each is cut to frameLength, so a
        // stored block always has the length that totalFrameCount adds for it.
        for (int c = 0; c < tapFormat.channelCount; ++c) {
            const auto &src = buffer.channels[size_t(c)];
            if (qint64(src.size()) < buffer.frameLength)
                return;
            copy.channels[size_t(c)].assign(src.begin(), src.begin() + qptrdiff(buffer.frameLength));
        }
        lastTapTime.store(nowMs());
        {
            QMutexLocker lock(&bufferLock);
            // The total must include the new block before trimBuffers compares it with the limit.
            totalFrameCount += copy.frameLength;
            audioBuffers.push_back({std::move(copy), time});
            trimBuffers(tapFormat.sampleRate);
        }
        // Measured on the caller's buffer, because the samples of `copy` have been moved into the
        // queue.
        float level = AudioRecorder::computeRMS(buffer);
        // Levels below 0.005 are stored as exact zero, so faint noise draws as a flat line.
        if (level < AudioRecorder::silenceLevel)
            level = 0;
        QMutexLocker lock(&rawLevelsLock);
        rawLevels.append(level);
        ++levelsAppended;
        if (rawLevels.size() > AudioRecorder::maxRawLevels)
            rawLevels.remove(0, rawLevels.size() - AudioRecorder::maxRawLevels);
    }

    void resetLevels()
    {
        QMutexLocker lock(&rawLevelsLock);
        rawLevels.clear();
        levelsAppended = 0;
    }
};

AudioRecorder::AudioRecorder(std::shared_ptr<AudioInputBackend> backend, QObject *parent)
    : AudioRecorder(std::move(backend), Timing(), parent)
{
}

AudioRecorder::AudioRecorder(std::shared_ptr<AudioInputBackend> backend, Timing timing, QObject *parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_timing(timing)
    , m_shared(std::make_shared<Shared>())
{
    if (!m_backend)
        m_backend = MediaModule::audioInputBackend();
}

AudioRecorder::~AudioRecorder()
{
    // The tap goes before the engine stops. A block still in progress stays valid, because the
    // tap's lambda owns a reference to Shared.
    if (m_audioEngine) {
        m_audioEngine->removeTap();
        m_audioEngine->stop();
    }
}

// Assigns before emitting, so a directly connected slot already reads the new value. An equal
// value emits nothing, which lets timers publish on every tick without waking listeners.
template <typename T> void AudioRecorder::publish(T &member, const T &value)
{
    if (member == value)
        return;
    member = value;
    emit changed();
}

void AudioRecorder::setStatus(const QString &text) { publish(m_statusMessage, text); }

// Root mean square of the first channel only. Samples 0.3 and -0.3 give sqrt(0.18 / 2) = 0.3. An
// empty, short or non-float block counts as silence.
float AudioRecorder::computeRMS(const AudioPcmBuffer &buffer)
{
    if (buffer.frameLength <= 0 || buffer.channels.empty()
        || buffer.format.commonFormat != AudioTapFormat::CommonFormat::Float32
        || qint64(buffer.channels[0].size()) < buffer.frameLength)
        return 0;
    double sum = 0;
    const auto &ch = buffer.channels[0];
    for (qint64 i = 0; i < buffer.frameLength; ++i)
        sum += double(ch[size_t(i)]) * double(ch[size_t(i)]);
    return float(std::sqrt(sum / double(buffer.frameLength)));
}

QList<float> AudioRecorder::waveformPoints(const QList<float> &levels, int points)
{
    const qsizetype count = levels.size();
    if (count <= points)
        return levels;
    QList<float> out;
    out.reserve(points);
    // More levels than points means a step above 1, so no bucket is empty. For 1080 levels and 300
    // points the step is 3.6: the first bucket takes indexes 0 to 2, the second 3 to 6.
    const double step = double(count) / double(points);
    for (int i = 0; i < points; ++i) {
        const qsizetype from = qsizetype(std::floor(i * step));
        const qsizetype to = std::min(count, qsizetype(std::floor((i + 1) * step)));
        float best = 0;
        for (qsizetype k = from; k < to; ++k)
            best = k == from ? levels[k] : std::max(best, levels[k]);
        out.append(best);
    }
    return out;
}

AudioTapFormat AudioRecorder::tapFormatFor(const AudioTapFormat &hardware)
{
    if (hardware.channelCount >= 3)
        return {hardware.sampleRate, 2, AudioTapFormat::CommonFormat::Float32, false};
    return hardware;
}

std::optional<AudioTapFormat> AudioRecorder::inputFormat() const
{
    QMutexLocker lock(&m_shared->bufferLock);
    return m_shared->inputFormat;
}

qint64 AudioRecorder::totalFrameCount() const
{
    QMutexLocker lock(&m_shared->bufferLock);
    return m_shared->totalFrameCount;
}

int AudioRecorder::bufferCount() const
{
    QMutexLocker lock(&m_shared->bufferLock);
    return int(m_shared->audioBuffers.size());
}

int AudioRecorder::rawLevelCount() const
{
    QMutexLocker lock(&m_shared->rawLevelsLock);
    return int(m_shared->rawLevels.size());
}

// A selection that is still listed stays. Otherwise the system default replaces it, for this run
// only: the saved setting is left as it is.
void AudioRecorder::refreshDevices()
{
    publish(m_availableDevices, m_backend->inputDevices());
    if (m_selectedDeviceID != 0) {
        for (const auto &d : m_availableDevices)
            if (d.id == m_selectedDeviceID)
                return;
    }
    publish(m_selectedDeviceID, m_backend->defaultInputDevice());
}

// Hooks up sleep, device changes and the stall check, but does not start recording.
void AudioRecorder::startMonitoring()
{
    // Without a system bus (containers, minimal sessions) there is no sleep handling.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                    SLOT(onPrepareForSleep(bool)));

    // The backend keeps this handler and may outlive the monitor, so it holds a guarded pointer
    // instead of `this`.
    QPointer<AudioRecorder> self(this);
    m_backend->setConfigurationChangeHandler([self] {
        if (self)
            self->handleAudioConfigChange();
    });
    startHealthCheck();
}

void AudioRecorder::onPrepareForSleep(bool start)
{
    if (start)
        handleSleep();
    else
        handleWake();
}

void AudioRecorder::startHealthCheck()
{
    // Replacing the old timer keeps a single check running when this is called again.
    delete m_healthCheckTimer;
    m_healthCheckTimer = new QTimer(this);
    m_healthCheckTimer->setInterval(m_timing.healthCheckMs);
    connect(m_healthCheckTimer, &QTimer::timeout, this, [this] {
        // With the default timing, a running engine that falls silent is noticed 15 to 23 seconds
        // after its last block.
        if (m_isRecording && nowMs() - m_shared->lastTapTime.load() > m_timing.stallMs) {
            setStatus(QStringLiteral("Engine stalled, restarting..."));
            // Stopping comes first because startRecording() returns at once while m_isRecording is
            // set. The refresh comes before the start so that a device that has vanished is not
            // chosen again.
            stopRecording();
            refreshDevices();
            startRecording();
        }
    });
    m_healthCheckTimer->start();
}

void AudioRecorder::handleSleep()
{
    // Must be read before stopRecording(), which clears both flags.
    m_wasRecordingBeforeSleep = m_isRecording || m_isPaused;
    if (m_wasRecordingBeforeSleep) {
        stopRecording();
        // Set after the stop, which writes "Stopped" itself.
        setStatus(QStringLiteral("Sleeping..."));
    }
}

void AudioRecorder::handleWake()
{
    QTimer::singleShot(m_timing.wakeDelayMs, this, [this] {
        // Checked when the delay ends, not when the wake arrives, so a recording started in
        // between is left alone.
        if (!m_wasRecordingBeforeSleep || m_isRecording)
            return;
        refreshDevices();
        setStatus(QStringLiteral("Waking up..."));
        startRecording();
    });
}

void AudioRecorder::handleAudioConfigChange()
{
    // Deferred to the next turn of the event loop, so the device list is not read from inside the
    // backend's own notification. A running engine is not restarted here.
    QTimer::singleShot(0, this, &AudioRecorder::refreshDevices);
}

void AudioRecorder::selectDevice(AudioDeviceID id)
{
    publish(m_selectedDeviceID, id);
    // The id is unsigned 32-bit; widening it to 64 bits keeps large ids positive in the settings.
    Settings::setValue(selectedDeviceKey, qint64(id));
    // The device is fixed during an engine's set-up, so a running recording needs a new engine to
    // switch.
    if (m_isRecording) {
        stopRecording();
        startRecording();
    }
}

void AudioRecorder::requestPermissionAndStart()
{
    // The sound server grants the microphone to every local program: nothing to ask.
    startRecording();
}

// Returns before recording has begun: m_isRecording turns true only when the set-up reports
// success on the main thread.
void AudioRecorder::startRecording()
{
    if (m_isRecording)
        return;
    if (!m_backend->hasDefaultCaptureDevice()) {
        setStatus(QStringLiteral("No microphone found"));
        delete m_retryTimer; // one retry loop at a time
        m_retryTimer = new QTimer(this);
        m_retryTimer->setInterval(m_timing.noMicRetryMs);
        connect(m_retryTimer, &QTimer::timeout, this, [this] {
            if (!m_backend->hasDefaultCaptureDevice())
                return;
            // This runs inside the timer's own timeout, so the timer is deleted later rather than
            // here. Clearing the pointer keeps the next start from deleting it a second time.
            m_retryTimer->stop();
            m_retryTimer->deleteLater();
            m_retryTimer = nullptr;
            QTimer::singleShot(0, this, &AudioRecorder::startRecording);
        });
        m_retryTimer->start();
        return;
    }
    // Stored before the set-up runs, because the set-up's result is accepted only while this is
    // still the current engine.
    m_audioEngine = m_backend->makeEngine();
    runSetUp(m_audioEngine, m_selectedDeviceID);
}

// Runs the engine calls on a pool thread, so a slow device does not hold up the main thread. The
// worker touches only the engine and Shared; whatever concerns the monitor is posted back.
void AudioRecorder::runSetUp(std::shared_ptr<AudioInputEngine> engine, AudioDeviceID selected)
{
    QPointer<AudioRecorder> self(this);
    std::shared_ptr<Shared> shared = m_shared;
    (void)QtConcurrent::run([engine, selected, self, shared] {
        if (selected != 0)
            engine->setCurrentDevice(selected); // on failure the default input records
        // Read after the device is chosen, since the format belongs to that input.
        const AudioTapFormat hardware = engine->inputFormat();
        if (!hardware.usable()) {
            postToMain([self] {
                if (!self)
                    return;
                self->setStatus(QStringLiteral("Mic not ready, retrying..."));
                QTimer::singleShot(self->m_timing.micNotReadyRetryMs, self.data(), &AudioRecorder::startRecording);
            });
            return;
        }
        const AudioTapFormat tapFormat = tapFormatFor(hardware);
        bool reset = false;
        {
            QMutexLocker lock(&shared->bufferLock);
            // One buffer never mixes formats, because frames are turned into seconds with a single
            // sample rate. Going from 48000 to 44100 Hz empties it; a restart with the same format
            // keeps the earlier audio.
            if (shared->inputFormat && *shared->inputFormat != tapFormat) {
                shared->audioBuffers.clear();
                shared->totalFrameCount = 0;
                reset = true;
            }
            shared->inputFormat = tapFormat;
        }
        if (reset) {
            shared->resetLevels();
            postToMain([self] {
                if (!self)
                    return;
                self->publish(self->m_waveformLevels, QList<float>());
                self->publish(self->m_bufferDurationSeconds, 0);
                self->m_lastPublishedLevelCount = 0;
            });
        }
        // Installed before the start so that the first blocks are not missed.
        engine->installTap(tapBufferSize, tapFormat, [shared, tapFormat](const AudioPcmBuffer &b, qint64 t) {
            shared->tap(tapFormat, b, t);
        });
        const std::optional<QString> error = engine->start();
        postToMain([self, engine, error, tapFormat] {
            // A later start replaced this engine: its outcome no longer matters.
            if (!self || self->m_audioEngine != engine)
                return;
            if (error) {
                self->setStatus(QStringLiteral("Engine error: ") + *error);
                return;
            }
            self->publish(self->m_isRecording, true);
            // "Default" stays when the selected id is not in the list, giving for example "Default
            // (48000Hz)".
            QString name = QStringLiteral("Default");
            for (const auto &d : std::as_const(self->m_availableDevices))
                if (d.id == self->m_selectedDeviceID) {
                    name = d.name;
                    break;
                }
            self->setStatus(name + QStringLiteral(" (") + QString::number(qint64(tapFormat.sampleRate))
                            + QStringLiteral("Hz)"));
            self->startWaveformTimer();
        });
    });
}

void AudioRecorder::startWaveformTimer()
{
    delete m_waveformTimer;
    m_waveformTimer = new QTimer(this);
    m_waveformTimer->setInterval(m_timing.waveformMs);
    connect(m_waveformTimer, &QTimer::timeout, this, &AudioRecorder::publishLevels);
    m_waveformTimer->start();
}

void AudioRecorder::publishLevels()
{
    qint64 total = 0;
    std::optional<AudioTapFormat> format;
    {
        QMutexLocker lock(&m_shared->bufferLock);
        total = m_shared->totalFrameCount;
        format = m_shared->inputFormat;
    }
    // Whole seconds, rounded down: at 48000 Hz, 47,999 frames show 0 and 48,000 show 1.
    if (format && format->sampleRate > 0)
        publish(m_bufferDurationSeconds, int(qint64(double(total) / format->sampleRate)));

    quint64 count = 0;
    float last = 0;
    {
        QMutexLocker lock(&m_shared->rawLevelsLock);
        count = m_shared->levelsAppended;
        if (!m_shared->rawLevels.isEmpty())
            last = m_shared->rawLevels.last();
    }
    // Small movements are not published: from 0.020 to 0.022 nothing happens, from 0.020 to 0
    // listeners are told.
    if (std::fabs(last - m_currentLevel) > silenceLevel)
        publish(m_currentLevel, last);

    if (count < m_lastPublishedLevelCount) // the levels were reset since
        m_lastPublishedLevelCount = 0;
    const quint64 fresh = count - m_lastPublishedLevelCount;
    // The waveform is rebuilt once twelve new levels have come in, or at the first level when none
    // is shown yet.
    if (fresh < 12 && (count == 0 || !m_waveformLevels.isEmpty()))
        return;
    QList<float> levels;
    {
        QMutexLocker lock(&m_shared->rawLevelsLock);
        // Only the list is taken under the lock; the reduction to points happens after it, so the
        // tap thread is not kept waiting.
        levels = m_shared->rawLevels;
    }
    publish(m_waveformLevels, waveformPoints(levels));
    // `count` was read before the list was copied, so levels added in between count as new next
    // time.
    m_lastPublishedLevelCount = count;
}

// Does nothing when already stopped, so the status text is not overwritten.
void AudioRecorder::stopRecording()
{
    if (!m_isRecording && !m_isPaused)
        return;
    if (m_audioEngine) {
        m_audioEngine->removeTap();
        m_audioEngine->stop();
    }
    publish(m_isRecording, false);
    publish(m_isPaused, false);
    setStatus(QStringLiteral("Stopped"));
    delete m_waveformTimer;
}

void AudioRecorder::suspendForSpeech()
{
    // A second call while suspended ends here and keeps both the flag and the saved status text.
    if (!m_isRecording && !m_isPaused)
        return;
    wasRecordingBeforeSpeech = true;
    if (m_audioEngine) {
        m_audioEngine->removeTap();
        m_audioEngine->stop();
    }
    publish(m_isRecording, false);
    publish(m_isPaused, false);
    m_pausedStatusMessage = m_statusMessage;
    setStatus(QStringLiteral("Listening for speech..."));
    delete m_waveformTimer;
}

void AudioRecorder::resumeFromSpeech()
{
    if (!wasRecordingBeforeSpeech)
        return;
    // Cleared before the start, so a repeated resume does nothing.
    wasRecordingBeforeSpeech = false;
    startRecording();
}

void AudioRecorder::clearBuffers()
{
    {
        QMutexLocker lock(&m_shared->bufferLock);
        m_shared->audioBuffers.clear();
        m_shared->totalFrameCount = 0;
    }
    m_shared->resetLevels();
    // Starting again from zero lets the next level redraw the waveform at once. The input format
    // stays known, so a running tap simply goes on filling.
    m_lastPublishedLevelCount = 0;
    publish(m_waveformLevels, QList<float>());
    publish(m_bufferDurationSeconds, 0);
}

// Walks back from the newest block and returns whole blocks, oldest first, so the result can be
// longer than asked. One second at 48000 Hz with 4096-frame blocks gives 12 blocks, 49,152 frames.
// If less is buffered, all of it is returned. The samples are copied under the lock, so the
// caller's list is independent of later trimming.
std::optional<QList<AudioRecorder::TimedBuffer>> AudioRecorder::getLastBuffers(double seconds) const
{
    QMutexLocker lock(&m_shared->bufferLock);
    if (m_shared->audioBuffers.empty() || !m_shared->inputFormat)
        return std::nullopt;
    const qint64 wanted = qint64(seconds * m_shared->inputFormat->sampleRate);
    qint64 frames = 0;
    auto it = m_shared->audioBuffers.end();
    while (it != m_shared->audioBuffers.begin() && frames < wanted) {
        --it;
        frames += it->buffer.frameLength;
    }
    QList<TimedBuffer> out(it, m_shared->audioBuffers.end());
    return out;
}
