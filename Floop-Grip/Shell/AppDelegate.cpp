#include "AppDelegate.h"

#include "AfterFirstFrame.h"
#include "AudioRecorder.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "CameraManager.h"
#include "ChatManager.h"
#include "DeepLink.h"
#include "DraggablePanel.h"
#include "FloopAccount.h"
#include "FloopUploader.h"
#include "Log.h"
#include "NimboManager.h"
#include "NimboServerMonitor.h"
#include "NimboWindow.h"
#include "OnboardingWindowFactory.h"
#include "Paths.h"
#include "QuickFloop.h"
#include "QuickFloopReel.h"
#include "SfuRoomCallRecorder.h"
#include "SfuRoomManager.h"
#include "SfuRoomWindow.h"
#include "SingleInstance.h"
#include "StatusPopover.h"
#include "Symbols.h"
#include "UpdateChecker.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

namespace {
AppDelegate *g_shared = nullptr;
} // namespace

AppDelegate::AppDelegate(QObject *parent) : AppDelegate(Options{}, parent) {}

AppDelegate::AppDelegate(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    // The shared objects, in this order, once for the whole run. Each is a child
    // of the delegate, which owns it to the end of the process.
    m_recorder = new AudioRecorder(m_options.audioBackend, this);
    m_uploader = new FloopUploader(this);
    m_cameraManager = new CameraManager(this);
    m_callManager = new CallManager(this);
    m_chatManager = new ChatManager(this);
    m_callWindow = new CallWindow(this);
    m_sfuRoomWindow = new SfuRoomWindow(this);
    m_sfuRoomManager = new SfuRoomManager(std::make_unique<SfuRoomCallRecorder>(), this);
    m_nimboWindow = new NimboWindow(this);
    m_account = new FloopAccount(this);
    m_nimboManager = new NimboManager(this);
    m_updateChecker = new UpdateChecker(this);
    m_quickFloop = new QuickFloop(m_options.keyboardHook, m_options.audioBackend, this);
    m_quickFloopReel = new QuickFloopReel(this);
    // A signed-out user's credential does not stay with the agent.
    connect(m_account, &FloopAccount::signedOut, m_nimboManager, &NimboManager::forgetPlatformToken);

    // A recording saved after its panel closed, that kept less than all: the
    // panel that would have said so is gone, so the log and the tray say it.
    const auto tell = [this](const QString &text) {
        Log::line(QStringLiteral("App"), text);
        if (m_statusItem && QSystemTrayIcon::supportsMessages())
            m_statusItem->showMessage(QStringLiteral("Floop-Grip"), text, QSystemTrayIcon::Warning);
    };
    connect(m_callWindow, &CallWindow::recordingNotice, this, tell);
    connect(m_sfuRoomWindow, &SfuRoomWindow::recordingNotice, this, tell);

    QPointer<AppDelegate> self(this);
    openRoom = [self](const RoomRequest &r) {
        if (self)
            self->m_sfuRoomWindow->open(r.voice ? SfuRoomMode::voice : SfuRoomMode::video, self->m_sfuRoomManager,
                                        self->m_recorder, self->m_cameraManager, r.hostName, r.hostFullName,
                                        r.hostAvatar, r.roomID);
    };
    if (!g_shared)
        g_shared = this;
}

AppDelegate::~AppDelegate()
{
    if (g_shared == this)
        g_shared = nullptr;
    delete m_popover;
    delete m_onboardingWindow;
}

AppDelegate *AppDelegate::shared()
{
    return g_shared;
}

QString AppDelegate::appVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("?") : version;
}

