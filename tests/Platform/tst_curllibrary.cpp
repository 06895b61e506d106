/*
 * Checks that libcurl enters the process with the first request and not at program start. The one
 * case looks at both the wrapper's own state and the process's mapped libraries before and after a
 * GET, then sends an upload and a request that is refused. The checks for an unloaded library must
 * come before any request in this process.
 */
#include "CurlLibrary.h"
#include "FakeHttpServer.h"
#include "Http.h"
#include "MappedLibraries.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QTest>

class TestCurlLibrary : public QObject {
    Q_OBJECT
private slots:
    // A program that has sent no request has not loaded libcurl; the first
    // request loads it, and requests of every kind (options taking numbers,
    // texts, lists, callbacks and sizes) work as linked calls would.
    void libcurlLoadsWithTheFirstRequest()
    {
        QVERIFY(!curlLibrary().isLoaded());
        QVERIFY(!isMapped("libcurl"));

        FakeHttpServer server;
        server.on("GET", QStringLiteral("/a"), FakeResponse::text(200, "first"));
        server.on("PUT", QStringLiteral("/b"), FakeResponse::text(201, "stored"));
        const HttpReply first = QCoro::waitFor(Http::get(Http::request(QUrl(server.baseUrl() + "/a"))));
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, QByteArray("first"));
        QVERIFY(curlLibrary().isLoaded());
        QVERIFY(isMapped("libcurl"));

        QBuffer body;
        // 70000 bytes is more than 64 KiB (65536), and the server's copy is measured below to show
        // that the whole body arrived.
        body.setData(QByteArray(70000, 'u'));
        QVERIFY(body.open(QIODevice::ReadOnly));
        QNetworkRequest put = Http::request(QUrl(server.baseUrl() + "/b"));
        put.setRawHeader("X-Kind", "upload");
        const HttpReply stored = QCoro::waitFor(Http::sendDevice(put, "PUT", &body));
        QCOMPARE(stored.status, 201);
        QCOMPARE(stored.body, QByteArray("stored"));
        // value(0) gives an empty request if none was recorded, so the size check fails instead of
        // reading past the list.
        const FakeRequest sent = server.requestsTo(QStringLiteral("/b")).value(0);
        QCOMPARE(sent.body.size(), qsizetype(70000));
        QCOMPARE(sent.header("X-Kind"), QByteArray("upload"));

        const HttpReply refused = QCoro::waitFor(Http::get(Http::request(QUrl(QStringLiteral("http://127.0.0.1:1/")))));
        // hasResponse tells a connection that never succeeded from a server that answered with an
        // error status.
        QVERIFY(!refused.hasResponse);
        QCOMPARE(refused.errorString, QStringLiteral("Connection refused"));
    }
};

QTEST_GUILESS_MAIN(TestCurlLibrary)
#include "tst_curllibrary.moc"
