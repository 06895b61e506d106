#include "OpenboxSession.h"

#include "HelperProcess.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {
// Bounds for a hang: a loaded two-core machine has taken over 20 s to start
// handling windows.
constexpr int startBoundMs = 90000;
constexpr int pollMs = 50;
constexpr int probeAttemptMs = 500;

// Whether a window manager has announced itself on the display's root window.
bool managed(Display *display)
{
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data);
    const bool found = status == Success && type == XA_WINDOW && count == 1;
    if (data)
        XFree(data);
    return found;
}
// Maps a window of its own until the window manager lets it be mapped (a map
// asked for early in its start may go unanswered).
bool mapsWindows(Display *display, const QDeadlineTimer &deadline)
{
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, probe, StructureNotifyMask);
    bool mapped = false;
    while (!mapped && !deadline.hasExpired()) {
        XUnmapWindow(display, probe);
        XMapWindow(display, probe);
        XFlush(display);
        const QDeadlineTimer attempt(probeAttemptMs);
        while (!mapped && !attempt.hasExpired()) {
            XEvent event;
            while (!mapped && XCheckTypedWindowEvent(display, probe, MapNotify, &event))
                mapped = true;
            if (!mapped)
                QThread::msleep(pollMs);
        }
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
    return mapped;
}
} // namespace

OpenboxSession::~OpenboxSession() { stop(); }

bool OpenboxSession::installed()
{
    return !QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty();
}

bool OpenboxSession::start(QString *error, const QProcessEnvironment &environment)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (program.isEmpty()) {
        *error = QStringLiteral("openbox is not installed (scripts/setup-deps.sh installs it)");
        return false;
    }
    const QByteArray name = environment.value(QStringLiteral("DISPLAY")).toLocal8Bit();
    if (name.isEmpty()) {
        *error = QStringLiteral("no X display (run through ctest: xvfb-run)");
        return false;
    }
    Display *display = XOpenDisplay(name.constData());
    if (!display) {
        *error = QStringLiteral("the X display cannot be opened");
        return false;
    }
    if (managed(display)) {
        XCloseDisplay(display);
        *error = QStringLiteral("the display has a window manager already");
        return false;
    }
    QProcessEnvironment env = environment;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path());
    m_openbox.setProcessEnvironment(env);
    m_openbox.setProcessChannelMode(QProcess::MergedChannels);
    HelperProcess::dieWithTest(m_openbox);
    m_openbox.start(program, {QStringLiteral("--sm-disable")});
    bool ready = false;
    if (m_openbox.waitForStarted(startBoundMs)) {
        const QDeadlineTimer deadline(startBoundMs);
        while (!ready && m_openbox.state() == QProcess::Running && !deadline.hasExpired()) {
            ready = managed(display);
            if (!ready)
                QThread::msleep(pollMs);
        }
    }
    // It announces itself before it handles the first windows: only once a
    // window of ours has been mapped through it is it ready for the test's.
    ready = ready && mapsWindows(display, QDeadlineTimer(startBoundMs));
    XCloseDisplay(display);
    if (!ready) {
        *error = QStringLiteral("openbox did not take the display: ") + log();
        stop();
    }
    return ready;
}

void OpenboxSession::stop() { HelperProcess::end(m_openbox); }

QString OpenboxSession::log()
{
    m_output += QString::fromLocal8Bit(m_openbox.readAll());
    return m_output;
}
