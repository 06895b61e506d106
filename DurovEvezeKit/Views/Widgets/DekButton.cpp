/*
 * Builds a clickable face from child widgets in a row without margins, painted over a DekBox
 * shape. Direct child widgets are made to ignore the mouse, so clicks land on the button.
 */
#include "DekButton.h"

#include <QChildEvent>
#include <QHBoxLayout>
#include <QPainter>

DekButton::DekButton(QWidget *parent) : QAbstractButton(parent), m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void DekButton::setBoxStyle(const DekBox::Style &style)
{
    m_style = style;
    update();
}

void DekButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    DekBox::paint(p, rect(), m_style);
}

void DekButton::childEvent(QChildEvent *event)
{
    // Layouts are children too, hence the widget check before the cast; the attribute also covers
    // whatever is nested inside the child.
    if (event->type() == QEvent::ChildAdded && event->child()->isWidgetType())
        static_cast<QWidget *>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
    QAbstractButton::childEvent(event);
}
