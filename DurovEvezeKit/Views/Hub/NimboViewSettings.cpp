// The hub's settings page with its cards, the token-expired banner and the
// activity log card.
#include "NimboView.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekCappedScroll.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboChromeCard.h"
#include "NimboDebugExport.h"
#include "NimboHubCards.h"
#include "NimboManager.h"
#include "NimboNotificationsCard.h"
#include "NimboServerCard.h"
#include "NimboTelegramSetupFlow.h"
#include "NimboToolsCard.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

namespace {
// Height limit handed to the log's scroll area, so a long log scrolls inside its card instead of
// stretching the settings page.
constexpr int kLogMaxHeight = 200;

// Asks the app for a fresh token and hands it to the agent; the banner's busy
// flag comes down whatever happened.
QCoro::Task<> manualTokenRefresh(QPointer<NimboView> view, QPointer<NimboManager> manager)
{
    // Stays empty when there is no manager, no callback or no token from the app. In each of these
    // cases nothing is sent to the agent and the code goes straight on to the busy flag.
    std::optional<QString> token;
    if (manager && manager->refreshAndPushToken) {
        // A copy held in the coroutine's own frame. A callable that is itself a coroutine reads
        // its captures from the callable object, so that object has to live until the await below
        // is over, even if the manager goes away first.
        const auto callback = manager->refreshAndPushToken;
        QCoro::Task<std::optional<QString>> pending = callback();
        token = co_await pending;
    }
    // The manager is tested again because it can be destroyed while the app fetches the token. The
    // QPointer then reads null.
    if (token && manager) {
        // With no username in the config the agent gets an empty string along with the token.
        const QString username = manager->config().floopUsername.value_or(QString());
        manager->syncAuth(*token, username);
        manager->pushAuthToken(*token);
    }
    // The hub may have been closed during the wait, and then there is no flag left to clear.
    if (view)
        view->updateState([](NimboView::State &s) { s.isManuallyRefreshing = false; });
}

// An empty, unframed place in the page's column that a card fills.
QWidget *emptySlot(const QString &name)
{
    // The slot has no parent yet. It gets one when the caller puts it into the page's column, and
    // from then on the page owns it.
    auto *slot = new QWidget;
    slot->setObjectName(name);
    auto *column = new QVBoxLayout(slot);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Not capped at its size hint: a card with wrapped texts needs its height
    // for the page's width, which can be more than the hint (the page's
    // closing stretch takes the spare room, not the slots).
    slot->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Out of the column until a card fills it, so it adds no spacing.
    slot->setVisible(false);
    return slot;
}

// The values are matched to the card's State by position, so their order here must follow the
// order of its fields. The browser binary is looked up on disk at every call, which lets the card
// notice an install or a removal at the next change signal. Without a manager the card gets a
// default State.
NimboChromeCard::State chromeState(const NimboManager *m)
{
    if (!m)
        return {};
    return {m->needsChromiumMigration(), QFileInfo::exists(NimboManager::chromiumBinary()), m->isInstallingChromium(),
            m->isCheckingLogins(), m->serviceStatuses()};
}

// The click handler drops the returned task. A QCoro task starts at once and runs on without its
// handle, so the pointer is taken by value and lives in the coroutine's frame.
QCoro::Task<> migrateToChromium(QPointer<NimboManager> m)
{
    if (m)
        co_await m->migrateToChromium();
}

QCoro::Task<> installChromium(QPointer<NimboManager> m)
{
    try {
        if (m)
            co_await m->installChromium();
    } catch (const std::exception &) {
        // The manager's activity log tells what went wrong; the card just offers the button again.
    }
}

// The token is taken by value because the caller's string is a local that is gone by the time the
// awaited request finishes.
QCoro::Task<> fetchBotName(QPointer<NimboManager> m, QString token)
{
    if (m)
        co_await m->fetchBotUsername(token);
}

// Positional as well: test message sent, setup open, setup under way. The last one is true for the
// steps between the two ends, so testing gives true while intro and done give false.
NimboNotificationsCard::State notificationsState(const NimboView::State &s)
{
    using Step = NimboView::TelegramSetupStep;
    return {s.floopChatTestSent, s.showTelegramSetup,
            s.telegramStep != Step::intro && s.telegramStep != Step::done};
}
} // namespace

