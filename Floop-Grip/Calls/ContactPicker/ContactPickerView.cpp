/*
 * Shows a centred card with a search field, a list of contacts and search hits, and action buttons
 * over a darkened backdrop. build() creates the fixed parts once; later state changes go through
 * refresh(), which replaces the results page. Typing passes through setSearchText(),
 * performSearch(), runSearch() and finishSearch(), with m_searchGeneration discarding overtaken
 * work. A tap on a row toggles a selection or starts a call, depending on the mode. Panels,
 * invitations and closing are left to callbacks, and several actions check a QPointer afterwards
 * in case the callback destroyed the view.
 */
#include "ContactPickerView.h"

#include "EmojiText.h"

#include "CallManager.h"
#include "ChatManager.h"
#include "ContactPickerBox.h"
#include "ContactPickerButton.h"
#include "ContactPickerLook.h"
#include "ContactPickerSpinner.h"
#include "ContactRow.h"
#include "FloopAccount.h"
#include "SearchResultRow.h"
#include "Text.h"
#include "Theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QCoro/QCoroTask>
#include <algorithm>

using L = ContactPickerLook;

namespace {
// The room either side of a message under the search field.
constexpr int kMessageSideMargin = 16;
QColor paper(qreal opacity)
{
    return L::alpha(Theme::paper(), opacity);
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended; references to the caller's variables could dangle by the time the reply arrives. An
// account that is already gone leaves the list empty, and done still runs, which lets the caller
// end its searching state.
QCoro::Task<void> searchOnce(QPointer<FloopAccount> account, QString query,
                             std::function<void(const QList<FloopUserResult> &)> done)
{
    QList<FloopUserResult> hits;
    if (account)
        hits = co_await account->searchUsers(query);
    done(hits);
}

// The parent may be null: the results pages are created that way and then handed to m_listScroll
// or m_results, which adopt them.
QWidget *transparentWidget(QWidget *parent)
{
    auto *w = new QWidget(parent);
    w->setAttribute(Qt::WA_TranslucentBackground);
    return w;
}
} // namespace

// Delegates with a default Timing, so both constructors share one path for building and
// connecting.
ContactPickerView::ContactPickerView(ChatManager *chatManager, CallManager *callManager, FloopAccount *account,
                                     const QString &password, ContactPickerMode mode, QWidget *parent)
    : ContactPickerView(chatManager, callManager, account, password, mode, Timing{}, parent)
{
}

ContactPickerView::ContactPickerView(ChatManager *chatManager, CallManager *callManager, FloopAccount *account,
                                     const QString &password, ContactPickerMode mode, const Timing &timing,
                                     QWidget *parent)
    : QWidget(parent),
      m_chatManager(chatManager),
      m_callManager(callManager),
      m_account(account),
      m_password(password),
      m_mode(mode),
      m_timing(timing)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::StrongFocus);
    // The widgets must exist before the first refresh(), which uses the spinner, the clear button
    // and the results stack without testing them.
    build();
    // Without a chat manager the view still works and offers no contacts. With one, a change of
    // contacts, loading state or error leads to the same full refresh, so no signal needs its own
    // update code.
    if (m_chatManager) {
        connect(m_chatManager, &ChatManager::contactsChanged, this, &ContactPickerView::refresh);
        connect(m_chatManager, &ChatManager::isLoadingChanged, this, &ContactPickerView::refresh);
        connect(m_chatManager, &ChatManager::errorMessageChanged, this, &ContactPickerView::refresh);
    }
    refresh();
}

ContactPickerView::~ContactPickerView() = default;

// ---- texts ----------------------------------------------------------------

QString ContactPickerView::headerTitle(ContactPickerMode mode)
{
    // The switch has no default branch, so a compiler can warn when an enumerator is added without
    // a text. A value outside the enum falls through to the empty string.
    switch (mode) {
    case ContactPickerMode::oneOnOne:
        return QStringLiteral("SEND CALL LINK");
    case ContactPickerMode::groupInvite:
        return QStringLiteral("START GROUP CALL");
    case ContactPickerMode::voiceInvite:
        return QStringLiteral("START VOICE ROOM");
    }
    return {};
}

QString ContactPickerView::headerSubtitle(ContactPickerMode mode)
{
    switch (mode) {
    case ContactPickerMode::oneOnOne:
        return QStringLiteral("choose a recipient");
    case ContactPickerMode::groupInvite:
        return QStringLiteral("invite a few people");
    case ContactPickerMode::voiceInvite:
        return QStringLiteral("gather the room");
    }
    return {};
}

