#pragma once
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class QDBusPendingCallWatcher;

// How long the user has left the whole desktop alone (keys, the pointer, the
// wheel, touch, in any program), as the display server or the compositor
// counts it. A program that waits for its own input only would stall while
// someone types into another program; the desktop's count sees that.
class DesktopIdleSource : public QObject {
public:
    enum class Kind {
        // Nothing to ask: only the program's own input tells.
        ProgramOnly,
        // The X server's screen-saver idle time (MIT-SCREEN-SAVER).
        X11ScreenSaver,
        // The GNOME compositor's idle monitor on the session bus.
        CompositorIdleMonitor,
    };
    // How long a reading may take; a desktop that does not answer in time is
    // not idle this round.
    static constexpr int readTimeoutMs = 2000;

    // Picks what this desktop offers: in a Wayland session the compositor's
    // idle monitor (a session without one falls back below on the first
    // reading), on an X server the program runs on its screen-saver idle
    // time, else none. Headless platforms (offscreen) have none.
    explicit DesktopIdleSource(QObject *parent = nullptr);

    Kind kind() const { return m_kind; }
    // Reads the idle time in milliseconds; `reply` gets none when there is
    // nothing to ask or no answer came in time. It runs in this turn or a
    // later one, never after this source has gone; a read while one is under
    // way replaces its reply.
    void read(std::function<void(std::optional<qint64> idleMs)> reply);

private:
    void readX11();
    void readCompositor();
    // The compositor has no idle monitor: what an X server offers, else none.
    Kind fallback() const;

    Kind m_kind = Kind::ProgramOnly;
    std::function<void(std::optional<qint64>)> m_reply;
    QPointer<QDBusPendingCallWatcher> m_pending;
};
