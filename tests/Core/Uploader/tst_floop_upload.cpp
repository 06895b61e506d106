/*
 * Drives FloopUploader through whole posts against local fake servers and checks the status, log,
 * progress and requests that result. A post runs as create, optional thumbnail, parts and
 * complete, and a successful one ends with a call to the local agent; the failure tests upset one
 * of these steps and pin what the user then sees. postFloop() normally returns while the post is
 * still running, so a test sets up parts, delays and faults first, starts the post, turns the
 * event loop in waitForEnd() and then compares. init() and cleanup() give each test and data row
 * its own home and platform, so changes to the fake platform do not leak from one to the next.
 */
#include "Endpoints.h"
#include "FakeHttpServer.h"
#include "FakeUploadPlatform.h"
#include "FloopUploader.h"
#include "MisbehavingHttpServer.h"
#include "TestHome.h"
#include "ThrottledReceiver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>

namespace {
// Long enough to show that the log shortens it: the log may hold the first 8 characters,
// "tok-ABCD", and the tests look for a ninth.
const QString kToken = QStringLiteral("tok-ABCDEFGHIJKLMNOPQRSTUVWXYZ");
// Query string put on the upload URLs. It contains the word SECRET so that a test can search the
// whole log for that word and catch a URL logged with its query.
const QByteArray kSignature = "X-Amz-Signature=SECRETSIGNATURE";

using Part = FakeUploadPlatform::Part;

// Writes size bytes of a position-dependent pattern and returns path, or an empty string if the
// file can't be opened. Byte p is p * 31 % 251, and since 251 does not divide the part sizes,
// parts start at different values: byte 0 is 0 and byte 5242880 is 3. A part read from the wrong
// offset therefore fails the body comparison.
QString writeVideo(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((written + i) * 31 % 251);
        // The last block is cut to what remains: 12000000 bytes are 11 blocks of 1048576 and one
        // of 465664.
        const qint64 n = std::min<qint64>(block.size(), size - written);
        f.write(block.constData(), n);
        written += n;
    }
    return path;
}

// Turns the event loop until the post ends, and returns false if timeoutMs passes first. A post
// that has already ended gives true at once. The call to the agent is not covered, so tests that
// look at it wait for it separately.
bool waitForEnd(FloopUploader &u, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] { return !u.isUploading(); }, timeoutMs);
}
} // namespace

// QtTest runs each private slot as a test, except init(), cleanup() and the _data() slots. A
// _data() slot fills the table for the test of the same name, which then runs once per row.
class TestFloopUpload : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void fullPostWalksProgressAndNotifiesAgent();
    void etagHeaderSpellings_data();
    void etagHeaderSpellings();
    void failedPartEndsPostAfterAllParts();
    void invalidPartEntriesAreSkipped();
    void completionOutcomes_data();
    void completionOutcomes();
    void failuresShowTheirStepText_data();
    void failuresShowTheirStepText();
    void secondPostDuringPostIsIgnored();
    void eachPostKnowsItsOwnLink();
    void idsArePercentEncodedInPaths();
    void placeholderThumbnailAndLogCap();
    void partsOpenTheirFileInTurn();
    void misbehavingServerEndsStep_data();
    void misbehavingServerEndsStep();
    void slowUplinkPostsWholeFloop();
    void stoppedReceiverFailsOnStall();

private:
    // Declared before m_platform so that, if cleanup() has not run, the platform is still
    // destroyed first.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<FakeUploadPlatform> m_platform;
};

// Runs before each test and each data row. The placeholder drawer is static state, and
// placeholderThumbnailAndLogCap() clears it, so it has to be installed again here or later posts
// would go without a thumbnail.
void TestFloopUpload::init()
{
    // As the GUI program does at start.
    FloopUploader::setPlaceholderDrawer(&FloopUploader::createThumbnail);
    m_home = std::make_unique<TestHome>();
    m_platform = std::make_unique<FakeUploadPlatform>();
    // Start from an empty list: some tests assign their parts, but others append to it and count
    // on nothing being there.
    m_platform->parts.clear();
    m_platform->urlQuery = QString::fromLatin1(kSignature);
}

// Undoes init() in reverse order, so the platform goes while the home still exists.
void TestFloopUpload::cleanup()
{
    m_platform.reset();
    m_home.reset();
}