QString ContactPickerView::secondaryButtonText(ContactPickerMode mode)
{
    return mode == ContactPickerMode::oneOnOne ? QStringLiteral("COPY LINK ONLY") : QStringLiteral("START & COPY LINK");
}

// A count of 0 gives the bare text "START & INVITE", while 3 appends a middle dot and the number:
// "START & INVITE · 3".
QString ContactPickerView::primaryButtonText(int selectedCount)
{
    const QString base = QStringLiteral("START & INVITE");
    return selectedCount > 0 ? base + QStringLiteral(" \u00B7 ") + QString::number(selectedCount) : base;
}

QWidget *ContactPickerView::card() const
{
    return m_card;
}

// ---- building -------------------------------------------------------------

void ContactPickerView::build()
{
    // The card is a direct child of the view and is in no layout of it; its geometry comes from
    // placeCard().
    m_card = new ContactPickerBox(this);
    m_card->setObjectName(QStringLiteral("card"));
    m_card->setFill(Theme::bg());
    m_card->setStroke(paper(0.08), 0.5);
    m_card->setRadius(14);

    auto *column = new QVBoxLayout(m_card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(buildSearchBar());

    m_results = new QStackedWidget(m_card);
    m_results->setAttribute(Qt::WA_TranslucentBackground);
    // The scroll area is the lasting page of the stack. refreshResults() exchanges the widget
    // inside it, and adds message pages beside it that it removes again once they are no longer
    // current.
    m_listScroll = new QScrollArea(m_results);
    m_listScroll->setObjectName(QStringLiteral("resultsList"));
    m_listScroll->setFrameShape(QFrame::NoFrame);
    m_listScroll->setWidgetResizable(true);
    m_listScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listScroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                       "QScrollBar:vertical { background: transparent; width: 6px; margin: 2px 1px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 2px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(L::css(paper(0.25))));
    m_listScroll->viewport()->setAutoFillBackground(false);
    m_results->addWidget(m_listScroll);
    column->addWidget(m_results, 1);

    auto *divider = new ContactPickerBox(m_card);
    divider->setFill(paper(0.08));
    divider->setFixedHeight(1);
    column->addWidget(divider);
    column->addWidget(buildActions());

    // The layer is a sibling of the card, not a child, and gets the same rectangle and corner
    // radius. While visible it lies over the card's search field and buttons.
    m_sendingLayer = new ContactPickerBox(this);
    m_sendingLayer->setObjectName(QStringLiteral("sendingLayer"));
    static_cast<ContactPickerBox *>(m_sendingLayer)->setFill(L::alpha(Qt::black, 0.5));
    static_cast<ContactPickerBox *>(m_sendingLayer)->setRadius(14);
    auto *sending = new QVBoxLayout(m_sendingLayer);
    sending->setSpacing(8);
    sending->addStretch(1);
    sending->addWidget(new ContactPickerSpinner(20, Theme::paper(), m_sendingLayer), 0, Qt::AlignHCenter);
    sending->addWidget(L::label(QStringLiteral("Starting call..."), L::font(11, QFont::Normal), Theme::paper(),
                                m_sendingLayer),
                       0, Qt::AlignHCenter);
    sending->addStretch(1);
    // Starts hidden; setSending() shows it. Its spinner's timer follows the show and hide events,
    // so it does not run until then.
    m_sendingLayer->hide();

    placeCard();
}

QWidget *ContactPickerView::buildHeader()
{
    auto *header = transparentWidget(m_card);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(14, 14, 14, 10);
    row->setSpacing(8);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = L::label(headerTitle(m_mode), L::font(8, QFont::DemiBold, 2), paper(0.5), header);
    title->setObjectName(QStringLiteral("headerTitle"));
    auto *subtitle = L::label(headerSubtitle(m_mode), L::font(15, QFont::Normal, 0, true), Theme::paper(), header);
    subtitle->setObjectName(QStringLiteral("headerSubtitle"));
    texts->addWidget(title);
    texts->addWidget(subtitle);
    row->addLayout(texts);
    row->addStretch(1);

    // The close button, the cancel button, Escape and a click on the backdrop all end in
    // dismiss(), so closing behaves the same whichever way it is asked for.
    auto *close = new ContactPickerButton(header);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setSymbol(L::symbol(QStringLiteral("xmark"), 10, paper(0.75)));
    close->setSurface(paper(0.06), paper(0.12), 0.5, -1);
    close->setFixedSize(22, 22);
    connect(close, &QAbstractButton::clicked, this, &ContactPickerView::dismiss);
    row->addWidget(close, 0, Qt::AlignVCenter);
    return header;
}

QWidget *ContactPickerView::buildSearchBar()
{
    auto *outer = transparentWidget(m_card);
    auto *outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(14, 0, 14, 10);

    auto *bar = new ContactPickerBox(outer);
    bar->setFill(paper(0.04));
    bar->setStroke(paper(0.10), 0.5);
    bar->setRadius(8);
    outerLayout->addWidget(bar);

    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(7);

    auto *glass = new QLabel(bar);
    glass->setPixmap(L::symbol(QStringLiteral("magnifyingglass"), 10, paper(0.4)));
    glass->setAttribute(Qt::WA_TranslucentBackground);
    row->addWidget(glass, 0, Qt::AlignVCenter);

    m_searchField = new QLineEdit(bar);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setFrame(false);
    m_searchField->setPlaceholderText(QStringLiteral("search contacts or floop users"));
    m_searchField->setFont(L::font(11, QFont::Normal));
    QPalette pal = m_searchField->palette();
    pal.setColor(QPalette::Text, Theme::paper());
    pal.setColor(QPalette::PlaceholderText, paper(0.35));
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Highlight, L::alpha(Theme::accentBlue(), 0.45));
    m_searchField->setPalette(pal);
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; }"));
    // The field reports typed and programmatic changes alike through this signal, so
    // setSearchText() is the one place where a new text takes effect.
    connect(m_searchField, &QLineEdit::textChanged, this, &ContactPickerView::setSearchText);
    row->addWidget(m_searchField, 1);

    m_searchSpinner = new ContactPickerSpinner(10, paper(0.5), bar);
    m_searchSpinner->setObjectName(QStringLiteral("searchSpinner"));
    row->addWidget(m_searchSpinner, 0, Qt::AlignVCenter);

    m_clearButton = new ContactPickerButton(bar);
    m_clearButton->setObjectName(QStringLiteral("clearSearchButton"));
    m_clearButton->setSymbol(L::symbol(QStringLiteral("xmark.circle.fill"), 10, paper(0.4)));
    // Clearing the text normally empties the hits too, because performSearch() drops them for a
    // short query. setSearchText() returns early when the text has not changed, though, so the
    // hits are cleared here as well and the list is rebuilt.
    connect(m_clearButton, &QAbstractButton::clicked, this, [this] {
        setSearchText(QString());
        m_searchResults.clear();
        refresh();
    });
    row->addWidget(m_clearButton, 0, Qt::AlignVCenter);
    return outer;
}

