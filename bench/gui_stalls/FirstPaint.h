#pragma once
// The first paint of anything in a page's panel (the moment it is on screen),
// and the first paint of the web view's drawing once `loaded` says the page has
// loaded (the page's first frame on screen), in the milliseconds `now` gives
// (negative: not counting yet).
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>

class FirstPaint : public QObject {
public:
    FirstPaint(std::function<double()> now, QString panelName, QString viewName, std::function<bool()> loaded)
        : m_now(std::move(now)), m_panelName(std::move(panelName)), m_viewName(std::move(viewName)),
          m_loaded(std::move(loaded))
    {
    }
    double atMs = -1;
    double frameMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || m_now() < 0)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || widget->window()->objectName() != m_panelName)
            return false;
        // On screen once that paint has been handed to the window system
        // (the flush follows the paint in the same turn; for a window drawn
        // with OpenGL, the first one sets up its renderer).
        if (atMs < 0 && !m_painted) {
            m_painted = true;
            QTimer::singleShot(0, this, [this] { atMs = m_now(); });
        }
        if (frameMs < 0 && m_loaded()) {
            for (QWidget *w = widget->parentWidget(); w; w = w->parentWidget())
                if (w->objectName() == m_viewName) {
                    frameMs = m_now();
                    break;
                }
        }
        return false;
    }

private:
    const std::function<double()> m_now;
    const QString m_panelName;
    const QString m_viewName;
    const std::function<bool()> m_loaded;
    bool m_painted = false;
};
