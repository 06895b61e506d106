/*
 * Shows plain text through QLabel's rich text mode, which gives control over line distance and
 * emoji fonts. The text is wrapped in one styled paragraph, and the size hints measure that same
 * paragraph, so layout and drawing agree.
 */
#include "DekWrapLabel.h"

#include "DekLook.h"
#include "EmojiText.h"

#include <QTextDocument>

namespace {
QString html(const QString &text, const QFont &font, qreal lineSpacing)
{
    QString style = QStringLiteral("margin:0; white-space:pre-wrap;");
    if (lineSpacing > 0)
        style += QStringLiteral(" -qt-line-height-type:line-distance; line-height:%1px;").arg(lineSpacing);
    // Emoji in the colour font, so a joined one is one picture.
    return QStringLiteral("<p style=\"%1\">%2</p>").arg(style, EmojiText::toHtml(text, font));
}
} // namespace

DekWrapLabel::DekWrapLabel(const QString &text, const QFont &font, const QColor &color, qreal lineSpacing,
                           bool selectable, QWidget *parent)
    : QLabel(parent), m_plain(text)
{
    setFont(font);
    DekLook::setTextColor(this, color);
    setTextFormat(Qt::RichText);
    setText(html(text, font, lineSpacing));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (selectable) {
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setCursor(Qt::IBeamCursor);
    }
    // Maximum lets a layout make the label narrower than its hint but not wider; the height then
    // follows from the width.
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Lays the markup out in a separate document with no width set, so its ideal width is that of the
// longest unwrapped line.
QSize DekWrapLabel::sizeHint() const
{
    QTextDocument doc;
    doc.setDefaultFont(font());
    doc.setDocumentMargin(0);
    doc.setHtml(text());
    // Rounding up and two spare pixels keep that line from wrapping over a fraction: 80.3 becomes
    // 83.
    const int natural = qCeil(doc.idealWidth()) + 2;
    const QMargins m = contentsMargins();
    const int w = natural + m.left() + m.right();
    return {w, heightForWidth(w)};
}

QSize DekWrapLabel::minimumSizeHint() const
{
    const int w = qMin(sizeHint().width(), 24);
    return {w, QFontMetrics(font()).lineSpacing()};
}