QWidget *ContactPickerView::buildActions()
{
    auto *area = transparentWidget(m_card);
    auto *column = new QVBoxLayout(area);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    // The primary button is created only for the two invite modes, which is why refresh() tests
    // the pointer. Its label is set there and not here, since it carries the number of selected
    // people.
    if (m_mode != ContactPickerMode::oneOnOne) {
        m_primaryButton = new ContactPickerButton(area);
        m_primaryButton->setObjectName(QStringLiteral("primaryButton"));
        m_primaryButton->setSymbol(L::symbol(QStringLiteral("paperplane.fill"), 9, Theme::bg()));
        m_primaryButton->setSurface(Theme::paper(), Qt::transparent, 0, -1);
        m_primaryButton->setPadding(0, 10);
        m_primaryButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(m_primaryButton, &QAbstractButton::clicked, this, &ContactPickerView::confirmInvite);
        column->addWidget(m_primaryButton);
    }

    auto *secondary = new ContactPickerButton(area);
    secondary->setObjectName(QStringLiteral("secondaryButton"));
    secondary->setSymbol(L::symbol(QStringLiteral("doc.on.doc"), 9, Theme::paper()));
    secondary->setLabel(secondaryButtonText(m_mode), L::font(9, QFont::DemiBold, 1.6), Theme::paper());
    secondary->setSurface(paper(0.06), paper(0.15), 0.5, -1);
    secondary->setPadding(0, 9);
    secondary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(secondary, &QAbstractButton::clicked, this, &ContactPickerView::copyLinkOnly);
    column->addWidget(secondary);

    auto *cancel = new ContactPickerButton(area);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setLabel(QStringLiteral("cancel"), L::font(10, QFont::Normal), paper(0.4));
    connect(cancel, &QAbstractButton::clicked, this, &ContactPickerView::dismiss);
    column->addWidget(cancel, 0, Qt::AlignHCenter);
    return area;
}

