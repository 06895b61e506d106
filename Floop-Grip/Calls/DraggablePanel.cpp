#include "DraggablePanel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <cmath>

DraggablePanel::DraggablePanel(const QRect &contentRect, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setGeometry(contentRect);
    // Mouse events go to the child under the pointer, so the panel sees them
    // on their way there.
    qApp->installEventFilter(this);
}

DraggablePanel::~DraggablePanel()
{
    qApp->removeEventFilter(this);
}

bool DraggablePanel::isWebView(const QWidget *widget)
{
    for (const QObject *o = widget; o; o = o->parent()) {
        const QString name = QString::fromLatin1(o->metaObject()->className());
        if (name.contains(QLatin1String("WebView")) || o->inherits("QWebEngineView"))
            return true;
        if (o->isWidgetType() && static_cast<const QWidget *>(o)->isWindow())
            break;
    }
    return false;
}

bool DraggablePanel::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    if (!watched->isWidgetType())
        return false;
    auto *receiver = static_cast<QWidget *>(watched);
    if (receiver->window() != this)
        return false;
    return handleMouse(static_cast<QMouseEvent *>(event));
}

bool DraggablePanel::handleMouse(QMouseEvent *event)
{
    const QPointF inPanel = event->globalPosition() - QPointF(pos());
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (event->button() == Qt::LeftButton) {
            // Hit-test at the press point rather than trusting the receiver: an
            // ignored press travels on to the parents.
            m_dragStart = inPanel;
            m_clickedWebView = isWebView(childAt(inPanel.toPoint()));
        }
        return false;
    case QEvent::MouseButtonRelease:
        if (event->button() == Qt::LeftButton) {
            m_dragStart.reset();
            m_clickedWebView = false;
        }
        return false;
    case QEvent::MouseMove: {
        if (!(event->buttons() & Qt::LeftButton) || m_clickedWebView || !m_dragStart)
            return false;
        // The grabbed point stays under the pointer, so each move is measured
        // from where the button went down.
        const QPointF delta = inPanel - *m_dragStart;
        if (std::abs(delta.x()) > dragThreshold || std::abs(delta.y()) > dragThreshold)
            move(pos() + delta.toPoint());
        return true;
    }
    default:
        return false;
    }
}

void DraggablePanel::closeEvent(QCloseEvent *event)
{
    emit windowWillClose(this);
    QWidget::closeEvent(event);
}
