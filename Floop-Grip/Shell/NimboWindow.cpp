#include "NimboWindow.h"

#include <QWidget>

NimboWindow::NimboWindow(QObject *parent) : QObject(parent) {}

NimboWindow::~NimboWindow()
{
    delete m_window;
}

void NimboWindow::open(NimboManager *, FloopAccount *, FloopUploader *, ChatManager *)
{
    if (!m_window) {
        m_window = new QWidget;
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        m_window->setWindowTitle(QStringLiteral("Nimbo"));
        m_window->resize(460, 600);
    }
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void NimboWindow::close()
{
    if (m_window)
        m_window->close();
}

bool NimboWindow::isOpen() const
{
    return m_window && m_window->isVisible();
}
