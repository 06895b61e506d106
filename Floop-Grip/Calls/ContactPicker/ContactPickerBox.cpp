/*
 * Paints a rounded box with an optional outline. The setters store the look and schedule a
 * repaint, and paintEvent hands it to the static paintShape, which other painters can use
 * directly.
 */
#include "ContactPickerBox.h"

#include <QPainter>
#include <QPainterPath>

ContactPickerBox::ContactPickerBox(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void ContactPickerBox::setFill(const QColor &fill)
{
    m_fill = fill;
    update();
}

void ContactPickerBox::setStroke(const QColor &stroke, qreal width)
{
    m_stroke = stroke;
    m_strokeWidth = width;
    update();
}

void ContactPickerBox::setRadius(qreal radius)
{
    m_radius = radius;
    update();
}

void ContactPickerBox::paintShape(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill,
                                  const QColor &stroke, qreal strokeWidth)
{
    // The caller's painter gets its own settings back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A negative radius means half the shorter side: 80x32 gives 16, a capsule, and a square gives
    // a circle.
    const qreal r = radius < 0 ? qMin(rect.width(), rect.height()) / 2 : radius;
    QPainterPath shape;
    shape.addRoundedRect(rect, r, r);
    painter.fillPath(shape, fill);
    if (strokeWidth > 0 && stroke.alpha() > 0) {
        // The outline sits inside the edge so clipping never halves it.
        const qreal inset = strokeWidth / 2;
        QPainterPath rim;
        const QRectF inner = rect.adjusted(inset, inset, -inset, -inset);
        // The radius shrinks with the inset so the outline stays parallel to the edge: radius 8
        // with a stroke of 1 gives 7.5. It stops at 0 for square corners.
        const qreal ri = qMax<qreal>(0, r - inset);
        rim.addRoundedRect(inner, ri, ri);
        painter.strokePath(rim, QPen(stroke, strokeWidth));
    }
    painter.restore();
}

void ContactPickerBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintShape(p, QRectF(rect()), m_radius, m_fill, m_stroke, m_strokeWidth);
}
