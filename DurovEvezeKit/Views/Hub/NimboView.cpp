// The agent hub's frame: its state, the routing of its content and the status
// poll that runs while it is on screen.
#include "NimboView.h"

#include "DekLook.h"
#include "FileManager.h"
#include "NimboHomeScreen.h"
#include "NimboManager.h"
#include "NimboPublicWishesFeed.h"
#include "NimboServerActions.h"
#include "NimboServerStatusBar.h"
#include "NimboWishDetailView.h"
#include "NimboWishesCard.h"

#include <QDesktopServices>
#include <QHideEvent>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// View state changes go through updateState, which edits m_state, runs refresh and then emits
// stateChanged; the manager's changed signal enters at refresh directly. refresh settles the
// status poll, redraws the header and lets reroute compare the wanted route with the shown one, so
// content is rebuilt only when they differ. On the home page the small functions here turn hub and
// manager state into each card's own struct, pushed again on those signals, while taps come back
// as signals. showEvent and hideEvent bracket the poll through appear and disappear.
NimboHomeScreen::State homeState(const NimboView::State &s) { return {s.feedTab, s.exampleIndex}; }

// A null manager reads as an unknown server, so the bar can be built before there is anything to
// ask.
NimboServerStatusBar::State statusBarState(const NimboView::State &s, const NimboManager *m)
{
    return {s.serverAction, m ? m->serverStatus().kind() : NimboServerStatus::Case::unknown};
}

NimboWishesCard::State wishesState(const NimboManager *m)
{
    if (!m)
        return {};
    return {m->allDispatches(), m->runningWishes().size()};
}

NimboPublicWishesFeed::State publicFeedState(const NimboManager *m)
{
    if (!m)
        return {};
    return {m->isLoadingPublicWishes(), m->publicWishes(), m->claimedClipIds()};
}
} // namespace

// Each palette colour is a function-local static: built on first use and then shared, so callers
// may keep the returned reference.
const QColor &NimboView::T::card()
{
    static const QColor c = DekLook::rgb(18, 18, 22);
    return c;
}
const QColor &NimboView::T::paper()
{
    static const QColor c = DekLook::rgb(244, 241, 234);
    return c;
}
const QColor &NimboView::T::muted()
{
    static const QColor c = DekLook::rgb(140, 136, 130);
    return c;
}
const QColor &NimboView::T::blue()
{
    static const QColor c = DekLook::rgb(120, 130, 255);
    return c;
}
const QColor &NimboView::T::purple()
{
    static const QColor c = DekLook::rgb(138, 125, 255);
    return c;
}
const QColor &NimboView::T::orange()
{
    static const QColor c = DekLook::rgb(234, 130, 56);
    return c;
}
const QColor &NimboView::T::runningGreen()
{
    static const QColor c = DekLook::rgb(52, 199, 89);
    return c;
}

const QList<NimboView::ExamplePrompt> &NimboView::examplePrompts() { return NimboHomeScreen::examplePrompts(); }

NimboView::NimboView(NimboManager *nimboManager, const QString &floopUsername, const QString &floopFullName,
                     const QString &floopAvatarURL, const QString &floopToken, std::function<void()> onBack,
                     std::function<void(std::function<void(bool)>)> onTestFloopChat, QWidget *parent)
    : QWidget(parent),
      openURL([](const QUrl &url) { QDesktopServices::openUrl(url); }),
      revealFile([](const QString &path) { FileManager::revealFile(path); }),
      m_manager(nimboManager),
      m_floopUsername(floopUsername),
      m_floopFullName(floopFullName),
      m_floopAvatarURL(floopAvatarURL),
      m_floopToken(floopToken),
      m_onBack(std::move(onBack)),
      m_onTestFloopChat(std::move(onTestFloopChat)),
      m_makeTriggerView(defaultTriggerViewFactory()),
      m_makeOnboardingView(defaultOnboardingViewFactory())
{
    setObjectName(QStringLiteral("NimboView"));
    // Dark scheme, but no background of its own: the host's shows through.
    DekLook::applyDarkScheme(this, T::paper());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // The header must exist before the first refresh, which uses its widgets unchecked, and must
    // enter the column first, because reroute appends the content below it.
    m_column->addWidget(buildHeader());
    if (m_manager)
        connect(m_manager, &NimboManager::changed, this, &NimboView::refresh);
    // m_onScreen is still false here, so this pass builds the first screen and records the setup
    // state but starts no poll; appear does that.
    refresh();
}

