/*
 * Paints a fixed-size round button from two sizes and a flag: what setStopLook stored decides
 * whether a disc or a rounded square is centred in the ring.
 */
#include "CallOverlayRecordButton.h"

#include "CallOverlayStyle.h"

#include <QPainter>

CallOverlayRecordButton::CallOverlayRecordButton(int ringSize, int discSize, double ringOpacity, QWidget *parent)
    : QAbstractButton(parent)
    , m_ring(ringSize)
    , m_disc(discSize)
    , m_ringOpacity(ringOpacity)
{
    setFixedSize(ringSize, ringSize);
    setFocusPolicy(Qt::NoFocus);
}

void CallOverlayRecordButton::setStopLook(bool stop, int squareSize)
{
    m_stop = stop;
    m_square = squareSize;
    update();
}

void CallOverlayRecordButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, m_ring, m_ring);
    // The ring is stroked inside its bounds.
    p.setPen(QPen(CallOverlayStyle::white(m_ringOpacity), 2));
    p.setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on its path, so an inset of 1 keeps the whole stroke inside: a
    // 60 pixel ring spans 1 to 59.
    p.drawEllipse(r.adjusted(1, 1, -1, -1));
    p.setPen(Qt::NoPen);
    p.setBrush(CallOverlayStyle::red());
    if (m_stop) {
        QRectF sq(0, 0, m_square, m_square);
        sq.moveCenter(r.center());
        p.drawRoundedRect(sq, 3, 3);
    } else {
        QRectF disc(0, 0, m_disc, m_disc);
        disc.moveCenter(r.center());
        p.drawEllipse(disc);
    }
}
