#pragma once
#include "AudioInputBackend.h"
#include "KeyboardHook.h"
#include "QuickFloopHUD.h"
#include "SpeechRecognizer.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AudioInputEngine;
class AudioRecorder;
class CameraManager;
class FloopUploader;
class QTimer;
class QWidget;
class ReelKeyTarget;
class WavFileWriter;

// The quick voice floop: a double tap of the right Super key records the
// microphone, the recording is filed in the library, transcribed, turned into a
// portrait video with a still picture and posted unlisted, while a floating
// panel shows each step. It also owns the session keyboard hook and forwards
// Super-J, Space and Escape to the quick camera reel.
//
// Published state changes on the main thread; `changed()` follows every change.
class QuickFloop : public QObject {
    Q_OBJECT
public:
    enum class Phase { idle, recording, uploading };
    struct Timing {
        double tapMaxDuration = 0.3;      // seconds: longest press that counts as a tap
        double doubleTapThreshold = 0.4;  // seconds between the ends of two taps
        double maxRecordingDuration = 600.0;
        double countdownWarning = 30.0;
        int recordingTickMs = 1000;
        int permissionPollMs = 1000;
        int uploadWatchMs = 500;
        QuickFloopHUD::Timing hud;
    };
    static constexpr int tapBufferSize = 4096;

    // Without a hook: the one that can see this session's keys. Without an audio backend: QtMultimedia.
    explicit QuickFloop(std::shared_ptr<KeyboardHook> hook = {}, std::shared_ptr<AudioInputBackend> audio = {},
                        QObject *parent = nullptr);
    QuickFloop(std::shared_ptr<KeyboardHook> hook, std::shared_ptr<AudioInputBackend> audio, Timing timing,
               QObject *parent = nullptr);
    ~QuickFloop() override;

    // What the application hands over before startMonitoring().
    QPointer<FloopUploader> uploader;
    QPointer<CameraManager> cameraManager;
    QPointer<AudioRecorder> audioRecorder;
    QPointer<ReelKeyTarget> reelDelegate;
    std::function<QString()> floopToken = [] { return QString(); };
    std::function<QString()> floopUsername = [] { return QString(); };
    // Closes the status item's popup when it is open.
    std::function<void()> closePopover;

    QuickFloopHUD *hud() const { return m_hud; }
    Phase phase() const { return m_phase; }
    bool isActive() const { return m_isActive; }
    int secondsRemaining() const { return m_secondsRemaining; }
    bool showCountdown() const { return m_showCountdown; }
    // The temporary WAV of the current (or last) recording.
    std::optional<QString> outputURL() const { return m_outputURL; }

    void startMonitoring();
    // The Quick Floop button: starts a recording when nothing runs.
    void activateNimbo();
    static void openAccessibilitySettings();

    // Pictures of a post, all 1080x1920.
    static QByteArray defaultThumbnailJPEG();
    static QImage makeCoverFitPixelBuffer(const QImage &image);
    static QImage makeDefaultPixelBuffer();
    // Seconds as a subtitle time, "00:01:01,234".
    static QString formatSRT(double seconds);
    static QString subtitles(const QList<SpeechRecognizer::Segment> &segments);

signals:
    void changed();

private:
    bool handleKeyEvent(const KeyboardHook::Event &event);
    void handleRightCommand(const KeyboardHook::Event &event);
    bool reelBusy() const;
    void updateReelGrabs();
    void schedulePermissionPoll();
    void attachMonitors();

    void startRecording();
    void startRecordingTimer();
    void recordingTick();
    void stopAndReview();
    void cancelRecording();
    void stopEngine();
    void resumeMonitor();
    static void transcribeAudio(const QString &audioPath, const QString &folder);

    void performUpload(const QString &privacy, const std::optional<QByteArray> &photoData);
    void handOver(QPointer<FloopUploader> poster, QString videoPath, std::optional<QByteArray> thumbnail,
                  QString token, QString username, QString privacy);
    void startUploadWatch(quint64 postId);
    void finishUpload();

    void setPhase(Phase phase);
    void setSecondsRemaining(int seconds);
    void setShowCountdown(bool show);

    std::shared_ptr<KeyboardHook> m_hook;
    std::shared_ptr<AudioInputBackend> m_audio;
    Timing m_timing;
    QuickFloopHUD *m_hud = nullptr;

    std::shared_ptr<AudioInputEngine> m_audioEngine;
    std::shared_ptr<WavFileWriter> m_audioFile;
    std::optional<QString> m_outputURL;
    std::optional<QElapsedTimer> m_recordingStartedAt;
    Phase m_phase = Phase::idle;
    std::optional<qint64> m_rightCommandDownAt;
    std::optional<qint64> m_lastRightCommandTapAt;
    QPointer<QTimer> m_recordingTimer;
    QPointer<QTimer> m_permissionPollTimer;
    QPointer<QTimer> m_uploadWatch;
    QPointer<ReelKeyTarget> m_watchedReel;
    QPointer<QWidget> m_noMicrophoneAlert;
    int m_secondsRemaining = 0;
    bool m_showCountdown = false;
    bool m_isActive = false;
};