QLabel *NimboView::sectionLabel(const QString &text) const
{
    return NimboHubCards::sectionLabel(text);
}

// Builds a new page each time and returns it without a parent, so the caller has to place it. The
// cards keep themselves current through signals, while the banner and the log are filled by the
// two refresh calls at the end.
QWidget *NimboView::nimboSettingsContent()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("nimboSettingsContent"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(12, 0, 12, 14);
    column->setSpacing(10);
    column->addWidget(serverCard());
    column->addWidget(chromeCard());
    column->addWidget(notificationsCard());
    column->addWidget(toolsCard());
    column->addWidget(activityLogCard());
    column->addStretch(1);
    // These two work on widgets that serverCard() and activityLogCard() have just stored in
    // members. Called any earlier, they would find nothing to fill, or widgets of a page built
    // before.
    refreshTokenBanner();
    refreshActivityLog();
    return page;
}

namespace {
// Needs a manager that is not null, which the caller checks first. The list of repairable rows is
// left empty here, because finding it takes the hub itself and not just its state.
NimboServerCard::State serverCardState(const NimboView::State &s, NimboManager *m)
{
    NimboServerCard::State card;
    card.status = m->serverStatus();
    card.version = m->nimboServerVersion();
    // With no model chosen yet the card shows "sonnet" as the selected one.
    card.selectedModel = m->config().preferredModel.value_or(QStringLiteral("sonnet"));
    card.serverAction = s.serverAction;
    card.diagnostics = s;
    card.installingServer = m->isInstallingServer();
    return card;
}
} // namespace

// The server card (state, model, start and stop, diagnostics) is built around
// the token banner: its rows above the banner go first in this slot, its
// diagnostics after it.
QWidget *NimboView::serverCard()
{
    QWidget *slot = emptySlot(QStringLiteral("serverCard"));
    // tokenExpiredBanner() also stores the banner's parts in members, so refreshTokenBanner() can
    // still reach them once the banner sits inside this card.
    auto *card = new NimboServerCard(tokenExpiredBanner());
    auto show = [this, card] {
        if (!m_manager)
            return;
        // The state is put together from scratch on every signal, so nothing from an earlier
        // health check lingers in the card.
        NimboServerCard::State state = serverCardState(m_state, m_manager);
        // A row counts as repairable when its check failed and a fix is known for its name. A
        // failed row without a fix is still among the diagnostics but is not added to this list.
        for (const HealthResult &row : m_state.healthResults)
            if (!row.ok && NimboDiagnostics::fixAction(this, row.name))
                state.repairable.append(row.name);
        card->setState(state);
    };
    show();
    // The card is the context object of both connections, so they end when it is deleted and the
    // captured pointer is not used after that. The manager is listened to as well, since its
    // server status can change without any change in the hub's state.
    connect(this, &NimboView::stateChanged, card, show);
    if (m_manager)
        connect(m_manager, &NimboManager::changed, card, show);
    connect(card, &NimboServerCard::modelChosen, this, [this](const QString &model) {
        if (m_manager)
            m_manager->setPreferredModel(model);
    });
    connect(card, &NimboServerCard::startStopRequested, this, [this] { NimboServerActions::startOrStop(this); });
    connect(card, &NimboServerCard::restartRequested, this, [this] { NimboServerActions::restartServer(this); });
    connect(card, &NimboServerCard::diagnosticsRequested, this, [this] { NimboDiagnostics::runHealthCheck(this); });
    // The fix is looked up again at the click instead of being kept from the last update, so a row
    // that no longer has one does nothing.
    connect(card, &NimboServerCard::fixRequested, this, [this](const QString &row) {
        if (auto repair = NimboDiagnostics::fixAction(this, row))
            repair();
    });
    connect(card, &NimboServerCard::reinstallAllRequested, this, [this] { NimboDiagnostics::reinstallAll(this); });
    connect(card, &NimboServerCard::testRequested, this, [this] { NimboDiagnostics::runNimboTest(this); });
    slot->layout()->addWidget(card);
    slot->setVisible(true);
    return slot;
}

