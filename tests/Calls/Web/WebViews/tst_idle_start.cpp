#include "InputIdleGate.h"
#include "Settings.h"
#include "TestHome.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QTest>
#include <functional>

// When the program counts as idle, and for whom the engine's idle start is
// still worth its memory.
class TestIdleStart : public QObject {
    Q_OBJECT
private slots:
    void quietProgramIsIdleOnceAfterItsEarliest();
    void useOfTheProgramPutsItOff_data();
    void useOfTheProgramPutsItOff();
    void aPageHeldLongAgoLapses_data();
    void aPageHeldLongAgoLapses();
};

namespace {
// The program's own say, e.g. its popover is open.
bool s_busy = false;
constexpr InputIdleGate::Timing kShort{.earliestMs = 300, .quietMs = 200, .checkMs = 20};
} // namespace

void TestIdleStart::quietProgramIsIdleOnceAfterItsEarliest()
{
    QElapsedTimer clock;
    clock.start();
    InputIdleGate gate(kShort, {});
    int runs = 0;
    qint64 firstAt = -1;
    gate.whenIdle([&] {
        ++runs;
        firstAt = clock.elapsed();
    });
    QTRY_COMPARE(runs, 1);
    QVERIFY2(firstAt >= kShort.earliestMs, qPrintable(QString::number(firstAt)));
    QTest::qWait(200);
    QCOMPARE(runs, 1);
    QVERIFY(gate.isIdle());
}

void TestIdleStart::useOfTheProgramPutsItOff_data()
{
    // What the user keeps doing for a while; afterwards the program is left alone.
    using Use = std::function<void(QWidget *window, int step)>;
    QTest::addColumn<Use>("use");
    QTest::addColumn<Use>("leave");
    const Use nothing = [](QWidget *, int) {};
    QTest::newRow("typing") << Use([](QWidget *w, int) { QTest::keyClick(w, Qt::Key_A); }) << nothing;
    QTest::newRow("pointer moving") << Use([](QWidget *w, int step) {
        QTest::mouseMove(w, QPoint(10 + step % 50, 20));
    }) << nothing;
    QTest::newRow("wheel") << Use([](QWidget *w, int) {
        QWheelEvent wheel(QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &wheel);
    }) << nothing;
    QTest::newRow("window moved") << Use([](QWidget *w, int step) { w->move(100 + step % 40, 100); }) << nothing;
    // A press held (a drag under way, a panel being moved) without further events.
    QTest::newRow("button held") << Use([](QWidget *w, int step) {
        if (step == 0)
            QTest::mousePress(w, Qt::LeftButton, {}, QPoint(10, 10));
    }) << Use([](QWidget *w, int) { QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(10, 10)); });
    // The program busy however quiet the input is.
    QTest::newRow("popover open") << Use([](QWidget *, int) { s_busy = true; }) << Use([](QWidget *, int) {
        s_busy = false;
    });
}

void TestIdleStart::useOfTheProgramPutsItOff()
{
    QFETCH(std::function<void(QWidget *, int)>, use);
    QFETCH(std::function<void(QWidget *, int)>, leave);
    QLineEdit window;
    window.setGeometry(100, 100, 200, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    InputIdleGate gate({.earliestMs = 0, .quietMs = 200, .checkMs = 20}, [] { return s_busy; });
    bool idle = false;
    gate.whenIdle([&] { idle = true; });
    QElapsedTimer clock;
    clock.start();
    for (int step = 0; clock.elapsed() < 800; ++step) {
        use(&window, step);
        QTest::qWait(40);
        QVERIFY2(!idle, qPrintable(QStringLiteral("idle after %1 ms of use").arg(clock.elapsed())));
    }
    leave(&window, 0);
    QTRY_VERIFY_WITH_TIMEOUT(idle, 2000);
}

void TestIdleStart::aPageHeldLongAgoLapses_data()
{
    QTest::addColumn<bool>("held");
    // Days before now the page was held; none: not known (a setting from before the time was kept).
    QTest::addColumn<std::optional<int>>("daysAgo");
    QTest::addColumn<bool>("lately");
    QTest::newRow("never") << false << std::optional<int>() << false;
    QTest::newRow("today") << true << std::optional<int>(0) << true;
    QTest::newRow("29 days") << true << std::optional<int>(29) << true;
    QTest::newRow("31 days") << true << std::optional<int>(31) << false;
    QTest::newRow("a year") << true << std::optional<int>(365) << false;
    QTest::newRow("time not known") << true << std::optional<int>() << true;
    QTest::newRow("in the future") << true << std::optional<int>(-400) << true;
}

void TestIdleStart::aPageHeldLongAgoLapses()
{
    QFETCH(bool, held);
    QFETCH(std::optional<int>, daysAgo);
    QFETCH(bool, lately);
    TestHome home;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (held)
        Settings::setValue(WebViewModule::pageHeldKey, true);
    if (daysAgo)
        Settings::setValue(WebViewModule::pageHeldAtKey, now.addDays(-*daysAgo).toSecsSinceEpoch());
    QCOMPARE(WebViewModule::pageHeldLately(now), lately);
    // Lapsed: gone for good, until the next page.
    QCOMPARE(Settings::boolean(WebViewModule::pageHeldKey), lately);
    QCOMPARE(WebViewModule::pageHeldLately(now.addSecs(60)), lately);
    if (lately) {
        // A time not known or ahead of the clock counts from now, so it too lapses.
        if (!daysAgo || *daysAgo < 0)
            QVERIFY(WebViewModule::pageHeldLately(now.addDays(WebViewModule::pageHeldLapseDays - 1)));
        QVERIFY(!WebViewModule::pageHeldLately(now.addDays(WebViewModule::pageHeldLapseDays + 1)));
        QVERIFY(!Settings::boolean(WebViewModule::pageHeldKey));
    }
}

QTEST_MAIN(TestIdleStart)
#include "tst_idle_start.moc"
