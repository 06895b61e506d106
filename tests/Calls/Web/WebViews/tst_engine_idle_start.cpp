#include "Settings.h"
#include "TestHome.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QtTest>

// The web engine started while the program is idle: only for someone who has
// had a page here, and only once.
class TestEngineIdleStart : public QObject {
    Q_OBJECT
private slots:
    void startsOnlyAfterAPageWasHeldHere();
};

void TestEngineIdleStart::startsOnlyAfterAPageWasHeldHere()
{
    TestHome home;
    QObject context;
    // Nobody has had a page here: the idle program stays without the engine.
    QVERIFY(!Settings::boolean(WebViewModule::pageHeldKey));
    WebViewModule::startEngineWhenIdle(&context, 0);
    QTest::qWait(500);
    QVERIFY(!WebViewModule::engineStarted());

    // A context gone before the program was idle takes its start with it.
    WebViewModule::rememberPageHeld();
    QVERIFY(Settings::boolean(WebViewModule::pageHeldKey));
    {
        QObject gone;
        WebViewModule::startEngineWhenIdle(&gone, 200);
    }
    QTest::qWait(500);
    QVERIFY(!WebViewModule::engineStarted());

    // Once a page was held here, the idle program starts it.
    WebViewModule::startEngineWhenIdle(&context, 0);
    QTRY_VERIFY_WITH_TIMEOUT(WebViewModule::engineStarted(), 60000);
}

QTEST_MAIN(TestEngineIdleStart)
#include "tst_engine_idle_start.moc"