// Slot of the agent browser and service-logins card.
QWidget *NimboView::chromeCard()
{
    QWidget *slot = emptySlot(QStringLiteral("chromeCard"));
    auto *card = new NimboChromeCard(chromeState(m_manager));
    // Reads the manager anew at each signal. As with the server card, the card is the context, so
    // the feed stops when the card goes.
    const auto feed = [this, card] { card->setState(chromeState(m_manager)); };
    connect(this, &NimboView::stateChanged, card, feed);
    if (m_manager)
        connect(m_manager, &NimboManager::changed, card, feed);
    // Each time the card appears the logins are checked again. The bot's name is asked for just
    // when a token is stored and no name is known yet, so coming back to the page does not repeat
    // that request.
    connect(card, &NimboChromeCard::appeared, this, [this] {
        NimboManager *m = m_manager;
        if (!m)
            return;
        m->checkServiceLogins();
        const QString token = m->config().telegramBotToken.value_or(QString());
        if (!token.isEmpty() && !m->telegramBotUsername())
            fetchBotName(m, token);
    });
    connect(card, &NimboChromeCard::switchToChromiumRequested, this, [this] { migrateToChromium(m_manager); });
    connect(card, &NimboChromeCard::installChromiumRequested, this, [this] {
        // The manager knows whether a download runs, also one another hub started.
        if (m_manager && !m_manager->isInstallingChromium())
            installChromium(m_manager);
    });
    connect(card, &NimboChromeCard::openBrowserRequested, this, [this] {
        if (m_manager)
            m_manager->launchNimboChrome();
    });
    connect(card, &NimboChromeCard::resetBrowserRequested, this, [this] {
        if (m_manager)
            m_manager->resetNimboChrome();
    });
    connect(card, &NimboChromeCard::refreshLoginsRequested, this, [this] {
        if (m_manager)
            m_manager->checkServiceLogins();
    });
    connect(card, &NimboChromeCard::loginPageRequested, this, [this](const QString &url) {
        if (m_manager)
            m_manager->openLoginPage(url);
    });
    slot->layout()->addWidget(card);
    slot->setVisible(true);
    return slot;
}

namespace {
// Positional like the other state builders. The test result is optional: before any test it is
// empty, and an empty optional does not equal false, so the failure mark needs a test that really
// failed.
NimboTelegramSetupFlow::State telegramState(const NimboView::State &s)
{
    using Step = NimboView::TelegramSetupStep;
    return {s.telegramToken, s.telegramChatId, s.telegramStep == Step::testing, s.telegramStep == Step::done,
            s.telegramTestResult == false};
}

// Runs the connection test and moves the setup on: to done after a success, back to pasteChatId
// after a failure. The caller has already checked that both fields are filled and has set the
// testing step.
QCoro::Task<> connectTelegram(QPointer<NimboView> hub, QPointer<NimboManager> m)
{
    using Step = NimboView::TelegramSetupStep;
    if (!hub || !m)
        co_return;
    // Copies of the fields as they were at the click. The test uses these, whatever is typed while
    // it runs.
    const QString token = hub->state().telegramToken;
    const QString chatId = hub->state().telegramChatId;
    const bool ok = co_await m->testTelegram(token, chatId);
    // If the hub was closed during the test, the fields that would be stored are gone with it, so
    // the coroutine ends here without configuring anything.
    if (!hub)
        co_return;
    hub->updateState([ok](NimboView::State &s) { s.telegramTestResult = ok; });
    if (ok) {
        // The fields stay editable during the test: what they hold now is what gets stored.
        if (m)
            m->configureTelegram(hub->state().telegramToken, hub->state().telegramChatId);
        hub->updateState([](NimboView::State &s) { s.telegramStep = Step::done; });
    } else {
        // Goes back to the chat id step and not to the start, and both fields keep their contents,
        // so a mistyped value can be corrected and tested again.
        hub->updateState([](NimboView::State &s) { s.telegramStep = Step::pasteChatId; });
    }
}
} // namespace

