// The wish screen's frame: header, conversation area, STOP and the reply bar,
// and the appear and disappear actions that load and follow the conversation.
#include "NimboWishDetailView.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "EmojiText.h"
#include "NimboManager.h"
#include "NimboPalette.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kScrollAnimationMs = 250;
} // namespace

// Like the other colours below, built on the first call and then handed out by reference for the
// rest of the run.
const QColor &NimboWishDetailView::T::bg()
{
    static const QColor c = DekLook::rgb(7, 7, 7);
    return c;
}
const QColor &NimboWishDetailView::T::paper()
{
    static const QColor c = DekLook::rgb(244, 241, 234);
    return c;
}
const QColor &NimboWishDetailView::T::muted()
{
    static const QColor c = DekLook::rgb(184, 177, 167);
    return c;
}
const QColor &NimboWishDetailView::T::blue()
{
    static const QColor c = DekLook::rgb(74, 133, 255);
    return c;
}
const QColor &NimboWishDetailView::T::orange()
{
    static const QColor c = DekLook::rgb(234, 130, 56);
    return c;
}

// Builds the widget tree once; later changes go through refresh(), which fills, shows or hides the
// parts made here.
NimboWishDetailView::NimboWishDetailView(const NimboDispatch &dispatch, NimboManager *nimboManager,
                                         const QString &floopUsername, std::function<void()> onBack,
                                         QWidget *parent)
    : QWidget(parent),
      openURL([](const QUrl &url) { QDesktopServices::openUrl(url); }),
      m_initialDispatch(dispatch),
      m_manager(nimboManager),
      m_floopUsername(floopUsername),
      m_onBack(std::move(onBack))
{
    setObjectName(QStringLiteral("NimboWishDetailView"));
    DekLook::applyDarkScheme(this, T::paper());
    // A plain QWidget does not paint its Window colour by itself, so the palette change below
    // needs this.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, T::bg());
    setPalette(p);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());

    // The conversation area: spinner, fallback or the list, one at a time.
    auto *area = new QWidget(this);
    // A stacked layout shows one page at a time; refreshConversation() picks which.
    m_areas = new QStackedLayout(area);
    m_loadingPage = new QWidget(area);
    m_loadingPage->setObjectName(QStringLiteral("loadingView"));
    auto *loading = new QVBoxLayout(m_loadingPage);
    loading->addStretch(1);
    auto *spinner = new DekSpinner(16, T::blue(), m_loadingPage);
    spinner->setObjectName(QStringLiteral("loadingSpinner"));
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    loading->addStretch(1);
    m_areas->addWidget(m_loadingPage);

    m_fallbackScroll = new QScrollArea(area);
    m_fallbackScroll->setObjectName(QStringLiteral("fallbackView"));
    m_areas->addWidget(m_fallbackScroll);

    m_listScroll = new QScrollArea(area);
    m_listScroll->setObjectName(QStringLiteral("messageList"));
    // Created without a parent, as the scroll area takes ownership of it in setWidget().
    auto *listContent = new QWidget;
    m_listLayout = new QVBoxLayout(listContent);
    m_listLayout->setContentsMargins(0, 8, 0, 8);
    m_listLayout->setSpacing(2);
    // The stretch must stay the last item: showMessages() inserts each entry just before it.
    m_listLayout->addStretch(1);
    for (QScrollArea *scroll : {m_fallbackScroll, m_listScroll}) {
        scroll->setFrameShape(QFrame::NoFrame);
        // The content follows the viewport's width, so text wraps to it; with no horizontal bar,
        // anything wider would be cut off.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        DekLook::clearBackground(scroll);
        DekLook::clearBackground(scroll->viewport());
    }
    DekLook::clearBackground(listContent);
    m_listScroll->setWidget(listContent);
    m_areas->addWidget(m_listScroll);
    column->addWidget(area, 1);

    column->addWidget(buildMetaBar());
    // Kept as a member because refresh() shows it only while the wish is running.
    m_stop = buildStopButton();
    column->addWidget(m_stop);
    column->addWidget(buildReplyBar());

    if (m_manager)
        connect(m_manager, &NimboManager::changed, this, &NimboWishDetailView::refresh);
    // Last, since it uses the title, the STOP holder and the pages, which must all exist by now.
    refresh();
}

