#pragma once
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <functional>

// Runs `then` once, `afterMs` after `window` is first drawn, or `fallbackMs`
// after it was made when the window is never drawn. It lives as long as
// `owner` (the window by default): a window that goes before it is drawn
// leaves the fallback in place. A window wholly covered by opaque widgets gets
// no paint of its own: where it has its native window already, that window's
// first exposure (which draws it at once) counts too.
//
// A window opened at launch is drawn before the launch task starts its
// requests (and the HTTP engine they load), and a first run's onboarding
// before the window opened behind it: on a machine with few cores that work
// would otherwise compete with the first frames and with the display server
// showing them.
class AfterFirstFrame : public QObject {
public:
    static constexpr int defaultAfterMs = 100;
    static constexpr int fallbackMs = 500;

    AfterFirstFrame(QWidget *window, std::function<void()> then, int afterMs = defaultAfterMs, QObject *owner = nullptr)
        : QObject(owner ? owner : window), m_then(std::move(then)), m_afterMs(afterMs), m_widget(window),
          m_window(window->windowHandle())
    {
        window->installEventFilter(this);
        if (m_window)
            m_window->installEventFilter(this);
        QTimer::singleShot(fallbackMs, this, [this] { fire(); });
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool drawn = event->type() == QEvent::Paint
            || (event->type() == QEvent::Expose && watched == m_window && m_window->isExposed());
        if (drawn && !m_drawn) {
            m_drawn = true;
            if (m_widget)
                m_widget->removeEventFilter(this);
            if (m_window)
                m_window->removeEventFilter(this);
            // Queued behind the drawing that this event starts.
            QTimer::singleShot(m_afterMs, this, [this] { fire(); });
        }
        return false;
    }

private:
    void fire()
    {
        if (!m_then)
            return;
        const std::function<void()> then = std::move(m_then);
        m_then = nullptr;
        deleteLater();
        then();
    }
    std::function<void()> m_then;
    int m_afterMs;
    QPointer<QWidget> m_widget;
    QPointer<QWindow> m_window;
    bool m_drawn = false;
};
