/*
 * Paints the round button itself and limits clicks to its circle. Changing the recording flag
 * schedules a repaint, and painting picks the inner shape from it.
 */
#include "ReelRecordButton.h"

#include <QPainter>
#include <QPainterPath>

ReelRecordButton::ReelRecordButton(QWidget *parent) : QAbstractButton(parent)
{
    setFixedSize(62, 62);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

void ReelRecordButton::setRecording(bool recording)
{
    if (m_recording == recording)
        return;
    m_recording = recording;
    update();
}

bool ReelRecordButton::hitButton(const QPoint &pos) const
{
    // Measured from the centre at (31, 31): a click at the corner (0, 0) gives 961 + 961 = 1922,
    // above 961, and misses.
    const QPointF d = QPointF(pos) - QRectF(rect()).center();
    return d.x() * d.x() + d.y() * d.y() <= 31.0 * 31.0;
}

void ReelRecordButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    p.setPen(QPen(QColor(255, 255, 255, 64), 3));
    p.setBrush(Qt::NoBrush);
    // Half of the 3 pixel pen falls outside the outline, so the inset of 1.5 keeps the ring inside
    // the widget.
    p.drawEllipse(box.adjusted(1.5, 1.5, -1.5, -1.5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(Qt::red));
    const QPointF c = box.center();
    if (m_recording)
        p.drawRoundedRect(QRectF(c.x() - 11, c.y() - 11, 22, 22), 6, 6);
    else
        p.drawEllipse(c, 24.0, 24.0);
}
