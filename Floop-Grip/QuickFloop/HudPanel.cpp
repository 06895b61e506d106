#include "HudPanel.h"

#include "PanelWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWindow>

HudPanel::HudPanel(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                          | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    PanelWindow::avoidInvalidTransientParent(this);
    setFocusPolicy(Qt::NoFocus);
}

void HudPanel::setContent(QWidget *content)
{
    if (m_content == content)
        return;
    if (m_content)
        m_content->deleteLater();
    m_content = content;
    if (content) {
        content->setParent(this);
        placeContent();
        content->show();
    }
}

void HudPanel::placeContent()
{
    if (!m_content)
        return;
    // A view of fixed size stays centred at that size, so one taller than its
    // panel is cut evenly at both ends (a layout would cut only the bottom);
    // any other view fills the panel.
    const bool fixed = m_content->minimumSize() == m_content->maximumSize();
    const QSize size = fixed ? m_content->minimumSize() : this->size();
    m_content->setGeometry(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size));
}

void HudPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeContent();
}

void HudPanel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QWidget::mousePressEvent(event);
}

void HudPanel::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        // A Wayland compositor places windows itself and ignores move(): it
        // is asked to take the drag over, and keeps the pointer until the
        // button goes up.
        if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && windowHandle()
            && windowHandle()->startSystemMove())
            m_dragging = false;
        else
            move(event->globalPosition().toPoint() - m_dragOffset);
    }
    QWidget::mouseMoveEvent(event);
}
