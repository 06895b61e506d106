/*
 * Turns an arc over a faint ring, with a timer that advances the angle only between show and hide
 * events.
 */
#include "NimboSpinner.h"

#include <QPainter>
#include <QTimer>

namespace {
constexpr int frameMs = 16;
// Sixty ticks of 16 ms complete a turn in about 960 ms.
constexpr int degreesPerFrame = 6;
}

NimboSpinner::NimboSpinner(const QColor &color, int diameter, QWidget *parent)
    : QWidget(parent), m_color(color), m_diameter(diameter), m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    m_timer->setInterval(frameMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + degreesPerFrame) % 360;
        update();
    });
}

void NimboSpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer->start();
}

void NimboSpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void NimboSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double pen = std::max(2.0, m_diameter / 9.0);
    // Inset by half the pen so the ring's outer edge stays inside the widget.
    const QRectF r = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    QColor faint = m_color;
    faint.setAlphaF(0.2f);
    p.setPen(QPen(faint, pen));
    p.drawEllipse(r);
    p.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the minus sign makes this
    // 100-degree arc turn clockwise.
    p.drawArc(r, -m_angle * 16, 100 * 16);
}
