/*
 * Draws the main window's view and joins it to the services: a masthead and update banner on top,
 * a sidebar at the left, and a content area that holds one page at a time with up to two contact
 * pickers laid over it. What is on screen follows from the selected tab, the settings flag and two
 * picker flags. An action changes these first, then has the page or the pickers rebuilt from them,
 * and emits viewStateChanged last. Work outside the view goes through replaceable function hooks,
 * which may be empty and are tested before use. The call and room panels get callbacks that hold
 * the view weakly and look up its hooks when they run.
 */
#include "ContentView.h"
#include "RegularFile.h"

#include <QApplication>

#include "CallManager.h"
#include "CallWindow.h"
#include "ChatManager.h"
#include "ContactPickerView.h"
#include "ContentBackdrop.h"
#include "DraggablePanel.h"
#include "FloopAccount.h"
#include "FloopContact.h"
#include "Log.h"
#include "HomePage.h"
#include "LibraryView.h"
#include "NimboLibrary.h"
#include "ProfileAvatar.h"
#include "QuickFloop.h"
#include "RecentRecording.h"
#include "ReelKeyTarget.h"
#include "SfuRoomManager.h"
#include "SfuRoomWindow.h"
#include "ShellStyle.h"
#include "SidebarButton.h"
#include "Theme.h"
#include "UpdateBanner.h"
#include "UpdateChecker.h"
#include "SessionKeyboardHook.h"

#if __has_include("NimboView.h")
#include "NimboView.h"
// Set only when the header exists. Without it the constructor installs no factory for the Nimbo
// page, and buildPage answers an empty factory with no page.
#define FG_HAS_NIMBO_VIEW 1
#endif

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

