// What a window manager reads from the floating panels when they are shown:
// a transient parent it cannot find is rejected (GNOME logs a warning for each
// panel), so a panel names none, or one that is on screen; it still asks to be
// treated as a utility window.
#include "DraggablePanel.h"
#include "HudPanel.h"
#include "SilentPanel.h"
#include "StatusPopover.h"

#include <QGuiApplication>
#include <QTest>
#include <functional>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
Display *x11Display()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

bool hasUtilityType(Display *display, Window window)
{
    const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, typeAtom, 0, 16, False, XA_ATOM, &actualType, &format, &count, &after,
                           &data)
            != Success
        || !data)
        return false;
    bool found = false;
    for (unsigned long i = 0; i < count; ++i)
        found = found || reinterpret_cast<Atom *>(data)[i] == utility;
    XFree(data);
    return found;
}
} // namespace

class TestPanelWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11Display())
            QSKIP("needs an X display (run through ctest: xvfb-run)");
    }

    void noPanelNamesAParentTheWindowManagerCannotFind_data()
    {
        QTest::addColumn<std::function<QWidget *()>>("make");
        QTest::newRow("call and room panel") << std::function<QWidget *()>([] {
            return new DraggablePanel(QRect(100, 100, 400, 700));
        });
        QTest::newRow("quick-floop panel") << std::function<QWidget *()>([] {
            auto *panel = new HudPanel;
            panel->resize(320, 240);
            return panel;
        });
        QTest::newRow("tray popover") << std::function<QWidget *()>([] { return new StatusPopover(false); });
        QTest::newRow("reel panel") << std::function<QWidget *()>([] {
            auto *panel = new SilentPanel;
            panel->resize(300, 300);
            return panel;
        });
    }
    void noPanelNamesAParentTheWindowManagerCannotFind()
    {
        QFETCH(std::function<QWidget *()>, make);
        Display *display = x11Display();
        std::unique_ptr<QWidget> panel(make());
        // Shown twice: a panel is hidden and shown again between uses.
        for (int round = 0; round < 2; ++round) {
            panel->show();
            QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
            const Window window = Window(panel->winId());
            XSync(display, False);
            Window parent = None;
            if (XGetTransientForHint(display, window, &parent) && parent != None) {
                XWindowAttributes attributes{};
                QVERIFY2(XGetWindowAttributes(display, parent, &attributes)
                             && attributes.map_state == IsViewable,
                         "the panel is transient for a window that is not on screen");
            }
            QVERIFY(hasUtilityType(display, window));
            // The widget is still the tool window the rest of the program knows.
            QVERIFY(panel->windowFlags().testFlag(Qt::Tool));
            panel->hide();
            QTest::qWait(20);
        }
    }
};

QTEST_MAIN(TestPanelWindows)
#include "tst_panelwindows.moc"
