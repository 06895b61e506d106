#include "DesktopIdleSource.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QTimer>
#include <utility>

// Xlib's macros (None, Bool, Status...) would clash with Qt's names: last.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {
const QString kIdleMonitorService = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString kIdleMonitorPath = QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core");

bool onXcb()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The user's session runs on a Wayland compositor: the program itself may
// still be an X client of its Xwayland, whose idle time only counts input
// given to X clients.
bool waylandSession()
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return true;
    if (platform != QLatin1String("xcb"))
        return false;
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

Display *x11Display()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()) || !onXcb())
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

bool x11ScreenSaverOffered()
{
    Display *display = x11Display();
    int eventBase = 0, errorBase = 0;
    return display && XScreenSaverQueryExtension(display, &eventBase, &errorBase);
}
} // namespace

DesktopIdleSource::DesktopIdleSource(QObject *parent) : QObject(parent)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    if (waylandSession() && QDBusConnection::sessionBus().isConnected())
        m_kind = Kind::CompositorIdleMonitor;
    else
        m_kind = fallback();
}

DesktopIdleSource::Kind DesktopIdleSource::fallback() const
{
    return x11ScreenSaverOffered() ? Kind::X11ScreenSaver : Kind::ProgramOnly;
}

void DesktopIdleSource::read(std::function<void(std::optional<qint64>)> reply)
{
    m_reply = std::move(reply);
    switch (m_kind) {
    case Kind::CompositorIdleMonitor:
        readCompositor();
        return;
    case Kind::X11ScreenSaver:
        readX11();
        return;
    case Kind::ProgramOnly:
        break;
    }
    std::exchange(m_reply, nullptr)(std::nullopt);
}

void DesktopIdleSource::readX11()
{
    std::optional<qint64> idle;
    // One round trip to the server, as quick as any of Qt's own.
    if (Display *display = x11Display()) {
        if (XScreenSaverInfo *info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
                idle = qint64(info->idle);
            XFree(info);
        }
    }
    std::exchange(m_reply, nullptr)(idle);
}

void DesktopIdleSource::readCompositor()
{
    if (m_pending)
        return; // the answer under way goes to the new reply
    const QDBusMessage call = QDBusMessage::createMethodCall(kIdleMonitorService, kIdleMonitorPath, kIdleMonitorService,
                                                             QStringLiteral("GetIdletime"));
    m_pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, readTimeoutMs), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *watcher) {
        m_pending = nullptr;
        watcher->deleteLater();
        const QDBusPendingReply<quint64> answer = *watcher;
        if (answer.isError()) {
            switch (answer.error().type()) {
            case QDBusError::ServiceUnknown:
            case QDBusError::UnknownObject:
            case QDBusError::UnknownInterface:
            case QDBusError::UnknownMethod:
                // Not GNOME's compositor (or one without the monitor): the
                // next best count, asked in a turn of its own.
                m_kind = fallback();
                QTimer::singleShot(0, this, [this] {
                    if (m_reply)
                        read(std::exchange(m_reply, nullptr));
                });
                return;
            default:
                break;
            }
            if (m_reply)
                std::exchange(m_reply, nullptr)(std::nullopt);
            return;
        }
        if (m_reply)
            std::exchange(m_reply, nullptr)(qint64(answer.value()));
    });
}