// Slot of the notifications card (platform chat and Telegram).
QWidget *NimboView::notificationsCard()
{
    QWidget *slot = emptySlot(QStringLiteral("notificationsCard"));
    // The flow is made before the card because the card takes it in its constructor. Both are fed
    // from the hub's state, so what is typed goes into that state first and comes back through
    // stateChanged.
    auto *flow = new NimboTelegramSetupFlow;
    flow->setState(telegramState(m_state));
    connect(this, &NimboView::stateChanged, flow, [this, flow] { flow->setState(telegramState(m_state)); });
    connect(flow, &NimboTelegramSetupFlow::tokenEdited, this,
            [this](const QString &text) { updateState([&](State &s) { s.telegramToken = text; }); });
    connect(flow, &NimboTelegramSetupFlow::chatIdEdited, this,
            [this](const QString &text) { updateState([&](State &s) { s.telegramChatId = text; }); });
    connect(flow, &NimboTelegramSetupFlow::linkRequested, this, [this](const QUrl &link) {
        // The hub does not open links by itself. Without an openURL handler from the host, or with
        // an invalid link, the click does nothing.
        if (openURL && link.isValid())
            openURL(link);
    });
    connect(flow, &NimboTelegramSetupFlow::connectRequested, this, [this] {
        if (m_state.telegramToken.isEmpty() || m_state.telegramChatId.isEmpty())
            return;
        // The step has to be set before the coroutine starts. The coroutine runs inside this call
        // until it first has to wait, so a test that ended at once would otherwise have its final
        // step overwritten by testing.
        updateState([](State &s) { s.telegramStep = TelegramSetupStep::testing; });
        connectTelegram(this, m_manager);
    });
    // Closes the setup and rewinds it to the intro for the next time. The token and the chat id
    // stay in the state, unlike with starting over.
    connect(flow, &NimboTelegramSetupFlow::doneRequested, this, [this] {
        updateState([](State &s) {
            s.showTelegramSetup = false;
            s.telegramStep = TelegramSetupStep::intro;
        });
    });
    auto *card = new NimboNotificationsCard(m_manager, m_floopUsername, flow, notificationsState(m_state));
    connect(this, &NimboView::stateChanged, card, [this, card] { card->setState(notificationsState(m_state)); });
    connect(card, &NimboNotificationsCard::telegramSetupRequested, this,
            [this] { updateState([](State &s) { s.showTelegramSetup = true; }); });
    // Starting over also forgets the test result. Without that, the failure mark of an earlier
    // test would still be there when the steps are gone through again.
    connect(card, &NimboNotificationsCard::telegramStartOverRequested, this, [this] {
        updateState([](State &s) {
            s.telegramStep = TelegramSetupStep::intro;
            s.telegramToken.clear();
            s.telegramChatId.clear();
            s.telegramTestResult.reset();
        });
    });
    connect(card, &NimboNotificationsCard::floopChatTestRequested, this, [this] {
        // The mark means a message went out: it shows only once the host reports a
        // send, never for a tap that sent nothing.
        const auto send = m_onTestFloopChat;
        if (!send)
            return;
        // The host may answer long after the click. The guarded pointer lets a late answer pass
        // without effect once the hub is gone.
        QPointer<NimboView> self(this);
        send([self](bool sent) {
            if (sent && self)
                self->updateState([](State &s) { s.floopChatTestSent = true; });
        });
    });
    slot->layout()->addWidget(card);
    slot->setVisible(true);
    return slot;
}