void TestFloopUpload::fullPostWalksProgressAndNotifiesAgent()
{
    // With parts of 5242880 bytes this makes two full parts and a last one of 1514240. A fourth
    // would start at 15728640, past the end.
    const qint64 size = 12000000;
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), size);
    QFile file(video);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Listed out of order; a fourth entry lies past the end of the file.
    m_platform->parts = {{3, QStringLiteral("/upload/3"), {}}, {1, QStringLiteral("/upload/1"), {}},
                         {2, QStringLiteral("/upload/2"), {}}, {4, QStringLiteral("/upload/4"), {}}};
    FloopUploader uploader;
    // Not a real image. The bytes must arrive at the thumbnail URL just as given here, which shows
    // that the uploader does not decode or redraw a thumbnail it was handed.
    uploader.setPhotoThumbnailData(QByteArray("\xff\xd8 my jpeg"));
    QList<double> progress;
    QStringList statuses;
    QObject alive; // dies before the locals its connections capture
    connect(&uploader, &FloopUploader::progressChanged, &alive, [&] { progress.append(uploader.progress()); });
    connect(&uploader, &FloopUploader::uploadStatusChanged, &alive, [&] { statuses.append(uploader.uploadStatus()); });

    uploader.postFloop(video, kToken, QStringLiteral("someone"), QStringLiteral("unlisted"));
    QVERIFY(uploader.isUploading());
    QVERIFY(waitForEnd(uploader));
    // The post counts as ended before the agent is sure to have been called, so its request is
    // waited for on its own.
    QVERIFY(m_platform->agent.waitForRequests(1));

    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Posted!"));
    QCOMPARE(uploader.floopURL(), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-1")));
    // The size is checked first because a failed QCOMPARE leaves the function, and the loop below
    // indexes both lists.
    QCOMPARE(progress.size(), 6);
    // The parts share 0.7 of the bar, divided by the 4 entries listed and not by the 3 that can be
    // sent. The third part thus ends at 0.1 + 0.7 * 3 / 4 = 0.625, and the bar then jumps to 0.85
    // for the complete step.
    const QList<double> expected{0.1, 0.1 + 0.7 / 4, 0.1 + 0.7 * 2 / 4, 0.1 + 0.7 * 3 / 4, 0.85, 1.0};
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(qFuzzyCompare(progress[i], expected[i]), qPrintable(QString::number(progress[i])));
    // The status counts parts against the 4 listed entries too, so it stops at 3/4. Each text is
    // expected once and in this order.
    QCOMPARE(statuses, (QStringList{QStringLiteral("Creating floop..."), QStringLiteral("Uploading video..."),
                                    QStringLiteral("Uploading: 1/4 parts"), QStringLiteral("Uploading: 2/4 parts"),
                                    QStringLiteral("Uploading: 3/4 parts"), QStringLiteral("Completing upload..."),
                                    QStringLiteral("Posted!")}));

    // value(0) yields an empty request when none arrived, so a missing request fails the
    // comparisons below and does not index past the end of the list.
    const FakeRequest create = m_platform->server.requestsTo(QStringLiteral("/v3/floop")).value(0);
    QCOMPARE(create.header("Authorization"), "Bearer " + kToken.toUtf8());
    QCOMPARE(create.header("Content-Type"), QByteArray("application/json"));
    // The whole object is compared, so an extra field would fail. The name "someone" passed to
    // postFloop() is thus shown not to be sent.
    QCOMPARE(create.json(), (QJsonObject{{QStringLiteral("privacy"), QStringLiteral("unlisted")},
                                         {QStringLiteral("video_size"), size}}));

    // Exact byte ranges, bodies as read from the file.
    const QList<QPair<qint64, qint64>> ranges{{0, 5242880}, {5242880, 10485760}, {10485760, 12000000}};
    for (int n = 1; n <= 3; ++n) {
        const QList<FakeRequest> got = m_platform->server.requestsTo(QStringLiteral("/upload/%1").arg(n));
        QCOMPARE(got.size(), 1);
        // The end is exclusive: the third range, 10485760 to 12000000, must give a Content-Length
        // of 1514240.
        const auto [start, end] = ranges[n - 1];
        QCOMPARE(got[0].header("Content-Length"), QByteArray::number(end - start));
        QCOMPARE(got[0].header("Content-Type"), QByteArray("application/octet-stream"));
        // An upload URL carries its signature in the query, and the bearer token belongs to the
        // platform's API alone, so it must not go out with a part.
        QVERIFY(got[0].header("Authorization").isEmpty());
        QVERIFY(got[0].body == bytes.mid(start, end - start));
        // The query has to arrive unchanged, since a signature that was re-encoded or cut would no
        // longer match.
        QCOMPARE(got[0].query.toString(), QString::fromLatin1(kSignature));
    }
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/upload/4")).isEmpty());
    const FakeRequest thumb = m_platform->server.requestsTo(QStringLiteral("/thumb")).value(0);
    QCOMPARE(thumb.header("Content-Type"), QByteArray("image/jpeg"));
    QCOMPARE(thumb.body, QByteArray("\xff\xd8 my jpeg"));

    const FakeRequest complete = m_platform->server.requestsTo(QStringLiteral("/v3/floop/floop-1/complete-upload")).value(0);
    QCOMPARE(complete.method, QByteArray("POST"));
    QCOMPARE(complete.header("Authorization"), "Bearer " + kToken.toUtf8());
    // Compared as raw bytes to pin the order as well: the parts were listed as 3, 1, 2, 4 but must
    // be reported by rising number. Part 4 was not sent and has no entry.
    QCOMPARE(complete.body, QByteArray(R"([{"etag":"etag1","part_number":1},{"etag":"etag2","part_number":2},)"
                                       R"({"etag":"etag3","part_number":3}])"));
    QCOMPARE(m_platform->agent.requests[0].method, QByteArray("POST"));
    QCOMPARE(m_platform->agent.requests[0].path, QStringLiteral("/clip/floop-1"));
    QVERIFY(m_platform->agent.requests[0].body.isEmpty());

    // The agent has seen the request by now, but the uploader logs this line only when the answer
    // is back, so it needs a wait of its own.
    QVERIFY(QTest::qWaitFor([&] { return uploader.logs().contains(QStringLiteral("Nimbo notified about clip floop-1")); }, 5000));
    const QStringList logs = uploader.logs();
    QVERIFY(logs.contains(QStringLiteral("Auth: Bearer tok-ABCD...")));
    // Part n starts at (n - 1) * 5242880, which for part 4 is 15728640. Such an entry is skipped
    // with a warning and does not fail the post.
    QVERIFY(logs.contains(QStringLiteral("WARNING: Part 4 start 15728640 beyond file size 12000000")));
    QVERIFY(logs.contains(QStringLiteral("Part 1/4: 5120KB [bytes 0-5242880]")));
    // Sizes are logged in whole units of 1024 bytes, rounded down: 1514240 / 1024 is 1478.75 and
    // shows as 1478KB.
    QVERIFY(logs.contains(QStringLiteral("Part 3/4: 1478KB [bytes 10485760-12000000]")));
    // This line counts the parts actually sent, 3, while the lines for single parts number
    // themselves against the 4 listed.
    QVERIFY(logs.contains(QStringLiteral("All 3 parts uploaded successfully")));
    QVERIFY(logs.contains(QStringLiteral("https://web.example/watch/floop-1")));
    const QString all = logs.join(QLatin1Char('\n'));
    QVERIFY2(!all.contains(QLatin1String("SECRET")), qPrintable(all));
    // One character more than the 8 the log may show, so a longer piece of the token anywhere in
    // the log fails here.
    QVERIFY(!all.contains(kToken.left(9)));
    QVERIFY(all.indexOf(QLatin1String("Step 1/4")) < all.indexOf(QLatin1String("Step 2/4")));
    QVERIFY(all.indexOf(QLatin1String("Step 2/4")) < all.indexOf(QLatin1String("Step 3/4")));
    QVERIFY(all.indexOf(QLatin1String("Step 3/4")) < all.indexOf(QLatin1String("Step 4/4")));
}