namespace {
QString inviteComponent() { return QStringLiteral("startSfuRoomAndInvite"); }

const QString agentTestMessage =
    QStringLiteral("Hey Nimbo, say hello and tell me something interesting! This is a test.");

// No value means the file could not be opened. An empty file gives an empty array instead, so a
// caller can tell the two apart.
std::optional<QByteArray> readWhole(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// The names carry no extension: ContentBackdrop tries .jpg and then .png. The switch has no
// default label, so a compiler that warns about unhandled values can point at a tab added later.
QString backdropName(ContentView::SidebarTab tab)
{
    switch (tab) {
    case ContentView::SidebarTab::nimbo:
        return QStringLiteral("model-shades-studio");
    case ContentView::SidebarTab::calls:
        return QStringLiteral("model-shades-bw");
    case ContentView::SidebarTab::library:
        return QStringLiteral("glass-bg");
    }
    return {};
}
} // namespace

// These strings are also the sidebar buttons' "tab" property and the tail of their object names,
// and the selected button is found by comparing them. They must stay distinct.
QString ContentView::rawValue(SidebarTab tab)
{
    switch (tab) {
    case SidebarTab::nimbo:
        return QStringLiteral("nimbo");
    case SidebarTab::calls:
        return QStringLiteral("calls");
    case SidebarTab::library:
        return QStringLiteral("library");
    }
    return {};
}

// Inverts rawValue by trying each tab, so the spelling lives in one place. A new tab must be added
// to this list as well. The match is exact: "Calls" or an empty string gives no value.
std::optional<ContentView::SidebarTab> ContentView::sidebarTabFromRaw(const QString &raw)
{
    for (SidebarTab t : {SidebarTab::nimbo, SidebarTab::calls, SidebarTab::library})
        if (rawValue(t) == raw)
            return t;
    return std::nullopt;
}

ContentView::ContentView(const Services &services, QWidget *parent)
    : ContentView(services, Timing(), parent)
{
}

// The order matters towards the end: refreshSidebar writes to the avatar, the handle and the
// backdrop, and rebuildPage adds to the backdrop's layout, so all of these must be made before
// those two calls.
ContentView::ContentView(const Services &services, Timing timing, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_timing(timing)
{
    setObjectName(QStringLiteral("contentView"));
    setFixedSize(viewWidth, viewHeight);
    // Slim dark scroll bars for every page.
    setStyleSheet(QStringLiteral(
        "QScrollBar:vertical{background:transparent;width:6px;margin:0;}"
        "QScrollBar::handle:vertical{background:rgba(255,255,255,0.18);border-radius:3px;min-height:24px;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"));

#ifdef FG_HAS_NIMBO_VIEW
    // The page comes back without a parent, and buildPage gives it one. Without a manager there is
    // no page.
    makeNimboView = [](NimboManager *manager, const QString &username, const QString &fullName,
                       const QString &avatar, const QString &token, std::function<void()> onBack,
                       std::function<void(std::function<void(bool)>)> onTest) -> QWidget * {
        if (!manager)
            return nullptr;
        return new NimboView(manager, username, fullName, avatar, token, std::move(onBack), std::move(onTest));
    };
#endif
    openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    installDefaultHooks();
    // The call and room panels live for the whole run and may open before
    // this view is ever on screen (a link from the desktop): they get this
    // view's post, invite and contact hooks now, once.
    installPanelHooks();
    // The keyboard hook can run when the session's keys can be read (X11 raw
    // events, or the keyboard devices on Wayland).
    auto hook = std::make_shared<std::shared_ptr<KeyboardHook>>();
    // The hook is made at the first question and then kept. The outer shared pointer is a slot
    // that copies of this function have in common, so copying the function does not create a
    // second hook. It also lets the lambda fill the slot without being mutable.
    accessibilityTrusted = [hook] {
        if (!*hook)
            *hook = SessionKeyboardHook::create();
        return (*hook)->isTrusted();
    };

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(buildMasthead());
    stack->addWidget(new UpdateBanner(m_services.updateChecker, this));

    auto *mainRow = new QWidget(this);
    mainRow->setObjectName(QStringLiteral("mainRow"));
    auto *row = new QHBoxLayout(mainRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSidebar());
    m_content = new ContentBackdrop(mainRow);
    m_content->setObjectName(QStringLiteral("contentArea"));
    auto *contentLayout = new QVBoxLayout(m_content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_content, 1);
    stack->addWidget(mainRow, 1);
    // The main row's hairline frame lies over everything in the row.
    m_mainRow = mainRow;
    // The frame is a child of the row but not in its layout, so nothing sizes it except
    // eventFilter. It lets the mouse through, as it would otherwise take the clicks meant for the
    // sidebar and the page.
    m_mainRowFrame = new QWidget(mainRow);
    m_mainRowFrame->setObjectName(QStringLiteral("mainRowFrame"));
    m_mainRowFrame->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_mainRowFrame->setAttribute(Qt::WA_StyledBackground);
    m_mainRowFrame->setStyleSheet(QStringLiteral("#mainRowFrame{border:1px solid %1;border-radius:3px;background:transparent;}")
                                      .arg(ShellStyle::css(ShellStyle::alpha(Theme::silver(), 0.2))));
    // Installed only after both pointers are set, because the filter uses them at the first resize
    // or added child.
    mainRow->installEventFilter(this);

    if (auto *account = m_services.account) {
        // Both signals have the same signature, which lets one loop connect them. They refresh the
        // sidebar only; the page on screen is not rebuilt.
        for (auto sig : {&FloopAccount::usernameChanged, &FloopAccount::profileChanged})
            connect(account, sig, this, &ContentView::refreshSidebar);
    }
    // Called directly rather than through selectTab, so the first state goes up without a
    // viewStateChanged.
    refreshSidebar();
    rebuildPage();
}

ContentView::~ContentView() = default;

// Sets the hooks that need a service only where that service was given; the others are left alone,
// and callers test for an empty hook. The closures hold weak pointers because a copy of a hook can
// outlive the view.
void ContentView::installDefaultHooks()
{
    QPointer<ContentView> self(this);
    makeContactPicker = [self](const ContactPickerRequest &request, QWidget *parent) -> QWidget * {
        if (!self)
            return nullptr;
        const Services &s = self->m_services;
        // A picker cannot work without these three. The null result leaves the picker pointer
        // empty in refreshPickers, with its flag still set, so the next refresh asks again.
        if (!s.chatManager || !s.callManager || !s.account)
            return nullptr;
        auto *picker = new ContactPickerView(s.chatManager, s.callManager, s.account, request.password,
                                             request.mode, parent);
        picker->onConfirmInvite = request.onConfirmInvite;
        picker->onCopyLinkOnly = request.onCopyLinkOnly;
        picker->onDismiss = request.onDismiss;
        // The services are looked up when the picker calls this, not when it is made, and the view
        // may have gone by then.
        picker->openCallPanel = [self] {
            if (!self)
                return;
            const Services &s = self->m_services;
            if (s.callWindow && s.callManager)
                s.callWindow->open(s.callManager, s.recorder, s.cameraManager, std::nullopt);
        };
        picker->closeCallPanel = [self] {
            if (self && self->m_services.callWindow)
                self->m_services.callWindow->close();
        };
        return picker;
    };
    if (SfuRoomManager *room = m_services.sfuRoomManager) {
        QPointer<SfuRoomManager> weakRoom(room);
        sfuParticipantLink = [weakRoom]() -> std::optional<QString> {
            return weakRoom ? weakRoom->participantLink() : std::nullopt;
        };
        postRoomRecording = [self, weakRoom](const QString &password, const QString &username,
                                             const QString &privacy) {
            if (self && weakRoom)
                weakRoom->postAsFloop(password, username, self->m_services.cameraManager, self->m_services.uploader,
                                      privacy);
        };
        // Opening needs both the manager and the window. With a manager alone, the link and post
        // hooks above are still set.
        if (m_services.sfuRoomWindow) {
            openSfuRoom = [self, weakRoom](SfuRoomMode mode, const QString &hostName, const QString &hostFullName,
                                           const QString &hostAvatar) {
                if (self && weakRoom && self->m_services.sfuRoomWindow)
                    self->m_services.sfuRoomWindow->open(mode, weakRoom, self->m_services.recorder,
                                                         self->m_services.cameraManager, hostName, hostFullName,
                                                         hostAvatar, std::nullopt);
            };
        }
    }
    if (m_services.callManager) {
        // One hook serves two cases. An open file posts that recent recording; a null one posts
        // the call's own recording. postRecentRecording passes the file, and the call window's
        // plain post callback passes null.
        postCallRecording = [self](const QString &password, const QString &username, const QString &privacy,
                                   std::shared_ptr<const RegularFile> recordingOverride,
                                   const std::optional<QByteArray> &thumbOverride) {
            if (!self || !self->m_services.callManager)
                return;
            CallManager *call = self->m_services.callManager;
            if (recordingOverride)
                call->postRecentAsFloop(password, username, self->m_services.cameraManager, self->m_services.uploader,
                                        privacy, std::move(recordingOverride), thumbOverride);
            else
                call->postAsFloop(password, username, self->m_services.cameraManager, self->m_services.uploader,
                                  privacy, std::nullopt, thumbOverride);
        };
    }
}

QWidget *ContentView::buildMasthead()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("masthead"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 6);
    // The version is read once, while the bar is built, so the application's version must be set
    // before the view is made, as AppMain::run does.
    auto *text = ShellStyle::label(QStringLiteral("FLOOP-GRIP / ISSUE ") + versionString(),
                                   ShellStyle::font(8, QFont::DemiBold, 2), ShellStyle::alpha(Theme::silver(), 0.5),
                                   bar);
    text->setObjectName(QStringLiteral("mastheadText"));
    row->addWidget(text);
    row->addStretch(1);
    return bar;
}

QWidget *ContentView::buildSidebar()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("sidebar"));
    bar->setFixedWidth(sidebarWidth);
    auto *col = new QVBoxLayout(bar);
    col->setContentsMargins(0, 0, 0, 16);
    col->setSpacing(12);
    col->addSpacing(10);
    // Each entry fills either the symbol or the emoji and leaves the other empty. The buttons
    // appear in the order of this table, whatever the order of the enum.
    struct Def {
        SidebarTab tab;
        const char *symbol;
        QString emoji;
        const char *label;
    };
    const Def defs[] = {{SidebarTab::calls, "house.fill", QString(), "Home"},
                        {SidebarTab::nimbo, "", ShellStyle::agentEmoji(), "Nimbo"},
                        {SidebarTab::library, "square.grid.2x2.fill", QString(), "Library"}};
    for (const Def &d : defs) {
        auto *b = new SidebarButton(QLatin1String(d.symbol), d.emoji, QLatin1String(d.label), bar);
        b->setObjectName(QStringLiteral("tab.") + rawValue(d.tab));
        // This property is how refreshSidebar and focusNextPrevChild recognise the button of the
        // selected tab.
        b->setProperty("tab", rawValue(d.tab));
        // A copy for the closure: the table and the loop's reference are gone when a click comes.
        const SidebarTab tab = d.tab;
        connect(b, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
        col->addWidget(b, 0, Qt::AlignHCenter);
        m_tabButtons.append(b);
    }
    col->addStretch(1);

    auto *avatarButton = new QPushButton(bar);
    avatarButton->setObjectName(QStringLiteral("avatarButton"));
    avatarButton->setFlat(true);
    avatarButton->setCursor(Qt::PointingHandCursor);
    avatarButton->setFixedWidth(sidebarWidth);
    avatarButton->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;}"));
    auto *inner = new QVBoxLayout(avatarButton);
    inner->setContentsMargins(1, 0, 0, 0);
    inner->setSpacing(3);
    m_avatar = new ProfileAvatar(32, avatarButton);
    m_avatar->setObjectName(QStringLiteral("profileAvatar"));
    inner->addWidget(m_avatar, 0, Qt::AlignHCenter);
    m_handle = ShellStyle::label(QStringLiteral("@"), ShellStyle::font(9), Theme::silver(), avatarButton);
    m_handle->setObjectName(QStringLiteral("avatarHandle"));
    m_handle->setAlignment(Qt::AlignHCenter);
    m_handle->setAttribute(Qt::WA_TransparentForMouseEvents);
    inner->addWidget(m_handle);
    // A push button takes its size hint from its own text and icon, not from a layout inside it,
    // so the height is added up by hand: the avatar's 32, the spacing's 3 and the handle's line. A
    // handle 12 pixels high gives 47. A change to the avatar's size or the spacing must be made
    // here too.
    avatarButton->setFixedHeight(32 + 3 + m_handle->sizeHint().height());
    connect(avatarButton, &QPushButton::clicked, this, &ContentView::toggleSettings);
    col->addWidget(avatarButton, 0, Qt::AlignHCenter);
    return bar;
}