// ---- state ----------------------------------------------------------------

void ContactPickerView::resetState()
{
    // A new number disowns the delayed dismiss of an earlier showing: a timer started in showing 4
    // finds 5 and leaves the card alone.
    ++m_showing;
    m_selectedContactIds.clear();
    setSearchText(QString());
    m_searchResults.clear();
    m_copiedForUsername.reset();
    // The disowned timer also skips its own setSending(false), so a layer left over from the
    // earlier showing has to be hidden here.
    setSending(false);
    refresh();
}

// Serves both typing and calls from code. If code passes "ann" while the field holds something
// else, setText() emits textChanged and the nested call does all the work; the outer call then
// finds the text already stored and returns. One change therefore starts one search, not two.
void ContactPickerView::setSearchText(const QString &text)
{
    if (m_searchField->text() != text)
        m_searchField->setText(text); // comes back here through textChanged
    if (text == m_searchText)
        return;
    // The text is stored first because performSearch() reads the member, and so do the filter and
    // the message page built by refresh().
    m_searchText = text;
    performSearch();
    refresh();
}

// An error hides contacts the manager may still hold. The error case therefore counts as having no
// contacts, and refreshResults() shows the message page with the error, even when there are search
// hits.
QList<FloopContact> ContactPickerView::offeredContacts() const
{
    if (!m_chatManager || m_chatManager->errorMessage())
        return {};
    return m_chatManager->contacts();
}

// Keeps the manager's order and matches the text anywhere in the full name or username, ignoring
// case: "an" finds both "Anna" and "Joanna". An empty text passes the whole list through.
QList<FloopContact> ContactPickerView::filteredContacts() const
{
    const QList<FloopContact> all = offeredContacts();
    if (m_searchText.isEmpty())
        return all;
    const QString needle = m_searchText.toLower();
    QList<FloopContact> out;
    for (const FloopContact &c : all) {
        if (c.fullName.toLower().contains(needle) || c.username.toLower().contains(needle))
            out.append(c);
    }
    return out;
}

// Drops hits that are already contacts, so that a person is not listed in both sections. The
// comparison uses the manager's full list, not the filtered one; otherwise a contact hidden by the
// filter could come back as an outside hit.
QList<FloopUserResult> ContactPickerView::externalResults() const
{
    QSet<QString> contactIds;
    if (m_chatManager) {
        for (const FloopContact &c : m_chatManager->contacts())
            contactIds.insert(c.id);
    }
    QList<FloopUserResult> out;
    for (const FloopUserResult &hit : m_searchResults) {
        if (!contactIds.contains(hit.id))
            out.append(hit);
    }
    return out;
}

// ---- search ---------------------------------------------------------------

void ContactPickerView::performSearch()
{
    // The number is raised before the length test, so that shortening the query to one character
    // also invalidates a waiting timer or a search under way. For "an" followed quickly by "ann",
    // the timer of "an" holds an older number and starts nothing.
    const quint64 generation = ++m_searchGeneration;
    const QString query = Text::trimSpacesAndTabs(m_searchText);
    // A short query ends the searching mark here, because the overtaken search will no longer do
    // so: finishSearch() rejects its result.
    if (Text::graphemeCount(query) < 2) {
        m_searchResults.clear();
        m_isSearching = false;
        return;
    }
    QPointer<ContactPickerView> self(this);
    // Each keystroke starts its own timer and only the newest passes the generation test, so the
    // account is asked once typing has paused for searchDelayMs. For a longer query the previous
    // hits stay in place until the new ones arrive.
    QTimer::singleShot(m_timing.searchDelayMs, this, [self, query, generation] {
        if (self && generation == self->m_searchGeneration)
            self->runSearch(query, generation);
    });
}

void ContactPickerView::runSearch(const QString &query, quint64 generation)
{
    // The mark is set before the search begins because the callback can run before searchOnce()
    // returns, as it does without an account. Setting it afterwards would leave the spinner
    // turning with nothing to stop it.
    m_isSearching = true;
    refresh();
    QPointer<ContactPickerView> self(this);
    // The returned task is not kept: a QCoro coroutine starts at once and runs on without its
    // handle. The view may be destroyed in the meantime, hence the QPointer in the callback.
    searchOnce(m_account, query, [self, generation](const QList<FloopUserResult> &hits) {
        if (self)
            self->finishSearch(hits, generation);
    });
}

