// The idle start's gate on an X server: input the user gives another
// program's window (a second X client, driven through XTest as a keyboard or
// a mouse would be) keeps the program from counting as idle.
#include "InputIdleGate.h"
#include "PrivateDBus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <functional>

// Xlib's macros clash with Qt's names: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {
// Another program: a window of an X client of its own, holding the focus.
class OtherProgram {
public:
    ~OtherProgram()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    bool open()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return false;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 600, 100, 400, 300, 0, 0, 0);
        XSelectInput(m_display, m_window, StructureNotifyMask | KeyPressMask | PointerMotionMask);
        XMapRaised(m_display, m_window);
        XEvent event;
        do
            XWindowEvent(m_display, m_window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        return true;
    }

    void type()
    {
        const KeyCode a = XKeysymToKeycode(m_display, XK_a);
        XTestFakeKeyEvent(m_display, a, True, 0);
        XTestFakeKeyEvent(m_display, a, False, 0);
        XFlush(m_display);
    }

    void movePointer(int step)
    {
        XTestFakeMotionEvent(m_display, -1, 700 + step % 100, 200, 0);
        XFlush(m_display);
    }

    // What reached the window (so the input was the other program's).
    int received(int type)
    {
        int count = 0;
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            count += event.type == type;
        }
        return count;
    }

private:
    Display *m_display = nullptr;
    Window m_window = 0;
};
} // namespace

class TestIdleStartX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void inputInAnotherProgramPutsItOff_data();
    void inputInAnotherProgramPutsItOff();
};

void TestIdleStartX11::initTestCase()
{
    // A plain X session, whatever the desktop running the tests is.
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
}

void TestIdleStartX11::inputInAnotherProgramPutsItOff_data()
{
    using Use = std::function<void(OtherProgram &, int)>;
    QTest::addColumn<Use>("use");
    QTest::addColumn<int>("eventType");
    // A session that calls itself Wayland and has no GNOME compositor on its
    // bus: the X server's count is what is left. Last: the session bus, once
    // connected, stays for the rest of the run.
    QTest::addColumn<bool>("waylandSessionWithoutMonitor");
    const Use typing = [](OtherProgram &o, int) { o.type(); };
    QTest::newRow("typing") << typing << int(KeyPress) << false;
    QTest::newRow("pointer moving") << Use([](OtherProgram &o, int step) { o.movePointer(step); })
                                    << int(MotionNotify) << false;
    QTest::newRow("typing, no compositor monitor") << typing << int(KeyPress) << true;
}

void TestIdleStartX11::inputInAnotherProgramPutsItOff()
{
    QFETCH(std::function<void(OtherProgram &, int)>, use);
    QFETCH(int, eventType);
    QFETCH(bool, waylandSessionWithoutMonitor);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    PrivateDBus bus;
    if (waylandSessionWithoutMonitor) {
        QString why;
        const QString address = bus.start(QStringLiteral("session"), &why);
        if (address.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no session bus of the test's own: ") + why));
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
        qputenv("XDG_SESSION_TYPE", "wayland");
    }
    // The program's own window is open beside the other program's, untouched.
    QLineEdit window;
    window.setGeometry(50, 100, 300, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    OtherProgram other;
    QVERIFY2(other.open(), "no second connection to the X server");

    constexpr int quietMs = 400;
    // The gate may only be idle a whole quiet wait after the last input it
    // could have seen. A round in which this test itself sent nothing for that
    // long (a busy machine stalling it) shows nothing either way: the gate may
    // rightly have read the desktop idle then, and tell it a little later.
    // Such a round is run again.
    for (int round = 1;; ++round) {
        InputIdleGate gate({.earliestMs = 0, .quietMs = quietMs, .checkMs = 20}, {});
        QElapsedTimer clock;
        clock.start();
        qint64 idleAt = -1;
        gate.whenIdle([&] { idleAt = clock.elapsed(); });
        qint64 lastInputAt = 0; // taken before the input is sent: never later than the server sees it
        qint64 longestPause = 0;
        // Without a pause for as long as the program waits, three times over.
        for (int step = 0; clock.elapsed() < 3 * quietMs && idleAt < 0; ++step) {
            const qint64 now = clock.elapsed();
            longestPause = std::max(longestPause, now - lastInputAt);
            lastInputAt = now;
            use(other, step);
            QTest::qWait(40);
        }
        const bool keptOff = idleAt < 0;
        if (keptOff) {
            QVERIFY2(other.received(eventType) > 0, "the input did not reach the other program");
            // Once the user lets go of the desktop, the program is idle after the wait.
            QTRY_VERIFY_WITH_TIMEOUT(idleAt >= 0, 30000);
        }
        const qint64 quiet = idleAt - lastInputAt;
        if (keptOff && quiet >= quietMs - 60)
            break;
        const bool stalled = std::max(longestPause, quiet) >= quietMs - 60;
        QVERIFY2(stalled, qPrintable(QStringLiteral("idle %1 ms after the last input in another program").arg(quiet)));
        QVERIFY2(round < 10, "the test stalled in every round");
        qInfo("round %d: the test itself sent nothing for %lld ms; again", round, std::max(longestPause, quiet));
    }
}

QTEST_MAIN(TestIdleStartX11)
#include "tst_idle_start_x11.moc"
