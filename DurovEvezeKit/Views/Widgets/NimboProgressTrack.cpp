/*
 * Draws a progress bar whose fill glides to each new value. setValue() stores the target at once
 * and animates the shown share towards it; paintEvent() uses only the shown share.
 */
#include "NimboProgressTrack.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

namespace {
constexpr int fillAnimationMs = 300;
}

NimboProgressTrack::NimboProgressTrack(const QColor &track, const QColor &fill, int height, QWidget *parent)
    : QWidget(parent), m_track(track), m_fill(fill), m_height(height), m_animation(new QVariantAnimation(this))
{
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation->setDuration(fillAnimationMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_shown = v.toDouble();
        update();
    });
}

void NimboProgressTrack::setValue(double value)
{
    // Checked before the clamp, which would let NaN through.
    if (!std::isfinite(value))
        value = 0;
    value = std::clamp(value, 0.0, 1.0);
    if (value == m_target)
        return;
    m_target = value;
    m_animation->stop();
    // Starting from the share now on screen avoids a jump when a new value arrives in
    // mid-animation.
    m_animation->setStartValue(m_shown);
    m_animation->setEndValue(value);
    m_animation->start();
}

void NimboProgressTrack::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double r = height() / 2.0;
    p.setBrush(m_track);
    p.drawRoundedRect(QRectF(rect()), r, r);
    const double w = width() * m_shown;
    if (w > 0) {
        p.setBrush(m_fill);
        // The horizontal corner radius shrinks with a short fill: 4 wide and 10 high gives 2
        // across and 5 down.
        p.drawRoundedRect(QRectF(0, 0, w, height()), std::min(r, w / 2), r);
    }
}