ContentViewContext AppDelegate::contentViewContext()
{
    ContentViewContext c;
    c.recorder = m_recorder;
    c.uploader = m_uploader;
    c.cameraManager = m_cameraManager;
    c.callManager = m_callManager;
    c.chatManager = m_chatManager;
    c.callWindow = m_callWindow;
    c.account = m_account;
    c.sfuRoomWindow = m_sfuRoomWindow;
    c.sfuRoomManager = m_sfuRoomManager;
    c.nimboManager = m_nimboManager;
    c.updateChecker = m_updateChecker;
    c.quickFloop = m_quickFloop;
    c.quickFloopReel = m_quickFloopReel;
    c.nimboWindow = m_nimboWindow;
    QPointer<AppDelegate> self(this);
    c.showOnboarding = [self] {
        if (self)
            self->showOnboarding();
    };
    c.isPopoverShown = [self] { return self && self->m_popover && self->m_popover->isShown(); };
    c.closePopover = [self] {
        if (self && self->m_popover && self->m_popover->isShown())
            self->m_popover->performClose();
    };
    return c;
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (m_launched)
        return;
    m_launched = true;
    // A first run opens the onboarding further down: what its window takes
    // long to build starts now, beside the status item and the popover.
    if (!m_account->onboardingComplete()) {
        if (const OnboardingPreparer &prepare = onboardingPreparer())
            prepare();
    }

    // 1-3: the agent side learns the version and where the bundled server is.
    m_nimboManager->logActivity(QStringLiteral("App launched — v") + appVersion());
    if (const std::optional<QString> bundled = NimboManager::bundledServerResource()) {
        NimboManager::bundledServerURL = *bundled;
        m_nimboManager->logActivity(QStringLiteral("Bundled server found at ") + QFileInfo(*bundled).fileName());
    } else {
        m_nimboManager->logActivity(QStringLiteral("WARNING: Bundled server NOT found in app bundle"));
    }
    m_nimboManager->syncServerIfNeeded();

    // 4-6: status item, popover (with the Edit commands). On a first run the
    // onboarding is the window the user sees first, and the popover opens
    // behind it at the earliest: it is built once the onboarding has drawn its
    // first frame (or when asked for before that).
    m_trayAvailable = m_options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    createStatusItem();
    const bool onboardingFirst = !m_account->onboardingComplete() && bool(onboardingWindowFactory());
    if (!onboardingFirst)
        createPopover();

    QPointer<AppDelegate> self(this);
    // 7-8: recent call recordings and the microphone monitor (a connection to
    // the sound server and to the system bus): nothing the first window shows,
    // so after its first frame.
    afterFirstFrame([self] {
        if (!self)
            return;
        self->m_callManager->scanRecentRecordings();
        self->m_callManager->startFolderMonitor();
        self->m_recorder->startMonitoring();
    });

    // 9: the session and agent task runs once the launch has returned (see the end).
    const auto startLaunchTask = [self] {
        if (self)
            launchTask(self);
    };

    // 10: first run.
    if (!m_account->onboardingComplete())
        showOnboarding();
    if (!m_onboardingWindow)
        createPopover();
    else
        afterFirstFrame([self] {
            if (self)
                self->createPopover();
        });

    // 11-12: the quick floops.
    m_quickFloop->uploader = m_uploader;
    m_quickFloop->cameraManager = m_cameraManager;
    m_quickFloop->audioRecorder = m_recorder;
    m_quickFloop->reelDelegate = m_quickFloopReel;
    m_quickFloop->floopToken = [self] { return self ? self->tokenReader() : QString(); };
    m_quickFloop->floopUsername = [self] { return self ? self->usernameReader() : QString(); };
    m_quickFloop->closePopover = [self] {
        if (self && self->m_popover && self->m_popover->isShown())
            self->m_popover->performClose();
    };
    // The shortcut's keyboard hook opens a display connection of its own:
    // after the first frame too (the window shows whether the keyboard can be
    // read, which it asks without that connection).
    afterFirstFrame([self] {
        if (self)
            self->m_quickFloop->startMonitoring();
    });
    m_quickFloopReel->uploader = m_uploader;
    m_quickFloopReel->floopToken = [self] { return self ? self->tokenReader() : QString(); };
    m_quickFloopReel->floopUsername = [self] { return self ? self->usernameReader() : QString(); };

    // 13: links from the desktop and from later starts of the app.
    m_urlEvents = new SingleInstance(this);
    if (m_urlEvents->listen())
        connect(m_urlEvents, &SingleInstance::messageReceived, this, &AppDelegate::handleURLEvent);

    // A call panel's window is made for OpenGL from the first, which needs
    // the driver. Someone who has had calls here lately gets the engine soon
    // anyway: the driver loads now, off the GUI thread, so their first panel
    // does not wait for it. Everyone else keeps its memory (several times an
    // idle program's) until a first panel is asked for, which waits for it.
    if (WebViewModule::pageHeldLately(QDateTime::currentDateTimeUtc()))
        WebViewModule::loadGraphics();

    // Someone who has had calls here lately gets the web engine started once
    // nobody uses the program or the desktop around it, so the first call of
    // a run does not freeze it. The popover open (without a tray, the
    // program's ordinary window, active for as long as nothing else is) but
    // left untouched is no use of the program.
    WebViewModule::startEngineWhenIdle(this, {}, m_options.idleStart);

    if (!m_trayAvailable && m_options.openWindowWithoutTray) {
        // The launch task already refreshes the session, loads the profile and
        // checks for an update: this first opening adds no second round of it.
        m_openingAtLaunch = true;
        // On a first run the onboarding is what the user has to do: it is
        // drawn first, and the window opened beside it follows a moment after
        // it is on screen (its drawing and the display server's work for a
        // second window would otherwise hold up the first), behind it without
        // taking the focus. The launch task waits for that window's first frame.
        if (m_onboardingWindow) {
            new AfterFirstFrame(m_onboardingWindow, [self, startLaunchTask] {
                if (!self)
                    return;
                self->openPopoverBehindOnboarding();
                new AfterFirstFrame(self->m_popover, startLaunchTask);
            }, AfterFirstFrame::defaultAfterMs, this);
        } else {
            showPopover();
            new AfterFirstFrame(m_popover, startLaunchTask);
        }
        m_openingAtLaunch = false;
        new AfterFirstFrame(m_onboardingWindow ? m_onboardingWindow.data() : m_popover, [self] {
            if (self)
                self->firstFrameDrawn();
        }, 0, this);
        return;
    }
    if (m_onboardingWindow) {
        new AfterFirstFrame(m_onboardingWindow, [self] {
            if (self)
                self->firstFrameDrawn();
        }, 0, this);
    } else {
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->firstFrameDrawn();
        });
    }
    QTimer::singleShot(0, this, startLaunchTask);
}

