/*
 * Shows the agent hub in a top-level window that is built on the first open and reused while it
 * exists. Closing the window deletes it, the QPointer then reads null, and the next open builds a
 * fresh one from the arguments of that call. While a window exists, open only shows and raises it,
 * so its arguments have no effect.
 */
#include "NimboWindow.h"

#include "FloopAccount.h"
#include "NimboView.h"

#include <QVBoxLayout>
#include <QWidget>

NimboWindow::NimboWindow(QObject *parent) : QObject(parent) {}

NimboWindow::~NimboWindow()
{
    delete m_window;
}

void NimboWindow::open(NimboManager *nimboManager, FloopAccount *account, FloopUploader *, ChatManager *)
{
    if (!m_window) {
        auto *window = new QWidget;
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("Nimbo"));
        window->resize(460, 600);
        if (nimboManager) {
            const std::optional<FloopProfile> profile = account ? account->profile() : std::nullopt;
            auto *layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            // The close callback is stored in the view and captures this guard, not the raw
            // pointer, so a call after the window is gone does nothing.
            QPointer<QWidget> guard(window);
            layout->addWidget(new NimboView(nimboManager, account ? account->username() : QString(),
                                            profile ? profile->fullName : QString(),
                                            profile ? profile->avatarURL : QString(),
                                            account ? account->accessToken() : QString(), [guard] {
                                                if (guard)
                                                    guard->close();
                                            }));
        }
        m_window = window;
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
