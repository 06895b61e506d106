/*
 * Draws a busy spinner by stepping an angle on a timer and repainting twelve spokes turned by it.
 * Showing the widget starts the timer and hiding it stops it, so a hidden spinner causes no
 * repaints.
 */
#include "DekSpinner.h"

#include <QPainter>

namespace {
constexpr int kFrameIntervalMs = 40;
// Equal to the gap between two spokes, so each tick moves the pattern on by exactly one; twelve
// ticks of 40 ms make a turn in 480 ms.
constexpr int kStepDegrees = 30;
} // namespace

DekSpinner::DekSpinner(int diameter, const QColor &color, QWidget *parent) : QWidget(parent), m_color(color)
{
    setFixedSize(diameter, diameter);
    m_timer.setInterval(kFrameIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + kStepDegrees) % 360;
        update();
    });
}

void DekSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At diameter 16 the pen is 2, and each spoke runs from 6 to 3.5 pixels out from the centre.
    const qreal d = qMin(width(), height());
    const qreal pen = qMax(1.5, d / 8);
    const QRectF r(pen / 2, pen / 2, d - pen, d - pen);
    // Twelve spokes fading behind the leading one, like a system spinner.
    p.translate(width() / 2.0, height() / 2.0);
    p.rotate(m_angle);
    for (int i = 0; i < 12; ++i) {
        QColor c = m_color;
        c.setAlphaF(float(m_color.alphaF() * (0.15 + 0.85 * (i / 11.0))));
        p.setPen(QPen(c, pen, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r.height() / 2 + pen / 2), QPointF(0, -r.height() / 4));
        p.rotate(30);
    }
}

void DekSpinner::showEvent(QShowEvent *event)
{
    m_timer.start();
    QWidget::showEvent(event);
}

void DekSpinner::hideEvent(QHideEvent *event)
{
    m_timer.stop();
    QWidget::hideEvent(event);
}
