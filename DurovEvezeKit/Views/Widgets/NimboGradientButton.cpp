/*
 * Paints a button as a rounded rectangle with a gradient from its top left to its bottom right
 * corner, with an optional outline.
 */
#include "NimboGradientButton.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

NimboGradientButton::NimboGradientButton(const QColor &from, const QColor &to, const QColor &stroke,
                                         qreal strokeWidth, qreal radius, QWidget *parent)
    : DekButton(parent), m_from(from), m_to(to), m_stroke(stroke), m_strokeWidth(strokeWidth), m_radius(radius)
{
}

void NimboGradientButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A stroke is centred on its path, so half its width would fall outside the widget without
    // this inset.
    const qreal inset = m_strokeWidth / 2;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.addRoundedRect(r, m_radius, m_radius);
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, m_from);
    fill.setColorAt(1, m_to);
    p.fillPath(path, fill);
    // A pen of width 0 still draws a one-pixel line in Qt, so no outline must mean no drawing.
    if (m_strokeWidth > 0) {
        p.setPen(QPen(m_stroke, m_strokeWidth));
        p.drawPath(path);
    }
}
