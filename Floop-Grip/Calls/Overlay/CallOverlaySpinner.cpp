/*
 * Turns an arc with a timer that runs only between the show and hide events; each tick advances
 * the angle and asks for a repaint, which draws a faint full ring and the arc over it.
 */
#include "CallOverlaySpinner.h"

#include <QPainter>
#include <QTimer>

namespace {
constexpr int frameMs = 50;
constexpr int stepDegrees = 30;
} // namespace

CallOverlaySpinner::CallOverlaySpinner(int diameter, const QColor &color, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
    , m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(frameMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + stepDegrees) % 360;
        update();
    });
}

void CallOverlaySpinner::showEvent(QShowEvent *) { m_timer->start(); }
void CallOverlaySpinner::hideEvent(QHideEvent *) { m_timer->stop(); }

void CallOverlaySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double pen = qMax(2.0, width() / 10.0);
    const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    QColor faint = m_color;
    faint.setAlphaF(m_color.alphaF() * 0.25f);
    p.setPen(QPen(faint, pen));
    p.drawEllipse(r);
    p.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts sixteenths of a degree, counter-clockwise when positive, so the negated start
    // turns the arc clockwise: at angle 30 it starts at -480 and spans 1600.
    p.drawArc(r, -m_angle * 16, 100 * 16);
}