// Receives both real replies and the empty list of a missing account. An empty list is a normal
// result: it replaces the old hits, and refresh() then shows whatever contacts match or the
// message page.
void ContactPickerView::finishSearch(const QList<FloopUserResult> &hits, quint64 generation)
{
    // A newer keystroke owns the results and the searching mark now.
    if (generation != m_searchGeneration)
        return;
    m_searchResults = hits;
    m_isSearching = false;
    refresh();
}

// ---- actions --------------------------------------------------------------

void ContactPickerView::toggleSelection(const QString &id)
{
    // removeOne() reports whether the id was there, so one call covers both the test and the
    // removal. New ids go to the end, which keeps the list free of duplicates and in the order of
    // tapping; confirmInvite() passes that order on.
    if (!m_selectedContactIds.removeOne(id))
        m_selectedContactIds.append(id);
    refresh();
}

// A missing call manager and a call without a URL look the same to the callers: there is no link
// to copy or send.
std::optional<QString> ContactPickerView::currentCallURL() const
{
    return m_callManager ? m_callManager->callURL() : std::nullopt;
}

void ContactPickerView::keepOrReplaceCall()
{
    // A call is kept only if it is waiting or connected and also has a URL to share. In the other
    // cases the panel is closed first, so that the openPanel() that follows in both callers does
    // not meet the old one.
    if (m_callManager) {
        const CallState state = m_callManager->callState();
        if ((state == CallState::waiting || state == CallState::connected) && m_callManager->callURL())
            return;
    }
    if (closeCallPanel)
        closeCallPanel();
}

void ContactPickerView::openPanel()
{
    if (openCallPanel)
        openCallPanel();
}

void ContactPickerView::copyToPasteboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// Used for a contact in one-to-one mode, who has a room to receive the link. The link is read
// after the panel has been opened, since keepOrReplaceCall() may have closed an earlier call and
// its URL would be the wrong one. Without a link nothing is copied or sent, and the view still
// closes.
void ContactPickerView::startCallAndSend(const FloopContact &contact)
{
    QPointer<ContactPickerView> self(this);
    setSending(true);
    keepOrReplaceCall();
    openPanel();
    // The panel callback may have destroyed this view; from here on members may be touched only
    // while self is set.
    if (!self)
        return;
    if (const auto link = currentCallURL()) {
        copyToPasteboard(*link);
        if (m_chatManager)
            m_chatManager->sendCallLink(contact.roomId, *link, m_password,
                                        m_callManager ? m_callManager->hostUsername : QString());
    }
    // The layer is hidden before dismiss(), because onDismiss may delete the view and no member
    // may be used after that.
    setSending(false);
    dismiss();
}

// Used for a search hit, which has no room to send to, so the link only goes to the clipboard.
// m_copiedForUsername lets buildListPage() mark that user's row as copied, and the card stays open
// for copiedDismissMs before it closes. The sending state lasts until then, with or without a
// link.
void ContactPickerView::startCallAndCopyLink(const FloopUserResult &user)
{
    QPointer<ContactPickerView> self(this);
    setSending(true);
    keepOrReplaceCall();
    openPanel();
    if (!self)
        return;
    if (const auto link = currentCallURL()) {
        copyToPasteboard(*link);
        m_copiedForUsername = user.username;
        refresh();
    }
    // A card dismissed and shown again meanwhile is a new card: it stays.
    QTimer::singleShot(m_timing.copiedDismissMs, this, [this, showing = m_showing] {
        if (showing != m_showing)
            return;
        setSending(false);
        dismiss();
    });
}

// One-to-one mode opens the panel and copies the link itself, while the invite modes hand the
// whole step to onCopyLinkOnly. Both paths end in dismiss(), unless the callback has already
// destroyed the view.
void ContactPickerView::copyLinkOnly()
{
    QPointer<ContactPickerView> self(this);
    if (m_mode == ContactPickerMode::oneOnOne) {
        openPanel();
        if (!self)
            return;
        if (const auto link = currentCallURL())
            copyToPasteboard(*link);
    } else if (onCopyLinkOnly) {
        onCopyLinkOnly();
        if (!self)
            return;
    }
    dismiss();
}

