#pragma once
#include "ContentViewFactory.h"
#include "InputIdleGate.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWidget>
#include "NimboServerMonitor.h"
#include "StatusPopover.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AudioInputBackend;
class KeyboardHook;
class SingleInstance;

// The application's composition root: makes every shared manager and window
// presenter once, in a fixed order, keeps them for the whole run and hands
// them to the components that need them; runs the launch sequence; owns the
// status item and its popover; opens call and room links.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The process boundaries a test replaces; empty members take the real ones.
    struct Options {
        std::shared_ptr<KeyboardHook> keyboardHook;
        std::shared_ptr<AudioInputBackend> audioBackend;
        // Whether the desktop shows tray icons; unset: ask the desktop.
        std::optional<bool> trayAvailable;
        // Without a tray the popover is an ordinary window, opened at launch.
        bool openWindowWithoutTray = true;
        // When the web engine's idle start finds the program idle.
        InputIdleGate::Timing idleStart;
    };

    static constexpr int floopIconSize = 18;

    explicit AppDelegate(QObject *parent = nullptr);
    explicit AppDelegate(Options options, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The application's delegate, or none before it is made (and after it is gone).
    static AppDelegate *shared();

    // The object graph, in the order it is made.
    AudioRecorder *recorder() const { return m_recorder; }
    FloopUploader *uploader() const { return m_uploader; }
    CameraManager *cameraManager() const { return m_cameraManager; }
    CallManager *callManager() const { return m_callManager; }
    ChatManager *chatManager() const { return m_chatManager; }
    CallWindow *callWindow() const { return m_callWindow; }
    SfuRoomWindow *sfuRoomWindow() const { return m_sfuRoomWindow; }
    SfuRoomManager *sfuRoomManager() const { return m_sfuRoomManager; }
    NimboWindow *nimboWindow() const { return m_nimboWindow; }
    FloopAccount *account() const { return m_account; }
    NimboManager *nimboManager() const { return m_nimboManager; }
    UpdateChecker *updateChecker() const { return m_updateChecker; }
    QuickFloop *quickFloop() const { return m_quickFloop; }
    QuickFloopReel *quickFloopReel() const { return m_quickFloopReel; }

    QSystemTrayIcon *statusItem() const { return m_statusItem; }
    // Null until launched, and on a first run until the onboarding is drawn.
    StatusPopover *popover() const { return m_popover; }
    NimboServerMonitor *nimboMonitor() const { return m_nimboMonitor; }
    QWidget *onboardingWindow() const { return m_onboardingWindow; }

    // What the main view is built from.
    ContentViewContext contentViewContext();

    // The launch sequence; call once, after the event loop exists.
    void applicationDidFinishLaunching();
    // Runs `then` once the launch's first window has drawn its first frame
    // (at once, from the event loop, when that has happened or no window opens
    // at launch): start-up work the first window does not need waits for it.
    void afterFirstFrame(std::function<void()> then);
    // A link handed over by the desktop (or a second copy of the app): an empty
    // text opens the popover, anything else is read as a link.
    void handleURLEvent(const QString &text);
    // The link as it arrived: its scheme and host count as written.
    void handleIncomingURL(const QString &link);
    void showOnboarding();
    // The status item was clicked.
    void handleClick(QSystemTrayIcon::ActivationReason reason);
    void popoverWillShow();
    void popoverDidClose();

    // The icon: the bundled floopfish, else the app icon, else a drop symbol,
    // else a pink disc.
    static QIcon loadFloopBaseImage();
    // The running version, "?" when the application has none.
    static QString appVersion();

    // A room link's request: the room, its kind and the host's details.
    struct RoomRequest {
        QString roomID;
        bool voice = false;
        QString hostName;
        QString hostFullName;
        QString hostAvatar;
    };
    // Opens the room panel for a link: the room panel presenter with the shared
    // room model by default; tests replace it.
    std::function<void(const RoomRequest &)> openRoom;
    static RoomRequest roomRequest(const FloopAccount &account, const QString &roomID, bool voice);

    // The callbacks handed to the agent side and the quick floops.
    QString tokenReader() const;
    QString usernameReader() const;
    static QCoro::Task<std::optional<QString>> refreshAndPushToken(QPointer<AppDelegate> self);
    static QCoro::Task<std::optional<std::pair<QString, QString>>> refreshAuthToken(QPointer<AppDelegate> self);
    void sendNimboNotification(const QString &message);

signals:
    // The launch task has run its last step.
    void launchTaskFinished();
    // The popover-opening refresh of a signed-in user has run its last step.
    void popoverRefreshFinished();

private:
    static QCoro::Task<> launchTask(QPointer<AppDelegate> self);
    static QCoro::Task<> popoverRefresh(QPointer<AppDelegate> self);
    void startServerMonitor();
    void createStatusItem();
    // Once: later calls find it made.
    void createPopover();
    void showPopover();
    // The window opened at launch, behind a first run's onboarding.
    void openPopoverBehindOnboarding();
    void openCallInApp(const QString &callID);
    void openSfuRoomInApp(const QString &roomID, bool voice);
    void activate();

    Options m_options;
    bool m_trayAvailable = false;

    QPointer<QSystemTrayIcon> m_statusItem;
    QPointer<StatusPopover> m_popover;
    AudioRecorder *m_recorder = nullptr;
    FloopUploader *m_uploader = nullptr;
    CameraManager *m_cameraManager = nullptr;
    CallManager *m_callManager = nullptr;
    ChatManager *m_chatManager = nullptr;
    CallWindow *m_callWindow = nullptr;
    SfuRoomWindow *m_sfuRoomWindow = nullptr;
    SfuRoomManager *m_sfuRoomManager = nullptr;
    NimboWindow *m_nimboWindow = nullptr;
    FloopAccount *m_account = nullptr;
    NimboManager *m_nimboManager = nullptr;
    UpdateChecker *m_updateChecker = nullptr;
    QuickFloop *m_quickFloop = nullptr;
    QuickFloopReel *m_quickFloopReel = nullptr;
    QPointer<NimboServerMonitor> m_nimboMonitor;
    QPointer<QWidget> m_onboardingWindow;

    SingleInstance *m_urlEvents = nullptr;
    bool m_launched = false;
    bool m_openingAtLaunch = false;
    bool m_firstFrameDrawn = false;
    std::vector<std::function<void()>> m_afterFirstFrame;
    void firstFrameDrawn();
};