// The manager's signals are cut first, so a change reported while the live chat is being
// disconnected cannot call refresh() on a view being destroyed. A view already hidden has run
// disappear() and does not repeat it.
NimboWishDetailView::~NimboWishDetailView()
{
    if (m_manager)
        disconnect(m_manager, nullptr, this, nullptr);
    if (m_onScreen)
        disappear();
}

// Looks up the manager's current record by clip id, so callers see status changes; the copy given
// at construction serves when there is no manager or the record is gone from its list. Each call
// searches again, so take the result once where several values must agree.
NimboDispatch NimboWishDetailView::dispatch() const
{
    if (m_manager) {
        for (const NimboDispatch &d : m_manager->allDispatches())
            if (d.clipId == m_initialDispatch.clipId)
                return d;
    }
    return m_initialDispatch;
}

QString NimboWishDetailView::messageText() const { return m_field->text(); }

// ---- Header ----

QWidget *NimboWishDetailView::buildHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(12, 14, 12, 8);
    row->setSpacing(8);

    auto *back = new DekButton(header);
    back->setObjectName(QStringLiteral("backButton"));
    back->setFixedSize(26, 26);
    back->setBoxStyle({DekLook::alpha(T::paper(), 0.06), DekLook::alpha(T::paper(), 0.12), 0.5, 0,
                       DekBox::Shape::circle});
    back->row()->addWidget(new DekSymbol(QStringLiteral("chevron.left"), 11, DekLook::alpha(T::paper(), 0.9)), 0,
                           Qt::AlignCenter);
    connect(back, &QAbstractButton::clicked, this, [this] {
        // The callback is optional; without one the button does nothing.
        if (m_onBack)
            m_onBack();
    });
    row->addWidget(back);

    auto *titleBlock = new QWidget(header);
    auto *titleColumn = new QVBoxLayout(titleBlock);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(1);
    // Starts empty, as do the labels below; refreshHeader() fills them in.
    m_title = new DekClampedText(QString(), DekLook::font(12, QFont::Normal, DekLook::Design::serif), T::paper(), 1,
                                 titleBlock);
    m_title->setObjectName(QStringLiteral("title"));
    titleColumn->addWidget(m_title);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(4);
    const QFont small = DekLook::font(8, QFont::Normal);
    m_statusIcon = DekLook::label(QString(), small, T::paper(), titleBlock);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    m_creator = DekLook::label(QString(), small, T::muted(), titleBlock);
    m_creator->setObjectName(QStringLiteral("creator"));
    // Rich text so each emoji takes the colour font whole: in colour, and a
    // joined one (a flag, a skin-toned hand) one picture.
    m_statusIcon->setTextFormat(Qt::RichText);
    m_creator->setTextFormat(Qt::RichText);
    m_timeAgo = DekLook::label(QString(), small, DekLook::alpha(T::paper(), 0.25), titleBlock);
    m_timeAgo->setObjectName(QStringLiteral("timeAgo"));
    statusRow->addWidget(m_statusIcon);
    statusRow->addWidget(m_creator);
    statusRow->addWidget(m_timeAgo);
    statusRow->addStretch(1);
    titleColumn->addLayout(statusRow);
    row->addWidget(titleBlock, 1);

    m_watch = new DekButton(header);
    m_watch->setObjectName(QStringLiteral("watchButton"));
    m_watch->setToolTip(QStringLiteral("Watch floop"));
    m_watch->row()->addWidget(new DekSymbol(QStringLiteral("play.circle"), 14, T::blue()));
    // The address is looked up at the click, not when the button is built, so a floop that was
    // finished later can still be opened.
    connect(m_watch, &QAbstractButton::clicked, this, [this] { openWebAddress(dispatch().floopUrl); });
    row->addWidget(m_watch);
    return header;
}

