#include "Settings.h"
#include "TestHome.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QtTest>

// The web engine started while the program is idle: only for someone who has
// had a page here lately, only while nobody uses the program, and only once.
namespace {
constexpr WebViewModule::IdleStartTiming kShort{.earliestMs = 200, .quietMs = 300, .checkMs = 20};
} // namespace

class TestEngineIdleStart : public QObject {
    Q_OBJECT
private slots:
    void startsOnlyWhenIdleAfterAPageWasHeldHere();
};

void TestEngineIdleStart::startsOnlyWhenIdleAfterAPageWasHeldHere()
{
    TestHome home;
    QObject context;
    // Nobody has had a page here: the idle program stays without the engine.
    QVERIFY(!Settings::boolean(WebViewModule::pageHeldKey));
    WebViewModule::startEngineWhenIdle(&context, {}, kShort);
    QTest::qWait(500);
    QVERIFY(!WebViewModule::engineStarted());

    // A page held 31 days ago: the setting has lapsed.
    Settings::setValue(WebViewModule::pageHeldKey, true);
    Settings::setValue(WebViewModule::pageHeldAtKey,
                       QDateTime::currentDateTimeUtc().addDays(-31).toSecsSinceEpoch());
    WebViewModule::startEngineWhenIdle(&context, {}, kShort);
    QTest::qWait(500);
    QVERIFY(!WebViewModule::engineStarted());

    // A context gone before the program was idle takes its start with it.
    WebViewModule::rememberPageHeld();
    QVERIFY(Settings::boolean(WebViewModule::pageHeldKey));
    {
        QObject gone;
        WebViewModule::startEngineWhenIdle(&gone, {}, kShort);
    }
    QTest::qWait(500);
    QVERIFY(!WebViewModule::engineStarted());

    // Someone typing into the program keeps it from counting as idle.
    QLineEdit field;
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    WebViewModule::startEngineWhenIdle(&context, {}, kShort);
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(&field, Qt::Key_A);
        QTest::qWait(50);
        QVERIFY2(!WebViewModule::engineStarted(), "started while keys were typed");
    }

    // Once they stop, the idle program starts it.
    QTRY_VERIFY_WITH_TIMEOUT(WebViewModule::engineStarted(), 60000);
}

QTEST_MAIN(TestEngineIdleStart)
#include "tst_engine_idle_start.moc"
