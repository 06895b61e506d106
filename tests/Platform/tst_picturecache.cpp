#include "FakeHttpServer.h"
#include "PictureCache.h"
#include "TestHome.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>

namespace {
QByteArray png(int w, int h, const QColor &color)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

FakeResponse picture(const QByteArray &bytes, int delayMs = 0)
{
    FakeResponse r = FakeResponse::text(200, bytes);
    r.headers = {{"Content-Type", "image/png"}};
    r.delayMs = delayMs;
    return r;
}
} // namespace

class TestPictureCache : public QObject {
    Q_OBJECT
private slots:
    void oneDownloadPerAddress();
    void failuresAndRefusedAddresses();
    void failedAddressIsFetchedAgainLater();
    void localFileAtItsShownSize();
    void theEndWaitsForDecodesStillRunning();
};

// Many views asking at once, and again later, cause one request; a big picture
// is kept at a bounded size.
void TestPictureCache::oneDownloadPerAddress()
{
    FakeHttpServer server;
    server.on("GET", "/a.png", picture(png(2000, 1000, Qt::red), 100));
    server.on("GET", "/b.png", picture(png(20, 30, Qt::blue)));
    PictureCache cache;
    QSignalSpy finished(&cache, &PictureCache::finished);
    const QString a = server.baseUrl() + "/a.png";
    const QString b = server.baseUrl() + "/b.png";
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(cache.fetch(a), a);
        QCOMPARE(cache.fetch(b), b);
    }
    QVERIFY(cache.isLoading(a));
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(cache.picture(a).size(), QSize(PictureCache::maxWebSide, PictureCache::maxWebSide / 2));
    QCOMPARE(cache.picture(b).size(), QSize(20, 30));
    cache.fetch(a);
    cache.fetch(b);
    QTest::qWait(50);
    QCOMPARE(server.requests.size(), 2);
    QCOMPARE(cache.downloadCount(), 2);
    QCOMPARE(finished.size(), 2);
}

void TestPictureCache::failuresAndRefusedAddresses()
{
    FakeHttpServer server;
    server.on("GET", "/bad.png", FakeResponse::text(200, "not a picture"));
    PictureCache cache;
    QSignalSpy finished(&cache, &PictureCache::finished);
    const QString missing = server.baseUrl() + "/missing.png";
    const QString bad = server.baseUrl() + "/bad.png";
    cache.fetch(missing);
    cache.fetch(bad);
    QTRY_COMPARE(finished.size(), 2);
    QVERIFY(cache.hasFailed(missing) && cache.hasFailed(bad));
    QVERIFY(!finished.at(0).at(1).toBool() && !finished.at(1).at(1).toBool());
    // An answer without a picture is not asked for again at once.
    cache.fetch(missing);
    cache.fetch(bad);
    QTest::qWait(50);
    QCOMPARE(server.requests.size(), 2);
    for (const QString &refused : {QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://h/x.png"),
                                   QStringLiteral("not an address"), QString()})
        QCOMPARE(cache.fetch(refused), QString());
    QCOMPARE(cache.downloadCount(), 2);
}

