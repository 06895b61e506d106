/*
 * Draws a three-quarter arc that a timer turns while the widget is shown.
 */
#include "ActivitySpinner.h"

#include <QPainter>

namespace {
constexpr int kFrameMs = 40;
// 30 steps of 12 degrees at 40 ms each make a full turn in 1.2 seconds.
constexpr int kDegreesPerFrame = 12;
} // namespace

ActivitySpinner::ActivitySpinner(const QColor &colour, QWidget *parent) : QWidget(parent), m_colour(colour)
{
    setFixedSize(22, 22);
    m_timer.setInterval(kFrameMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + kDegreesPerFrame) % 360;
        update();
    });
}

void ActivitySpinner::showEvent(QShowEvent *) { m_timer.start(); }
void ActivitySpinner::hideEvent(QHideEvent *) { m_timer.stop(); }

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_colour, 2, Qt::SolidLine, Qt::RoundCap));
    // drawArc() counts in sixteenths of a degree, anticlockwise, so the minus sign turns it
    // clockwise.
    p.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), -m_angle * 16, 270 * 16);
}
