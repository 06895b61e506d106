#pragma once
// Floating panels (frameless tool windows that stay on top) on X11.
//
// Qt marks every tool window as transient for a parent; one without a parent
// window is made transient for Qt's own client-leader window, which is never
// mapped. Window managers reject that: GNOME's logs "Invalid WM_TRANSIENT_FOR
// window" for each panel shown. A panel has no parent window, so on X11 it is
// shown as a utility window with no transient parent at all (what the tool
// type asks the window manager for, minus the parent); the widget keeps its
// tool type, so everything else about it stays as it was. Header-only: it is
// used by the widget modules and needs Qt Widgets.
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QWidget>
#include <QWindow>

namespace PanelWindow {

// _NET_WM_WINDOW_TYPE_UTILITY in the window-type property Qt's X11 platform reads.
inline constexpr int kX11UtilityWindowType = 0x20;

// Watches the panel's show and its native window's own, which comes last,
// after the widget has handed the window its flags and before it is mapped.
class X11TypeFixer : public QObject {
public:
    explicit X11TypeFixer(QWidget *panel) : QObject(panel), m_panel(panel) { panel->installEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        if (watched == m_panel && m_panel->windowType() == Qt::Tool) {
            // The native window may not exist yet; it is made here, just
            // before it would be anyway.
            if (!m_panel->windowHandle())
                m_panel->winId();
            QWindow *window = m_panel->windowHandle();
            if (window && window != m_window) {
                m_window = window;
                window->installEventFilter(this);
            }
            apply();
        } else if (watched == m_window) {
            apply();
        }
        return false;
    }

private:
    void apply()
    {
        QWindow *window = m_panel->windowHandle();
        if (!window || window->transientParent() || m_panel->windowType() != Qt::Tool)
            return;
        window->setProperty("_q_xcb_wm_window_type", kX11UtilityWindowType);
        const Qt::WindowFlags flags = (window->flags() & ~Qt::WindowType_Mask) | Qt::Window;
        if (window->flags() != flags)
            window->setFlags(flags);
    }
    QWidget *m_panel;
    QWindow *m_window = nullptr;
};

// Call in the panel's constructor; does nothing outside X11.
inline void avoidInvalidTransientParent(QWidget *panel)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        new X11TypeFixer(panel);
}

} // namespace PanelWindow
