#include "DraggablePanel.h"
#include "MappedLibraries.h"

#include <QApplication>
#include <QTest>
#include <QWindow>

class TestPageSurface : public QObject {
    Q_OBJECT
private slots:
    // Qt's OpenGL widgets (and the OpenGL module under them) are loaded with
    // the first panel readied for a page, not with the program: the panel
    // gets its hidden OpenGL surface then, once, and shows as before.
    void theSurfaceLibraryLoadsWithTheFirstPagePanel()
    {
        QVERIFY2(!isMapped("libQt6OpenGLWidgets"), "loaded with the program");
        DraggablePanel panel(QRect(100, 100, 320, 240));
        QVERIFY(!isMapped("libQt6OpenGLWidgets"));

        panel.prepareForWebPage();
        QVERIFY(isMapped("libQt6OpenGLWidgets"));
        const QList<QWidget *> surfaces = panel.findChildren<QWidget *>(QStringLiteral("webPageSurface"));
        QCOMPARE(surfaces.size(), 1);
        QVERIFY(surfaces.first()->inherits("QOpenGLWidget"));
        panel.prepareForWebPage();
        QCOMPARE(panel.findChildren<QWidget *>(QStringLiteral("webPageSurface")).size(), 1);

        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QVERIFY(!surfaces.first()->isVisible());
        QCOMPARE(panel.windowHandle()->surfaceType(), QSurface::OpenGLSurface);
    }
};

QTEST_MAIN(TestPageSurface)
#include "tst_pagesurface.moc"
