#pragma once
#include "PrivateDBus.h"

#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A GNOME compositor of the test's own: mutter without a screen (one virtual
// 1920x1080 monitor) on a private session bus, serving Wayland clients and X
// clients through its rootless Xwayland, as on GNOME's default desktop. It
// dies with the test process even when the test crashes.
//
// Xwayland needs /tmp/.X11-unix writable by all; where it is not (or is
// missing), mutter runs in a mount namespace of its own with a private one
// there, which takes root or unprivileged user namespaces.
class HeadlessCompositor {
public:
    ~HeadlessCompositor();
    // Starts the bus and the compositor and waits until both Wayland and X
    // clients can connect. False with the reason in *error when no compositor
    // can start here (tests skip with it).
    bool start(QString *error);
    void stop();

    QString busAddress() const { return m_busAddress; }
    // The Wayland socket's full path (WAYLAND_DISPLAY takes it as it is).
    QString waylandDisplay() const { return m_waylandDisplay; }
    QString x11Display() const { return m_x11Display; }
    QString xauthority() const { return m_xauthority; }
    // The environment of a client of the compositor: the current one with the
    // bus and, for `platform` "xcb", the X display through Xwayland, for
    // "wayland" the Wayland socket (and no X display).
    QProcessEnvironment clientEnvironment(const QString &platform) const;
    // This test executable again, with `arguments`, as a client of the
    // compositor on `platform` (`extra` added to its environment); it dies
    // with the test process.
    void startClient(QProcess &client, const QString &platform, const QStringList &arguments,
                     const QProcessEnvironment &extra = {}) const;
    // The same, waited for up to timeoutMs: whether it ended by itself with
    // exit code 0, all it printed, and the reason of a Qt Test skip in it.
    struct ClientResult {
        bool passed = false;
        QString output;
        QString skipped;
    };
    ClientResult runClient(const QString &platform, const QStringList &arguments,
                           const QProcessEnvironment &extra = {}, int timeoutMs = 120000) const;
    // The same in `env`, for a client of any display (an X server of the
    // test's own, say).
    static ClientResult runClientIn(const QProcessEnvironment &env, const QStringList &arguments,
                                    int timeoutMs = 120000);
    static void startClientIn(QProcess &client, const QProcessEnvironment &env, const QStringList &arguments);
    // What the compositor printed so far (for failure messages).
    QString log();

private:
    QTemporaryDir m_dir;
    PrivateDBus m_bus;
    QProcess m_mutter;
    QString m_output;
    QString m_busAddress;
    QString m_waylandDisplay;
    QString m_x11Display;
    QString m_xauthority;
};

// The compositor's own pointer, moved and pressed over its remote-desktop
// interface on the session bus (DBUS_SESSION_BUS_ADDRESS): real input, which
// goes through the compositor's focus and grabs as a mouse's would. Used from
// a client of the compositor. Only relative motion is used (absolute motion
// needs a screen-cast stream): the compositor keeps the pointer on the
// monitor, so once pushed into the top-left corner its position is known.
class CompositorPointer {
public:
    ~CompositorPointer();
    // Starts the session (the seat gains a pointer) and puts the pointer at
    // (0, 0). False with the reason in *error.
    bool start(QString *error);
    // Moves by relative steps; the target must lie on the monitor.
    void moveTo(const QPoint &point);
    void moveBy(const QPoint &delta);
    void press();
    void release();
    // A key of the compositor's keyboard (the kernel's code) pressed and let
    // go, given to whichever window has the focus.
    void tapKey(int code);
    QPoint position() const { return m_at; }

private:
    bool call(const char *method, const QList<QVariant> &args, QString *error = nullptr);
    QString m_session;
    QPoint m_at;
};