namespace {
// The first value says that a reinstall runs, the second that the tools are busy with any repair.
// With some other item being fixed and no install running this gives false and true; with an
// install running both are true.
NimboToolsCard::State toolsState(const NimboView::State &s, const NimboManager *m)
{
    // A reinstall started from an earlier hub still shows in this one.
    const bool installing = m && m->isInstallingServer();
    return {s.fixingItem == QLatin1String("reinstall") || installing, s.fixingItem.has_value() || installing};
}

// Both pointers are guarded and taken by value, since the hub can be closed while the reinstall
// goes on. The caller has set fixingItem before, and this coroutine takes it back.
QCoro::Task<> reinstallFromTools(QPointer<NimboView> hub, QPointer<NimboManager> m)
{
    if (m)
        co_await m->reinstallServer();
    // Whatever the reinstall did, the busy flag comes down on the next turn of the event loop.
    QTimer::singleShot(0, hub, [hub] {
        if (hub)
            hub->updateState([](NimboView::State &s) { s.fixingItem.reset(); });
    });
}

// Carries out one click on the tools card. The manager may be null: the log, debug page, reinstall
// and uninstall actions then do nothing, while the folder actions need no manager at all.
void runTool(NimboView *hub, NimboManager *m, NimboToolsCard::Action action)
{
    using A = NimboToolsCard::Action;
    // One gate for pages and folders: a missing URL, an invalid one or a host without an openURL
    // handler ends quietly here.
    auto open = [hub](const std::optional<QUrl> &url) {
        if (url && hub->openURL && url->isValid())
            hub->openURL(*url);
    };
    switch (action) {
    case A::viewLogs:
        if (m)
            open(m->serverClient().logsPageUrl());
        break;
    case A::clearLogs:
        if (m)
            m->clearLogs();
        break;
    case A::fullDebug:
        if (m)
            open(m->serverClient().debugPageUrl());
        break;
    case A::exportDebug:
        NimboDebugExport::exportToClipboard(m);
        break;
    case A::files:
        open(QUrl::fromLocalFile(NimboManager::nimboDir()));
        break;
    case A::appFolder:
        // The folder that holds the app, with the app selected in it.
        if (hub->revealFile)
            hub->revealFile(NimboToolsCard::applicationFolder());
        break;
    case A::serverFolder:
        open(QUrl::fromLocalFile(NimboManager::serverDir()));
        break;
    case A::reinstall:
        // Any repair in progress blocks a reinstall, not just another reinstall. The manager is
        // asked too, because an install begun elsewhere does not show in this hub's fixingItem.
        if (!m || hub->state().fixingItem || m->isInstallingServer())
            return;
        // Marked busy before the work starts, so a second click during the reinstall is stopped by
        // the check above.
        hub->updateState([](NimboView::State &s) { s.fixingItem = QStringLiteral("reinstall"); });
        reinstallFromTools(hub, m);
        break;
    case A::uninstall:
        if (m)
            m->uninstallNimbo();
        break;
    }
}
} // namespace

// Slot of the tools card (log pages, folders, debug report, reinstall, uninstall).
QWidget *NimboView::toolsCard()
{
    QWidget *slot = emptySlot(QStringLiteral("toolsCard"));
    auto *card = new NimboToolsCard;
    auto show = [this, card] { card->setState(toolsState(m_state, m_manager)); };
    show();
    connect(this, &NimboView::stateChanged, card, show);
    // Needed besides stateChanged, because an install that starts or ends in the manager changes
    // the card without touching the hub's state.
    if (m_manager)
        connect(m_manager, &NimboManager::changed, card, show);
    connect(card, &NimboToolsCard::actionRequested, this,
            [this](NimboToolsCard::Action action) { runTool(this, m_manager, action); });
    slot->layout()->addWidget(card);
    slot->setVisible(true);
    return slot;
}