// A thumbnail that failed (a busy server) loads later, after a wait that
// doubles with each failure.
void TestPictureCache::failedAddressIsFetchedAgainLater()
{
    FakeHttpServer server;
    server.on("GET", "/flaky.png", FakeResponse::text(503, "busy"));
    server.on("GET", "/flaky.png", FakeResponse::text(503, "busy"));
    server.on("GET", "/flaky.png", picture(png(20, 30, Qt::blue)));
    PictureCache::Timing timing;
    timing.firstRetryMs = 1000;
    PictureCache cache(timing);
    QSignalSpy finished(&cache, &PictureCache::finished);
    const QString flaky = server.baseUrl() + "/flaky.png";
    QElapsedTimer sinceFailure;
    QObject alive; // dies before the locals its connections capture
    connect(&cache, &PictureCache::finished, &alive, [&] { sinceFailure.start(); });
    const auto failOnce = [&](int requests) {
        cache.fetch(flaky);
        QTRY_COMPARE(finished.size(), requests);
        QVERIFY(cache.hasFailed(flaky));
        // Asked again at once: no request.
        cache.fetch(flaky);
        QCOMPARE(server.requests.size(), requests);
    };
    // Asks as a view would until the cache fetches again; notes when it did.
    qint64 waited = -1;
    const auto askUntilFetched = [&] {
        cache.fetch(flaky);
        if (cache.isLoading(flaky) && waited < 0)
            waited = sinceFailure.elapsed();
        return waited >= 0;
    };
    failOnce(1);
    QTRY_VERIFY_WITH_TIMEOUT(askUntilFetched(), 10000);
    QVERIFY2(waited >= 1000 - 50, qPrintable(QString::number(waited)));
    QTRY_COMPARE(finished.size(), 2);
    QVERIFY(!finished.last().at(1).toBool());
    failOnce(2);
    waited = -1;
    QTRY_VERIFY_WITH_TIMEOUT(askUntilFetched(), 10000);
    QVERIFY2(waited >= 2000 - 50, qPrintable(QString::number(waited)));
    QTRY_COMPARE(finished.size(), 3);
    QVERIFY(finished.last().at(1).toBool());
    QVERIFY(!cache.hasFailed(flaky));
    QCOMPARE(cache.picture(flaky).size(), QSize(20, 30));
}

// A camera-sized picture is decoded at the size it is drawn, covering it.
void TestPictureCache::localFileAtItsShownSize()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("thumbnail.jpg");
    QImage wide(1280, 720, QImage::Format_RGB32);
    wide.fill(Qt::green);
    QVERIFY(wide.save(path, "JPG"));
    PictureCache cache;
    QSignalSpy finished(&cache, &PictureCache::finished);
    const QString key = cache.load(path, QSize(80, 80));
    QVERIFY(cache.picture(key).isNull());
    QCOMPARE(cache.load(path, QSize(80, 80)), key);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(cache.picture(key).size(), QSize(80, 80));
    QVERIFY(qGreen(cache.picture(key).pixel(40, 40)) > 200);
    // A broken file fails once and is not read again.
    const QString broken = dir.filePath("broken.png");
    QFile f(broken);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("nope");
    f.close();
    const QString brokenKey = cache.load(broken, QSize(80, 80));
    QTRY_COMPARE(finished.size(), 2);
    QVERIFY(cache.hasFailed(brokenKey));
    QVERIFY(!finished.last().at(1).toBool());
}

// A program that ends while the shared cache decodes a picture: once the
// application has gone, none of the cache's threads may still run (they would
// run on into the process's teardown).
void TestPictureCache::theEndWaitsForDecodesStillRunning()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("large.png");
    QImage large(4000, 4000, QImage::Format_RGB32);
    large.fill(Qt::darkCyan);
    QVERIFY(large.save(path, "PNG"));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--ending-child"), path});
    QVERIFY(child.waitForFinished(120000));
    const QByteArray said = child.readAllStandardOutput().trimmed();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, said.constData());
    QCOMPARE(said, QByteArray("threads left: 0"));
}

namespace {
int pooledThreads()
{
    int count = 0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("Thread (pooled)"))
            ++count;
    }
    return count;
}

int runEndingChild(int argc, char **argv)
{
    {
        QCoreApplication app(argc, argv);
        PictureCache::shared().load(QString::fromLocal8Bit(argv[2]), QSize(80, 80));
        QThread::msleep(50); // the decode under way
    }
    // A thread let go of is gone a moment after its last step; one still
    // held stays for its pool's expiry (30 s).
    QElapsedTimer clock;
    clock.start();
    int left = pooledThreads();
    while (left > 0 && clock.elapsed() < 10000) {
        QThread::msleep(20);
        left = pooledThreads();
    }
    std::printf("threads left: %d\n", left);
    std::fflush(stdout);
    return left == 0 ? 0 : 3;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--ending-child") == 0)
        return runEndingChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestPictureCache test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_picturecache.moc"