// Takes the record from refresh() rather than fetching its own, so the header matches the rest of
// the screen. The icon and the creator go through EmojiText::toHtml() because their labels are in
// rich text mode.
void NimboWishDetailView::refreshHeader(const NimboDispatch &d)
{
    m_title->setText(d.title);
    m_statusIcon->setText(EmojiText::toHtml(d.statusIcon(), m_statusIcon->font()));
    m_creator->setText(EmojiText::toHtml(QLatin1Char('@') + d.creator, m_creator->font()));
    // Hidden when there is no creator, as the label would otherwise show a lone @.
    m_creator->setVisible(!d.creator.isEmpty());
    m_timeAgo->setText(d.timeAgo());
    m_watch->setVisible(!d.floopUrl.isEmpty());
}

// ---- STOP and reply bar ----

QWidget *NimboWishDetailView::buildStopButton()
{
    // The holder, not the button, is returned, so hiding it takes the button and its side padding
    // away together.
    auto *holder = new QWidget(this);
    auto *pad = new QHBoxLayout(holder);
    pad->setContentsMargins(10, 0, 10, 0);
    auto *stop = new DekButton(holder);
    stop->setObjectName(QStringLiteral("stopButton"));
    stop->setBoxStyle({DekLook::alpha(T::orange(), 0.06), DekLook::alpha(T::orange(), 0.2), 0.5, 8});
    QHBoxLayout *row = stop->row();
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(5);
    row->addStretch(1);
    row->addWidget(new DekSymbol(QStringLiteral("stop.fill"), 8, T::orange()), 0, Qt::AlignVCenter);
    row->addWidget(DekLook::label(QStringLiteral("STOP"), DekLook::font(9, QFont::DemiBold, DekLook::Design::standard, 1.2),
                                  T::orange()));
    row->addStretch(1);
    // Asks for the stop in two ways: as a live chat message and as a direct cancel of the wish.
    connect(stop, &QAbstractButton::clicked, this, [this] {
        if (!m_manager)
            return;
        // Read before the message is sent, so the cancel names the same wish even if sending
        // alters the manager's list.
        const QString clipId = dispatch().clipId;
        m_manager->sendLiveChatMessage(QStringLiteral("stop"));
        m_manager->cancelWish(clipId);
    });
    pad->addWidget(stop);
    return holder;
}

// Builds the field and the send button and ties them together: the text drives the button's look,
// while Return and a click both lead to sendMessage().
QWidget *NimboWishDetailView::buildReplyBar()
{
    auto *bar = new DekBox({T::bg()}, this);
    bar->setObjectName(QStringLiteral("replyBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(8);

    auto *fieldBox = new DekBox({DekLook::alpha(T::paper(), 0.04), DekLook::alpha(T::paper(), 0.1), 0.5, 16}, bar);
    auto *fieldRow = new QHBoxLayout(fieldBox);
    fieldRow->setContentsMargins(10, 7, 10, 7);
    m_field = new QLineEdit(fieldBox);
    m_field->setObjectName(QStringLiteral("replyField"));
    m_field->setFrame(false);
    m_field->setPlaceholderText(QStringLiteral("Reply to Nimbo..."));
    m_field->setFont(DekLook::font(11, QFont::Normal));
    m_field->setTextMargins(0, 0, 0, 0);
    // Inside a window with a style sheet a palette alone leaves the field's
    // white base: the sheet keeps the background see-through.
    m_field->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: transparent; border: none; }")
                               .arg(NimboPalette::css(T::paper())));
    QPalette fp = m_field->palette();
    // The palette still matters for the placeholder, whose colour the sheet does not set.
    fp.setColor(QPalette::Base, Qt::transparent);
    fp.setColor(QPalette::Text, T::paper());
    fp.setColor(QPalette::PlaceholderText, DekLook::alpha(T::paper(), 0.35));
    m_field->setPalette(fp);
    fieldRow->addWidget(m_field);
    row->addWidget(fieldBox, 1);

    m_send = new DekButton(bar);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_sendSymbol = new DekSymbol(QStringLiteral("arrow.up.circle.fill"), 20, DekLook::alpha(T::paper(), 0.15));
    m_send->row()->addWidget(m_sendSymbol);
    // The field starts empty and textChanged fires only on a change, so the first state is set by
    // hand to match.
    m_send->setEnabled(false);
    row->addWidget(m_send);

    // Both the colour and the enabled state look at the untrimmed text.
    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Spaces alone therefore light the button up, but sendMessage() trims them and sends
        // nothing.
        m_send->setEnabled(!text.isEmpty());
        m_sendSymbol->setSymbol(QStringLiteral("arrow.up.circle.fill"),
                                text.isEmpty() ? DekLook::alpha(T::paper(), 0.15) : T::blue());
    });
    connect(m_field, &QLineEdit::returnPressed, this, &NimboWishDetailView::sendMessage);
    connect(m_send, &QAbstractButton::clicked, this, &NimboWishDetailView::sendMessage);
    return bar;
}