// ---- Token-expired banner ----

QWidget *NimboView::tokenExpiredBanner()
{
    // Builds the banner without deciding whether it shows. That, and the switch between the label
    // and the spinner, is left to refreshTokenBanner().
    auto *banner = new DekBox({DekLook::alpha(T::orange(), 0.08), DekLook::alpha(T::orange(), 0.25), 0.5, 10});
    banner->setObjectName(QStringLiteral("tokenExpiredBanner"));
    auto *row = new QHBoxLayout(banner);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    row->addWidget(new DekSymbol(QStringLiteral("exclamationmark.triangle.fill"), 11, T::orange()));
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(DekLook::label(QStringLiteral("Token expired"), DekLook::font(10, QFont::DemiBold), T::paper()));
    texts->addWidget(new DekClampedText(QStringLiteral("Your app token has expired. Tap to refresh it."),
                                        DekLook::font(9, QFont::Normal), T::muted(), 2));
    row->addLayout(texts, 1);

    auto *refresh = new DekButton(banner);
    refresh->setObjectName(QStringLiteral("refreshTokenButton"));
    auto *label = DekLook::label(QStringLiteral("REFRESH"),
                                 DekLook::font(8, QFont::Bold, DekLook::Design::standard, 1.4), T::orange());
    auto *spinner = new DekSpinner(10, T::paper());
    spinner->setObjectName(QStringLiteral("refreshSpinner"));
    refresh->row()->addWidget(label);
    refresh->row()->addWidget(spinner);
    connect(refresh, &QAbstractButton::clicked, this, &NimboView::refreshManually);
    row->addWidget(refresh);

    // Stored together, which lets refreshTokenBanner() test the banner alone and then use the
    // other three. A new page replaces all four.
    m_tokenBanner = banner;
    m_refreshLabel = label;
    m_refreshSpinner = spinner;
    m_refreshButton = refresh;
    return banner;
}

void NimboView::refreshManually()
{
    if (m_state.isManuallyRefreshing)
        return;
    // Has to come before the coroutine starts. When the manager has no refresh callback, the
    // coroutine never waits and clears the flag inside the call below; setting it afterwards would
    // leave the button busy for good.
    updateState([](State &s) { s.isManuallyRefreshing = true; });
    manualTokenRefresh(QPointer<NimboView>(this), m_manager);
}

void NimboView::refreshTokenBanner()
{
    // There is nothing to update until the settings page has been built.
    if (!m_tokenBanner)
        return;
    // Visible just while a manager exists and reports its token as expired, so a successful
    // refresh hides the banner at the next call.
    m_tokenBanner->setVisible(m_manager && m_manager->nimboTokenExpired());
    const bool busy = m_state.isManuallyRefreshing;
    // The label and the spinner share one button and take turns in it, and the button is disabled
    // while the spinner shows.
    m_refreshLabel->setVisible(!busy);
    m_refreshSpinner->setVisible(busy);
    m_refreshButton->setEnabled(!busy);
}

// ---- Activity log card ----

