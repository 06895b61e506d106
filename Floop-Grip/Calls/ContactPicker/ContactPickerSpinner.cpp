/*
 * Turns an arc over a faint full ring. A timer advances the angle and requests a repaint; it runs
 * from the show event to the hide event, so a hidden spinner causes no work.
 */
#include "ContactPickerSpinner.h"

#include <QPainter>
#include <QTimer>

namespace {
constexpr int kFrameMs = 33;
constexpr int kStepDegrees = 12;
} // namespace

ContactPickerSpinner::ContactPickerSpinner(int diameter, const QColor &color, QWidget *parent)
    : QWidget(parent), m_color(color), m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TranslucentBackground);
    m_timer->setInterval(kFrameMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Thirty steps of 12 degrees make a turn, about one second at 33 ms each.
        m_angle = (m_angle + kStepDegrees) % 360;
        update();
    });
}

void ContactPickerSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = qMax(1.5, width() / 9.0);
    const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    QColor track = m_color;
    track.setAlphaF(m_color.alphaF() * 0.25f);
    p.setPen(QPen(track, pen));
    p.drawEllipse(r);
    p.setPen(QPen(m_color, pen, Qt::SolidLine, Qt::RoundCap));
    // drawArc() counts sixteenths of a degree anticlockwise from three o'clock, so 90 is the top,
    // and both the subtraction and the negative span go clockwise.
    p.drawArc(r, (90 - m_angle) * 16, -100 * 16);
}

void ContactPickerSpinner::showEvent(QShowEvent *)
{
    m_timer->start();
}

void ContactPickerSpinner::hideEvent(QHideEvent *)
{
    m_timer->stop();
}
