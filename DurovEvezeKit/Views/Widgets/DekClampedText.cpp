/*
 * Lays out and paints text limited to a number of lines. visibleLines does the breaking and
 * shortening, and both heightForWidth and paintEvent call it, so the measured height matches what
 * is drawn. Nothing is cached: the lines are worked out anew for each call from the text, the
 * widget's font and the width.
 */
#include "DekClampedText.h"

#include "EmojiText.h"
#include "Text.h"

#include <QtMath>

#include <QPainter>
#include <QTextLayout>

DekClampedText::DekClampedText(const QString &text, const QFont &font, const QColor &color, int maxLines,
                               QWidget *parent)
    : QWidget(parent), m_text(text), m_color(color), m_maxLines(qMax(1, maxLines))
{
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void DekClampedText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    // Other text may need another number of lines, so the layout has to ask for the height again;
    // a new colour needs only a repaint.
    updateGeometry();
    update();
}

void DekClampedText::setColor(const QColor &color)
{
    m_color = color;
    update();
}

QStringList DekClampedText::visibleLines(int width) const
{
    // Measured and broken as it is drawn: emoji in the colour font (EmojiText).
    const QFont f = font();
    const qreal w = qMax(1, width);
    QStringList lines;
    bool cut = false;
    const QStringList paragraphs = m_text.split(QLatin1Char('\n'));
    for (int pi = 0; pi < paragraphs.size() && !cut; ++pi) {
        const QString &para = paragraphs[pi];
        // A single-line text is not wrapped: the whole paragraph is kept and elided by width
        // below, so it can be cut in mid-word.
        const QStringList broken = m_maxLines == 1 ? QStringList{para} : EmojiText::wrap(para, f, w);
        for (const QString &line : broken) {
            if (lines.size() == m_maxLines) {
                cut = true;
                break;
            }
            lines << line;
        }
        // Catches text left over in later paragraphs. With two lines allowed, "a", "b" and "c" on
        // separate lines fill up at "b", and as a third paragraph remains the result is "a" and
        // "b…".
        if (lines.size() == m_maxLines && pi + 1 < paragraphs.size())
            cut = true;
    }
    // last() below needs an entry, and an empty text still takes up the height of one line.
    if (lines.isEmpty())
        lines << QString();
    // The last kept line carries the ellipsis when text was left out or does not fit.
    QString &last = lines.last();
    if (cut) {
        QString kept = last.trimmed();
        // Shortened by whole characters: an emoji or an accented letter is never split.
        while (!kept.isEmpty() && EmojiText::width(kept + QChar(0x2026), f) > w)
            kept = Text::graphemePrefix(kept, Text::graphemeCount(kept) - 1);
        // When not even one character fits beside it, kept has shrunk to nothing and the ellipsis
        // stands alone.
        last = kept + QChar(0x2026);
    } else if (EmojiText::width(last, f) > w) {
        last = EmojiText::elided(last, f, w);
    }
    return lines;
}

int DekClampedText::heightForWidth(int width) const
{
    const QFontMetrics fm(font());
    return int(visibleLines(width).size()) * fm.lineSpacing();
}

QSize DekClampedText::sizeHint() const
{
    const QFontMetrics fm(font());
    int natural = 0;
    for (const QString &para : m_text.split(QLatin1Char('\n')))
        natural = qMax(natural, qCeil(EmojiText::width(para, font())));
    // One spare pixel beyond the widest paragraph, so that at its natural width the text only
    // breaks at line feeds.
    natural += 1;
    return {natural, heightForWidth(natural)};
}

QSize DekClampedText::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    // Lets a layout squeeze the text down to one line with about one letter and an ellipsis, but
    // asks for no more than the text's own width.
    return {qMin(sizeHint().width(), fm.horizontalAdvance(QStringLiteral("M\u2026"))), fm.lineSpacing()};
}

void DekClampedText::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(font());
    p.setPen(m_color);
    const QFontMetrics fm(font());
    int y = 0;
    for (const QString &line : visibleLines(width())) {
        EmojiText::draw(&p, QRectF(0, y, width(), fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line, font());
        y += fm.lineSpacing();
    }
}