void AppDelegate::afterFirstFrame(std::function<void()> then)
{
    if (!then)
        return;
    if (m_firstFrameDrawn) {
        QTimer::singleShot(0, this, std::move(then));
        return;
    }
    m_afterFirstFrame.push_back(std::move(then));
}

void AppDelegate::firstFrameDrawn()
{
    if (m_firstFrameDrawn)
        return;
    m_firstFrameDrawn = true;
    // What one of them adds meanwhile runs from the event loop (see afterFirstFrame).
    const std::vector<std::function<void()>> waiting = std::exchange(m_afterFirstFrame, {});
    for (const std::function<void()> &then : waiting)
        then();
}

QString AppDelegate::tokenReader() const
{
    return m_account->accessToken();
}

QString AppDelegate::usernameReader() const
{
    return m_account->username();
}

QCoro::Task<> AppDelegate::launchTask(QPointer<AppDelegate> self)
{
    if (!self)
        co_return;
    QPointer<FloopAccount> account = self->m_account;
    co_await account->refreshSessionIfNeeded();
    if (!self)
        co_return;
    if (self->m_account->onboardingComplete()) {
        co_await self->m_account->fetchProfile();
        if (!self)
            co_return;
    }
    co_await self->m_updateChecker->checkForUpdate();
    if (!self)
        co_return;
    if (self->m_account->isLoggedIn()) {
        self->m_nimboManager->syncAuth(self->m_account->accessToken(), self->m_account->username());
        self->m_nimboManager->provisionNimbo();
    }
    self->m_nimboManager->refreshAndPushToken = [self]() { return refreshAndPushToken(self); };
    if (self->m_nimboManager->isSetupComplete())
        self->startServerMonitor();
    emit self->launchTaskFinished();
}

void AppDelegate::startServerMonitor()
{
    auto *monitor = new NimboServerMonitor(m_nimboManager, this);
    QPointer<AppDelegate> self(this);
    monitor->sendNotification = [self](const QString &message) {
        if (self)
            self->sendNimboNotification(message);
    };
    monitor->refreshAuthToken = [self]() { return refreshAuthToken(self); };
    monitor->start();
    delete m_nimboMonitor;
    m_nimboMonitor = monitor;
}

