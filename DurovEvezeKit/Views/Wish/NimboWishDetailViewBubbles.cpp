// The message bubbles of the wish screen: agent and user bubbles, message text
// split into plain pieces and web links, copying and the short relative time.
#include "NimboWishDetailView.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekClampedText.h"
#include "DekLook.h"
#include "DekSymbol.h"
#include "DekWrapLabel.h"
#include "NimboEmoji.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace {
// Each colour helper keeps a function-local static, so the colour is built on first use and the
// returned reference stays valid for later calls.
const QColor &agentBubbleFill()
{
    static const QColor c = DekLook::rgb(25, 28, 35);
    return c;
}
const QColor &agentLabel()
{
    static const QColor c = DekLook::rgb(130, 140, 160);
    return c;
}
const QColor &userBubbleFill()
{
    static const QColor c = DekLook::rgb(90, 80, 200);
    return c;
}

// Extra line spacing for the plain text of chat messages; the fallback's labels in the meta file
// pass 0 instead.
constexpr qreal kTextLineSpacing = 3;

// Date, time and a zone, with or without a fraction of a second; Qt alone would
// also take a bare date or a local time.
std::optional<QDateTime> parseInternetDateTime(const QString &text)
{
    // The patterns check only the shape, so a month of 13 gets past them and is turned away by
    // isValid() below. "2024-05-01T10:00:00Z" and "2024-05-01T10:00:00.250+02:00" match;
    // "2024-05-01" and "2024-05-01T10:00:00" do not.
    static const QRegularExpression withFraction(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+(Z|[+-]\d{2}:\d{2})$)"));
    static const QRegularExpression plain(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    if (withFraction.match(text).hasMatch() || plain.match(text).hasMatch()) {
        const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (t.isValid())
            return t;
    }
    return std::nullopt;
}
} // namespace

// Walks the link matches from left to right, with lastEnd marking where the unread text begins. A
// link ends at white space, an angle bracket, a closing bracket or parenthesis, or a double quote.
// For "see LINK) ok", where LINK is a web address, the parts are "see ", the link and ") ok".
QList<NimboWishDetailView::ContentPart> NimboWishDetailView::parseContent(const QString &text)
{
    // White space in the platform's sense (Unicode), as its engine reads \s.
    static const QRegularExpression link(QStringLiteral(R"((https?://[^\s<>\]\)\"]+))"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    QList<ContentPart> parts;
    // Without a usable pattern the whole text becomes one plain piece, so the message is still
    // shown.
    if (!link.isValid())
        return {{text, false}};
    qsizetype lastEnd = 0;
    QRegularExpressionMatchIterator it = link.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // A gap with only white space is dropped, so two links on neighbouring lines give two link
        // parts and no blank label between them. Gaps that are kept are stored untrimmed.
        if (lastEnd < m.capturedStart()) {
            const QString gap = text.mid(lastEnd, m.capturedStart() - lastEnd);
            if (!gap.trimmed().isEmpty())
                parts.append({gap, false});
        }
        parts.append({m.captured(), true});
        lastEnd = m.capturedEnd();
    }
    if (lastEnd < text.size()) {
        const QString rest = text.mid(lastEnd);
        if (!rest.trimmed().isEmpty())
            parts.append({rest, false});
    }
    // Empty or blank text ends up here and comes back as one plain piece, so the result is never
    // an empty list and smartContent() adds at least one row.
    if (parts.isEmpty())
        return {{text, false}};
    return parts;
}

// Removes the markers wherever they occur, paired or not: "**done** in `a*b`" becomes "done in
// a*b". smartContent() applies it only to plain pieces, because a link containing a double
// underscore must keep it to stay the same address.
QString NimboWishDetailView::stripMarkers(const QString &text)
{
    QString out = text;
    out.remove(QStringLiteral("**"));
    out.remove(QStringLiteral("__"));
    out.remove(QStringLiteral("```"));
    out.remove(QStringLiteral("`"));
    return out;
}

// Gives an empty string when the timestamp is empty or does not parse. Divisions round down: 90
// minutes gives "1h ago", 1439 gives "23h ago" and 1440 gives "1d ago".
QString NimboWishDetailView::formatTimeShort(const QString &timestamp, const QDateTime &now)
{
    if (timestamp.isEmpty())
        return {};
    const auto t = parseInternetDateTime(timestamp);
    if (!t)
        return {};
    // Less than a full minute divides to 0, and a timestamp ahead of now gives 0 or a negative
    // number; both read as "now".
    const qint64 minutes = t->msecsTo(now) / 60000;
    if (minutes <= 0)
        return QStringLiteral("now");
    if (minutes < 60)
        return QString::number(minutes) + QStringLiteral("m ago");
    if (minutes < 1440)
        return QString::number(minutes / 60) + QStringLiteral("h ago");
    return QString::number(minutes / 1440) + QStringLiteral("d ago");
}

// Puts each part from parseContent() on its own row, so a link in the middle of a sentence breaks
// the sentence into separate rows. The widget is returned without a parent; adding it to the
// caller's layout gives it one.
QWidget *NimboWishDetailView::smartContent(const QString &text, const QColor &color)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("smartContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    for (const ContentPart &part : parseContent(text)) {
        if (part.isLink) {
            auto *button = new DekButton(content);
            button->setObjectName(QStringLiteral("link"));
            button->setToolTip(part.text);
            QFont font = DekLook::font(11, QFont::Normal);
            font.setUnderline(true);
            button->row()->addWidget(new DekClampedText(part.text, font, T::blue(), 1));
            // The lambda needs its own copy of the address, because the part belongs to a
            // temporary list that is gone once the loop ends.
            const QString address = part.text;
            connect(button, &QAbstractButton::clicked, this, [this, address] { openWebAddress(address); });
            column->addWidget(button, 0, Qt::AlignLeft);
        } else {
            auto *label = new DekWrapLabel(stripMarkers(part.text), DekLook::font(11, QFont::Normal), color,
                                           kTextLineSpacing, true, content);
            label->setObjectName(QStringLiteral("plainText"));
            column->addWidget(label);
        }
    }
    return content;
}

