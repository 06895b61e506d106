/*
 * Paints an emoji at a pose set by one number, the phase, from 0 (low, tilted left) to 1 (lifted,
 * tilted right). setDancing() starts an endless animation that moves the phase and asks for a
 * repaint; paintEvent() derives both lift and tilt from it.
 */
#include "NimboDancingEmoji.h"

#include "NimboPalette.h"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>

NimboDancingEmoji::NimboDancingEmoji(const QString &emoji, const Pose &pose, bool dancing, QWidget *parent)
    : QWidget(parent), m_emoji(emoji), m_pose(pose), m_dancing(dancing), m_phase(dancing ? 1.0 : 0.0)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NimboDancingEmoji::setDancing(bool dancing)
{
    if (dancing == m_dancing)
        return;
    m_dancing = dancing;
    // The old animation was started with DeleteWhenStopped, so stopping it also disposes of it,
    // and the QPointer does not dangle.
    if (m_swing)
        m_swing->stop();
    // From the pose held now towards the new one and back again, without end.
    auto *swing = new QVariantAnimation(this);
    // One loop is a round trip: with swingMs at 800 it lasts 1600 ms, the far pose being reached
    // at key 0.5.
    swing->setDuration(2 * m_pose.swingMs);
    swing->setStartValue(m_phase);
    swing->setKeyValueAt(0.5, dancing ? 1.0 : 0.0);
    swing->setEndValue(m_phase);
    swing->setEasingCurve(QEasingCurve::Linear);
    swing->setLoopCount(-1);
    connect(swing, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        // Ease in and out on each half of the round trip.
        m_phase = QEasingCurve(QEasingCurve::InOutSine).valueForProgress(v.toDouble());
        update();
    });
    m_swing = swing;
    swing->start(QAbstractAnimation::DeleteWhenStopped);
}

bool NimboDancingEmoji::isSwinging() const
{
    return m_swing && m_swing->state() == QAbstractAnimation::Running;
}

// Room for the tilted glyph plus the lift: 48 points give a box of 72 and, with lift 6 and no
// padding, a height of 78.
QSize NimboDancingEmoji::sizeHint() const
{
    const int box = int(m_pose.points * 1.5);
    return {box, box + m_pose.topPadding + int(m_pose.lift)};
}

void NimboDancingEmoji::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        emit firstShown();
    }
}

void NimboDancingEmoji::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double lift = m_pose.lift * m_phase;
    // With an angle of 5, phases 0, 0.5 and 1 give -5, 0 and 5 degrees.
    const double angle = -m_pose.angle + 2 * m_pose.angle * m_phase;
    const QRectF box(0, m_pose.topPadding + m_pose.lift - lift, width(), height() - m_pose.topPadding - m_pose.lift);
    // Moving the origin to the box centre and back makes the emoji turn about its own middle.
    p.translate(box.center());
    p.rotate(angle);
    p.translate(-box.center());
    p.setFont(NimboPalette::font(m_pose.points));
    p.drawText(box, Qt::AlignCenter, m_emoji);
}
