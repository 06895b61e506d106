/*
 * Draws a filled and outlined shape as a widget's background. paintEvent hands the stored style to
 * the static paint, which DekButton also calls with a style of its own. paint saves and restores
 * the painter, so the caller's pen, brush and hints survive.
 */
#include "DekBox.h"

#include <QPainter>
#include <QPainterPath>

DekBox::DekBox(QWidget *parent) : QWidget(parent) {}

DekBox::DekBox(const Style &style, QWidget *parent) : QWidget(parent), m_style(style) {}

void DekBox::setBoxStyle(const Style &style)
{
    m_style = style;
    update();
}

void DekBox::paint(QPainter &painter, const QRectF &rect, const Style &style)
{
    if (style.fill.alpha() == 0 && (style.stroke.alpha() == 0 || style.strokeWidth <= 0))
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is drawn inside the shape so that it is never clipped.
    const qreal inset = style.strokeWidth > 0 ? style.strokeWidth / 2 : 0;
    // A stroke is centred on its path, so a width of 4 moves each edge in by 2 and the outer rim
    // lands on rect.
    const QRectF r = rect.adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    switch (style.shape) {
    case Shape::rectangle:
        path.addRect(r);
        break;
    case Shape::rounded: {
        // Held to half the shorter side: a radius of 16 on a 100 by 20 area becomes 10.
        const qreal radius = qMin(style.radius, qMin(r.width(), r.height()) / 2);
        path.addRoundedRect(r, radius, radius);
        break;
    }
    case Shape::capsule: {
        const qreal radius = qMin(r.width(), r.height()) / 2;
        path.addRoundedRect(r, radius, radius);
        break;
    }
    case Shape::circle: {
        const qreal d = qMin(r.width(), r.height());
        path.addEllipse(QRectF(r.center().x() - d / 2, r.center().y() - d / 2, d, d));
        break;
    }
    }
    painter.fillPath(path, style.fill);
    if (style.strokeWidth > 0 && style.stroke.alpha() > 0) {
        painter.setPen(QPen(style.stroke, style.strokeWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    painter.restore();
}

void DekBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, rect(), m_style);
}