NimboView::~NimboView()
{
    // QObject would drop this connection too, but only in its own destructor, after the members
    // refresh uses are gone.
    if (m_manager)
        disconnect(m_manager, nullptr, this, nullptr);
    // A hub destroyed while visible gets no call to its own hideEvent, since the base destructor
    // no longer dispatches to this class, so the poll is stopped here.
    if (m_onScreen)
        disappear();
}

// The signal comes last, so listeners see a settled route. A page replaced by this change is
// hidden by then but lives until the event loop deletes it, so its cards can still receive the
// signal.
void NimboView::updateState(const std::function<void(State &)> &change)
{
    change(m_state);
    refresh();
    emit stateChanged();
}

NimboManager *NimboView::diagnosticsManager() const { return m_manager; }

// Results is the base of State, so the change writes straight into m_state by reference, with no
// copy to merge back.
void NimboView::updateDiagnostics(const std::function<void(NimboDiagnostics::Results &)> &change)
{
    updateState([&](State &s) { change(s); });
}

NimboManager *NimboView::serverActionsManager() const { return m_manager; }

// An empty optional clears the action. The status bar picks up either value through stateChanged.
void NimboView::setServerAction(const std::optional<QString> &action)
{
    updateState([&](State &s) { s.serverAction = action; });
}

// The order is the priority when several flags are set. With showTrigger and selectedDispatch both
// set the trigger screen shows, and closing it uncovers the wish rather than the home screen.
NimboView::Route NimboView::route() const
{
    if (m_state.showTrigger)
        return Route::trigger;
    if (m_state.selectedDispatch)
        return Route::wishDetail;
    if (m_state.showNimboSettings)
        return Route::settings;
    if (!m_manager || m_manager->config().setupComplete != true)
        return Route::onboarding;
    return Route::main;
}

void NimboView::setScreenFactories(TriggerViewFactory trigger, OnboardingViewFactory onboarding)
{
    m_makeTriggerView = std::move(trigger);
    m_makeOnboardingView = std::move(onboarding);
    // Forgetting the shown route makes the match in reroute fail although route() is unchanged, so
    // the old screen is dropped and the new builder called. Other screens stay as they are.
    if (m_shownRoute == Route::trigger || m_shownRoute == Route::onboarding)
        m_shownRoute.reset();
    refresh();
}

void NimboView::refresh()
{
    // The setup finishing while the hub shows starts the poll, as appearing does.
    const bool setupComplete = m_manager && m_manager->config().setupComplete == true;
    // This fires only on the step from incomplete to complete, and only if no timer is held, so a
    // poll already running is not started twice.
    if (m_onScreen && setupComplete && !m_setupSeenComplete && !m_manager->statusTimer) {
        // Set before the call: if starting the poll emits changed, the nested refresh finds the
        // flag true and skips this branch.
        m_setupSeenComplete = true;
        m_manager->startStatusPolling();
    }
    // A setup that becomes incomplete clears the flag, which arms the branch above for the next
    // completion.
    m_setupSeenComplete = setupComplete;
    refreshHeader();
    reroute();
    refreshTokenBanner();
    refreshActivityLog();
}

void NimboView::reroute()
{
    // Hiding a screen runs its disappear actions, whose manager writes call back here.
    if (m_rerouting)
        return;
    // A nested call returns at once and loses nothing, because the loop below reads route() afresh
    // on every pass. The guard resets the flag on leaving.
    QScopedValueRollback<bool> guard(m_rerouting, true);
    // Going from home to a wish takes three passes: the first hides the home page, the second
    // builds the wish screen, the third finds a match and returns.
    for (;;) {
        const Route r = route();
        const QString clipId = m_state.selectedDispatch ? m_state.selectedDispatch->clipId : QString();
        // For a wish the clip id must match too, so choosing another wish rebuilds the screen,
        // while a newer copy of the same wish keeps it.
        if (m_content && m_shownRoute == r && (r != Route::wishDetail || clipId == m_shownClipId))
            return;
        if (QWidget *old = m_content) {
            // Hidden now, so its disappear actions run; it may be the caller (a back
            // button), so it is deleted once control returns to the event loop.
            m_content = nullptr;
            m_column->removeWidget(old);
            old->hide();
            old->deleteLater();
            // Hiding may have changed the state, so the route is worked out again instead of
            // building for the old r.
            continue;
        }
        m_shownRoute = r;
        m_shownClipId = clipId;
        m_content = buildRoute(r);
        m_column->addWidget(m_content, 1);
        // The loop checks once more after this, so a state change made while building or showing
        // is honoured in the same call.
        m_content->show();
    }
}

