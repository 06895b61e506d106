// The idle start's gate on GNOME's default desktop (a headless compositor of
// the test's own): someone typing into another program's window, through the
// compositor's own keyboard, keeps the program from counting as idle, on
// Wayland and on Xwayland alike.
#include "HeadlessCompositor.h"
#include "InputIdleGate.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <cstdio>

namespace {
constexpr int kKeyA = 30; // the kernel's KEY_A
} // namespace

// The program, inside the compositor's session, with no window of its own open.
class IdleClient : public QObject {
    Q_OBJECT
private slots:
    void typingInAnotherProgramPutsItOff();
};

void IdleClient::typingInAnotherProgramPutsItOff()
{
    CompositorPointer input;
    QString why;
    if (!input.start(&why))
        QSKIP(qPrintable(QStringLiteral("the compositor offers no input of its own to drive: ") + why));
    constexpr int quietMs = 600;
    InputIdleGate gate({.earliestMs = 0, .quietMs = quietMs, .checkMs = 40}, {});
    QElapsedTimer clock;
    clock.start();
    qint64 idleAt = -1;
    gate.whenIdle([&] { idleAt = clock.elapsed(); });
    while (clock.elapsed() < 3 * quietMs) {
        input.tapKey(kKeyA);
        QTest::qWait(60);
        QVERIFY2(idleAt < 0, qPrintable(QStringLiteral("idle after %1 ms of typing in another program").arg(idleAt)));
    }
    const qint64 stoppedAt = clock.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(idleAt >= 0, 10000);
    QVERIFY2(idleAt - stoppedAt >= quietMs - 100,
             qPrintable(QStringLiteral("idle %1 ms after the last key").arg(idleAt - stoppedAt)));
}

// Starts the compositor once, the other program's window in it, then the
// program's case.
class TestWaylandIdle : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void typingInAnotherProgram_data();
    void typingInAnotherProgram();

private:
    HeadlessCompositor m_compositor;
    QString m_noCompositor;
};

void TestWaylandIdle::initTestCase()
{
    QString why;
    if (!m_compositor.start(&why))
        m_noCompositor = QStringLiteral("no headless compositor can start here: ") + why;
}

void TestWaylandIdle::typingInAnotherProgram_data()
{
    QTest::addColumn<QString>("platform");
    QTest::newRow("wayland") << QStringLiteral("wayland");
    // An X client of the compositor's Xwayland, which sees no input given to
    // Wayland windows; GNOME tells every program its session is Wayland.
    QTest::newRow("xwayland") << QStringLiteral("xcb");
}

void TestWaylandIdle::typingInAnotherProgram()
{
    QFETCH(QString, platform);
    if (!m_noCompositor.isEmpty())
        QSKIP(qPrintable(m_noCompositor));
    QProcess otherProgram;
    m_compositor.startClient(otherProgram, QStringLiteral("wayland"), {QStringLiteral("--other-program")});
    QVERIFY(otherProgram.waitForStarted(10000));
    QVERIFY2(QTest::qWaitFor([&] { return otherProgram.readAll().contains("ready") || otherProgram.state() != QProcess::Running; }, 60000)
                 && otherProgram.state() == QProcess::Running,
             "the other program's window did not open or take the focus");

    QProcessEnvironment session;
    session.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    const HeadlessCompositor::ClientResult client = m_compositor.runClient(platform, {QStringLiteral("--client")}, session);
    otherProgram.kill();
    otherProgram.waitForFinished(5000);
    QVERIFY2(client.passed, qPrintable(client.output + QStringLiteral("\n--- compositor ---\n") + m_compositor.log().right(3000)));
    if (!client.skipped.isEmpty())
        QSKIP(qPrintable(client.skipped));
}

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--client") == 0) {
        QApplication app(argc, argv);
        IdleClient client;
        return QTest::qExec(&client, {QString::fromLocal8Bit(argv[0])});
    }
    if (argc == 2 && qstrcmp(argv[1], "--other-program") == 0) {
        // Another program's window, with the focus; it runs until the test ends it.
        QApplication app(argc, argv);
        QLineEdit field;
        field.resize(400, 60);
        field.show();
        field.activateWindow();
        if (!QTest::qWaitForWindowExposed(&field, 30000))
            return 1;
        // Typing reaches it only with the focus: without it the case proves nothing.
        if (!QTest::qWaitForWindowActive(&field, 5000))
            return 1;
        fputs("ready\n", stdout);
        fflush(stdout);
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    TestWaylandIdle test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland_idle.moc"
