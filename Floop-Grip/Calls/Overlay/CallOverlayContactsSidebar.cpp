/*
 * Builds the invite column once in the constructor, then keeps it current along two paths. The
 * chat client's signals, a show and a new state all lead to showListState, which rebuilds the rows
 * only when the contacts differ and chooses the message that stands in for an empty list. setState
 * also brings the invited marks and the copy footer up to date. m_awaitingList bridges the time
 * between showEvent asking for contacts and a signal that carries the outcome. Clicks only leave
 * as signals; a row turns to invited when the owner passes its id back through setState.
 */
#include "CallOverlayContactsSidebar.h"

#include "CallOverlayAvatar.h"
#include "CallOverlayPill.h"
#include "CallOverlayStyle.h"
#include "ChatManager.h"
#include "EmojiLabel.h"
#include "EmojiText.h"
#include "FloopAccount.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

using S = CallOverlayStyle;

namespace {
QWidget *divider(QWidget *parent)
{
    // autoFillBackground paints with the palette's Window role, so recolouring that role is all
    // the line needs and no paint code is involved.
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, S::white(0.1));
    line->setPalette(pal);
    return line;
}

// The width left for a row's two texts in the column: the list's and the row's
// margins, the avatar, the mark and the spacing between them.
constexpr int rowTextWidth = CallOverlayContactsSidebar::columnWidth - 2 * 8 - 2 * 10 - 28 - 14 - 2 * 8;

// One line that fits the row: ends in an ellipsis rather than pushing the row
// wider than the column. Measured with the emoji in colour, as it is drawn.
void setFitted(QLabel *label, const QString &text)
{
    // Measures with the label's current font, so set the font before calling this. rowTextWidth
    // comes to 180 - 16 - 20 - 28 - 14 - 16 = 86 pixels.
    label->setText(EmojiText::elided(text, label->font(), rowTextWidth));
    // The tool tip holds the full text only when something was cut; for a text that fits it is
    // cleared, which also removes the tip of an earlier, longer one.
    label->setToolTip(label->text() == text ? QString() : text);
}

QFont spaced(QFont font, double spacing)
{
    // AbsoluteSpacing adds the value in pixels between letters. In percentage mode a value of 2
    // would mean two percent of the normal spacing and crush the text.
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return font;
}
} // namespace

const QString CallOverlayContactsSidebar::loadingText = QStringLiteral("Loading contacts...");
const QString CallOverlayContactsSidebar::noContactsText = QStringLiteral("No contacts");