// Brings the sidebar and the backdrop in line with the current tab and account. It may be called
// at any time once the widgets exist. Without an account the handle is a bare "@", and without a
// profile the avatar's address is empty.
void ContentView::refreshSidebar()
{
    for (SidebarButton *b : std::as_const(m_tabButtons))
        b->setSelected(b->property("tab").toString() == rawValue(m_sidebarTab));
    const QString username = m_services.account ? m_services.account->username() : QString();
    QString avatarURL;
    if (m_services.account && m_services.account->profile())
        avatarURL = m_services.account->profile()->avatarURL;
    m_avatar->setContent(username, avatarURL);
    const QString handle = QStringLiteral("@") + username;
    // The handle is cut to the sidebar's width less 4 pixels and ends in an ellipsis when it is
    // longer; the tooltip keeps it whole.
    m_handle->setText(QFontMetrics(m_handle->font()).elidedText(handle, Qt::ElideRight, sidebarWidth - 4));
    m_handle->setToolTip(handle);
    // Cheap to repeat, since the backdrop ignores a name it already has. The picture follows the
    // tab even while the settings are open.
    m_content->setPicture(backdropName(m_sidebarTab));
}

// Also closes the settings, even when the tab pressed is the selected one. The picker flags stay
// as they are: refreshPickers drops the pickers away from Home and makes them again on return if
// their flags are still up.
void ContentView::selectTab(SidebarTab tab)
{
    m_sidebarTab = tab;
    m_showSettings = false;
    refreshSidebar();
    rebuildPage();
    emit viewStateChanged();
}

