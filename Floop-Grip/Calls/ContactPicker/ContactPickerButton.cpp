/*
 * Paints a flat clickable area that holds an optional pixmap and an optional text, centred as one
 * group over a surface drawn by ContactPickerBox. The setters store their values and then request
 * a repaint, a new layout or both. contentSize() turns those values into one measurement that
 * sizeHint() and paintEvent() share, so the requested size and the drawn position agree.
 */
#include "ContactPickerButton.h"

#include "ContactPickerBox.h"

#include <QFontMetricsF>
#include <QPainter>

ContactPickerButton::ContactPickerButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

void ContactPickerButton::setSymbol(const QPixmap &symbol)
{
    m_symbol = symbol;
    updateGeometry();
    update();
}

void ContactPickerButton::setLabel(const QString &text, const QFont &font, const QColor &color)
{
    setText(text);
    m_font = font;
    m_color = color;
    updateGeometry();
    update();
}

void ContactPickerButton::setSurface(const QColor &fill, const QColor &stroke, qreal strokeWidth, qreal radius)
{
    m_fill = fill;
    m_stroke = stroke;
    m_strokeWidth = strokeWidth;
    m_radius = radius;
    update();
}

void ContactPickerButton::setSpacing(int spacing)
{
    m_spacing = spacing;
    updateGeometry();
}

void ContactPickerButton::setPadding(int horizontal, int vertical)
{
    m_padH = horizontal;
    m_padV = vertical;
    updateGeometry();
}

QSize ContactPickerButton::contentSize() const
{
    // QPixmap::size() counts device pixels, so dividing by the ratio gives layout units: a 20 by
    // 20 pixmap at ratio 2 counts as 10 by 10.
    const QSizeF symbol = m_symbol.isNull() ? QSizeF() : QSizeF(m_symbol.size()) / m_symbol.devicePixelRatio();
    qreal w = symbol.width();
    qreal h = symbol.height();
    if (!text().isEmpty()) {
        const QFontMetricsF fm(m_font);
        w += fm.horizontalAdvance(text()) + (m_symbol.isNull() ? 0 : m_spacing);
        h = qMax(h, fm.height());
    }
    // toSize() rounds to the nearest integer, so 40.4 becomes 40; the extra pixel makes it 41 and
    // leaves room for the last glyph.
    return QSizeF(w, h).toSize() + QSize(1, 0);
}

QSize ContactPickerButton::sizeHint() const
{
    return contentSize() + QSize(2 * m_padH, 2 * m_padV);
}

QSize ContactPickerButton::minimumSizeHint() const
{
    return sizeHint();
}

void ContactPickerButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    ContactPickerBox::paintShape(p, QRectF(rect()), m_radius, m_fill, m_stroke, m_strokeWidth);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QSize content = contentSize();
    qreal x = (width() - content.width()) / 2.0;
    const qreal mid = height() / 2.0;
    if (!m_symbol.isNull()) {
        const QSizeF s = QSizeF(m_symbol.size()) / m_symbol.devicePixelRatio();
        p.drawPixmap(QPointF(x, mid - s.height() / 2), m_symbol);
        x += s.width() + m_spacing;
    }
    if (!text().isEmpty()) {
        p.setFont(m_font);
        p.setPen(m_color);
        const QFontMetricsF fm(m_font);
        // drawText() takes the baseline, not the top: with mid 20, height 16 and ascent 12 the
        // text is placed at 24.
        p.drawText(QPointF(x, mid - fm.height() / 2 + fm.ascent()), text());
    }
}
