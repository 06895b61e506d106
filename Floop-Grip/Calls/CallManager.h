#pragma once
#include "CallState.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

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
    };

    explicit CallManager(QObject *parent = nullptr);
    CallManager(const Timing &timing, QObject *parent = nullptr);
    ~CallManager() override;

    // Published state.
    CallState callState() const { return m_callState; }
    std::optional<QString> callID() const { return m_callID; }
    std::optional<QString> callURL() const { return m_callURL; }
    double callDuration() const { return m_callDuration; }
    bool isRecording() const { return m_isRecording; }
    bool showRecordingPicker() const { return m_showRecordingPicker; }
    void setShowRecordingPicker(bool show);
    int recordingSeconds() const { return m_recordingSeconds; }
    bool isMuted() const { return m_isMuted; }
    bool isCameraOff() const { return m_isCameraOff; }
    std::optional<QByteArray> recordingData() const { return m_recordingData; }
    std::optional<QByteArray> recordingThumbnail() const { return m_recordingThumbnail; }
    std::optional<QString> postedFloopURL() const { return m_postedFloopURL; }
    bool isPosting() const { return m_isPosting; }
    QString recordingStatus() const { return m_recordingStatus; }
    std::optional<QString> savedRecordingPath() const { return m_savedRecordingPath; }

    // Told the new call link after createCall(); nothing in the program fills it.
    std::function<void(const QString &)> onCallCreated;

    // Page hooks, filled by the call web view once its page has loaded.
    std::function<void()> jsToggleMute;
    std::function<void()> jsToggleCamera;
    std::function<void(const QString &mode)> jsStartRecording;
    std::function<void()> jsStopRecording;
    std::function<void()> jsEndCall;
    std::function<void(bool)> jsSetCleanMode;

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

    // One event of the call page, delivered on the main thread by the bridge.
    void handleWebEvent(const QString &event, const QVariantMap &data);

    // "%02d:%02d" of whole minutes (not wrapped at 60) and seconds.
    QString formattedDuration() const;
    QString formattedRecordingDuration() const;
    static QString formatMinutesSeconds(qint64 seconds);

    // The shareable link of a call: https://<label>.<program web host>/call/<id>,
    // the label being the host's user name, else "call".
    QString callLink(const QString &id) const;

    // ---- Recording, posting and recent recordings ----

signals:
    void changed();

private:
    void startDurationTimer();
    void resetAfterEnd();

    Timing m_timing;
    CallState m_callState = CallState::idle;
    std::optional<QString> m_callID;
    std::optional<QString> m_callURL;
    double m_callDuration = 0;
    bool m_isRecording = false;
    bool m_showRecordingPicker = false;
    int m_recordingSeconds = 0;
    bool m_isMuted = false;
    bool m_isCameraOff = false;
    std::optional<QByteArray> m_recordingData;
    std::optional<QByteArray> m_recordingThumbnail;
    std::optional<QString> m_postedFloopURL;
    bool m_isPosting = false;
    QTimer *m_durationTimer = nullptr;
    QString m_recordingStatus;
    std::optional<QString> m_savedRecordingPath;
};