CallOverlayContactsSidebar::CallOverlayContactsSidebar(ChatManager *chatManager, QWidget *parent)
    : QWidget(parent)
    , m_chatManager(chatManager)
{
    setObjectName(QStringLiteral("contactsSidebar"));
    setProperty("overlayHit", true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 10, 12, 10);
    header->addWidget(S::label(QStringLiteral("INVITE"), spaced(S::font(9, QFont::DemiBold), 2), S::white(0.5)));
    header->addStretch(1);
    auto *close = new CallOverlayPill(this);
    close->setObjectName(QStringLiteral("closeSidebarButton"));
    close->row()->addWidget(S::symbolLabel(QStringLiteral("xmark"), 9, S::white(0.5)));
    connect(close, &QAbstractButton::clicked, this, &CallOverlayContactsSidebar::closeRequested);
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(divider(this));

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("contactList"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the viewport's width and cannot scroll sideways, so anything wider than
    // the column would be out of reach. That is why the rows' texts are cut to rowTextWidth.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_list = new QVBoxLayout(content);
    m_list->setContentsMargins(8, 6, 8, 6);
    m_list->setSpacing(2);
    m_message = S::label(QString(), S::font(9, QFont::Normal), S::white(0.5));
    m_message->setObjectName(QStringLiteral("contactsMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_message->setContentsMargins(4, 10, 4, 10);
    m_message->hide();
    m_list->addWidget(m_message);
    // The stretch has to stay the last item: it keeps the rows at the top, and rebuildRows inserts
    // in front of it by counting from the end.
    m_list->addStretch(1);
    // setWidget turns autoFillBackground on for the widget it takes, so the flag must be cleared
    // again after this call; the clearing above does not survive it.
    scroll->setWidget(content);
    // The list lies on the column's own background.
    content->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    m_footerDivider = divider(this);
    column->addWidget(m_footerDivider);
    m_copyButton = new CallOverlayPill(this);
    m_copyButton->setObjectName(QStringLiteral("copyLinkButton"));
    m_copyButton->row()->setContentsMargins(0, 10, 0, 10);
    m_copyButton->row()->setSpacing(5);
    // This stretch and the one after the label keep symbol and text centred while the label
    // changes between its two wordings.
    m_copyButton->row()->addStretch(1);
    m_copySymbol = new QLabel;
    m_copySymbol->setFixedSize(9, 9);
    m_copyButton->row()->addWidget(m_copySymbol);
    m_copyLabel = S::label(QString(), spaced(S::font(9, QFont::DemiBold), 1.2), S::white(0.6));
    m_copyLabel->setObjectName(QStringLiteral("copyLinkLabel"));
    m_copyButton->row()->addWidget(m_copyLabel);
    m_copyButton->row()->addStretch(1);
    // m_link is read at the time of the click, so a link changed by a later setState is the one
    // sent, without connecting again.
    connect(m_copyButton, &QAbstractButton::clicked, this, [this] { emit copyLinkRequested(m_link); });
    column->addWidget(m_copyButton);

    if (m_chatManager) {
        auto outcome = [this] {
            m_awaitingList = false;
            showListState();
        };
        connect(m_chatManager, &ChatManager::contactsChanged, this, outcome);
        // The signal also comes when a message is cleared. Only a message that is present ends the
        // wait; otherwise clearing an old error during a load would show "No contacts" too early.
        connect(m_chatManager, &ChatManager::errorMessageChanged, this, [this] {
            if (m_chatManager && m_chatManager->errorMessage())
                m_awaitingList = false;
            showListState();
        });
        // A change of the loading flag redraws the state but leaves m_awaitingList alone, so the
        // loading text stays until the contacts or an error arrive.
        connect(m_chatManager, &ChatManager::isLoadingChanged, this, &CallOverlayContactsSidebar::showListState);
    }
    // Gives the column its rows or message before it is first shown; with no chat client it reads
    // "No contacts".
    showListState();
}

// Asks for a fresh list when the column is opened. If a load is already running no second one is
// started, and that load's signals update the column.
void CallOverlayContactsSidebar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A window coming back from the task bar is not the column opening.
    if (event->spontaneous() || !m_chatManager || m_chatManager->isLoading())
        return;
    m_chatManager->fetchContacts(FloopAccount::currentAccessToken());
    // Signed out, nothing is asked for.
    m_awaitingList = m_chatManager->isLoading();
    showListState();
}

// Derives rows and message from the chat client's present values, so it can be called at any time
// and repeatedly. While a reload runs without an error, rows already listed stay visible and no
// message is shown.
void CallOverlayContactsSidebar::showListState()
{
    // The rows of an earlier list are not offered once a later load is
    // refused (an expired session): the refusal shows as on a first load.
    const bool refused = m_chatManager && m_chatManager->errorMessage();
    const QList<FloopContact> contacts = m_chatManager && !refused ? m_chatManager->contacts() : QList<FloopContact>();
    // A rebuild replaces each row's widgets, avatar included, so it is skipped for an equal list.
    // After a refusal the list counts as empty: 12 shown rows differ from 0 contacts and are
    // removed, and they return once the error is gone and contacts() still holds them.
    if (contacts != m_shownContacts)
        rebuildRows(contacts);
    // A list that could not be had says why (the chat client reads that from
    // the reply's status, as the contact picker shows it). "No contacts" is
    // only for a list that came back empty.
    QString message;
    if (contacts.isEmpty()) {
        // Loading is tested before the refusal, so a retry shows the loading text even while the
        // previous error is still set.
        if (m_awaitingList || (m_chatManager && m_chatManager->isLoading()))
            message = loadingText;
        else if (refused)
            message = *m_chatManager->errorMessage();
        else
            message = noContactsText;
    }
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
}

void CallOverlayContactsSidebar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), S::grey(0.06));
}

void CallOverlayContactsSidebar::setState(const State &state)
{
    // Must be set before showListState, because rows built there read m_invited. The loop
    // afterwards covers the rows that were kept.
    m_invited = state.invitedContactIds;
    showListState();
    for (Row &row : m_rows)
        showInvited(row, m_invited.contains(row.contact.id));

    const std::optional<QString> &link = state.callURL;
    m_link = link.value_or(QString());
    // The footer depends on whether a link is present. Without one the divider and button are
    // hidden together, and m_link is empty.
    m_footerDivider->setVisible(link.has_value());
    m_copyButton->setVisible(link.has_value());
    const bool copied = state.linkCopied;
    const QColor tint = copied ? S::green() : S::white(0.6);
    m_copySymbol->setPixmap(S::symbol(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), 9, tint));
    m_copyLabel->setText(copied ? QStringLiteral("COPIED!") : QStringLiteral("COPY LINK"));
    S::setLabelColor(m_copyLabel, tint);
}

