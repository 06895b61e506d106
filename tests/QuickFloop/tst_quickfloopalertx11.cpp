// The "No Microphone" alert beside call panels on an X server with a window
// manager of the test's own (openbox); the pointer is the X server's own,
// moved and pressed through XTest.
#include "NoMicrophoneAlertCases.h"
#include "OpenboxSession.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {
// Owns its display connection: the destructor closes it, so open() is the way in that checks for
// XTest first.
class XTestPointer : public RealPointer {
public:
    explicit XTestPointer(Display *display) : m_display(display) {}
    ~XTestPointer() override { XCloseDisplay(m_display); }
    static std::unique_ptr<RealPointer> open(QString *why)
    {
        Display *display = XOpenDisplay(nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        // A display that opened without XTest is closed here, since no XTestPointer exists yet to
        // do it.
        if (!display || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
            *why = QStringLiteral("the X server offers no XTest");
            if (display)
                XCloseDisplay(display);
            return nullptr;
        }
        return std::make_unique<XTestPointer>(display);
    }
    void moveTo(const QPoint &point) override
    {
        // Screen -1 means the screen the pointer is on. Without the flush the request could stay
        // in Xlib's output buffer, as nothing here reads events on this connection.
        XTestFakeMotionEvent(m_display, -1, point.x(), point.y(), CurrentTime);
        XFlush(m_display);
    }
    void press() override { button(true); }
    void release() override { button(false); }

private:
    void button(bool down)
    {
        XTestFakeButtonEvent(m_display, 1, down ? True : False, CurrentTime);
        XFlush(m_display);
    }
    Display *m_display;
};
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    OpenboxSession openbox;
    QString noWindowManager;
    // The prefix makes the string non-empty whenever the start fails, even if no reason was given,
    // and the lambda tests just that.
    if (!openbox.start(&noWindowManager))
        noWindowManager.prepend(QStringLiteral("no window manager: "));
    // Captures by reference, so noWindowManager is declared before cases and outlives it.
    NoMicrophoneAlertCases cases([&](QString *why) -> std::unique_ptr<RealPointer> {
        if (!noWindowManager.isEmpty()) {
            *why = noWindowManager;
            return nullptr;
        }
        return XTestPointer::open(why);
    });
    return QTest::qExec(&cases, argc, argv);
}
