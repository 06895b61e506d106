#pragma once
#include "CallRecordingController.h"
#include "CallRecordingPoster.h"
#include "CallState.h"
#include "RecentRecordingList.h"
#include "RecordingMode.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class CameraManager;
class FloopUploader;
class RegularFile;
class QTimer;
class QWidget;

// Model of the one current one-to-one call. The call itself runs in the call
// page (see CallWebView); this object keeps what the rest of the program needs
// to know about it. One instance lives for the whole run; views observe it.
//
// Published state changes on the main thread only; `changed()` follows every change.
class CallManager : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int durationTickMs = 1000;
        int resetDelayMs = 3000;               // after endCall() without a finished recording
        int resetDelayWithRecordingMs = 30000; // after endCall() with a finished recording held
        CallRecordingController::Timing recording{};
        CallRecordingPoster::Timing posting{};
        RecentRecordingList::Timing recent{};
    };

    explicit CallManager(QObject *parent = nullptr);
    CallManager(const Timing &timing, QObject *parent = nullptr);
    ~CallManager() override;

    // Published state.
    CallState callState() const { return m_callState; }
    std::optional<QString> callID() const { return m_callID; }
    std::optional<QString> callURL() const { return m_callURL; }
    double callDuration() const { return m_callDuration; }
    bool isRecording() const { return m_recording.isRecording(); }
    RecordingMode recordingMode() const { return m_recording.recordingMode(); }
    bool showRecordingPicker() const { return m_recording.showRecordingPicker(); }
    void setShowRecordingPicker(bool show);
    int recordingSeconds() const { return m_recording.recordingSeconds(); }
    bool isMuted() const { return m_isMuted; }
    bool isCameraOff() const { return m_isCameraOff; }
    std::optional<QByteArray> recordingData() const { return m_recording.recordingData(); }
    bool hasRecording() const { return m_recording.hasRecording(); }
    std::optional<QByteArray> recordingThumbnail() const { return m_recording.recordingThumbnail(); }
    std::optional<QString> postedFloopURL() const { return m_recording.postedFloopURL(); }
    bool isPosting() const { return m_recording.isPosting(); }
    QList<RecentRecording> recentRecordings() const { return m_recent.recentRecordings(); }
    QString recordingStatus() const { return m_recording.recordingStatus(); }
    RecordingOutcome recordingOutcome() const { return m_recording.recordingOutcome(); }
    std::optional<QString> savedRecordingPath() const { return m_recording.savedRecordingPath(); }
    // A stopped recording is still being handed over, decoded, filmed or saved.
    bool isFinishingRecording() const { return m_recording.isFinishing(); }
    // The longest the finishing of the last recording waits for the page's audio.
    int recordingAudioWaitMs() const { return m_recording.audioWaitMs(); }

    // Told the new call link after createCall(); nothing in the program fills it.
    std::function<void(const QString &)> onCallCreated;

    // Page hooks, filled by the call web view once its page has loaded.
    std::function<void()> jsToggleMute;
    std::function<void()> jsToggleCamera;
    // The page is given the recording's id, which it hands back with the sound.
    std::function<void(const QString &mode, const QString &recordingId)> jsStartRecording;
    std::function<void()> jsStopRecording;
    std::function<void()> jsEndCall;
    std::function<void(bool)> jsSetCleanMode;
    // Asks the page for a sign of life; the callback runs when it answers.
    std::function<void(std::function<void()>)> jsProbePage;
    // Which loaded page the hooks speak to: the one pageGone() names when it
    // loads anew or goes.
    quint64 jsPage = 0;
    // The page `page` is loading anew, is gone or crashed: the recordings it
    // held get no sound from it, and learn so now (a running one stops).
    void pageGone(quint64 page, CallRecordingController::PageEnd why = CallRecordingController::PageEnd::reloaded);
    // The same in two steps: what the user sees at once (the page stopped,
    // where its recording's sound ends), then, after the messages the page
    // sent before it went, its recording.
    void pageGoing(quint64 page, CallRecordingController::PageEnd why);
    void pageRecordingGone(quint64 page, CallRecordingController::PageEnd why);
    // A call page `page` (as in jsPage) was made: the panel's page from now on.
    void pageOpened(quint64 page);
    // The panel's page renderer ended and the page has not begun to load
    // again: no recording starts until it has.
    bool pageStopped() const { return m_pageStopped; }
    // A stopped recording still expects its sound from the page, or its join.
    bool awaitsPageSound() const { return m_recording.awaitsPageSound(); }
    // How long, at most, until no recording expects its sound any more.
    int pageSoundWaitMs() const { return m_recording.pageSoundWaitMs(); }
    // What the panel says while a post waits for the film's sound ("" when none).
    QString postNote() const { return m_recording.postNote(); }

    // The open call panel window, set by the call panel; recording captures it.
    QPointer<QWidget> callPanel;

    // The host's platform user name: the call link's sub-domain (may be empty).
    QString hostUsername;

    void joinCall(const QString &id);
    void createCall();
    void endCall();
    // Part of the model's face; no control in the program calls them.
    void toggleMute();
    void toggleCamera();
    void promptRecording();

    // One event of the call page `page` (as in jsPage), delivered on the main
    // thread by the bridge (moved in, so that a recording's text is not kept here).
    void handleWebEvent(const QString &event, QVariantMap data, quint64 page = 0);

    // "%02d:%02d" of whole minutes (not wrapped at 60) and seconds.
    QString formattedDuration() const;
    QString formattedRecordingDuration() const;
    static QString formatMinutesSeconds(qint64 seconds);

    // The shareable link of a call: https://<label>.<program web host>/call/<id>,
    // the label being the host's user name, else "call".
    QString callLink(const QString &id) const;

    // ---- Recording, posting and recent recordings ----
    // The window recorder of this model, for the whole run.
    CallRecorder *callRecorder() { return m_recording.callRecorder(); }
    // Records the call in `mode`: the page always, the call panel too in the film modes.
    // Turned down while the page has stopped.
    void startRecording(RecordingMode mode);
    void stopRecording();
    // Posts the last recording, or the override bytes (another recording held
    // in memory) when given; `privacy` is "public" or "unlisted".
    void postAsFloop(const QString &password, const QString &username, CameraManager *cameraManager,
                     FloopUploader *uploader, const QString &privacy,
                     const std::optional<QByteArray> &recordingOverride = std::nullopt,
                     const std::optional<QByteArray> &thumbOverride = std::nullopt);
    // Posts a recent recording from its file, opened already (see
    // CallRecordingPoster::postFileAsFloop).
    void postRecentAsFloop(const QString &password, const QString &username, CameraManager *cameraManager,
                           FloopUploader *uploader, const QString &privacy, std::shared_ptr<const RegularFile> recording,
                           const std::optional<QByteArray> &thumbOverride);
    // A recent recording whose file could not be read (`error` says why) is
    // not posted, and no other recording is posted in its place: the status
    // names it, and the uploader's log and the console say why.
    void reportUnreadableRecording(const RecentRecording &recording, const QString &error, FloopUploader *uploader);
    void scanRecentRecordings();
    void startFolderMonitor();
    // ~/Downloads/floop-grip/calls.
    static QString callsDirectory() { return RecentRecordingList::callsDirectory(); }

signals:
    void changed();

private:
    void startDurationTimer();
    // What every new call (created or joined) starts from.
    void beginCall(const QString &id);
    void resetAfterEnd();
    void clearRecordingResults();
    CallRecordingController::PageHooks pageHooks() const;

    Timing m_timing;
    CallState m_callState = CallState::idle;
    std::optional<QString> m_callID;
    std::optional<QString> m_callURL;
    double m_callDuration = 0;
    bool m_isMuted = false;
    bool m_isCameraOff = false;
    QTimer *m_durationTimer = nullptr;
    // The newest call page, the one the panel shows, and whether its renderer
    // has ended since it last began to load.
    quint64 m_panelPage = 0;
    bool m_pageStopped = false;
    CallRecordingController m_recording;
    CallRecordingPoster m_poster;
    RecentRecordingList m_recent;
};
