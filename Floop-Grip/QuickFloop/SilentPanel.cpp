/*
 * Hosts one content widget in a margin-free layout and swallows leftover Space and Escape presses.
 */
#include "SilentPanel.h"

#include "PanelWindow.h"

#include <QKeyEvent>
#include <QVBoxLayout>

SilentPanel::SilentPanel(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    PanelWindow::avoidInvalidTransientParent(this);
    setFocusPolicy(Qt::StrongFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
}

void SilentPanel::setContent(QWidget *content)
{
    // Without this check, setting the same widget again would schedule the live content for
    // deletion.
    if (m_content == content)
        return;
    if (m_content) {
        layout()->removeWidget(m_content);
        m_content->hide();
        // Deletion waits for the event loop, so the old content may ask for its own replacement
        // from one of its handlers.
        m_content->deleteLater();
    }
    m_content = content;
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
}

void SilentPanel::keyPressEvent(QKeyEvent *event)
{
    // Keys reach this handler when the panel has the focus or a focused child ignored them.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
