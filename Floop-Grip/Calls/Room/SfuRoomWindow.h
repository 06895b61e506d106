#pragma once
#include "DraggablePanel.h"
#include "SfuRoomManager.h"
#include "RecordingSavedWatch.h"
#include "SfuRoomMode.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class AudioRecorder;
class CameraManager;
class QWidget;

// Presents a group room in a floating panel around the room page: opens the
// room on the room model, hands the microphone and camera over, forwards the
// page's post and link requests, and cleans up when the panel closes. One
// instance lives for the whole run; the room model of the last open() is kept.
class SfuRoomWindow : public QObject {
    Q_OBJECT
public:
    static constexpr int panelWidth = 460;
    static constexpr int panelHeight = 720;
    // The page is started after the panel's first paint, or after this long.
    static constexpr int pageStartFallbackMs = 1000;
    // Closing while recording waits this long, plus a little per recorded
    // second (the page needs longer to hand over a long recording), for the
    // recording to be saved.
    static constexpr int closeWaitMs = 5000;
    static constexpr int closeWaitPerRecordedSecondMs = 50;

    explicit SfuRoomWindow(QObject *parent = nullptr);
    ~SfuRoomWindow() override;

    // Posts the room recording with the page's privacy choice; filled by the main view.
    std::function<void(const QString &privacy)> postCallback;

    DraggablePanel *panel() const { return m_panel; }
    SfuRoomManager *roomManager() const { return m_roomManager; }

    // Opens the room panel: creates a room without an ID, else joins that room.
    // A visible panel is only brought to the front.
    void open(SfuRoomMode mode, SfuRoomManager *roomManager, AudioRecorder *recorder, CameraManager *cameraManager,
              const QString &hostName, const QString &hostFullName, const QString &hostAvatar,
              const std::optional<QString> &joinRoomID);
    bool isOpen() const;
    void close();

    // A visible panel is made key and brought to the front; true when there was one.
    bool bringToFrontIfOpen();
    // Keeps the monitor and camera holder (weakly), suspends the monitor and stops the camera.
    void handOver(AudioRecorder *recorder, CameraManager *cameraManager);
    // The steps of open(), public for the tests of the panel alone.
    // Builds the room panel around `content`, observes its closing, shows it
    // centred on the screen and stores it. A hidden earlier panel is dropped.
    DraggablePanel *showPanel(QWidget *content, QWidget *overContent = nullptr);
    // A closure for the room model's post request: forwards the privacy text to
    // postCallback while this presenter exists.
    std::function<void(const QString &)> postRequestForwarder();
    // Opens a link the page asks for in the user's browser; only http and https
    // links are opened. False when the text was refused.
    static bool openExternalURL(const QString &text);
    // What the user is told of a room recording saved after its panel
    // closed, when it was not kept whole: the panel that would say so is gone.
    static QString closedRecordingNotice(const QString &note);

signals:
    // A recording whose panel was closed while it was being saved kept less
    // than all (its note in the failure or warning colour): `text` says what
    // was kept, for the user to see elsewhere (the tray).
    void recordingNotice(const QString &text);

private:
    void windowWillClose(DraggablePanel *closing);
    // The panel's close hold: the page's recording is stopped, the panel is
    // hidden at once, and the close waits until the room has saved it.
    bool finishRecordingBeforeClose(DraggablePanel *panel);
    void giveMicrophoneBack();
    // Watches the room's recording, saved out of sight after the close, until
    // it is done, and tells what it kept if not all (recordingNotice).
    void tellWhenSaved(SfuRoomManager *room);

    QPointer<DraggablePanel> m_panel;
    QPointer<SfuRoomManager> m_roomManager;
    QPointer<AudioRecorder> m_audioRecorder;
    QPointer<CameraManager> m_cameraManager;
    QMetaObject::Connection m_closeObserver;
    RecordingSavedWatch m_savedWatch;
};
