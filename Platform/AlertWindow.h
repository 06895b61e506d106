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
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace AlertWindow {

// Marks an alert's window; alerts do not push each other down.
inline constexpr char kAlertProperty[] = "_fg_alert";

// The window manager writes the title in a bold face, often larger than the
// program's text, beside its icon and up to three buttons. A message box
// leaves room for a bare title only, so a short alert showed it cut
// ("No M…hone"). Room is made for the title at this size at least, and for
// the window manager's icon and buttons with their margins.
inline constexpr double kTitleFontPoints = 11.0;
inline constexpr int kTitleBarChromePx = 4 * 32 + 2 * 16;

inline int titleBarWidth(const QString &title)
{
    QFont font = QApplication::font();
    font.setBold(true);
    if (font.pointSizeF() < kTitleFontPoints)
        font.setPointSizeF(kTitleFontPoints);
    return QFontMetrics(font).horizontalAdvance(title) + kTitleBarChromePx;
}

// Raises the alert again whenever another of the program's windows is shown,
// activated or clicked while the alert is open: the window manager raises a
// clicked window, also one that has the focus already (a second click on a
// panel, a click into the page of a panel that came up active). Lives as long
// as the alert.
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
        if (!watched->isWindowType())
            return false;
        auto *window = static_cast<QWindow *>(watched);
        switch (event->type()) {
        case QEvent::Show:
            if (counts(window))
                raiseLater();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            // A click into a surface of its own inside a panel raises the panel.
            while (window->parent())
                window = window->parent();
            if (counts(window))
                raiseLater();
            break;
        default:
            break;
        }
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

// Brings an open alert forward again: over the program's windows, active.
inline void bringForward(QWidget *alert)
{
    if (alert->isMinimized())
        alert->showNormal();
    alert->raise();
    alert->activateWindow();
}

// Shows `box`, which deletes itself when closed.
inline void show(QMessageBox *box)
{
    box->setWindowModality(Qt::NonModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box sets its own fixed size from its layout's minimum: a spacer as
    // wide as the title bar needs widens it (in the last row, adding no height).
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(titleBarWidth(box->windowTitle()), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      std::max(0, grid->rowCount() - 1), 0, 1, std::max(1, grid->columnCount()));
    box->winId();
    box->windowHandle()->setProperty(kAlertProperty, true);
    new KeepAbove(box);
    box->show();
    bringForward(box);
}

} // namespace AlertWindow