// Turns the selected ids into recipients in the order they were tapped. The full contact list is
// searched first, so a filter typed after the selection does not drop anyone, and the current hits
// come second. An id found in neither adds no recipient. With nothing selected the callback still
// runs, with an empty list.
void ContactPickerView::confirmInvite()
{
    QList<InviteRecipient> recipients;
    const QList<FloopContact> contacts = m_chatManager ? m_chatManager->contacts() : QList<FloopContact>();
    for (const QString &id : std::as_const(m_selectedContactIds)) {
        const auto contact = std::find_if(contacts.cbegin(), contacts.cend(),
                                          [&id](const FloopContact &c) { return c.id == id; });
        if (contact != contacts.cend()) {
            // The username stands in for an empty full name. A contact brings its room id along,
            // while a search hit is passed on with nullopt in that place.
            recipients.append({contact->id, contact->fullName.isEmpty() ? contact->username : contact->fullName,
                               contact->roomId});
            continue;
        }
        const auto hit = std::find_if(m_searchResults.cbegin(), m_searchResults.cend(),
                                      [&id](const FloopUserResult &u) { return u.id == id; });
        if (hit != m_searchResults.cend())
            recipients.append({hit->id, hit->fullName.isEmpty() ? hit->username : hit->fullName, std::nullopt});
    }
    QPointer<ContactPickerView> self(this);
    if (onConfirmInvite)
        onConfirmInvite(recipients);
    if (self)
        dismiss();
}

// The view does not hide or delete itself; that is up to onDismiss, and without a callback nothing
// happens. The callback may destroy the view, so callers make this their last step.
void ContactPickerView::dismiss()
{
    if (onDismiss)
        onDismiss();
}

void ContactPickerView::setSending(bool sending)
{
    m_isSending = sending;
    m_sendingLayer->setVisible(sending);
    // The card and the layer are siblings, so stacking order decides which is on top; raising the
    // layer makes sure it covers the card.
    if (sending)
        m_sendingLayer->raise();
}

// ---- showing --------------------------------------------------------------

void ContactPickerView::refresh()
{
    // Derives the visible state afresh from the members and the managers instead of patching
    // single rows. Code that changes the selection, the hits or the copied mark has to call this
    // for the change to appear.
    refreshSearchBarEnd();
    refreshResults();
    if (m_primaryButton)
        m_primaryButton->setLabel(primaryButtonText(int(m_selectedContactIds.size())),
                                  L::font(9, QFont::DemiBold, 1.6), Theme::bg());
}

void ContactPickerView::refreshSearchBarEnd()
{
    // At most one of the two is visible, as they share the end of the search bar: the spinner wins
    // during a search, and the clear button needs some text to clear.
    m_searchSpinner->setVisible(m_isSearching);
    m_clearButton->setVisible(!m_isSearching && !m_searchText.isEmpty());
}

