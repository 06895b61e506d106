/*
 * Raises windows by asking the window manager rather than moving them itself. Each call opens its
 * own display connection, lists the top-level windows, from _NET_CLIENT_LIST or else from the
 * children of the root, tests their class and instance names, and sends one activation message for
 * each match. The X error handler is process-wide, so it is swapped once the display is open and
 * put back at the end.
 */
#include "NimboWindowRaiser.h"

#include <QByteArray>
#include <QList>

// Xlib's macros (None, Bool, Status...) clash with Qt names: keep it after every Qt header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
// A window may vanish between listing and asking; Xlib's default handler would end the process.
int ignoreXError(Display *, XErrorEvent *) { return 0; }

QList<Window> managedWindows(Display *display, Window root)
{
    QList<Window> out;
    const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so up to 4096 windows are read. Xlib hands format 32 data
    // over as an array of longs, which is why it can be read as Window values.
    if (XGetWindowProperty(display, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                           &remaining, &data) == Success
        && data && type == XA_WINDOW && format == 32) {
        const auto *windows = reinterpret_cast<const Window *>(data);
        for (unsigned long i = 0; i < count; ++i)
            out.append(windows[i]);
    }
    if (data)
        XFree(data);
    if (!out.isEmpty())
        return out;

    // No EWMH window manager: the mapped children of the root are the top-level windows.
    Window rootReturn = 0, parent = 0;
    Window *children = nullptr;
    unsigned int childCount = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &childCount)) {
        for (unsigned int i = 0; i < childCount; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                out.append(children[i]);
        }
    }
    if (children)
        XFree(children);
    return out;
}

bool classMatches(Display *display, Window window, const QByteArray &part)
{
    XClassHint hint{nullptr, nullptr};
    if (!XGetClassHint(display, window, &hint))
        return false;
    // part is already lower-case, so both names are lowered before the search: "chrom" matches the
    // class "Chromium".
    const bool match = (hint.res_class && QByteArray(hint.res_class).toLower().contains(part))
        || (hint.res_name && QByteArray(hint.res_name).toLower().contains(part));
    if (hint.res_class)
        XFree(hint.res_class);
    if (hint.res_name)
        XFree(hint.res_name);
    return match;
}
} // namespace

int NimboWindowRaiser::raiseWindowsOfClass(const QString &classPart)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return -1;
    const auto previousHandler = XSetErrorHandler(ignoreXError);
    const Window root = DefaultRootWindow(display);
    const Atom activate = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const QByteArray part = classPart.toLower().toUtf8();
    int asked = 0;
    for (const Window window : managedWindows(display, root)) {
        if (!classMatches(display, window, part))
            continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = activate;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // from a pager: window managers honour it without focus-stealing checks
        event.xclient.data.l[1] = CurrentTime;
        // Sent to the root with these masks, the message reaches the window manager, which listens
        // there.
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        ++asked;
    }
    // Pushes the queued messages out and waits for the server to handle them, so late errors still
    // meet ignoreXError. The old handler must come back only after this.
    XSync(display, False);
    XCloseDisplay(display);
    XSetErrorHandler(previousHandler);
    return asked;
}
