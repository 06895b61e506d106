#pragma once
#include "QuickFloopReelHUD.h"
#include "ReelKeyTarget.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class FloopPostHandOver;
class FloopUploader;
class QTimer;
class QuickFloopRecorder;
class ReelCaptureSource;

// The quick camera reel: Command-J opens a floating camera panel, Space records
// and stops, the recording loops for review with a privacy choice, and posting
// cuts it to 9:16 and hands it to the shared uploader, whose progress the panel
// follows. One controller lives for the whole run.
class QuickFloopReel : public ReelKeyTarget {
    Q_OBJECT
public:
    enum class Phase { idle, previewing, recording, reviewing, uploading };
    Q_ENUM(Phase)

    struct Timing {
        int uploadPollMs = 500;
        QuickFloopReelHUD::Timing hud;
    };

    // What the panel says when a post cannot start or has to wait.
    static const QString needsSignInStatus;
    static const QString waitingForPostStatus;
    // Begins the review panel's note after a failed post; the uploader's reason follows.
    static const QString postFailedStatus;

    explicit QuickFloopReel(QObject *parent = nullptr);
    // Tests hand in their own capture source and panel timings.
    QuickFloopReel(ReelCaptureSource *source, Timing timing, QObject *parent = nullptr);
    ~QuickFloopReel() override;

    Phase phase() const { return m_phase; }
    bool isBusy() const override { return m_phase != Phase::idle; }
    void activate() override;
    void handleSpace() override;
    void handleEscape() override;

    // Wired by the application at launch.
    QPointer<FloopUploader> uploader;
    std::function<QString()> floopToken = [] { return QString(); };
    std::function<QString()> floopUsername = [] { return QString(); };

    QuickFloopRecorder *recorder() const { return m_recorder; }
    QuickFloopReelHUD *hud() const { return m_hud; }
    std::optional<QString> recordedURL() const { return m_recordedURL; }

signals:
    void phaseChanged();

private:
    void setPhase(Phase phase);
    void showPreviewPanel();
    void toggleRecording();
    // The review panel for the recording under review.
    void showReviewPanel();
    void retake();
    void performUpload(const QString &privacy);
    void handOver(FloopUploader *uploader, const QString &videoPath, const std::optional<QByteArray> &thumbnail,
                  const QString &token, const QString &username, const QString &privacy);
    void startUploadPoll(FloopUploader *uploader);
    void pollUpload(FloopUploader *uploader);
    void cancelAll();
    void finish();
    void dropRecording();
    void stopPoll();

    Timing m_timing;
    QuickFloopRecorder *m_recorder = nullptr;
    QuickFloopReelHUD *m_hud = nullptr;
    Phase m_phase = Phase::idle;
    std::optional<QString> m_recordedURL;
    QTimer *m_uploadPollTimer = nullptr;
    QPointer<FloopUploader> m_polledUploader;
    // This reel's post: waiting for the uploader, then its id there.
    QPointer<FloopPostHandOver> m_handOver;
    quint64 m_postId = 0;
    // Bumped when a reel ends, so a recording finished for an earlier reel is dropped.
    quint64 m_reelGeneration = 0;
    // The privacy the clip under review was last posted with: a failed post
    // brings the clip back with the user's choice, never the panel's default.
    std::optional<QString> m_chosenPrivacy;
};