// Pins which spellings of the header name are accepted. The match is not free of case: ETag, Etag,
// etag and ETAG pass, while eTaG counts as missing and fails the post even though the part itself
// was stored.
void TestFloopUpload::etagHeaderSpellings_data()
{
    QTest::addColumn<QByteArray>("headerName");
    QTest::addColumn<QString>("finalStatus");
    QTest::newRow("ETag") << QByteArray("ETag") << "Posted!";
    QTest::newRow("Etag") << QByteArray("Etag") << "Posted!";
    QTest::newRow("etag") << QByteArray("etag") << "Posted!";
    QTest::newRow("ETAG") << QByteArray("ETAG") << "Posted!";
    QTest::newRow("two spellings") << QByteArray("two spellings") << "Posted!";
    QTest::newRow("eTaG") << QByteArray("eTaG") << "Upload failed";
}

void TestFloopUpload::etagHeaderSpellings()
{
    QFETCH(QByteArray, headerName);
    QFETCH(QString, finalStatus);
    // 1000 bytes fit into a single part, so the one header under test decides the outcome.
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 1000);
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    m_platform->etagHeaderName[QStringLiteral("/upload/1")] = headerName;
    FloopUploader uploader;
    uploader.postFloop(video, kToken, {}, QStringLiteral("public"));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.uploadStatus(), finalStatus);
    if (finalStatus == QLatin1String("Posted!")) {
        QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/v3/floop/floop-1/complete-upload")).value(0).body,
                 QByteArray(R"([{"etag":"etag1","part_number":1}])"));
        QVERIFY(uploader.logs().contains(QStringLiteral("Part 1 OK. ETag: etag1...")));
    } else {
        QVERIFY(uploader.logs().contains(QStringLiteral("ERROR: Upload failed: Part 1: Missing ETag")));
        // The complete request needs an etag for each part, so without one it must not be sent at
        // all.
        QVERIFY(m_platform->server.requestsTo(QStringLiteral("/v3/floop/floop-1/complete-upload")).isEmpty());
    }
}

// A part that fails does not end the post at once: the parts in flight finish first, and then the
// post fails with the reason of the bad part.
void TestFloopUpload::failedPartEndsPostAfterAllParts()
{
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 3000);
    m_platform->chunkSize = 1000;
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}, {2, QStringLiteral("/upload/2"), {}},
                         {3, QStringLiteral("/upload/3"), {}}};
    m_platform->partStatusAt[QStringLiteral("/upload/2")] = 403;
    // Part 2 is refused at once while parts 1 and 3 answer 300 ms later. If the post ended on the
    // first failure, their "HTTP 200" lines would be absent from the log taken at that moment.
    m_platform->partDelayMs[QStringLiteral("/upload/1")] = 300;
    m_platform->partDelayMs[QStringLiteral("/upload/3")] = 300;
    FloopUploader uploader;
    QStringList logsAtFailure;
    QObject alive; // dies before the locals its connections capture
    // The log is copied at the moment the status turns to failed. Read after the post, it could
    // not tell lines written before the failure from lines written after it.
    connect(&uploader, &FloopUploader::uploadStatusChanged, &alive, [&] {
        if (uploader.uploadStatus() == QLatin1String("Upload failed"))
            logsAtFailure = uploader.logs();
    });
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Upload failed"));
    QVERIFY(logsAtFailure.contains(QStringLiteral("Part 1: HTTP 200")));
    QVERIFY(logsAtFailure.contains(QStringLiteral("Part 3: HTTP 200")));
    QVERIFY(logsAtFailure.contains(QStringLiteral("ERROR Part 2 body: <Error>AccessDenied</Error>")));
    QCOMPARE(logsAtFailure.last(), QStringLiteral("ERROR: Upload failed: Part 2: HTTP 403"));
    // Only the two successful parts move the bar, which stays at 0.1 + 0.7 * 2 / 3, about 0.567.
    QVERIFY(qFuzzyCompare(uploader.progress(), 0.1 + 0.7 * 2 / 3));
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/v3/floop/floop-1/complete-upload")).isEmpty());
    QVERIFY(!uploader.floopURL());
}

