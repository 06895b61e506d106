/*
 * Draws a single line of text through EmojiText, shortened to the widget's current width at each
 * paint. The full text sets the preferred width while the minimum width is zero, so a layout may
 * squeeze the line and shownText() then works out what still fits.
 */
#include "ContactPickerLine.h"

#include "EmojiText.h"

#include <QFontMetrics>
#include <QPainter>
#include <QtMath>

ContactPickerLine::ContactPickerLine(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
    : QWidget(parent), m_text(text), m_color(color)
{
    setFont(font);
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString ContactPickerLine::shownText() const
{
    // Line breaks inside the text are shown as spaces: the line stays one line.
    QString flat = m_text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return EmojiText::elided(flat, font(), width());
}

QSize ContactPickerLine::sizeHint() const
{
    // Rounding up and adding a pixel leaves slack: a measured width of 50.2 asks for 52.
    return {qCeil(EmojiText::width(m_text, font())) + 1, QFontMetrics(font()).height()};
}

QSize ContactPickerLine::minimumSizeHint() const
{
    return {0, QFontMetrics(font()).height()};
}

void ContactPickerLine::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(m_color);
    EmojiText::draw(&p, rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText(), font());
}
