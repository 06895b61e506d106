#include "NimboWindowRaiser.h"

#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
Window mappedWindow(Display *display, const char *instance, const char *windowClass)
{
    const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
    XClassHint hint;
    hint.res_name = const_cast<char *>(instance);
    hint.res_class = const_cast<char *>(windowClass);
    XSetClassHint(display, w, &hint);
    XMapWindow(display, w);
    XSync(display, False);
    return w;
}
} // namespace

class TestNimboWindowRaiser : public QObject {
    Q_OBJECT
private slots:
    void asksWindowManagerForEachBrowserWindow();
    void noDisplayDoesNothing();
};

void TestNimboWindowRaiser::asksWindowManagerForEachBrowserWindow()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        QSKIP("no X display");
    const Window root = DefaultRootWindow(display);
    // Play the window manager: its activation requests arrive here instead of mapping requests.
    const Window browser = mappedWindow(display, "chromium", "Chromium");
    const Window other = mappedWindow(display, "xterm", "XTerm");
    XSelectInput(display, root, SubstructureRedirectMask);
    XSync(display, False);

    QCOMPARE(NimboWindowRaiser::raiseWindowsOfClass(QStringLiteral("chromium")), 1);

    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    QList<Window> asked;
    XSync(display, False);
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == active)
            asked << event.xclient.window;
    }
    QCOMPARE(asked, QList<Window>{browser});
    Q_UNUSED(other);
    XCloseDisplay(display);
}

void TestNimboWindowRaiser::noDisplayDoesNothing()
{
    const QByteArray saved = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    const int result = NimboWindowRaiser::raiseWindowsOfClass(QStringLiteral("chromium"));
    if (!saved.isEmpty())
        qputenv("DISPLAY", saved);
    QCOMPARE(result, -1);
}

QTEST_GUILESS_MAIN(TestNimboWindowRaiser)
#include "tst_nimbo_window_raiser.moc"