QWidget *NimboView::activityLogCard()
{
    // Builds the card with no rows in it. refreshActivityLog() adds them and decides whether the
    // note, the list or the copy button is visible.
    auto *card = new DekBox({DekLook::rgb(15, 15, 15), Qt::transparent, 0, 10});
    card->setObjectName(QStringLiteral("activityLogCard"));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);

    auto *head = new QHBoxLayout;
    head->addWidget(sectionLabel(QStringLiteral("ACTIVITY LOG")));
    head->addStretch(1);
    const QFont action = DekLook::font(7, QFont::DemiBold, DekLook::Design::standard, 1);
    auto *debug = new DekButton(card);
    debug->setObjectName(QStringLiteral("fullDebugButton"));
    debug->row()->addWidget(DekLook::label(QStringLiteral("FULL DEBUG"), action, T::blue()));
    connect(debug, &QAbstractButton::clicked, this, [this] {
        // The address is made from the manager's webhookBase, so both a manager and a host that
        // can open links are needed.
        if (!m_manager || !openURL)
            return;
        const QUrl url(m_manager->webhookBase + QStringLiteral("/debug"));
        if (url.isValid())
            openURL(url);
    });
    head->addWidget(debug);
    auto *copy = new DekButton(card);
    copy->setObjectName(QStringLiteral("copyLogButton"));
    copy->row()->addWidget(DekLook::label(QStringLiteral("COPY"), action, T::muted()));
    connect(copy, &QAbstractButton::clicked, this, [this] {
        if (!m_manager)
            return;
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        // One log entry per line, in the log's order and in full, whereas the rows on screen are
        // clamped to two lines.
        clipboard->setText(m_manager->activityLog().join(QLatin1Char('\n')));
    });
    head->addWidget(copy);
    column->addLayout(head);

    auto *empty = DekLook::label(QStringLiteral("No activity yet"), DekLook::font(9, QFont::Normal),
                                 DekLook::alpha(T::muted(), 0.5));
    empty->setObjectName(QStringLiteral("noActivity"));
    column->addWidget(empty);

    auto *scroll = new DekCappedScroll(kLogMaxHeight, card);
    scroll->setObjectName(QStringLiteral("activityLogRows"));
    auto *rows = new QWidget;
    DekLook::clearBackground(rows);
    auto *rowsColumn = new QVBoxLayout(rows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(3);
    scroll->setWidget(rows);
    column->addWidget(scroll);

    m_copyLog = copy;
    m_logEmpty = empty;
    m_logScroll = scroll;
    m_logRows = rowsColumn;
    // The new column has no rows, so the record of what is shown must start empty as well.
    m_shownLog.clear();
    return card;
}

// Brings the card in line with the manager's log. Rows are rebuilt as a whole and only when
// needed; the visibility of the parts is set on every call.
void NimboView::refreshActivityLog()
{
    if (!m_logRows || !m_manager)
        return;
    const QStringList log = m_manager->activityLog();
    const bool empty = log.isEmpty();
    m_copyLog->setVisible(!empty);
    m_logEmpty->setVisible(empty);
    m_logScroll->setVisible(!empty);
    // Equal text alone is not enough: the column must also hold as many rows as the log has
    // entries. Three unchanged entries with three rows end here, while the same three with an
    // empty column are built.
    if (log == m_shownLog && m_logRows->count() == log.size())
        return;
    // takeAt() hands over the layout item but does not delete the widget in it, so both are
    // deleted here. It returns null once the column is empty, which ends the loop.
    while (QLayoutItem *item = m_logRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont number = DekLook::font(7, QFont::Normal, DekLook::Design::monospaced);
    const QFont entry = DekLook::font(9, QFont::Normal, DekLook::Design::monospaced);
    for (int i = 0; i < log.size(); ++i) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("logRow"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        // Numbers count from 1 in the log's order, so the entry at index 0 is shown as 1.
        auto *n = DekLook::label(QString::number(i + 1), number, DekLook::alpha(T::muted(), 0.3));
        n->setObjectName(QStringLiteral("logNumber"));
        // The same width in every row makes the texts start at the same place.
        n->setFixedWidth(14);
        n->setAlignment(Qt::AlignRight | Qt::AlignTop);
        line->addWidget(n, 0, Qt::AlignTop);
        auto *text = new DekClampedText(log[i], entry, DekLook::alpha(T::paper(), 0.8), 2);
        text->setObjectName(QStringLiteral("logText"));
        line->addWidget(text, 1, Qt::AlignTop);
        m_logRows->addWidget(row);
    }
    // Recorded after the rows are in place, for the comparison at the next call.
    m_shownLog = log;
    // The number of rows has changed, so the layout around the scroll area is told to ask for its
    // size again.
    m_logScroll->updateGeometry();
}
