#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class AudioRecorder;
class CameraManager;
class DraggablePanel;
class QWidget;

// Presents a group room in a floating panel around the room page. This is the
// window side: the panel and its settings, the microphone and camera hand-over,
// forwarding the page's post and link requests, and the clean-up when the panel
// closes. The room model drives it from open(mode, roomManager, ...), which
// uses the steps below in order.
class SfuRoomWindow : public QObject {
    Q_OBJECT
public:
    static constexpr int panelWidth = 460;
    static constexpr int panelHeight = 720;

    explicit SfuRoomWindow(QObject *parent = nullptr);
    ~SfuRoomWindow() override;

    // Posts the room recording with the page's privacy choice; filled by the main view.
    std::function<void(const QString &privacy)> postCallback;
    // Run when the panel closes, before it is dropped: ends a waiting or live room.
    std::function<void()> endLiveRoom;

    DraggablePanel *panel() const { return m_panel; }
    bool isOpen() const;
    void close();

    // A visible panel is made key and brought to the front; true when there was one.
    bool bringToFrontIfOpen();
    // Keeps the monitor and camera holder (weakly), suspends the monitor and stops the camera.
    void handOver(AudioRecorder *recorder, CameraManager *cameraManager);
    // Builds the room panel around `content`, observes its closing, shows it
    // centred on the screen and stores it. A hidden earlier panel is dropped.
    DraggablePanel *showPanel(QWidget *content);
    // A closure for the room model's post request: forwards the privacy text to
    // postCallback while this presenter exists.
    std::function<void(const QString &)> postRequestForwarder();
    // Opens a link the page asks for in the user's browser; only http and https
    // links are opened. False when the text was refused.
    static bool openExternalURL(const QString &text);

private:
    void windowWillClose(DraggablePanel *closing);

    QPointer<DraggablePanel> m_panel;
    QPointer<AudioRecorder> m_audioRecorder;
    QPointer<CameraManager> m_cameraManager;
    QMetaObject::Connection m_closeObserver;
};