// Bad entries in the part list are skipped one by one with a warning, and the post goes on with
// what is left.
void TestFloopUpload::invalidPartEntriesAreSkipped()
{
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 500);
    m_platform->chunkSize = 1000;
    // In order: number zero, a negative number, no number, no URL, a string that is no URL, and a
    // scheme that is not HTTP. Entries 2, 3 and 5 would also start past the 500-byte file, at
    // 1000, 2000 and 4000, yet they are counted as invalid, so the URL is judged before the range.
    m_platform->parts = {{0, QStringLiteral("/upload/0"), {}},
                         {-1, QStringLiteral("/upload/m1"), {}},
                         {QJsonValue(), QStringLiteral("/upload/x"), {}},
                         {2, {}, {}},
                         {3, {}, QStringLiteral("not a url with spaces")},
                         {5, {}, QStringLiteral("file:///etc/passwd")},
                         {1, QStringLiteral("/upload/1"), {}}};
    FloopUploader uploader;
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.logs().count(QStringLiteral("WARNING: Invalid part data, skipping")), 6);
    QCOMPARE(m_platform->server.requestsTo(QStringLiteral("/upload/1")).size(), 1);
    QCOMPARE(m_platform->server.requests.size(), 4); // create, thumbnail, one part, complete
    QVERIFY(uploader.logs().contains(QStringLiteral("Part 1 OK. ETag: etag1...")));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Posted!"));
}

// Success needs a good HTTP status and a JSON body that says so. Otherwise the user is shown
// "Response: " with the first 100 characters of the body.
void TestFloopUpload::completionOutcomes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("finalStatus");
    QTest::newRow("success flag") << 200 << QByteArray(R"({"success":true})") << "Posted!";
    QTest::newRow("status word") << 201 << QByteArray(R"({"status":"success"})") << "Posted!";
    // Only a JSON answer is the platform's; a captive portal's page is not.
    QTest::newRow("sentence") << 200 << QByteArray("Upload completed successfully")
                              << "Response: Upload completed successfully";
    QTest::newRow("portal page") << 200 << QByteArray("<html><h1>Login successful</h1></html>")
                                 << "Response: <html><h1>Login successful</h1></html>";
    QTest::newRow("json sentence") << 200 << QByteArray(R"({"message":"Upload completed successfully"})") << "Posted!";
    // Contains the word "success", so a plain search of the text would wrongly accept it. The next
    // row does the same inside JSON, where the false flag must win over the words around it.
    QTest::newRow("unsuccessful") << 200 << QByteArray("unsuccessful") << "Response: unsuccessful";
    QTest::newRow("flag false") << 200 << QByteArray(R"({"success":false,"error":"no success"})")
                                << R"(Response: {"success":false,"error":"no success"})";
    // The status is decisive here: a 500 fails whatever its body says.
    QTest::newRow("error status") << 500 << QByteArray("success") << "Response: success";
    QTest::newRow("plain ok") << 200 << QByteArray("ok") << "Response: ok";
    // 150 characters come in and 100 are shown, which keeps a long page out of the status line.
    QTest::newRow("long reply") << 200 << QByteArray(150, 'x') << "Response: " + QString(100, QLatin1Char('x'));
}

void TestFloopUpload::completionOutcomes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, finalStatus);
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 10);
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    m_platform->complete = FakeResponse::text(status, body);
    FloopUploader uploader;
    // A link left from before, so that the check below can tell a cleared link from one that was
    // never set.
    uploader.setFloopURL(QStringLiteral("https://web.example/watch/earlier"));
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.uploadStatus(), finalStatus);
    const bool posted = finalStatus == QLatin1String("Posted!");
    // The earlier link went when this post started; a failure leaves its reason.
    QCOMPARE(uploader.floopURL(), posted ? std::optional<QString>(QStringLiteral("https://web.example/watch/floop-1"))
                                         : std::nullopt);
    // The failure text is the same as the final status, and there is none after a success.
    QCOMPARE(uploader.lastFailure(), posted ? std::nullopt : std::optional<QString>(finalStatus));
    // 0.85 is where the complete step starts, so a refused completion leaves the bar there.
    QVERIFY(qFuzzyCompare(uploader.progress(), posted ? 1.0 : 0.85));
    // A request that should come can be waited for, but one that should not come can only be given
    // some time to show up: 100 ms here.
    if (posted)
        QVERIFY(m_platform->agent.waitForRequests(1));
    else
        QTest::qWait(100);
    QCOMPARE(m_platform->agent.requests.size(), posted ? 1 : 0);
}

