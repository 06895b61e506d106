#pragma once
// How the program shows an alert (a QMessageBox).
//
// The program's floating panels stay on top of other windows, so an ordinary
// dialog opens under them, where the user may not see it at all. An alert
// therefore stays on top itself and is raised over the panels, and again over
// any window of the program shown or activated while it is open. It is
// modeless: a modal alert hidden under a panel would leave that panel deaf to
// every click. A caller that needs the answer connects to the box's finished()
// signal.
// Header-only: it is used by the widget modules and needs Qt Widgets.
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace AlertWindow {

// Marks an alert's window; alerts do not push each other down.
inline constexpr char kAlertProperty[] = "_fg_alert";

// Raises the alert again whenever another of the program's windows is shown
// or activated (the window manager raises a clicked panel) while the alert is
// open. Lives as long as the alert.
class KeepAbove : public QObject {
public:
    explicit KeepAbove(QWidget *alert) : QObject(alert), m_alert(alert)
    {
        qApp->installEventFilter(this);
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
            if (window && counts(window))
                raiseLater();
        });
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWindowType() && counts(static_cast<QWindow *>(watched)))
            raiseLater();
        return false;
    }

private:
    bool counts(QWindow *window) const
    {
        return m_alert && m_alert->isVisible() && window->isTopLevel() && !window->property(kAlertProperty).toBool()
            && window->type() != Qt::Popup && window->type() != Qt::ToolTip;
    }
    // After the other window's own show or raise has gone through.
    void raiseLater()
    {
        QTimer::singleShot(0, m_alert, [alert = m_alert] {
            if (alert && alert->isVisible())
                alert->raise();
        });
    }
    QPointer<QWidget> m_alert;
};

// Shows `box`, which deletes itself when closed.
inline void show(QMessageBox *box)
{
    box->setWindowModality(Qt::NonModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->winId();
    box->windowHandle()->setProperty(kAlertProperty, true);
    new KeepAbove(box);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace AlertWindow