QWidget *NimboView::buildRoute(Route r)
{
    // The callbacks are handed to other screens and may outlive the hub; the QPointer turns null
    // with it, and they then do nothing.
    QPointer<NimboView> self(this);
    QWidget *screen = nullptr;
    switch (r) {
    case Route::trigger:
        if (m_makeTriggerView)
            screen = m_makeTriggerView(m_manager, [self] {
                if (self)
                    self->updateState([](State &s) { s.showTrigger = false; });
            });
        break;
    case Route::wishDetail:
    {
        // Dereferencing is valid because route() gives wishDetail only while selectedDispatch is
        // set.
        auto *detail = new NimboWishDetailView(*m_state.selectedDispatch, m_manager, m_floopUsername, [self] {
            if (self)
                self->updateState([](State &s) { s.selectedDispatch.reset(); });
        });
        // Pages open the way the hub opens them.
        detail->openURL = [self](const QUrl &url) {
            // The hub's openURL is looked up at each call, so replacing it later also affects a
            // wish screen already open.
            if (self && self->openURL)
                self->openURL(url);
        };
        screen = detail;
        break;
    }
    case Route::onboarding:
        if (m_makeOnboardingView)
            screen = m_makeOnboardingView(m_manager, m_floopUsername, m_floopToken);
        break;
    case Route::settings:
    case Route::main: {
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        DekLook::clearBackground(scroll);
        DekLook::clearBackground(scroll->viewport());
        QWidget *inner = r == Route::settings ? nimboSettingsContent() : mainContent();
        DekLook::clearBackground(inner);
        scroll->setWidget(inner);
        scroll->setObjectName(r == Route::settings ? QStringLiteral("settingsPage") : QStringLiteral("mainPage"));
        return scroll;
    }
    }
    // A screen whose builder is not installed leaves the area empty.
    if (!screen)
        screen = new QWidget;
    screen->setObjectName(screen->objectName().isEmpty()
                              ? (r == Route::trigger      ? QStringLiteral("triggerScreen")
                                 : r == Route::onboarding ? QStringLiteral("onboardingScreen")
                                                          : QStringLiteral("wishDetailScreen"))
                              : screen->objectName());
    return screen;
}

// The home screen (wishes, public wishes, server status bar and the
// run-on-a-floop entry) fills this slot.
QWidget *NimboView::mainContent()
{
    auto *slot = new QWidget;
    slot->setObjectName(QStringLiteral("mainContent"));
    auto *column = new QVBoxLayout(slot);
    column->setContentsMargins(0, 0, 0, 0);
    // The cards are built and fed here; the screen only places them and reports
    // its own taps, and each card only asks.
    auto *statusBar = new NimboServerStatusBar(statusBarState(m_state, m_manager));
    auto *wishes = new NimboWishesCard(wishesState(m_manager));
    auto *publicFeed = new NimboPublicWishesFeed(publicFeedState(m_manager));
    // The bar mixes hub state (the running action) with manager state (the server status), so it
    // is fed from both signals.
    const auto feedStatusBar = [this, statusBar] { statusBar->setState(statusBarState(m_state, m_manager)); };
    // The card is the context object, so the connection ends with the card and the captured raw
    // pointer is not used after it is deleted.
    connect(this, &NimboView::stateChanged, statusBar, feedStatusBar);
    if (m_manager) {
        connect(m_manager, &NimboManager::changed, statusBar, feedStatusBar);
        connect(m_manager, &NimboManager::changed, wishes, [this, wishes] { wishes->setState(wishesState(m_manager)); });
        connect(m_manager, &NimboManager::changed, publicFeed,
                [this, publicFeed] { publicFeed->setState(publicFeedState(m_manager)); });
    }
    connect(statusBar, &NimboServerStatusBar::startOrStopRequested, this, [this] { NimboServerActions::startOrStop(this); });
    connect(statusBar, &NimboServerStatusBar::restartRequested, this, [this] { NimboServerActions::restartServer(this); });
    connect(wishes, &NimboWishesCard::cancelAllRequested, this, [this] {
        if (m_manager)
            m_manager->cancelAllWishes();
    });
    // The hub keeps its own copy of the wish. Storing it reroutes at once and hides this page
    // while its signal is still running, which the deferred deletion in reroute allows.
    connect(wishes, &NimboWishesCard::wishChosen, this,
            [this](const NimboDispatch &wish) { updateState([&](State &s) { s.selectedDispatch = wish; }); });
    connect(publicFeed, &NimboPublicWishesFeed::refreshRequested, this, [this] {
        if (m_manager)
            m_manager->fetchPublicWishes();
    });
    connect(publicFeed, &NimboPublicWishesFeed::watchRequested, this, [this](const QUrl &url) {
        if (openURL)
            openURL(url);
    });
    connect(publicFeed, &NimboPublicWishesFeed::claimRequested, this, &NimboView::claimPublicWish);
    auto *home = new NimboHomeScreen(m_manager, {statusBar, wishes, publicFeed}, homeState(m_state));
    connect(this, &NimboView::stateChanged, home, [this, home] { home->setState(homeState(m_state)); });
    connect(home, &NimboHomeScreen::runOnFloopRequested, this,
            [this] { updateState([](State &s) { s.showTrigger = true; }); });
    // The chosen tab is kept in m_state and returns through stateChanged, so it survives the page
    // being rebuilt after a visit to another screen.
    connect(home, &NimboHomeScreen::feedTabChosen, this,
            [this](FeedTab tab) { updateState([tab](State &s) { s.feedTab = tab; }); });
    connect(home, &NimboHomeScreen::exampleChosen, this,
            [this](int index) { updateState([index](State &s) { s.exampleIndex = index; }); });
    column->addWidget(home);
    column->addStretch(1);
    return slot;
}