// Each row names a fault, which the test turns into a setup, with the short text the user sees and
// the fuller line the log must hold.
void TestFloopUpload::failuresShowTheirStepText_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("finalStatus");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("missing file") << "missing file" << "Upload failed" << "ERROR: Can't read file: No such file or directory";
    QTest::newRow("platform down") << "platform down" << "Create failed" << "ERROR: Create failed: Connection refused";
    // An HTTP error says which it is: an expired session, a refusal, a server fault.
    QTest::newRow("401 json") << "401 json" << "Session expired (HTTP 401): sign in again" << "ERROR: HTTP 401";
    QTest::newRow("403 json") << "403 json" << "Refused by the platform (HTTP 403)" << "ERROR: HTTP 403";
    QTest::newRow("500 json") << "500 json" << "Server fault (HTTP 500)" << "ERROR: HTTP 500";
    QTest::newRow("418 json") << "418 json" << "Bad API response (HTTP 418)" << "ERROR: HTTP 418";
    // A 200 with nothing in it is refused without an HTTP code in the text, since the status
    // itself was fine.
    QTest::newRow("empty body") << "empty body" << "Bad API response" << "ERROR: No response data";
    // A part size of zero gives no usable byte ranges, so the create reply is refused as a whole
    // and no part is tried.
    QTest::newRow("chunk zero") << "chunk zero" << "Bad API response" << "ERROR: Unexpected response format";
    QTest::newRow("file gone") << "file gone" << "Upload failed" << "ERROR: Can't read video file";
    QTest::newRow("part unreachable") << "part unreachable" << "Upload failed" << "ERROR: Upload failed: Part 1: Connection refused";
    QTest::newRow("complete down") << "complete down" << "Complete failed" << "ERROR: Complete failed: Connection closed";
}

void TestFloopUpload::failuresShowTheirStepText()
{
    QFETCH(QString, fault);
    QFETCH(QString, finalStatus);
    QFETCH(QString, logLine);
    // Not const, because the "missing file" row points it at a path that was never written.
    QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 100);
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    if (fault == QLatin1String("missing file")) {
        video = m_home->file(QStringLiteral("absent.mp4"));
    } else if (fault == QLatin1String("platform down")) {
        // Nothing listens on this port, so the connection is refused at once. The endpoints must
        // be reloaded after the variable changes for the uploader to use the new address.
        qputenv("FG_PLATFORM_API_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(closedLocalPort()));
        Endpoints::reload();
    } else if (fault.endsWith(QLatin1String(" json"))) {
        // The first three characters of the fault are the status to send: "401 json" gives 401.
        m_platform->server.on("PUT", QStringLiteral("/v3/floop"),
                              FakeResponse::json(fault.left(3).toInt(), QByteArray(R"({"error":"no"})")));
    } else if (fault == QLatin1String("empty body")) {
        m_platform->server.on("PUT", QStringLiteral("/v3/floop"), FakeResponse::text(200, ""));
    } else if (fault == QLatin1String("chunk zero")) {
        m_platform->chunkSize = 0;
    } else if (fault == QLatin1String("file gone")) {
        // The file vanishes while the create request is being answered. The check at the start of
        // the post has passed by then, so this reaches the later failure, when the parts are about
        // to be read.
        m_platform->server.onHandler("PUT", QStringLiteral("/v3/floop"), [this, video](const FakeRequest &) {
            QFile::remove(video);
            return FakeResponse::json(200, m_platform->createReply());
        });
    } else if (fault == QLatin1String("part unreachable")) {
        // The third field is a whole URL and is used here in place of a path on the fake platform.
        // It carries the signature, so a failure that logged its URL would be caught by the SECRET
        // check at the end.
        m_platform->parts = {{1, {}, QStringLiteral("http://127.0.0.1:%1/upload/1?%2")
                                         .arg(closedLocalPort()).arg(QString::fromLatin1(kSignature))}};
    } else if (fault == QLatin1String("complete down")) {
        FakeResponse drop;
        drop.drop = true;
        m_platform->complete = drop;
    }
    FloopUploader uploader;
    QStringList statusesWhenIdle;
    QObject alive; // dies before the locals its connections capture
    // Takes the status at the moment the post turns idle. A listener on isUploadingChanged must
    // already find the final text, and the single entry expected below also shows that the post
    // ends once.
    connect(&uploader, &FloopUploader::isUploadingChanged, &alive, [&] {
        if (!uploader.isUploading())
            statusesWhenIdle.append(uploader.uploadStatus());
    });
    // A leftover from an earlier stage, which a failing post must replace with its own text.
    uploader.setUploadStatus(QStringLiteral("Preparing..."));
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(statusesWhenIdle, QStringList{finalStatus});
    QVERIFY2(uploader.logs().contains(logLine), qPrintable(uploader.logs().join(QLatin1Char('\n'))));
    QVERIFY(!uploader.floopURL());
    QVERIFY(!uploader.logs().join(QLatin1Char('\n')).contains(QLatin1String("SECRET")));
}

// While a post runs, another call must return 0 and leave the log, status and progress of the
// first alone.
void TestFloopUpload::secondPostDuringPostIsIgnored()
{
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 100);
    const QString other = writeVideo(m_home->file(QStringLiteral("w.mp4")), 200);
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    // The 200 ms delay holds the first post in its create step while the second call is made.
    m_platform->server.onHandler("PUT", QStringLiteral("/v3/floop"), [this](const FakeRequest &) {
        FakeResponse r = FakeResponse::json(200, m_platform->createReply());
        r.delayMs = 200;
        return r;
    });
    FloopUploader uploader;
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    const QStringList logs = uploader.logs();
    const QString status = uploader.uploadStatus();
    // Created after the first post has started, so it counts only what the second call causes. The
    // event loop does not turn until waitForEnd(), which keeps these comparisons free of timing.
    QSignalSpy changes(&uploader, &FloopUploader::progressChanged);
    QCOMPARE(uploader.postFloop(other, QStringLiteral("another-token"), {}, QStringLiteral("public")), quint64(0));
    QCOMPARE(uploader.logs(), logs);
    QCOMPARE(uploader.uploadStatus(), status);
    QVERIFY(uploader.isUploading());
    QCOMPARE(changes.size(), 0);
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Posted!"));
    const QList<FakeRequest> creates = m_platform->server.requestsTo(QStringLiteral("/v3/floop"));
    QCOMPARE(creates.size(), 1);
    // 100 is the size of the first file and 200 that of the second, so this tells which one was
    // posted.
    QCOMPARE(creates[0].json().value(QStringLiteral("video_size")).toInt(), 100);
}

