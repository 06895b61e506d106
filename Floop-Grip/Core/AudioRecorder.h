#pragma once
#include "AudioInputBackend.h"
#include "AudioInputDevice.h"
#include "AudioPcmBuffer.h"
#include "AudioTapFormat.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QTimer;

// The process-wide microphone monitor: keeps the last 300 s of microphone audio
// in memory and publishes a live level, a waveform and the buffered length. It
// survives sleep, device changes and stalls, and hands the microphone over to
// features that need it (suspendForSpeech / wasRecordingBeforeSpeech).
//
// Published state changes on the main thread only; `changed()` follows every change.
class AudioRecorder : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int healthCheckMs = 8000;
        int stallMs = 15000;         // no tap block for longer than this restarts the engine
        int noMicRetryMs = 3000;
        int micNotReadyRetryMs = 2000;
        int wakeDelayMs = 2000;
        int waveformMs = 125;
    };
    struct TimedBuffer {
        AudioPcmBuffer buffer;
        qint64 time = 0;
    };

    static constexpr double maxDuration = 300.0;
    static constexpr int tapBufferSize = 4096;
    static constexpr int maxRawLevels = 1080;
    static constexpr int maxWaveformPoints = 300;
    static constexpr float silenceLevel = 0.005f;
    static inline const QString selectedDeviceKey = QStringLiteral("zoderidez_selectedAudioDeviceID");

    // Without a backend the monitor uses the sound server through QtMultimedia.
    explicit AudioRecorder(std::shared_ptr<AudioInputBackend> backend = {}, QObject *parent = nullptr);
    AudioRecorder(std::shared_ptr<AudioInputBackend> backend, Timing timing, QObject *parent = nullptr);
    ~AudioRecorder() override;

    // Published state.
    bool isRecording() const { return m_isRecording; }
    bool isPaused() const { return m_isPaused; }
    bool isEndlessMode() const { return m_isEndlessMode; }
    int endlessRecordingSeconds() const { return m_endlessRecordingSeconds; }
    QString lastSaveMessage() const { return m_lastSaveMessage; }
    QString statusMessage() const { return m_statusMessage; }
    QList<AudioInputDevice> availableDevices() const { return m_availableDevices; }
    AudioDeviceID selectedDeviceID() const { return m_selectedDeviceID; }
    QList<float> waveformLevels() const { return m_waveformLevels; }
    float currentLevel() const { return m_currentLevel; }
    bool isPlayingClip() const { return m_isPlayingClip; }
    double playbackProgress() const { return m_playbackProgress; }
    int bufferDurationSeconds() const { return m_bufferDurationSeconds; }

    // Set by suspendForSpeech(); the resuming caller reads and clears it.
    bool wasRecordingBeforeSpeech = false;

    void refreshDevices();
    void startMonitoring();
    void selectDevice(AudioDeviceID id);
    void requestPermissionAndStart();
    void startRecording();
    void stopRecording();
    void suspendForSpeech();
    // The hand-over's second half: restarts only a monitor that was recording.
    void resumeFromSpeech();
    void clearBuffers();
    // The newest `seconds` of the rolling buffer, or none when it is empty.
    std::optional<QList<TimedBuffer>> getLastBuffers(double seconds) const;

    // Sleep and wake, delivered by login1 where a system bus exists.
    void handleSleep();
    void handleWake();

    // Read-outs of the shared buffers, for diagnostics.
    QString pausedStatusMessage() const { return m_pausedStatusMessage; }
    std::optional<AudioTapFormat> inputFormat() const;
    qint64 totalFrameCount() const;
    int bufferCount() const;
    int rawLevelCount() const;

    static float computeRMS(const AudioPcmBuffer &buffer);
    // Largest level of each of `points` equal buckets (plain copy when short enough).
    static QList<float> waveformPoints(const QList<float> &levels, int points = maxWaveformPoints);
    // The tap format for a hardware format: more than two channels are tapped as two.
    static AudioTapFormat tapFormatFor(const AudioTapFormat &hardware);

signals:
    void changed();

private slots:
    void onPrepareForSleep(bool start);

private:
    struct Shared;
    void handleAudioConfigChange();
    void startHealthCheck();
    void startWaveformTimer();
    void publishLevels();
    void runSetUp(std::shared_ptr<AudioInputEngine> engine, AudioDeviceID selected);
    void setStatus(const QString &text);
    template <typename T> void publish(T &member, const T &value);

    std::shared_ptr<AudioInputBackend> m_backend;
    Timing m_timing;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<AudioInputEngine> m_audioEngine;

    QPointer<QTimer> m_retryTimer;
    QPointer<QTimer> m_healthCheckTimer;
    QPointer<QTimer> m_waveformTimer;
    bool m_wasRecordingBeforeSleep = false;

    bool m_isRecording = false;
    bool m_isPaused = false;
    bool m_isEndlessMode = false;
    int m_endlessRecordingSeconds = 0;
    QString m_lastSaveMessage;
    QString m_statusMessage = QStringLiteral("Starting...");
    QList<AudioInputDevice> m_availableDevices;
    AudioDeviceID m_selectedDeviceID = 0;
    QList<float> m_waveformLevels;
    float m_currentLevel = 0;
    bool m_isPlayingClip = false;
    double m_playbackProgress = 0;
    int m_bufferDurationSeconds = 0;

    QString m_pausedStatusMessage;
    quint64 m_lastPublishedLevelCount = 0;
};