// Sends the trimmed text; blank input returns early and stays in the field.
void NimboWishDetailView::sendMessage()
{
    const QString text = m_field->text().trimmed();
    if (text.isEmpty())
        return;
    // Clearing emits textChanged, which also disables the send button and dims its symbol; the
    // text to send was copied out above.
    m_field->clear();
    if (m_manager)
        m_manager->sendLiveChatMessage(text);
}

// ---- Loading and the conversation area ----

void NimboWishDetailView::loadMessages()
{
    if (!m_manager)
        return;
    // The reply may come after the view is gone. The guarded pointer turns null then, and the
    // callback returns without touching it.
    QPointer<NimboWishDetailView> self(this);
    m_manager->fetchChatMessages(dispatch().clipId, [self](const QList<NimboChatMessage> &messages) {
        if (!self)
            return;
        self->m_chatMessages = messages;
        // Cleared before refresh(), which would otherwise keep the spinner page up. An empty
        // result also ends loading and leads to the fallback page.
        self->m_isLoading = false;
        self->refresh();
    });
}

// Brings the whole screen in line with one snapshot of the wish, so that the header, meta bar,
// STOP and conversation cannot disagree. It runs on each change the manager reports and after
// messages load, so the parts below avoid needless rebuilding.
void NimboWishDetailView::refresh()
{
    const NimboDispatch d = dispatch();
    refreshHeader(d);
    refreshMetaBar(d);
    m_stop->setVisible(d.status == QLatin1String("running"));
    refreshConversation(d);
}

// Chooses the page in a fixed order: the spinner while loading, the fallback when there is nothing
// to show, otherwise the list. m_listOnScreen records whether the list was already up, which
// decides about scrolling next time.
void NimboWishDetailView::refreshConversation(const NimboDispatch &d)
{
    if (m_isLoading) {
        m_areas->setCurrentWidget(m_loadingPage);
        m_listOnScreen = false;
        return;
    }
    // The two lists are never merged: a connected live chat shows its own list, even empty.
    const bool live = m_manager && m_manager->liveChatConnected();
    const QList<NimboChatMessage> shown = live ? m_manager->liveChatMessages() : m_chatMessages;
    if (shown.isEmpty()) {
        // Rebuilt only for the first use or a changed wish, so an unrelated refresh keeps the page
        // and its scroll position.
        if (!m_fallbackFor || *m_fallbackFor != d) {
            // Taken out first because setWidget() would delete the old page on the spot.
            // deleteLater() lets a handler still running inside that page finish.
            QWidget *old = m_fallbackScroll->takeWidget();
            m_fallbackScroll->setWidget(fallbackView(d));
            if (old)
                old->deleteLater();
            m_fallbackFor = d;
        }
        m_areas->setCurrentWidget(m_fallbackScroll);
        m_listOnScreen = false;
        return;
    }
    // Both values are read before showMessages() and the page switch change them.
    const bool wasOnScreen = m_listOnScreen;
    const qsizetype before = m_listEntries.size();
    showMessages(shown);
    m_areas->setCurrentWidget(m_listScroll);
    m_listOnScreen = true;
    // Scrolls when the count changes on a list already in view, for example from 3 to 4 messages.
    // A first display stays where it is, and so does an edit that leaves the count alone.
    if (wasOnScreen && before != shown.size())
        scrollToEnd();
}