// Links and failures are kept per post id as well as for the uploader as a whole. floopURL()
// follows the current post, while floopURLOfPost() and failureOfPost() still answer for an earlier
// one.
void TestFloopUpload::eachPostKnowsItsOwnLink()
{
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 100);
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    FloopUploader uploader;
    uploader.setFloopURL(QStringLiteral("https://web.example/watch/from-before"));
    // Id 0 stands for no post: a link set by hand belongs to none.
    QCOMPARE(uploader.floopURLPostId(), quint64(0));

    const quint64 first = uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(first != 0);
    QVERIFY(uploader.isPostRunning(first));
    QVERIFY(!uploader.floopURLOfPost(first)); // the earlier link is not this post's
    QVERIFY(waitForEnd(uploader));
    QVERIFY(!uploader.isPostRunning(first));
    QCOMPARE(uploader.runningPostId(), quint64(0));
    QCOMPARE(uploader.floopURLPostId(), first);
    QCOMPARE(uploader.floopURLOfPost(first), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-1")));

    // A later post that fails has no link of its own, and the first keeps its.
    m_platform->partStatusAt[QStringLiteral("/upload/1")] = 403;
    const quint64 second = uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    // Ids grow with each accepted post, so an id is not used again within one uploader.
    QVERIFY(second > first);
    QVERIFY(!uploader.floopURLOfPost(second));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Upload failed"));
    QVERIFY(!uploader.floopURL()); // the first post's link went when the second started
    QCOMPARE(uploader.floopURLPostId(), quint64(0));
    QVERIFY(!uploader.floopURLOfPost(second));
    QCOMPARE(uploader.failureOfPost(second), std::optional<QString>(QStringLiteral("Upload failed")));
    QVERIFY(!uploader.failureOfPost(first));
    QCOMPARE(uploader.floopURLOfPost(first), std::optional<QString>(QStringLiteral("https://web.example/watch/floop-1")));

    // A post that fails at once has still been accepted and has ended.
    const quint64 third = uploader.postFloop(m_home->file(QStringLiteral("missing.mp4")), kToken, {}, QStringLiteral("public"));
    // The missing file ends this post inside the call, before the event loop turns. It still gets
    // an id of its own, because 0 is kept for a call that was ignored.
    QVERIFY(third > second);
    QVERIFY(!uploader.isPostRunning(third));
    QVERIFY(!uploader.floopURLOfPost(third));
    QVERIFY(!uploader.floopURLOfPost(0));
}

// An id from the platform is put into paths as one segment. Unencoded, its slashes and dots would
// change the path and its question mark would start a query.
void TestFloopUpload::idsArePercentEncodedInPaths()
{
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 10);
    m_platform->floopId = QStringLiteral("a/../b c?d");
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    m_platform->thumbnail = false;
    FloopUploader uploader;
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    QVERIFY(m_platform->agent.waitForRequests(1));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Posted!"));
    // The complete request is the last one here, as the agent keeps its own list. The reference
    // points into the server's list and holds only while no further request arrives.
    const FakeRequest &complete = m_platform->server.requests.last();
    // rawPath is the path as sent. The slash becomes %2F, the space %20 and the question mark %3F,
    // while the dots stay as they are.
    QCOMPARE(complete.rawPath, QStringLiteral("/v3/floop/a%2F..%2Fb%20c%3Fd/complete-upload"));
    QCOMPARE(m_platform->agent.requests[0].rawPath, QStringLiteral("/clip/a%2F..%2Fb%20c%3Fd"));
    QCOMPARE(uploader.floopURL().value(), QStringLiteral("https://web.example/watch/a%2F..%2Fb%20c%3Fd"));
    // No thumbnail offered: no thumbnail step at all.
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/thumb")).isEmpty());
    QVERIFY(!uploader.logs().join(QLatin1Char('\n')).contains(QLatin1String("Step 2/4")));
}