// The selected tab is not touched, so a second press goes back to the page the settings covered.
void ContentView::toggleSettings()
{
    m_showSettings = !m_showSettings;
    rebuildPage();
    emit viewStateChanged();
}

bool ContentView::focusNextPrevChild(bool next)
{
    // A widget hidden with the focus (a page that goes, a card removed) passes
    // it on as a Tab press would, and the first tab would show the keyboard's
    // mark while another is selected: the selected tab takes it, unmarked.
    QWidget *focused = QApplication::focusWidget();
    // A real Tab press comes from a widget that is still visible and falls through to Qt's own
    // order. Only a focus holder inside this view that has just been hidden takes this branch.
    if (focused && isAncestorOf(focused) && !focused->isVisible()) {
        for (SidebarButton *b : std::as_const(m_tabButtons))
            if (b->property("tab").toString() == rawValue(m_sidebarTab)) {
                b->setFocus(Qt::OtherFocusReason);
                return true;
            }
    }
    return QWidget::focusNextPrevChild(next);
}

void ContentView::rebuildPage()
{
    // Each page is built when it comes on screen; leaving it drops its own state.
    if (m_page) {
        // Hidden at once but deleted from the event loop, because the call may come from the page
        // itself: the settings page's sign-out ends up here. A hidden widget takes no room in the
        // layout, so the new page can fill the area before the old one is destroyed.
        m_page->hide();
        m_page->deleteLater();
    }
    m_page = buildPage();
    if (m_page) {
        m_content->layout()->addWidget(m_page);
        m_page->show();
    }
    // Comes after the new page is in place, as a picker needs a Home page beneath it.
    refreshPickers();
}

