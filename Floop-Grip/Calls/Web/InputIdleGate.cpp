#include "InputIdleGate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <utility>

InputIdleGate::InputIdleGate(Timing timing, std::function<bool()> busy, QObject *parent)
    : QObject(parent), m_timing(timing), m_busy(std::move(busy))
{
    m_sinceStart.start();
    m_sinceInput.start();
    m_check.setInterval(std::max(1, m_timing.checkMs));
    connect(&m_check, &QTimer::timeout, this, &InputIdleGate::check);
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

InputIdleGate::~InputIdleGate()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool InputIdleGate::programIdle() const
{
    if (m_sinceStart.elapsed() < m_timing.earliestMs || m_sinceInput.elapsed() < m_timing.quietMs)
        return false;
    // A held button is a press, a drag or a window being moved that has not ended.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) && QGuiApplication::mouseButtons() != Qt::NoButton)
        return false;
    return !(m_busy && m_busy());
}

bool InputIdleGate::isIdle() const
{
    if (!programIdle())
        return false;
    return m_desktop.kind() == DesktopIdleSource::Kind::ProgramOnly
        || (m_desktopIdleMs && *m_desktopIdleMs >= m_timing.quietMs);
}

void InputIdleGate::whenIdle(std::function<void()> ready)
{
    m_ready = std::move(ready);
    m_check.start();
    QTimer::singleShot(0, this, &InputIdleGate::check);
}

void InputIdleGate::check()
{
    if (!m_ready) {
        m_check.stop();
        return;
    }
    if (m_reading || !programIdle())
        return;
    // The desktop is asked only once the program itself is idle: a reading
    // every few hundred milliseconds for the few seconds that takes.
    m_reading = true;
    m_desktop.read([this](std::optional<qint64> idleMs) {
        m_reading = false;
        m_desktopIdleMs = idleMs;
        if (!m_ready || !isIdle())
            return;
        m_check.stop();
        std::exchange(m_ready, nullptr)();
    });
}

bool InputIdleGate::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::DragMove:
    case QEvent::Drop:
        m_sinceInput.start();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        // A window the user (or the window manager for them) moves or
        // resizes; a widget inside a window moves with layouts, not users.
        if ((watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow()) || watched->isWindowType())
            m_sinceInput.start();
        break;
    default:
        break;
    }
    return false;
}
