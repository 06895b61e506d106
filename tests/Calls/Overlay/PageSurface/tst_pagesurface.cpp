#include "DraggablePanel.h"
#include "MappedLibraries.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QTest>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
// Whether the window names a transient parent that is not on screen (one the
// window manager cannot find, such as Qt's hidden leader window).
bool namesAHiddenParent(QWidget *panel)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    XSync(display, False);
    Window parent = None;
    if (!XGetTransientForHint(display, Window(panel->winId()), &parent) || parent == None)
        return false;
    XWindowAttributes attributes{};
    return !XGetWindowAttributes(display, parent, &attributes) || attributes.map_state != IsViewable;
}
} // namespace

class TestPageSurface : public QObject {
    Q_OBJECT
private slots:
    // Qt's OpenGL widgets (and the OpenGL module and driver under them) are
    // loaded with the first panel readied for a page, not with the program.
    // A panel asked for before the driver has loaded (off the GUI thread)
    // waits for it and is shown once, with its hidden OpenGL surface in place:
    // its window is never made again. Loading the driver at start loads no
    // web engine. Later panels are readied before they show.
    void theFirstPagePanelWaitsForTheDriver()
    {
        QVERIFY2(!isMapped("libQt6OpenGLWidgets"), "loaded with the program");
        DraggablePanel panel(QRect(100, 100, 320, 240));
        panel.prepareForWebPage();
        WebViewModule::loadGraphics();
        panel.present();
        QVERIFY(panel.isPresenting());
        QVERIFY2(!panel.isVisible(), "shown before the OpenGL driver has loaded");
        QVERIFY(!isMapped("libQt6OpenGLWidgets"));

        QTRY_VERIFY_WITH_TIMEOUT(panel.isVisible(), 30000);
        QVERIFY(WebViewModule::graphicsLoaded());
        QVERIFY(isMapped("libQt6OpenGLWidgets"));
        auto *surface = panel.findChild<QWidget *>(QStringLiteral("webPageSurface"));
        QVERIFY(surface && surface->inherits("QOpenGLWidget"));
        QCOMPARE(panel.windowHandle()->surfaceType(), QSurface::OpenGLSurface);
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QVERIFY(!surface->isVisible());
        QVERIFY2(!namesAHiddenParent(&panel), "the panel names a parent that is not on screen");
        QVERIFY2(!isMapped("libQt6WebEngineCore"), "the driver's load brought the web engine");

        DraggablePanel later(QRect(200, 200, 320, 240));
        later.prepareForWebPage();
        later.prepareForWebPage();
        QCOMPARE(later.findChildren<QWidget *>(QStringLiteral("webPageSurface")).size(), 1);
        later.present();
        QTRY_VERIFY(later.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&later));
        QCOMPARE(later.windowHandle()->surfaceType(), QSurface::OpenGLSurface);
        QVERIFY(!namesAHiddenParent(&later));
    }
};

QTEST_MAIN(TestPageSurface)
#include "tst_pagesurface.moc"