// The settings come before the tab. A null result is allowed and leaves the backdrop bare: it
// happens when a factory is unset or itself returns nothing.
QWidget *ContentView::buildPage()
{
    if (m_showSettings) {
        if (!makeSettingsView)
            return nullptr;
        QWidget *page = makeSettingsView(m_content, [this] { signOutAction(); });
        if (page)
            page->setObjectName(QStringLiteral("settingsPage"));
        return page;
    }
    switch (m_sidebarTab) {
    case SidebarTab::nimbo: {
        if (!makeNimboView)
            return nullptr;
        QString fullName, avatar;
        if (m_services.account && m_services.account->profile()) {
            fullName = m_services.account->profile()->fullName;
            avatar = m_services.account->profile()->avatarURL;
        }
        const QString username = m_services.account ? m_services.account->username() : QString();
        // The token is the one current when the page is built. The back action is a function that
        // does nothing rather than an empty one.
        QWidget *page = makeNimboView(m_services.nimboManager, username, fullName, avatar, floopPassword(), [] {},
                                      [this](std::function<void(bool)> done) { agentTestAction(std::move(done)); });
        if (page) {
            // Setting a parent hides a widget, which does no harm here because rebuildPage shows
            // the page afterwards.
            page->setParent(m_content);
            page->setObjectName(QStringLiteral("nimboPage"));
        }
        return page;
    }
    case SidebarTab::calls: {
        auto *page = new HomePage(this, m_content);
        page->setObjectName(QStringLiteral("homePage"));
        return page;
    }
    case SidebarTab::library: {
        // The shared library scans the recordings folder: only once the tab is first shown.
        if (!m_services.library)
            m_services.library = &NimboLibrary::shared();
        auto *page = new LibraryView(m_services.nimboManager, m_services.library, m_content);
        page->setObjectName(QStringLiteral("libraryPage"));
        page->setReelResetDelayMs(m_timing.reelResetDelayMs);
        // Looks the hook up at each click instead of copying it, so a hook replaced later takes
        // effect on a page already open.
        page->openUrl = [this](const QUrl &url) {
            if (openUrl)
                openUrl(url);
        };
        return page;
    }
    }
    return nullptr;
}

// What is returned is the account's access token. It is read anew at each call, so a caller that
// keeps the result keeps the token of that moment.
QString ContentView::floopPassword() const { return FloopAccount::currentAccessToken(); }