// Makes the entries match the given messages while keeping the widgets of the common beginning.
// With A, B, C on screen and A, X, C, D wanted, only A is kept: C and B are removed from the end,
// then X, C and D are built.
void NimboWishDetailView::showMessages(const QList<NimboChatMessage> &messages)
{
    // Bubbles of an unchanged beginning stay; the rest is built again.
    qsizetype keep = 0;
    while (keep < m_listEntries.size() && keep < messages.size() && m_listEntries[keep].first == messages[keep])
        ++keep;
    while (m_listEntries.size() > keep) {
        // Taking from the end leaves the kept entries' positions untouched, in the list as well as
        // in the layout.
        QWidget *w = m_listEntries.takeLast().second;
        m_listLayout->removeWidget(w);
        delete w;
    }
    for (qsizetype i = keep; i < messages.size(); ++i) {
        auto *entry = new QWidget;
        // A wrapper gives each bubble its side margins and is the widget that m_listEntries tracks
        // and deletes.
        auto *pad = new QVBoxLayout(entry);
        pad->setContentsMargins(12, 0, 12, 0);
        pad->addWidget(chatBubble(messages[i]));
        entry->setObjectName(QStringLiteral("message:") + messages[i].id);
        // Before the trailing stretch, so messages stay at the top.
        m_listLayout->insertWidget(m_listLayout->count() - 1, entry);
        // The message is stored beside its widget because the next call compares against it to
        // find what can stay.
        m_listEntries.append({messages[i], entry});
    }
}

void NimboWishDetailView::scrollToEnd()
{
    // After the new bubble has been laid out, so the maximum counts it.
    QPointer<QScrollArea> scroll(m_listScroll);
    // A zero timer runs once control is back in the event loop. Passing this as context drops the
    // call if the view is destroyed first.
    QTimer::singleShot(0, this, [scroll] {
        if (!scroll)
            return;
        // Brings the content to its new size now, so the scroll bar's range is up to date when the
        // maximum is read.
        if (QWidget *content = scroll->widget())
            content->adjustSize();
        QScrollBar *bar = scroll->verticalScrollBar();
        // Owned by the bar, so it cannot outlive its target. With no start value set, it begins at
        // the current position.
        auto *animation = new QPropertyAnimation(bar, "value", bar);
        animation->setDuration(kScrollAnimationMs);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        animation->setEndValue(bar->maximum());
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

// ---- Appear and disappear ----

void NimboWishDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, as when a window is restored. They are
    // passed over so that minimising does not drop and reopen the live chat.
    if (!event->spontaneous() && !m_onScreen)
        appear();
}

void NimboWishDetailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The flag pairs each disappear() with one earlier appear(), even if several hide events
    // arrive.
    if (!event->spontaneous() && m_onScreen)
        disappear();
}

// Starts what a visible view needs: the stored messages, the live chat and the timer. The flag is
// set first, so another show event cannot start them twice.
void NimboWishDetailView::appear()
{
    m_onScreen = true;
    loadMessages();
    const NimboDispatch d = dispatch();
    // A wish without a room has no live chat to join and shows only the fetched messages.
    if (m_manager && !d.roomId.isEmpty())
        m_manager->connectLiveChat(d.roomId);
    // The meta bar comes on screen with the view.
    if (d.status == QLatin1String("running"))
        startRefreshTimer();
}

// Undoes appear() and is also called by the destructor. It ends the live chat and the timer
// without checking whether appear() started them, as it does so only under conditions.
void NimboWishDetailView::disappear()
{
    m_onScreen = false;
    if (m_manager)
        m_manager->disconnectLiveChat();
    stopRefreshTimer();
}

void NimboWishDetailView::openWebAddress(const QString &text)
{
    // Addresses come from the server or from messages: only web pages are opened.
    const QUrl url(text, QUrl::StrictMode);
    // Text such as "page/one" parses as a relative address but has no host, so it stops here.
    if (!url.isValid() || url.host().isEmpty())
        return;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return;
    // The opener is a replaceable function, set to the desktop's handler by the constructor; an
    // empty one means nothing is opened.
    if (openURL)
        openURL(url);
}