QCoro::Task<std::optional<QString>> AppDelegate::refreshAndPushToken(QPointer<AppDelegate> self)
{
    if (!self || !self->m_account->isLoggedIn())
        co_return std::nullopt;
    co_await self->m_account->refreshSessionIfNeeded();
    if (!self)
        co_return std::nullopt;
    const QString token = self->m_account->accessToken();
    if (token.isEmpty())
        co_return std::nullopt;
    co_return token;
}

QCoro::Task<std::optional<std::pair<QString, QString>>> AppDelegate::refreshAuthToken(QPointer<AppDelegate> self)
{
    if (!self || !self->m_account->isLoggedIn())
        co_return std::nullopt;
    co_await self->m_account->refreshSessionIfNeeded();
    if (!self)
        co_return std::nullopt;
    co_return std::make_pair(self->m_account->accessToken(), self->m_account->username());
}

void AppDelegate::sendNimboNotification(const QString &message)
{
    const QString token = m_account->accessToken();
    if (token.isEmpty())
        return;
    m_chatManager->sendNimboNotification(message, token);
}

void AppDelegate::showOnboarding()
{
    const OnboardingWindowFactory &factory = onboardingWindowFactory();
    if (!factory)
        return;
    QPointer<AppDelegate> self(this);
    QWidget *window = factory(m_account, [self] {
        if (!self)
            return;
        if (self->m_onboardingWindow)
            self->m_onboardingWindow->close();
        self->m_onboardingWindow = nullptr;
    });
    if (!window)
        return;
    // A window closed by anyone is gone for good. One onboarding at a time: a
    // sign-out while one is open starts the user over in the new window.
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (QPointer<QWidget> earlier = m_onboardingWindow) {
        m_onboardingWindow = nullptr;
        earlier->close();
        if (earlier && !earlier->testAttribute(Qt::WA_DeleteOnClose))
            earlier->deleteLater();
    }
    m_onboardingWindow = window;
    window->show();
    window->raise();
    window->activateWindow();
}

QIcon AppDelegate::loadFloopBaseImage()
{
    const int s = floopIconSize;
    const QString images = Paths::resources() + QStringLiteral("/images/");
    for (const QString &name : {QStringLiteral("floopfish"), QStringLiteral("AppIcon")}) {
        for (const QString &ext : {QStringLiteral(".svg"), QStringLiteral(".png")}) {
            const QString file = images + name + ext;
            if (QFileInfo(file).isFile()) {
                QIcon icon(file);
                if (!icon.pixmap(s, s).isNull())
                    return icon;
            }
        }
    }
    if (!Symbols::path(QStringLiteral("drop.fill")).isEmpty())
        return Symbols::icon(QStringLiteral("drop.fill"));
    QPixmap disc(s * 2, s * 2);
    disc.fill(Qt::transparent);
    QPainter p(&disc);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 45, 85));
    p.drawEllipse(disc.rect());
    p.end();
    return QIcon(disc);
}

void AppDelegate::createStatusItem()
{
    if (!m_trayAvailable)
        return;
    m_statusItem = new QSystemTrayIcon(loadFloopBaseImage(), this);
    m_statusItem->setToolTip(QStringLiteral("Floop Grip"));
    connect(m_statusItem, &QSystemTrayIcon::activated, this, &AppDelegate::handleClick);
    m_statusItem->show();
}

void AppDelegate::createPopover()
{
    if (m_popover)
        return;
    m_popover = new StatusPopover(!m_trayAvailable);
    // The window manager's icon is drawn at several sizes from the picture:
    // not before the first window's first frame, which it does not change.
    const auto giveIcon = [popover = m_popover] {
        if (popover)
            popover->setWindowIcon(loadFloopBaseImage());
    };
    if (m_firstFrameDrawn)
        giveIcon();
    else
        afterFirstFrame(giveIcon);
    auto *layout = new QVBoxLayout(m_popover);
    layout->setContentsMargins(0, 0, 0, 0);
    if (const ContentViewFactory &factory = contentViewFactory()) {
        if (QWidget *content = factory(contentViewContext(), m_popover))
            layout->addWidget(content);
    }
    connect(m_popover, &StatusPopover::willShow, this, &AppDelegate::popoverWillShow);
    connect(m_popover, &StatusPopover::didClose, this, &AppDelegate::popoverDidClose);
}

