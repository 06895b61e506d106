#pragma once
#include "ContactPickerRequest.h"
#include "SfuRoomMode.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class AudioRecorder;
class CallManager;
class CallWindow;
class CameraManager;
class ChatManager;
class FloopAccount;
class FloopUploader;
class NimboLibrary;
class NimboManager;
class QuickFloop;
class RegularFile;
class ReelKeyTarget;
struct RecentRecording;
class SfuRoomManager;
class SfuRoomWindow;
class UpdateChecker;
class ContentBackdrop;
class QLabel;
class SidebarButton;
class ProfileAvatar;

// The popover's main screen, 460 by 600: the masthead, the update banner while
// an update is offered, and the main row of the sidebar (Home, Nimbo, Library,
// the profile avatar opening the settings page) and one page over the tab's
// backdrop. It owns none of the shared objects it is given; they must outlive it.
class ContentView : public QWidget {
    Q_OBJECT
public:
    enum class SidebarTab { nimbo, calls, library };
    using SfuRoomMode = ::SfuRoomMode;
    static QString rawValue(SidebarTab tab);
    static std::optional<SidebarTab> sidebarTabFromRaw(const QString &raw);

    // The shared objects of the application, in the order the application makes
    // them. Any may be null in a reduced setting (tests); what needs a missing
    // object then does nothing. `library` defaults to NimboLibrary::shared().
    struct Services {
        AudioRecorder *recorder = nullptr;
        FloopUploader *uploader = nullptr;
        CameraManager *cameraManager = nullptr;
        CallManager *callManager = nullptr;
        ChatManager *chatManager = nullptr;
        CallWindow *callWindow = nullptr;
        FloopAccount *account = nullptr;
        SfuRoomManager *sfuRoomManager = nullptr;
        SfuRoomWindow *sfuRoomWindow = nullptr;
        NimboManager *nimboManager = nullptr;
        UpdateChecker *updateChecker = nullptr;
        QuickFloop *quickFloop = nullptr;
        ReelKeyTarget *quickFloopReel = nullptr;
        QObject *nimboWindow = nullptr; // kept, not used
        NimboLibrary *library = nullptr;
    };

    struct Timing {
        int quickFloopStartDelayMs = 500; // after closing the popover
        int roomInviteDelayMs = 200;      // after opening the room panel, before reading its link
        int reelResetDelayMs = 3000;      // the library's "Sending to Nimbo..." state
    };

    static constexpr int viewWidth = 460;
    static constexpr int viewHeight = 600;
    static constexpr int sidebarWidth = 75;

    explicit ContentView(const Services &services, QWidget *parent = nullptr);
    ContentView(const Services &services, Timing timing, QWidget *parent = nullptr);
    ~ContentView() override;

    // ---- Hooks the application fills (all optional) ----
    // The application delegate: a new onboarding window; the popover's state.
    std::function<void()> showOnboarding;
    std::function<bool()> isPopoverShown;
    std::function<void()> closePopover;
    // The settings page; given the sign-out action.
    std::function<QWidget *(QWidget *parent, std::function<void()> signOut)> makeSettingsView;
    // The agent hub; by default the agent package's hub view when it is built in.
    std::function<QWidget *(NimboManager *nimboManager, const QString &floopUsername, const QString &floopFullName,
                            const QString &floopAvatarURL, const QString &floopToken, std::function<void()> onBack,
                            std::function<void(std::function<void(bool sent)> done)> onTestFloopChat)>
        makeNimboView;
    // The contact picker shown over the Home page (by default the calls module's
    // picker); when it gives no widget the flags are set and nothing is shown.
    std::function<QWidget *(const ContactPickerRequest &request, QWidget *parent)> makeContactPicker;
    // The group room: opening its panel as host (no default yet), its join link
    // and posting its recording (by default through the room model).
    std::function<void(SfuRoomMode mode, const QString &hostName, const QString &hostFullName,
                       const QString &hostAvatar)>
        openSfuRoom;
    std::function<std::optional<QString>()> sfuParticipantLink;
    std::function<void(const QString &password, const QString &username, const QString &privacy)>
        postRoomRecording;
    // Posts the call's recording, or, when given, a recent recording's file
    // (opened already: what is posted is that very file).
    std::function<void(const QString &password, const QString &username, const QString &privacy,
                       std::shared_ptr<const RegularFile> recordingOverride,
                       const std::optional<QByteArray> &thumbOverride)>
        postCallRecording;
    // Whether the global keyboard hook may run (the shortcut card hides when true).
    std::function<bool()> accessibilityTrusted;
    // Opens a web link or a folder.
    std::function<void(const QUrl &url)> openUrl;

    // ---- View state ----
    SidebarTab sidebarTab() const { return m_sidebarTab; }
    bool showSettings() const { return m_showSettings; }
    bool showContactPicker() const { return m_showContactPicker; }
    bool showSfuInvitePicker() const { return m_showSfuInvitePicker; }
    SfuRoomMode sfuInvitePickerMode() const { return m_sfuInvitePickerMode; }
    void selectTab(SidebarTab tab);
    void toggleSettings();
    QWidget *currentPage() const { return m_page; }
    const Services &services() const { return m_services; }
    const Timing &timing() const { return m_timing; }

    // The bearer token of every platform call: the token store's access token
    // when not empty, else the legacy token. Read afresh at every use.
    QString floopPassword() const;
    // "ISSUE" line's version: the application's version, else "1.0.0".
    static QString versionString();
    static QString makeGroupName(const QString &host, const QStringList &others);

    // ---- Actions (the Home page's tiles and buttons, the pages' closures) ----
    void quickFloopAction();
    void oneOnOneCallAction();
    void roomInviteAction(SfuRoomMode mode);
    void sessionSignInAction();
    void signOutAction();
    // Sends the agent's test notification; `done` learns whether it went out.
    void agentTestAction(std::function<void(bool)> done);
    void openLink(const QString &text);
    // The call panel's "post a recent recording" hook (to be handed to the panel
    // once it has a slot for it).
    void postRecentRecording(const RecentRecording &recording, const QString &privacy);
    void startSfuRoomAndInvite(SfuRoomMode mode, const QList<ContactPickerRequest::Recipient> &recipients);

signals:
    void viewStateChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void installDefaultHooks();
    // Fills the call and room panels' hooks (post, recent recordings, invite,
    // contacts); they read this view's hooks at each use.
    void installPanelHooks();
    QWidget *buildMasthead();
    QWidget *buildSidebar();
    QWidget *buildPage();
    void rebuildPage();
    void refreshSidebar();
    void refreshPickers();
    void setPickerFlags(bool contact, bool sfu);

    Services m_services;
    Timing m_timing;
    bool m_showSettings = false;
    SidebarTab m_sidebarTab = SidebarTab::calls;
    bool m_showContactPicker = false;
    bool m_showSfuInvitePicker = false;
    SfuRoomMode m_sfuInvitePickerMode = SfuRoomMode::video;

    ContentBackdrop *m_content = nullptr;
    QWidget *m_mainRow = nullptr;
    QWidget *m_mainRowFrame = nullptr;
    QPointer<QWidget> m_page;
    QPointer<QWidget> m_contactPicker;
    QPointer<QWidget> m_sfuPicker;
    QList<SidebarButton *> m_tabButtons;
    ProfileAvatar *m_avatar = nullptr;
    QLabel *m_handle = nullptr;
};
