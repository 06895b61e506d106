#include "Http.h"
#include "MisbehavingHttpServer.h"
#include "ThrottledReceiver.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// The platform's cases that take their time on the clock: twenty processes
// each waiting out a TLS start-up, and transfers judged over stall windows of
// seconds. The rest of the platform's cases are in tst_platform.
class TestPlatformRealTime : public QObject {
    Q_OBJECT
private slots:
    void processEndsCleanlyDuringTlsStart();
    void longTransferEndsOnADripAndKeepsASlowLink();
};

// A process that ends while its https requests load the certificate store
// and wait for a TLS answer ends cleanly, every time, also on a busy machine
// where their start-up outlasts any fixed wait.
void TestPlatformRealTime::processEndsCleanlyDuringTlsStart()
{
    QTcpServer silent; // takes connections and never answers the hello
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    connect(&silent, &QTcpServer::newConnection, &silent, [&silent] {
        while (QTcpSocket *s = silent.nextPendingConnection())
            s->setParent(&silent);
    });
    for (int run = 1; run <= 20; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(FG_TLS_EXIT_CHILD), {QString::number(silent.serverPort()), QStringLiteral("8"), QStringLiteral("400"), QStringLiteral("8")});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(child.state() == QProcess::NotRunning, 60000);
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(QStringLiteral("run %1: %2 %3").arg(run).arg(child.exitStatus() == QProcess::NormalExit ? "exit code" : "signal").arg(child.exitCode())));
        qDeleteAll(silent.findChildren<QTcpSocket *>());
    }
}

// A long transfer moving under its floor for its stall window ends, though a
// byte comes within every window; one on a slow but steady link goes through.
void TestPlatformRealTime::longTransferEndsOnADripAndKeepsASlowLink()
{
    Http::LongTransfer timing;
    // A minute scaled down to a window that still holds two of the openings
    // of a 2 KB/s receiver's small receive window on loopback (some 12 KB,
    // every 6 s).
    timing.stallMs = 15000;
    timing.baseMs = 15000;
    ThrottledReceiver slow(2048);
    const QByteArray body(32 * 1024, 'b');
    const HttpReply posted =
        QCoro::waitFor(Http::send(Http::longRequest(QUrl(slow.baseUrl() + "/upload/1"), timing), "POST", body));
    QVERIFY2(posted.isSuccess(), qPrintable(posted.errorString));
    QCOMPARE(slow.received.value(0).second, qint64(body.size()));

    MisbehavingHttpServer drip{MisbehavingHttpServer::Mode::Drip};
    drip.dripIntervalMs = timing.stallMs / 2;
    QElapsedTimer clock;
    clock.start();
    const HttpReply dripped = QCoro::waitFor(Http::get(Http::longRequest(QUrl(drip.baseUrl() + "/file"), timing)));
    QVERIFY(!dripped.hasResponse);
    QVERIFY2(dripped.errorString.contains(QLatin1String("timed out")), qPrintable(dripped.errorString));
    // The size bound alone would end it after over a minute (15 s and 100000
    // bytes at 2 KB/s).
    QVERIFY2(clock.elapsed() < 45000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(TestPlatformRealTime)
#include "tst_platform_realtime.moc"