void NimboView::claimPublicWish(const NimboFloop &floop)
{
    if (!m_manager)
        return;
    m_manager->claimWish(floop);
    // The wish list is read again only after the server answers: the new wish
    // opens as soon as a list holding it arrives, within a bounded wait. The
    // watch lives on the hub, so it runs even when the Public tab is gone by then.
    QPointer<NimboView> hub(this);
    const QString clipId = floop.clipId;
    // watch is the context of both the connection and the timer below, so deleting it ends both,
    // and as a child of the hub it cannot outlive it.
    auto *watch = new QObject(this);
    auto look = [hub, clipId, watch] {
        if (!hub || !hub->m_manager)
            return;
        for (const NimboDispatch &d : hub->m_manager->allDispatches())
            if (d.clipId == clipId) {
                // Copied first, because updateState runs other code before this function returns.
                const NimboDispatch wish = d;
                watch->deleteLater();
                // deleteLater acts only back in the event loop; cutting the connection now keeps a
                // changed signal raised by updateState from opening the wish a second time.
                QObject::disconnect(hub->m_manager.data(), nullptr, watch, nullptr);
                hub->updateState([&](State &s) { s.selectedDispatch = wish; });
                return;
            }
    };
    connect(m_manager.data(), &NimboManager::changed, watch, look);
    // At the end of the wait, one last look (the list may not have changed at all).
    QTimer::singleShot(NimboPublicWishesFeed::timing().claimWaitMs, watch, [look, watch] {
        look();
        watch->deleteLater();
    });
}

void NimboView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as restoring a minimised window, and do
    // not count as appearing.
    if (!event->spontaneous() && !m_onScreen)
        appear();
}

void NimboView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Likewise, minimising the window leaves the poll running.
    if (!event->spontaneous() && m_onScreen)
        disappear();
}

void NimboView::appear()
{
    // Both flags are set before the poll starts, so a refresh raised by that call does not see a
    // fresh completion and start it again.
    m_onScreen = true;
    m_setupSeenComplete = m_manager && m_manager->config().setupComplete == true;
    if (m_setupSeenComplete)
        m_manager->startStatusPolling();
    NimboDiagnostics::runPendingCheck(this);
}

void NimboView::disappear()
{
    // Cleared first, so a refresh during the shutdown cannot restart the poll.
    m_onScreen = false;
    if (!m_manager)
        return;
    // Straight on the manager's stored timer: the poll runs only while the hub shows.
    if (QTimer *timer = m_manager->statusTimer) {
        timer->stop();
        timer->deleteLater();
    }
    // refresh takes a non-null statusTimer as a running poll, so the stopped timer must not stay
    // visible there until it is deleted.
    m_manager->statusTimer = nullptr;
}
