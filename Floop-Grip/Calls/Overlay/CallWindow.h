#pragma once
#include "DraggablePanel.h"
#include "FloopContact.h"
#include "RecentRecording.h"
#include "RecordingSavedWatch.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class AudioRecorder;
class CallManager;
class CameraManager;
class ChatManager;

// Presents the one-to-one call in a floating panel of its own: the call page's
// web view with the call overlay on top. It starts or joins the call, takes the
// microphone from the microphone monitor and the camera from the camera holder
// while the call runs, and gives the microphone back when the panel goes. One
// instance lives for the whole run; the panel is built on each opening and
// dropped on each closing.
class CallWindow : public QObject {
    Q_OBJECT
public:
    static constexpr int panelWidth = 400;
    static constexpr int panelHeight = 700;
    static constexpr int minimumPanelWidth = 300;
    static constexpr int minimumPanelHeight = 500;
    // Closing while recording waits this long (beyond the recording's own wait
    // for the page's audio) for the recording to be saved.
    static constexpr int closeWaitMs = 5000;
    // The call page starts loading once the panel has been painted, or after
    // this long when no paint comes.
    static constexpr int pageStartFallbackMs = 1000;

    explicit CallWindow(QObject *parent = nullptr);
    ~CallWindow() override;

    DraggablePanel *panel() const { return m_panel; }
    CallManager *callManager() const { return m_callManager; }

    // Filled by the main view each time it comes on screen.
    QPointer<ChatManager> chatManager;
    std::function<void(const QString &privacy)> postCallback;
    std::function<void(const RecentRecording &, const QString &privacy)> postRecentCallback;
    std::function<void(const FloopContact &)> inviteContactCallback;

    // The overlay's post and invite actions: they reach postCallback,
    // postRecentCallback and inviteContactCallback as they are at the time of
    // the click, and do nothing once this presenter is gone or the hook is empty.
    std::function<void(const QString &privacy)> onPostFloop();
    std::function<void(const RecentRecording &, const QString &privacy)> onPostRecent();
    std::function<void(const FloopContact &)> onInviteContact();

    // Shows the call panel: creates a call without an ID, else joins that call.
    // A visible panel is only brought to the front.
    void open(CallManager *callManager, AudioRecorder *recorder, CameraManager *cameraManager,
              const std::optional<QString> &joinCallID);
    // Ends a live call and closes the panel.
    void close();
    // A closed panel is still held: its recording is being saved, or its page,
    // out of sight, is still to hand a recording's sound over.
    bool isHoldingClose() const;

    // What the user is told of a recording saved after its panel closed,
    // when it was not kept whole: the panel that would say so is gone.
    static QString closedRecordingNotice(const QString &status);

signals:
    // A recording whose panel was closed while it was being saved kept less
    // than all (its status in red or orange): `text` says what was kept, for
    // the user to see elsewhere (the tray).
    void recordingNotice(const QString &text);

private:
    void windowWillClose(DraggablePanel *closing);
    // The panel's close hold: a running recording is stopped as the stop
    // button would, the panel is hidden at once, and the close waits until
    // the recording is saved; while a sound is still to come from the page,
    // the call is ended, but the page stays until it hands the sound over or
    // the wait ends.
    bool finishRecordingBeforeClose(DraggablePanel *panel);
    void endLiveCall();
    void giveMicrophoneBack();
    // Has the panel's page stop its camera and microphone; a page that does
    // not answer in time is ended (BridgedWebPage::stopMedia).
    static void stopPageMedia(DraggablePanel *panel);
    // The panel's page renderer ended and the page has not been loaded again.
    static bool pageHasStopped(DraggablePanel *panel);
    // Watches the call's recording, saved out of sight after the close, until
    // it is done, and tells what it kept if not all (recordingNotice).
    void tellWhenSaved(CallManager *call);

    QPointer<DraggablePanel> m_panel;
    // A panel closed by the user and hidden, its page kept for a sound still
    // to come, when a new panel has been opened meanwhile.
    QPointer<DraggablePanel> m_leaving;
    QPointer<CallManager> m_callManager;
    QPointer<AudioRecorder> m_audioRecorder;
    QPointer<CameraManager> m_cameraManager;
    QMetaObject::Connection m_closeObserver;
    RecordingSavedWatch m_savedWatch;
};
