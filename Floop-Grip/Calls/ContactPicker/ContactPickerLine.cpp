#include "ContactPickerLine.h"

#include <QFontMetrics>
#include <QPainter>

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
    return fontMetrics().elidedText(flat, Qt::ElideRight, width());
}

QSize ContactPickerLine::sizeHint() const
{
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(m_text) + 1, fm.height()};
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
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}