void TestFloopUpload::placeholderThumbnailAndLogCap()
{
    const auto jpeg = FloopUploader::createThumbnail();
    QVERIFY(jpeg);
    const QImage image = QImage::fromData(*jpeg, "JPG");
    QCOMPARE(image.size(), QSize(1080, 1920));
    // Two opposite corners must be near black. The limit of 8 leaves room for the small errors of
    // JPEG compression.
    QVERIFY(qGray(image.pixel(10, 10)) < 8);
    QVERIFY(qGray(image.pixel(1070, 1910)) < 8);
    // The glyph sits in the middle and is in colour.
    bool coloured = false;
    int lit = 0;
    // Samples every fourth pixel of a 400 by 400 window around the centre, (540, 960), which makes
    // 100 * 100 = 10000 samples. More than 500 lit ones, or 5 percent, are asked for below.
    for (int y = 760; y < 1160; y += 4) {
        for (int x = 340; x < 740; x += 4) {
            const QColor c = image.pixelColor(x, y);
            if (c.value() > 40)
                ++lit;
            // A grey or white pixel has no saturation, so this is met only by real colour that is
            // also bright enough to see.
            if (c.saturation() > 100 && c.value() > 80)
                coloured = true;
        }
    }
    QVERIFY2(lit > 500, qPrintable(QString::number(lit)));
    QVERIFY(coloured);

    // With no thumbnail of its own, a post sends the placeholder.
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 10);
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    FloopUploader uploader;
    for (int i = 0; i < 60; ++i)
        uploader.log(QStringLiteral("line %1").arg(i));
    QCOMPARE(uploader.logs().size(), 50);
    QCOMPARE(uploader.logs().first(), QStringLiteral("line 10"));
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    // Create, thumbnail, part and complete make four. Waiting for them ensures that the thumbnail
    // has arrived before its body is read.
    QVERIFY(m_platform->server.waitForRequests(4));
    const QImage sent = QImage::fromData(m_platform->server.requestsTo(QStringLiteral("/thumb")).value(0).body, "JPG");
    QCOMPARE(sent.size(), QSize(1080, 1920));
    QCOMPARE(uploader.logs().size(), 50);

    // A process with no drawer installed (posting without a GUI) still posts,
    // without a thumbnail.
    FloopUploader::setPlaceholderDrawer(nullptr);
    // Drops the requests of the first post, so that the thumbnail found there does not count
    // against the second.
    m_platform->server.requests.clear();
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Posted!"));
    QVERIFY(m_platform->server.requestsTo(QStringLiteral("/thumb")).isEmpty());
}

// Files of the video open while a part is sent, never more than the parts in
// flight, however many parts the floop has.
void TestFloopUpload::partsOpenTheirFileInTurn()
{
    // Well above the number of parts that may be in flight, so opening the file for all parts at
    // once would break the limit checked below.
    const int count = 20;
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), count * 1000);
    m_platform->chunkSize = 1000;
    m_platform->thumbnail = false;
    for (int n = 1; n <= count; ++n) {
        m_platform->parts.append({n, QStringLiteral("/upload/%1").arg(n), {}});
        // Each part is held for 60 ms, which gives the 5 ms sampler several looks while files are
        // open.
        m_platform->partDelayMs.insert(QStringLiteral("/upload/%1").arg(n), 60);
    }
    // Links in /proc/self/fd hold the resolved path, so the video's path must be resolved as well
    // or nothing would match.
    const QString target = QFileInfo(video).canonicalFilePath();
    // Counts the descriptors of this process that point at the video. It reads /proc and therefore
    // needs Linux.
    const auto openCopies = [&] {
        int n = 0;
        for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
            n += fd.symLinkTarget() == target ? 1 : 0;
        return n;
    };
    int most = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, &sampler, [&] { most = std::max(most, openCopies()); });
    sampler.start(5);
    FloopUploader uploader;
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader));
    sampler.stop();
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Posted!"));
    int parts = 0;
    for (const FakeRequest &r : m_platform->server.requests)
        parts += r.path.startsWith(QLatin1String("/upload/")) ? 1 : 0;
    QCOMPARE(parts, count);
    // Shows that the sampler saw the file open at all; without this the upper limit could pass on
    // a count of zero.
    QVERIFY(most >= 1);
    QVERIFY2(most <= FloopUploader::maxPartsInFlight, qPrintable(QString::number(most)));
    // No descriptor for the video may be left once the post has ended.
    QCOMPARE(openCopies(), 0);
}

// Names the step that meets the bad server, the way the server misbehaves, and the texts expected.
// The mode travels as an int and is cast back when the server is made.
void TestFloopUpload::misbehavingServerEndsStep_data()
{
    using Mode = MisbehavingHttpServer::Mode;
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("finalStatus");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("create drip") << "create" << int(Mode::Drip) << "Create failed" << "ERROR: Create failed: Operation timed out";
    QTest::newRow("create garbage") << "create" << int(Mode::GarbageStatus) << "Create failed" << "ERROR: Create failed: The server's reply is not HTTP";
    QTest::newRow("create dropped") << "create" << int(Mode::DropAfterRequest) << "Create failed" << "ERROR: Create failed: Connection closed";
    QTest::newRow("create cut short") << "create" << int(Mode::CloseMidBody) << "Create failed"
                                      << "ERROR: Create failed: Connection closed before the whole reply arrived";
    // A reply is cut off at 4194304 bytes, which is 4 MiB, so that a server can't make the
    // uploader hold an endless body.
    QTest::newRow("create huge") << "create" << int(Mode::HugeBody) << "Create failed" << "ERROR: Create failed: Reply larger than 4194304 bytes";
    QTest::newRow("part drip") << "part" << int(Mode::Drip) << "Upload failed" << "ERROR: Upload failed: Part 1: Operation timed out";
    QTest::newRow("part dropped") << "part" << int(Mode::DropAfterRequest) << "Upload failed" << "ERROR: Upload failed: Part 1: Connection closed";
    QTest::newRow("complete drip") << "complete" << int(Mode::Drip) << "Complete failed" << "ERROR: Complete failed: Operation timed out";
    QTest::newRow("complete dropped") << "complete" << int(Mode::DropAfterRequest) << "Complete failed" << "ERROR: Complete failed: Connection closed";
    // Unlike the other rows this is a complete HTTP exchange, so the step does not fail as a
    // request. The page is simply not the platform's JSON and is shown as the response.
    QTest::newRow("complete portal") << "complete" << int(Mode::Html) << "Response: <html><body><h1>Login successful</h1></body></html>"
                                     << "Complete: HTTP 200";
}

