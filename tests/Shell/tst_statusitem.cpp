#include "AppDelegate.h"

#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FakeHttpServer.h"
#include "FloopAccount.h"
#include "OnboardingWindowFactory.h"
#include "QuickFloopFakes.h"
#include "StatusPopover.h"
#include "TestHome.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QFile>
#include <QSystemTrayIcon>
#include <QTest>

// On a real X display: the status item where a tray exists, else the popup as
// an ordinary window; the icon's fallbacks.
class TestStatusItem : public QObject {
    Q_OBJECT
private slots:
    void launchShowsTheStatusItemOrAWindow()
    {
        TestHome home;
        FakeHttpServer server;
        for (const char *name : {"FG_PLATFORM_API_URL", "FG_AUTH_URL", "FG_PROGRAM_WEB_URL", "FG_SIGNALLING_URL",
                                 "FG_AGENT_SERVER_URL", "FG_CHAT_SOCKET_URL"})
            qputenv(name, server.baseUrl().toUtf8());
        Endpoints::reload();
        AppDelegate::Options options;
        options.keyboardHook = std::make_shared<FakeKeyboardHook>();
        options.audioBackend = std::make_shared<FakeAudioBackend>();
        AppDelegate delegate(options);
        delegate.applicationDidFinishLaunching();
        StatusPopover *popover = delegate.popover();
        QVERIFY(popover);
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            QVERIFY(delegate.statusItem());
            QCOMPARE(delegate.statusItem()->toolTip(), QStringLiteral("Floop Grip"));
            QVERIFY(popover->windowFlags() & Qt::FramelessWindowHint);
            QVERIFY(!popover->isShown());
        } else {
            // Nothing to click: the popup is a window of its own, open from the start.
            QVERIFY(!delegate.statusItem());
            QVERIFY(!(popover->windowFlags() & Qt::FramelessWindowHint));
            QTRY_VERIFY(popover->isShown());
            QCOMPARE(popover->size(), QSize(460, 600));
            popover->close();
            QVERIFY(!popover->isShown());
            // A click on nothing, or a second start, brings it back.
            delegate.handleURLEvent(QString());
            QVERIFY(popover->isShown());
        }
    }

    // A first run with no tray: the popup opens as a window beside the
    // onboarding, which is what the user has to do, so it keeps the focus.
    void firstRunWithoutTrayLeavesTheOnboardingActive()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("a tray host is running: the popup does not open at launch");
        TestHome home;
        FakeHttpServer server;
        for (const char *name : {"FG_PLATFORM_API_URL", "FG_AUTH_URL", "FG_PROGRAM_WEB_URL", "FG_SIGNALLING_URL",
                                 "FG_AGENT_SERVER_URL", "FG_CHAT_SOCKET_URL"})
            qputenv(name, server.baseUrl().toUtf8());
        Endpoints::reload();
        onboardingWindowFactory() = [](FloopAccount *, std::function<void()>) {
            auto *w = new QWidget;
            w->setObjectName(QStringLiteral("onboarding"));
            w->resize(400, 500);
            return w;
        };
        AppDelegate::Options options;
        options.keyboardHook = std::make_shared<FakeKeyboardHook>();
        options.audioBackend = std::make_shared<FakeAudioBackend>();
        AppDelegate delegate(options);
        delegate.applicationDidFinishLaunching();
        QPointer<QWidget> onboarding = delegate.onboardingWindow();
        QVERIFY(onboarding);
        // Built once the onboarding has drawn.
        QTRY_VERIFY(delegate.popover() && delegate.popover()->isShown());
        QTRY_VERIFY(QApplication::activeWindow());
        // Both windows are mapped and the display has settled.
        QTest::qWait(500);
        QVERIFY2(QApplication::activeWindow() == onboarding.data(),
                 qPrintable(QStringLiteral("active: %1").arg(QApplication::activeWindow()
                                                                ? QApplication::activeWindow()->metaObject()->className()
                                                                : "none")));
        onboardingWindowFactory() = {};
    }

    void iconFallsBackThroughItsChain()
    {
        TestHome home;
        const QString resources = home.file(QStringLiteral("resources"));
        QDir().mkpath(resources + QStringLiteral("/images"));
        qputenv("FG_RESOURCES_DIR", resources.toUtf8());
        // No image and no symbol: a drawn disc.
        QIcon icon = AppDelegate::loadFloopBaseImage();
        QImage disc = icon.pixmap(36, 36).toImage();
        QVERIFY(!disc.isNull());
        QVERIFY(qRed(disc.pixel(18, 18)) > 200 && qAlpha(disc.pixel(0, 0)) == 0);

        QFile app(resources + QStringLiteral("/images/AppIcon.svg"));
        QVERIFY(app.open(QIODevice::WriteOnly));
        app.write("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 8 8\">"
                  "<rect width=\"8\" height=\"8\" fill=\"#00ff00\"/></svg>");
        app.close();
        QImage green = AppDelegate::loadFloopBaseImage().pixmap(18, 18).toImage();
        QCOMPARE(qGreen(green.pixel(9, 9)), 255);
        qunsetenv("FG_RESOURCES_DIR");
    }
};

QTEST_MAIN(TestStatusItem)
#include "tst_statusitem.moc"