QString ContentView::versionString()
{
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

// Names left empty by the trimming are dropped and do not count. The host always comes first and
// is used untrimmed.
QString ContentView::makeGroupName(const QString &host, const QStringList &others)
{
    QStringList names;
    for (const QString &o : others) {
        // Spaces and tabs only: line breaks stay.
        int b = 0, e = o.size();
        // The name is the half-open range from b to e. For an all-blank name the first loop runs b
        // up to e, the second does nothing, and the empty range is skipped below.
        while (b < e && (o[b] == u' ' || o[b] == u'\t'))
            ++b;
        while (e > b && (o[e - 1] == u' ' || o[e - 1] == u'\t'))
            --e;
        if (e > b)
            names.append(o.mid(b, e - b));
    }
    // Up to three others are all named: host H with A, B and C gives "H, A, B, C". With a fourth,
    // D, it becomes "H, A, B and 2 others". The count is therefore never below 2 and the plural
    // always fits.
    if (names.size() <= 3)
        return (QStringList{host} + names).join(QStringLiteral(", "));
    return QStringList{host, names[0], names[1]}.join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           QString::number(names.size() - 2) + QStringLiteral(" others");
}

// ---- Actions ----

void ContentView::quickFloopAction()
{
    // The popover is told to close now, and the start follows after the delay. The timer belongs
    // to this view, so it does not fire once the view is destroyed.
    if (isPopoverShown && isPopoverShown() && closePopover)
        closePopover();
    QPointer<QuickFloop> quick(m_services.quickFloop);
    QPointer<ReelKeyTarget> reel(m_services.quickFloopReel);
    QTimer::singleShot(m_timing.quickFloopStartDelayMs, this, [quick, reel] {
        // The phases are checked when the start runs, not when the tile was pressed.
        if (!quick || quick->phase() != QuickFloop::Phase::idle)
            return;
        // The reel that the quick floop itself refers to counts first; the one from the services
        // stands in only when there is none. A busy reel drops the press without a message.
        ReelKeyTarget *busyReel = quick->reelDelegate ? quick->reelDelegate.data() : reel.data();
        if (busyReel && busyReel->isBusy())
            return;
        quick->activateNimbo();
    });
}

void ContentView::oneOnOneCallAction()
{
    // Set before the picker opens, because the call window's invite callback sends this name along
    // with the link.
    if (m_services.callManager && m_services.account)
        m_services.callManager->hostUsername = m_services.account->username();
    if (m_services.chatManager)
        m_services.chatManager->fetchContacts(floopPassword());
    setPickerFlags(true, m_showSfuInvitePicker);
}

void ContentView::roomInviteAction(SfuRoomMode mode)
{
    // Must be set before the flag goes up: refreshPickers reads it to choose between the group and
    // the voice picker.
    m_sfuInvitePickerMode = mode;
    if (m_services.chatManager)
        m_services.chatManager->fetchContacts(floopPassword());
    setPickerFlags(m_showContactPicker, true);
}

// Callers pass the flag they do not mean to change as it stands. The signal comes last, so a
// listener finds the pickers already matching the flags.
void ContentView::setPickerFlags(bool contact, bool sfu)
{
    m_showContactPicker = contact;
    m_showSfuInvitePicker = sfu;
    refreshPickers();
    emit viewStateChanged();
}

// Makes the pickers match the flags and the page. A picker already up is kept rather than rebuilt,
// so repeated calls do not lose what it holds.
void ContentView::refreshPickers()
{
    const bool onHome = !m_showSettings && m_sidebarTab == SidebarTab::calls && m_page;
    // The picker lays its own backdrop over the whole content area and centres its card.
    auto place = [this](QWidget *picker) {
        // The picker is not in the layout, so it is given its place by hand and raised above the
        // page.
        picker->setGeometry(m_content->rect());
        picker->show();
        picker->raise();
    };
    // A picker may be the caller of its own dismissal: drop it later.
    auto drop = [](QPointer<QWidget> &picker) {
        picker->hide();
        picker->deleteLater();
        // Cleared now, although the widget lives until the event loop deletes it, so a later
        // refresh can make a new one straight away.
        picker = nullptr;
    };
    // Dropping comes before the early return below, so that leaving Home takes the pickers down.
    if (!(onHome && m_showContactPicker) && m_contactPicker)
        drop(m_contactPicker);
    if (!(onHome && m_showSfuInvitePicker) && m_sfuPicker)
        drop(m_sfuPicker);
    if (!makeContactPicker || !onHome)
        return;
    if (m_showContactPicker && !m_contactPicker) {
        ContactPickerRequest request;
        request.mode = ContactPickerRequest::Mode::oneOnOne;
        request.password = floopPassword();
        request.onDismiss = [self = QPointer<ContentView>(this)] {
            if (self)
                self->setPickerFlags(false, self->m_showSfuInvitePicker);
        };
        m_contactPicker = makeContactPicker(request, m_content);
        if (m_contactPicker)
            place(m_contactPicker);
    }
    if (m_showSfuInvitePicker && !m_sfuPicker) {
        ContactPickerRequest request;
        request.mode = m_sfuInvitePickerMode == SfuRoomMode::video ? ContactPickerRequest::Mode::groupInvite
                                                                   : ContactPickerRequest::Mode::voiceInvite;
        request.password = floopPassword();
        QPointer<ContentView> self(this);
        // The mode is read when the hook runs.
        request.onConfirmInvite = [self](const QList<ContactPickerRequest::Recipient> &people) {
            if (self)
                self->startSfuRoomAndInvite(self->m_sfuInvitePickerMode, people);
        };
        // An empty list still opens the room and copies its link, but no chat is created. Like the
        // confirm hook, this one leaves the picker's flag up; only onDismiss lowers it.
        request.onCopyLinkOnly = [self] {
            if (self)
                self->startSfuRoomAndInvite(self->m_sfuInvitePickerMode, {});
        };
        request.onDismiss = [self] {
            if (self)
                self->setPickerFlags(self->m_showContactPicker, false);
        };
        m_sfuPicker = makeContactPicker(request, m_content);
        if (m_sfuPicker)
            place(m_sfuPicker); // drawn over the one-to-one picker
    }
}

// Unlike signOutAction, this leaves the settings flag and the page as they are.
void ContentView::sessionSignInAction()
{
    if (m_services.account)
        m_services.account->signOut();
    if (showOnboarding)
        showOnboarding();
}

void ContentView::signOutAction()
{
    if (m_services.account)
        m_services.account->signOut();
    // Lowered before the rebuild, which then shows the selected tab's page. That page is built
    // after the sign-out and so reads the account as the sign-out left it.
    m_showSettings = false;
    if (showOnboarding)
        showOnboarding();
    rebuildPage();
    emit viewStateChanged();
}

// Without a token or a chat manager the answer is false at once, before this returns. Otherwise
// the callback is handed on to the chat manager.
void ContentView::agentTestAction(std::function<void(bool)> done)
{
    const QString token = floopPassword();
    if (token.isEmpty() || !m_services.chatManager) {
        if (done)
            done(false);
        return;
    }
    m_services.chatManager->sendNimboNotification(agentTestMessage, token, std::move(done));
}

void ContentView::openLink(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // A bare word parses as a relative address without a scheme and stops here. A file address is
    // valid and has one, so it is the scheme test below that stops it. Both are dropped silently.
    if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return;
    // Posted links come from the platform: only web addresses are opened.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    if (openUrl)
        openUrl(url);
}

void ContentView::installPanelHooks()
{
    QPointer<ContentView> self(this);
    if (CallWindow *window = m_services.callWindow) {
        window->chatManager = m_services.chatManager;
        window->inviteContactCallback = [self](const FloopContact &contact) {
            if (!self || !self->m_services.callManager || !self->m_services.chatManager)
                return;
            const auto link = self->m_services.callManager->callURL();
            // A call that has no link yet sends nothing.
            if (!link)
                return;
            self->m_services.chatManager->sendCallLink(contact.roomId, *link, self->floopPassword(),
                                                       self->m_services.callManager->hostUsername);
        };
        window->postCallback = [self](const QString &privacy) {
            if (!self || !self->postCallRecording)
                return;
            const QString username = self->m_services.account ? self->m_services.account->username() : QString();
            // The null file selects the call's own recording, and no thumbnail is given in its
            // place.
            self->postCallRecording(self->floopPassword(), username, privacy, nullptr, std::nullopt);
        };
        window->postRecentCallback = [self](const RecentRecording &recording, const QString &privacy) {
            if (self)
                self->postRecentRecording(recording, privacy);
        };
    }
    if (SfuRoomWindow *room = m_services.sfuRoomWindow) {
        room->postCallback = [self](const QString &privacy) {
            if (!self || !self->postRoomRecording)
                return;
            const QString username = self->m_services.account ? self->m_services.account->username() : QString();
            self->postRoomRecording(self->floopPassword(), username, privacy);
        };
    }
}

void ContentView::postRecentRecording(const RecentRecording &recording, const QString &privacy)
{
    if (!postCallRecording)
        return;
    // Posted only when its name is the file itself: a name made a link to
    // another of the user's files is never posted. The file stays open from
    // here to the post, so a name swapped meanwhile changes nothing, and it
    // is sent a range at a time, never read whole.
    QString error;
    auto file = std::make_shared<RegularFile>();
    if (!file->open(recording.path, &error)) {
        // Never post another recording (the call's own) in its place.
        if (m_services.callManager)
            m_services.callManager->reportUnreadableRecording(recording, error, m_services.uploader);
        return;
    }
    // The thumbnail is optional: a missing path or a file that cannot be opened gives no value,
    // and the post goes on without it.
    const auto thumb = recording.thumbnailPath ? readWhole(*recording.thumbnailPath) : std::nullopt;
    const QString username = m_services.account ? m_services.account->username() : QString();
    postCallRecording(floopPassword(), username, privacy, std::move(file), thumb);
}

// Opens the room at once and deals with the link and the invitations after a delay. The recipients
// are copied into the timer's closure, since the picker that supplied them may be gone by then.
void ContentView::startSfuRoomAndInvite(SfuRoomMode mode, const QList<ContactPickerRequest::Recipient> &recipients)
{
    FloopAccount *account = m_services.account;
    const QString username = account ? account->username() : QString();
    // The username stands in for the full name only while there is no profile.
    QString fullName = username, avatar;
    if (account && account->profile()) {
        fullName = account->profile()->fullName;
        avatar = account->profile()->avatarURL;
    }
    if (openSfuRoom)
        openSfuRoom(mode, username, fullName, avatar);

    QPointer<ContentView> self(this);
    QPointer<ChatManager> chat(m_services.chatManager);
    QTimer::singleShot(m_timing.roomInviteDelayMs, this, [self, chat, recipients, username] {
        if (!self || !self->sfuParticipantLink)
            return;
        // Asked for once. If there is no link at this moment, the clipboard is left alone and
        // nobody is invited.
        const std::optional<QString> link = self->sfuParticipantLink();
        if (!link)
            return;
        QGuiApplication::clipboard()->clear();
        QGuiApplication::clipboard()->setText(*link);
        // The link is on the clipboard by now in either case; with no recipients the work ends
        // here.
        if (recipients.isEmpty() || !chat)
            return;
        QStringList ids, names;
        for (const auto &r : recipients) {
            ids.append(r.userId);
            names.append(r.displayName);
        }
        // A single recipient gives a chat with an empty name. Two, A and B, invited by H give "H,
        // A, B".
        const QString name = recipients.size() == 1 ? QString() : makeGroupName(username, names);
        QStringList quoted;
        for (const QString &n : names)
            quoted.append(QLatin1Char('"') + n + QLatin1Char('"'));
        Log::line(inviteComponent(), QStringLiteral("creating room with %1 recipients: [%2]")
                                         .arg(recipients.size())
                                         .arg(quoted.join(QStringLiteral(", "))));
        const QString token = self->floopPassword();
        const QString callURL = *link;
        // The reply holds the chat manager and copied values but not the view, so the invitations
        // still go out if the view is destroyed meanwhile.
        chat->createGroupChat(ids, name, token, [chat, recipients, callURL, token, username](std::optional<QString> roomId) {
            if (!chat)
                return;
            if (roomId) {
                Log::line(inviteComponent(), QStringLiteral("room created: ") + *roomId);
                chat->sendCallLink(*roomId, callURL, token, username);
                return;
            }
            Log::line(inviteComponent(), QStringLiteral("group creation failed, sending individual DMs"));
            // Each person is written to separately: in the room already known for them if there is
            // one, else by user id. Of three recipients with one known room, one gets the link by
            // room and two by user id.
            for (const auto &r : recipients) {
                if (r.roomId)
                    chat->sendCallLink(*r.roomId, callURL, token, username);
                else
                    chat->sendCallLinkToUser(r.userId, callURL, token, username);
            }
        });
    });
}

void ContentView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::metalBlack());
}

bool ContentView::eventFilter(QObject *watched, QEvent *event)
{
    // A child added later would lie above the frame, so the frame is raised again on that event as
    // well as on a resize. The event itself is passed on, not consumed.
    if (watched == m_mainRow && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
        m_mainRowFrame->setGeometry(m_mainRow->rect());
        m_mainRowFrame->raise();
    }
    return QWidget::eventFilter(watched, event);
}