// Each step against a bad server ends within its deadline with the step's
// failure text, and its request reached the server once.
void TestFloopUpload::misbehavingServerEndsStep()
{
    QFETCH(QString, step);
    QFETCH(int, mode);
    QFETCH(QString, finalStatus);
    QFETCH(QString, logLine);
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), 100);
    m_platform->thumbnail = false;
    m_platform->parts = {{1, QStringLiteral("/upload/1"), {}}};
    MisbehavingHttpServer bad{MisbehavingHttpServer::Mode(mode)};
    QByteArray watched = "/v3/floop";
    if (step == QLatin1String("part")) {
        // Only the part goes to the bad server, and the API calls stay with the good platform. The
        // path to watch includes the query, as the request is counted by both together.
        m_platform->parts = {{1, {}, bad.baseUrl() + QStringLiteral("/upload/1?") + QString::fromLatin1(kSignature)}};
        watched = "/upload/1?" + kSignature;
    } else if (step == QLatin1String("complete")) {
        const QByteArray create = QJsonDocument(m_platform->createReply()).toJson(QJsonDocument::Compact);
        // To reach the last step the bad server must answer create properly. It gets the
        // platform's own reply as raw HTTP, whose part URL still leads to the good platform, so
        // only the complete request is mishandled.
        bad.proper.insert("/v3/floop", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                           + QByteArray::number(create.size()) + "\r\n\r\n" + create);
        watched = "/v3/floop/floop-1/complete-upload";
    }
    if (step != QLatin1String("part")) {
        qputenv("FG_PLATFORM_API_URL", bad.baseUrl().toUtf8());
        Endpoints::reload();
    }
    FloopUploader::Timing timing;
    // Short, so that the rows expecting a timeout end well within the 10 s allowed below.
    timing.requestTimeoutMs = 700;
    FloopUploader uploader(timing);
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    QVERIFY(waitForEnd(uploader, 10000));
    QCOMPARE(uploader.uploadStatus(), finalStatus);
    QVERIFY2(uploader.logs().contains(logLine), qPrintable(uploader.logs().join(QLatin1Char('\n'))));
    QVERIFY(!uploader.floopURL());
    // Leaves time for a repeated request to arrive before they are counted, since a failed step
    // must not be tried again.
    QTest::qWait(100);
    QCOMPARE(bad.requestsTo(watched), 1);
}

// A slow uplink: every part takes longer than any API request may, and six
// share the link, yet the post ends.
void TestFloopUpload::slowUplinkPostsWholeFloop()
{
    const int count = 8;
    const qint64 partBytes = 100000; // about 1.7 s each at 60 kB/s
    ThrottledReceiver slow(60000);
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), count * partBytes);
    m_platform->chunkSize = partBytes;
    m_platform->thumbnail = false;
    for (int n = 1; n <= count; ++n)
        m_platform->parts.append({n, {}, slow.baseUrl() + QStringLiteral("/upload/%1?").arg(n) + QString::fromLatin1(kSignature)});
    FloopUploader::Timing timing;
    // Less than the 1.7 s a part needs even with the whole link to itself. If this limit applied
    // to parts, the post could not succeed.
    timing.requestTimeoutMs = 1000;
    FloopUploader uploader(timing);
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    // 800000 bytes at 60000 a second take over 13 s, which leaves too little room in the default
    // wait of 15 s.
    QVERIFY(waitForEnd(uploader, 90000));
    QVERIFY2(uploader.uploadStatus() == QLatin1String("Posted!"), qPrintable(uploader.logs().join(QLatin1Char('\n'))));
    // Exactly one entry per part, each of full length: none was cut short or sent a second time.
    QCOMPARE(slow.received.size(), count);
    for (const auto &r : slow.received)
        QCOMPARE(r.second, partBytes);
}

// A receiver that stops reading fails the part when nothing has moved for the
// stall time, long before the part's bound.
void TestFloopUpload::stoppedReceiverFailsOnStall()
{
    const qint64 partBytes = 4 * 1024 * 1024;
    // A rate of 0 bytes a second: it accepts the connection but takes nothing in.
    ThrottledReceiver stopped(0);
    const QString video = writeVideo(m_home->file(QStringLiteral("v.mp4")), partBytes);
    m_platform->chunkSize = partBytes;
    m_platform->thumbnail = false;
    m_platform->parts = {{1, {}, stopped.baseUrl() + QStringLiteral("/upload/1?") + QString::fromLatin1(kSignature)}};
    FloopUploader::Timing timing;
    // Only the stall time is shortened. The part's overall bound keeps its default, so an early
    // end must come from the stall check.
    timing.partStallMs = 1000;
    FloopUploader uploader(timing); // the part's bound: over a minute
    QElapsedTimer clock;
    clock.start();
    uploader.postFloop(video, kToken, {}, QStringLiteral("unlisted"));
    // The wait is longer than the 15 s limit on the next check, so a post that ends late is
    // reported with its measured time.
    QVERIFY(waitForEnd(uploader, 40000));
    // A stall of 1 s plus the engine's look at the socket; the bound would be over a minute.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(uploader.uploadStatus(), QStringLiteral("Upload failed"));
    QVERIFY2(uploader.logs().contains(QStringLiteral("ERROR: Upload failed: Part 1: Operation timed out: nothing moved for 1 s")),
             qPrintable(uploader.logs().join(QLatin1Char('\n'))));
    QVERIFY(stopped.received.isEmpty());
}

// Supplies main() with an application object and runs the tests. The moc file is included after it
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestFloopUpload)
#include "tst_floop_upload.moc"
