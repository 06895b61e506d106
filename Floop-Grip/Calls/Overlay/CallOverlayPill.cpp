#include "CallOverlayPill.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

CallOverlayPill::CallOverlayPill(QWidget *parent)
    : QAbstractButton(parent)
    , m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    // As narrow as its content allows (a fitted text wraps or ends in an
    // ellipsis), not held at its preferred width: a row beside the invite
    // column is narrower than a pill's content likes to be.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
}

void CallOverlayPill::setFill(const QColor &color, double radius)
{
    m_fill = color;
    m_radius = radius;
    update();
}

void CallOverlayPill::setOutline(const QColor &color, double width)
{
    m_outline = color;
    m_outlineWidth = width;
    update();
}

QSize CallOverlayPill::sizeHint() const
{
    return m_row->sizeHint();
}

QSize CallOverlayPill::minimumSizeHint() const
{
    return m_row->minimumSize();
}

void CallOverlayPill::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const double radius = qMin(m_radius, qMin(r.width(), r.height()) / 2);
    if (m_fill.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_fill);
        p.drawRoundedRect(r, radius, radius);
    }
    if (m_outlineWidth > 0 && m_outline.alpha() > 0) {
        const double half = m_outlineWidth / 2;
        p.setPen(QPen(m_outline, m_outlineWidth));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(half, half, -half, -half), radius, radius);
    }
}

void CallOverlayPill::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() != QEvent::EnabledChange)
        return;
    // A disabled control fades as a whole, content included.
    if (isEnabled()) {
        setGraphicsEffect(nullptr);
    } else {
        auto *fade = new QGraphicsOpacityEffect(this);
        fade->setOpacity(0.5);
        setGraphicsEffect(fade);
    }
}
