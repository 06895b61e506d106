/*
 * Paints a rounded rectangle over the whole widget in two passes, a fill and then an outline, both
 * in the paper colour at the opacities kept from construction.
 */
#include "EditorialBox.h"

#include "OnboardingStyle.h"
#include "Theme.h"

#include <QPainter>
#include <QPainterPath>

EditorialBox::EditorialBox(QWidget *parent, qreal radius, qreal fill, qreal stroke)
    : QWidget(parent), m_radius(radius), m_fill(fill), m_stroke(stroke)
{
}

void EditorialBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The pen is 0.5 wide and centred on the path, so an inset of 0.25 keeps the outline's outer
    // half inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), m_radius, m_radius);
    p.fillPath(path, OnboardingStyle::alpha(Theme::paper(), m_fill));
    p.setPen(QPen(OnboardingStyle::alpha(Theme::paper(), m_stroke), 0.5));
    p.drawPath(path);
}
