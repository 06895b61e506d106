#include "MisbehavingHttpServer.h"

#include <QCoro/QCoroTask>

#include "NimboThumbnail.h"

#include <QApplication>
#include <QTest>

class TestNimboThumbnail : public QObject {
    Q_OBJECT
private slots:
    void oversizedPictureStopsAtTheCap_data();
    void oversizedPictureStopsAtTheCap();
};

void TestNimboThumbnail::oversizedPictureStopsAtTheCap_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("announced") << int(MisbehavingHttpServer::Mode::HugeBody);
    QTest::newRow("unannounced") << int(MisbehavingHttpServer::Mode::HugeUnannounced);
}

// A picture far past the 8 MB cap is given up as soon as the cap is passed,
// not after the whole body is in memory.
void TestNimboThumbnail::oversizedPictureStopsAtTheCap()
{
    QFETCH(int, mode);
    MisbehavingHttpServer server{MisbehavingHttpServer::Mode(mode)};
    NimboThumbnail thumbnail(QSize(64, 64), 8, Qt::black);
    thumbnail.load(server.baseUrl() + QStringLiteral("/picture.jpg"));
    QTRY_COMPARE(server.requests.size(), 1);
    // The server keeps writing while the client reads: once the client is gone,
    // the count stops growing far below the 300 MB on offer.
    qint64 last = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const qint64 now = server.hugeBytesSent;
            const bool still = now == last;
            last = now;
            QTest::qWait(200);
            return still && server.hugeBytesSent == now;
        }(),
        20000);
    QVERIFY2(server.hugeBytesSent < 64LL * 1024 * 1024, qPrintable(QString::number(server.hugeBytesSent)));
    QVERIFY(!thumbnail.hasImage());
}

QTEST_MAIN(TestNimboThumbnail)
#include "tst_nimbo_thumbnail.moc"