void AppDelegate::showPopover()
{
    createPopover();
    m_popover->showRelativeTo(m_statusItem ? m_statusItem->geometry() : QRect());
}

void AppDelegate::openPopoverBehindOnboarding()
{
    createPopover();
    if (m_popover->isShown())
        return;
    // Still the launch's opening: the launch task does its refresh.
    m_openingAtLaunch = true;
    m_popover->showRelativeTo(m_statusItem ? m_statusItem->geometry() : QRect(), false);
    m_openingAtLaunch = false;
    // X11 gives the focus to the window that maps last unless told otherwise.
    if (m_onboardingWindow) {
        m_onboardingWindow->raise();
        m_onboardingWindow->activateWindow();
    }
}

void AppDelegate::activate()
{
    if (m_popover && m_popover->isShown())
        m_popover->activateWindow();
}

void AppDelegate::handleClick(QSystemTrayIcon::ActivationReason reason)
{
    // Asked for before a first run's onboarding was drawn: built now.
    createPopover();
    if (reason == QSystemTrayIcon::Context) {
        if (m_popover->isShown()) {
            m_popover->performClose();
            return;
        }
        showPopover();
    } else if (!m_popover->isShown()) {
        showPopover();
    }
    activate();
}

void AppDelegate::popoverWillShow()
{
    if (m_openingAtLaunch)
        return;
    m_updateChecker->checkForUpdate();
    if (m_account->isLoggedIn())
        popoverRefresh(QPointer<AppDelegate>(this));
}

QCoro::Task<> AppDelegate::popoverRefresh(QPointer<AppDelegate> self)
{
    if (!self)
        co_return;
    co_await self->m_account->refreshSessionIfNeeded();
    if (!self)
        co_return;
    if (!self->m_account->profile()) {
        co_await self->m_account->fetchProfile();
        if (!self)
            co_return;
    }
    if (self->m_nimboManager->isSetupComplete() && self->m_account->isLoggedIn()) {
        self->m_nimboManager->syncAuth(self->m_account->accessToken(), self->m_account->username());
        self->m_nimboManager->provisionNimbo();
    }
    emit self->popoverRefreshFinished();
}

void AppDelegate::popoverDidClose()
{
    if (m_cameraManager->isRunning())
        m_cameraManager->stop();
}

void AppDelegate::handleURLEvent(const QString &text)
{
    if (text.isEmpty()) {
        // A second start without a link: show what is running.
        if (!m_popover || !m_popover->isShown())
            showPopover();
        activate();
        return;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    handleIncomingURL(text);
}

void AppDelegate::handleIncomingURL(const QString &link)
{
    Log::line(QStringLiteral("DeepLink"), DeepLink::describe(link));
    const std::optional<DeepLink::Target> target = DeepLink::parse(link);
    if (!target)
        return;
    switch (target->kind) {
    case DeepLink::Kind::call:
        openCallInApp(target->id);
        break;
    case DeepLink::Kind::videoRoom:
        openSfuRoomInApp(target->id, false);
        break;
    case DeepLink::Kind::voiceRoom:
        openSfuRoomInApp(target->id, true);
        break;
    }
}

void AppDelegate::openCallInApp(const QString &callID)
{
    m_callManager->hostUsername = m_account->username();
    m_callWindow->open(m_callManager, m_recorder, m_cameraManager, callID);
}

AppDelegate::RoomRequest AppDelegate::roomRequest(const FloopAccount &account, const QString &roomID, bool voice)
{
    RoomRequest r;
    r.roomID = roomID;
    r.voice = voice;
    r.hostName = account.username();
    r.hostFullName = account.profile() ? account.profile()->fullName : account.username();
    r.hostAvatar = account.profile() ? account.profile()->avatarURL : QString();
    return r;
}

void AppDelegate::openSfuRoomInApp(const QString &roomID, bool voice)
{
    if (openRoom)
        openRoom(roomRequest(*m_account, roomID, voice));
}