void ContactPickerView::refreshResults()
{
    const bool loading = m_chatManager && m_chatManager->isLoading();
    const bool noContacts = offeredContacts().isEmpty();
    const bool failed = m_chatManager && m_chatManager->errorMessage().has_value();
    // The list needs at least one contact or hit. Loading hides it only while no contacts are
    // offered, so reloading with five contacts keeps them on screen, unless the filter removes
    // them and there are no hits. buildMessagePage() tests loading and error in the same order, so
    // the two must change together.
    const bool showList = !(loading && noContacts) && !(failed && noContacts)
                          && !(filteredContacts().isEmpty() && externalResults().isEmpty());

    // Pages are replaced, never edited: the old one may be running the click
    // that changed the state, so it goes only after this turn of the loop.
    if (showList) {
        // The position is read before the page is swapped and put back afterwards, so tapping a
        // row far down does not jump to the top. setValue() limits it to the new range if the list
        // has become shorter.
        const int scrolled = m_listScroll->verticalScrollBar()->value();
        // takeWidget() hands the old page over to this code. Without it setWidget() would delete
        // the page at once, along with the row whose click may still be running.
        if (QWidget *old = m_listScroll->takeWidget())
            old->deleteLater();
        m_listScroll->setWidget(buildListPage());
        m_listScroll->verticalScrollBar()->setValue(scrolled);
        m_results->setCurrentWidget(m_listScroll);
    } else {
        QWidget *page = buildMessagePage();
        m_results->addWidget(page);
        m_results->setCurrentWidget(page);
    }
    // Walks backwards because removing a page shifts the indexes after it. The scroll area and the
    // current page are spared, which leaves former message pages to be removed.
    for (int i = m_results->count() - 1; i >= 0; --i) {
        QWidget *w = m_results->widget(i);
        if (w != m_listScroll && w != m_results->currentWidget()) {
            m_results->removeWidget(w);
            // removeWidget() neither deletes the page nor takes it from its parent. It is hidden
            // before it loses the parent, since a visible widget without one would be a window of
            // its own.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
    }
}

QWidget *ContactPickerView::buildMessagePage()
{
    auto *page = transparentWidget(nullptr);
    page->setObjectName(QStringLiteral("resultsMessage"));
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->addStretch(1);

    // The three branches follow the order of refreshResults(): loading without contacts, then an
    // error, then nothing to list.
    const bool loading = m_chatManager && m_chatManager->isLoading();
    const bool noContacts = offeredContacts().isEmpty();
    const auto error = m_chatManager ? m_chatManager->errorMessage() : std::nullopt;

    if (loading && noContacts) {
        column->setSpacing(8);
        column->addWidget(new ContactPickerSpinner(14, paper(0.5), page), 0, Qt::AlignHCenter);
        auto *text = L::label(QStringLiteral("LOADING CONTACTS"), L::font(8, QFont::DemiBold, 1.5), paper(0.4), page);
        text->setObjectName(QStringLiteral("messageTitle"));
        column->addWidget(text, 0, Qt::AlignHCenter);
    } else if (error && noContacts) {
        column->setSpacing(8);
        auto *text = L::label(*error, L::font(10, QFont::Normal), Theme::accentOrange(), page);
        text->setObjectName(QStringLiteral("messageTitle"));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        text->setContentsMargins(16, 0, 16, 0);
        column->addWidget(text);
        auto *retry = new QPushButton(QStringLiteral("Retry"), page);
        retry->setObjectName(QStringLiteral("retryButton"));
        retry->setFont(L::font(10, QFont::Normal));
        retry->setFocusPolicy(Qt::NoFocus);
        retry->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: %2; border: 0.5px solid %3; border-radius: 5px;"
                           " padding: 3px 10px; }")
                .arg(L::css(Theme::accentBlue()), L::css(paper(0.08)), L::css(paper(0.18))));
        // The click only asks for a new fetch. This page is replaced when the chat manager emits
        // one of the signals connected in the constructor.
        connect(retry, &QPushButton::clicked, this, [this] {
            if (m_chatManager)
                m_chatManager->fetchContacts(m_password);
        });
        column->addWidget(retry, 0, Qt::AlignHCenter);
    } else {
        column->setSpacing(6);
        // The number of typed characters picks the text: 0 gives "NO CONTACTS", 1 gives "KEEP
        // TYPING" and 2 or more give "NO RESULTS" with the query quoted.
        const qsizetype typed = Text::graphemeCount(m_searchText);
        QString title = QStringLiteral("NO CONTACTS");
        QString detail;
        const QFont detailFont = L::font(9, QFont::Normal);
        if (typed > 1) {
            title = QStringLiteral("NO RESULTS");
            // A query longer than the line (a paste of thousands of characters)
            // is cut with "…" within the picker's width, on one line.
            const QString open = QStringLiteral("for \u201C"), close = QStringLiteral("\u201D");
            // A stack that has no width yet falls back to the width of the view.
            const int across = m_results && m_results->width() > 0 ? m_results->width() : width();
            // Takes off four side margins, twice what the label itself uses, and the two quotation
            // marks: 320 across with marks 20 wide leaves 320 - 64 - 20 = 236. The lower limit of
            // 40 keeps the room positive in a very narrow view.
            const qreal room = std::max<qreal>(40, across - 4 * kMessageSideMargin
                                                       - EmojiText::width(open + close, detailFont));
            detail = open + EmojiText::elided(m_searchText, detailFont, room) + close;
        } else if (typed == 1) {
            title = QStringLiteral("KEEP TYPING");
            detail = QStringLiteral("search needs 2+ characters");
        }
        auto *titleLabel = L::label(title, L::font(9, QFont::DemiBold, 1.8), paper(0.35), page);
        titleLabel->setObjectName(QStringLiteral("messageTitle"));
        column->addWidget(titleLabel, 0, Qt::AlignHCenter);
        if (!detail.isEmpty()) {
            auto *detailLabel = L::label(detail, detailFont, paper(0.25), page);
            detailLabel->setObjectName(QStringLiteral("messageDetail"));
            detailLabel->setAlignment(Qt::AlignCenter);
            detailLabel->setWordWrap(true);
            detailLabel->setContentsMargins(kMessageSideMargin, 0, kMessageSideMargin, 0);
            column->addWidget(detailLabel);
        }
    }
    column->addStretch(1);
    return page;
}