// The isNimbo flag picks between an agent bubble with a header row and a right-aligned user bubble
// without one. The returned holder has no parent, so the caller must place it in a layout or
// delete it.
QWidget *NimboWishDetailView::chatBubble(const NimboChatMessage &message)
{
    auto *holder = new QWidget;
    auto *outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 3, 0, 3);

    if (message.isNimbo) {
        auto *bubble = new DekBox({agentBubbleFill(), Qt::transparent, 0, 12}, holder);
        bubble->setObjectName(QStringLiteral("agentBubble"));
        auto *column = new QVBoxLayout(bubble);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(6);
        auto *head = new QHBoxLayout;
        head->addWidget(DekLook::label(NimboEmoji::agent(), DekLook::font(12, QFont::Normal), T::paper()));
        auto *name = DekLook::label(QStringLiteral("Nimbo"), DekLook::font(10, QFont::Medium), agentLabel());
        name->setObjectName(QStringLiteral("agentLabel"));
        head->addWidget(name);
        head->addStretch(1);
        auto *time = DekLook::label(formatTimeShort(message.timestamp), DekLook::font(8, QFont::Normal),
                                    DekLook::alpha(T::muted(), 0.4));
        time->setObjectName(QStringLiteral("messageTime"));
        head->addWidget(time);
        auto *copy = new DekButton(bubble);
        copy->setObjectName(QStringLiteral("copyButton"));
        copy->row()->addWidget(new DekSymbol(QStringLiteral("doc.on.doc"), 8, DekLook::alpha(T::muted(), 0.3)));
        // The message is captured by value, so copying still works after the view's message list
        // has been replaced.
        connect(copy, &QAbstractButton::clicked, this, [this, message] { copyMessage(message); });
        head->addWidget(copy);
        column->addLayout(head);
        column->addWidget(smartContent(message.content, DekLook::alpha(T::paper(), 0.9)));
        outer->addWidget(bubble);
        return holder;
    }

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *bubble = new DekBox({userBubbleFill(), Qt::transparent, 0, 18}, holder);
    bubble->setObjectName(QStringLiteral("userBubble"));
    // Maximum makes the size hint the upper limit, so a short message gets a narrow bubble and the
    // stretch before it takes the remaining width.
    bubble->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(bubble);
    column->setContentsMargins(14, 9, 14, 9);
    column->setSpacing(0);
    // The text has to be added before the loop below, which reaches only the children that exist
    // by then.
    column->addWidget(smartContent(message.content, Qt::white), 0, Qt::AlignRight);
    // The bubble's own menu, not the text's, answers a secondary click.
    for (QWidget *child : bubble->findChildren<QWidget *>())
        child->setContextMenuPolicy(Qt::NoContextMenu);
    auto *copy = new QAction(QStringLiteral("Copy"), bubble);
    copy->setObjectName(QStringLiteral("copyAction"));
    connect(copy, &QAction::triggered, this, [this, message] { copyMessage(message); });
    bubble->addAction(copy);
    // With this policy Qt builds the menu from the widget's own actions, which is why the Copy
    // action is added to the bubble.
    bubble->setContextMenuPolicy(Qt::ActionsContextMenu);
    row->addWidget(bubble);
    outer->addLayout(row);
    return holder;
}

// Copies the content as received, with the markers that stripMarkers() hides on screen.
void NimboWishDetailView::copyMessage(const NimboChatMessage &message)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(message.content);
}
