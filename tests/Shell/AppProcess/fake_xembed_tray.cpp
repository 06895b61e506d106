// A system tray host of the XEmbed kind, as small as a tray can be: it owns the
// tray selection of the screen, docks every icon that asks and says so on its
// standard output ("ready", then "docked <window>" per icon).
#include <X11/Xlib.h>

#include <cstdio>

// Returns 2 without a display and 3 without the selection; otherwise it docks icons until it is
// killed or loses the display.
int main()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "fake_xembed_tray: no X display\n");
        return 2;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window tray = XCreateSimpleWindow(display, root, 0, 0, 240, 32, 0, 0, 0);
    char selectionName[64];
    // The selection is named per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    std::snprintf(selectionName, sizeof selectionName, "_NET_SYSTEM_TRAY_S%d", screen);
    const Atom selection = XInternAtom(display, selectionName, False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(display, "MANAGER", False);
    const Atom xembed = XInternAtom(display, "_XEMBED", False);
    XMapWindow(display, tray);
    XSetSelectionOwner(display, selection, tray, CurrentTime);
    // Setting the owner reports no failure of its own, so the server is asked who holds the
    // selection now.
    if (XGetSelectionOwner(display, selection) != tray) {
        std::fprintf(stderr, "fake_xembed_tray: the tray selection is taken\n");
        return 3;
    }
    // Tells clients already running that a tray has appeared; those listening for structure events
    // on the root window receive it. It carries the time, the selection and the owning window.
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = long(selection);
    announce.xclient.data.l[2] = long(tray);
    XSendEvent(display, root, False, StructureNotifyMask, &announce);
    // Xlib queues requests, so the announcement is pushed out before "ready" is printed.
    XFlush(display);
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != 0)
            continue; // only SYSTEM_TRAY_REQUEST_DOCK
        const Window icon = Window(e.xclient.data.l[2]);
        // Each icon is placed at 0,0, so a later one lies over the earlier ones.
        XReparentWindow(display, icon, tray, 0, 0);
        XMapWindow(display, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = 0; // XEMBED_EMBEDDED_NOTIFY
        notify.xclient.data.l[3] = long(tray);
        // With an empty event mask the message goes to the client that created the icon window.
        XSendEvent(display, icon, False, NoEventMask, &notify);
        XFlush(display);
        std::printf("docked %lu\n", static_cast<unsigned long>(icon));
        // Output to a pipe is block buffered; without the flush a waiting reader would not see the
        // line.
        std::fflush(stdout);
    }
}