QWidget *ContactPickerView::buildListPage()
{
    auto *page = transparentWidget(nullptr);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(10, 4, 10, 4);
    column->setSpacing(10);

    const bool invite = m_mode != ContactPickerMode::oneOnOne;
    // Adds a heading and an empty layout for rows to the page and returns that layout for the
    // caller to fill. It is called only for a section with entries, so no heading stands alone.
    auto section = [page, column](const QString &title, const QString &name) {
        auto *header = transparentWidget(page);
        header->setObjectName(name);
        auto *row = new QHBoxLayout(header);
        row->setContentsMargins(4, 4, 4, 0);
        row->addWidget(L::label(title, L::font(8, QFont::DemiBold, 1.8), paper(0.4), header));
        row->addStretch(1);
        column->addWidget(header);
        auto *rows = new QVBoxLayout;
        rows->setSpacing(3);
        column->addLayout(rows);
        return rows;
    };

    const QList<FloopContact> contacts = filteredContacts();
    if (!contacts.isEmpty()) {
        QVBoxLayout *rows = section(QStringLiteral("CONTACTS"), QStringLiteral("contactsSection"));
        for (const FloopContact &c : contacts) {
            const bool selected = m_selectedContactIds.contains(c.id);
            // The contact is copied into the lambda because the list it comes from ends with this
            // function, while the row can be tapped long after. The invite modes collect ids;
            // one-to-one mode acts at once.
            auto tap = [this, c, invite] {
                if (invite)
                    toggleSelection(c.id);
                else
                    startCallAndSend(c);
            };
            auto *row = new ContactRow(c, invite, selected, tap, page);
            row->setObjectName(QStringLiteral("contact:") + c.id);
            rows->addWidget(row);
        }
    }
    const QList<FloopUserResult> hits = externalResults();
    if (!hits.isEmpty()) {
        QVBoxLayout *rows = section(QStringLiteral("FLOOP \u00B7 SEARCH"), QStringLiteral("searchSection"));
        for (const FloopUserResult &u : hits) {
            const bool selected = m_selectedContactIds.contains(u.id);
            // Only the user whose link was just copied matches; resetState() clears the name, so a
            // new showing starts without the mark.
            const bool copied = m_copiedForUsername && *m_copiedForUsername == u.username;
            auto tap = [this, u, invite] {
                if (invite)
                    toggleSelection(u.id);
                else
                    startCallAndCopyLink(u);
            };
            auto *row = new SearchResultRow(u, copied, invite, selected, tap, page);
            row->setObjectName(QStringLiteral("searchResult:") + u.id);
            rows->addWidget(row);
        }
    }
    // The scroll area stretches the page to its own height, so the spare room goes below the rows
    // and a short list stays at the top.
    column->addStretch(1);
    return page;
}

void ContactPickerView::placeCard()
{
    // Above the maximum size the card is centred; below it the card takes the full width or height
    // and the offset becomes 0. The sending layer gets the same rectangle, so the two stay aligned
    // at each resize.
    const int w = qMin(maxCardWidth, width());
    const int h = qMin(maxCardHeight, height());
    const QRect r((width() - w) / 2, (height() - h) / 2, w, h);
    m_card->setGeometry(r);
    m_sendingLayer->setGeometry(r);
}

// ---- events ---------------------------------------------------------------

void ContactPickerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), L::alpha(Qt::black, 0.88));
}

void ContactPickerView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCard();
}

void ContactPickerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Resetting then would throw away the typed text and the selection, so only a show
    // requested by the program starts afresh.
    if (!event->spontaneous())
        resetState();
}

void ContactPickerView::mousePressEvent(QMouseEvent *event)
{
    // Remembers where the press began, because a click closes the view only if both press and
    // release fall outside the card. Dragging a press from the card onto the backdrop therefore
    // closes nothing.
    m_pressOnBackdrop = !m_card->geometry().contains(event->position().toPoint());
    event->accept();
}

void ContactPickerView::mouseReleaseEvent(QMouseEvent *event)
{
    const bool tap = m_pressOnBackdrop && !m_card->geometry().contains(event->position().toPoint());
    // The flag is reset and the event accepted before dismiss(), after which the view may no
    // longer exist.
    m_pressOnBackdrop = false;
    event->accept();
    if (tap)
        dismiss();
}

void ContactPickerView::keyPressEvent(QKeyEvent *event)
{
    // Escape also works while the search field has the focus, since QLineEdit ignores that key and
    // Qt passes ignored key events to the parent. Other keys go to the base class, which lets them
    // travel further up.
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}