// Replaces all rows and records the list in m_shownContacts, which showListState compares with the
// next one.
void CallOverlayContactsSidebar::rebuildRows(const QList<FloopContact> &contacts)
{
    // A row may be the sender of the click that led here: let it finish first.
    for (Row &row : m_rows) {
        // deleteLater only takes effect back in the event loop. Hiding at once keeps the old rows
        // from taking up space beside the new ones until then.
        row.button->hide();
        row.button->deleteLater();
    }
    m_rows.clear();
    m_shownContacts = contacts;
    for (const FloopContact &contact : contacts) {
        Row row;
        row.contact = contact;
        row.button = new CallOverlayPill;
        row.button->setObjectName(QStringLiteral("contactRow"));
        row.button->setProperty("contactId", contact.id);
        row.button->row()->setContentsMargins(10, 6, 10, 6);
        row.button->row()->setSpacing(8);
        row.avatar = new CallOverlayAvatar(contact.fullName, contact.pfpUrl);
        row.button->row()->addWidget(row.avatar);
        auto *names = new QVBoxLayout;
        names->setSpacing(1);
        auto *name = new EmojiLabel;
        name->setFont(S::font(10, QFont::Medium));
        S::setLabelColor(name, S::white());
        name->setObjectName(QStringLiteral("contactName"));
        // With Ignored the label's own width no longer counts in the layout; it takes what the
        // avatar and the mark leave over.
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setFitted(name, contact.fullName);
        names->addWidget(name);
        row.secondLine = new EmojiLabel;
        row.secondLine->setFont(S::font(8, QFont::Normal));
        S::setLabelColor(row.secondLine, S::white(0.4));
        row.secondLine->setObjectName(QStringLiteral("contactSecondLine"));
        row.secondLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        names->addWidget(row.secondLine);
        row.button->row()->addLayout(names, 1);
        row.mark = new QLabel;
        row.mark->setFixedSize(14, 14);
        row.button->row()->addWidget(row.mark);
        // The contact is captured by value, so the click sends the one this row was built for,
        // even after m_rows has been cleared.
        connect(row.button, &QAbstractButton::clicked, this, [this, contact] { emit inviteRequested(contact); });
        // Inserts just before the stretch. Old rows awaiting deletion may still be counted, which
        // does no harm: message, 3 old rows and stretch make 5 items, so the new row goes to index
        // 4.
        m_list->insertWidget(m_list->count() - 1, row.button);
        showInvited(row, m_invited.contains(contact.id));
        m_rows.append(row);
    }
}

// Sets each invited-dependent property in both directions, so a row can change either way without
// being rebuilt.
void CallOverlayContactsSidebar::showInvited(Row &row, bool invited)
{
    row.button->setFill(invited ? S::green(0.04) : S::white(0.03), 8);
    row.avatar->setRing(invited ? S::green(0.6) : QColor(Qt::transparent), invited ? 1.5 : 0);
    if (invited) {
        // The font goes first because setFitted measures with it; this one is bolder and more
        // widely spaced than the user name's.
        row.secondLine->setFont(spaced(S::font(8, QFont::DemiBold), 0.8));
        setFitted(row.secondLine, QStringLiteral("INVITED"));
        S::setLabelColor(row.secondLine, S::green(0.7));
        row.secondLine->show();
    } else {
        // A group has no user name: no line rather than a bare "@".
        row.secondLine->setFont(S::font(8, QFont::Normal));
        setFitted(row.secondLine, row.contact.username.isEmpty() ? QString() : QStringLiteral("@") + row.contact.username);
        S::setLabelColor(row.secondLine, S::white(0.4));
        row.secondLine->setVisible(!row.contact.username.isEmpty());
    }
    row.mark->setPixmap(invited ? S::symbol(QStringLiteral("checkmark.circle.fill"), 14, S::green(0.7))
                                : S::symbol(QStringLiteral("plus.circle.fill"), 14, S::blue(0.8)));
    row.button->setProperty("invited", invited);
}
