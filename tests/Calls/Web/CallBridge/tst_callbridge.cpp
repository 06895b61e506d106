#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "PageSoundPieces.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineScriptCollection>
#include <QWebSocket>
#include <memory>

namespace {
// A stand-in call page that notes every page function the program calls and
// posts a few messages while it is still being parsed.
const char *const probePage = R"HTML(<!DOCTYPE html><html><body><script>
// --------------- State ---------------
window.seen = [];
window.injected = (typeof INJECTED_CALL_ID !== 'undefined') ? INJECTED_CALL_ID : null;
window.callBridge = { setCallID: function (id) { window.seen.push(['setCallID', id]); } };
['toggleMute', 'toggleCamera', 'stopRecording', 'endCall'].forEach(function (n) {
  window[n] = function () { window.seen.push([n]); };
});
window.startRecording = function (m, id) { window.seen.push(['startRecording', m, id]); };
window.setCleanMode = function (on) { window.seen.push(['setCleanMode', on]); };
window.hasRoomHandler = !!window.webkit.messageHandlers.sfuBridge;
var h = window.webkit.messageHandlers.callBridge;
h.postMessage({ event: 'connected' });
h.postMessage('connected');
h.postMessage({ event: 7 });
h.postMessage({ event: 'disconnected' });
</script></body></html>
)HTML";

// Posts long messages between short ones; the long text puts a surrogate pair
// on a part boundary and holds characters that JSON escapes. The first long
// one hands data over, the second does not; so do the short pieces of sound
// around them.
const char *const partsPage = R"HTML(<!DOCTYPE html><html><body><script>
var h = window.webkit.messageHandlers.h;
var long = 'x'.repeat(975) + '\u{1F600}' + '\x22\x5c\n'.repeat(3000) + 'end';
h.postMessage({ event: 'first' });
h.postMessage({ event: 'recordingSound', at: 0, rate: 8000, data: 'AAAAAA==' });
h.postMessage({ event: 'recordingComplete', text: long });
h.postMessage({ event: 'after' });
h.postMessage({ event: 'recordingSound', at: 2, rate: 8000, data: 'AQABAA==' });
setTimeout(function () { h.postMessage({ event: 'long2', text: long + long }); h.postMessage('last'); }, 0);
</script></body></html>)HTML";

QJsonValue evaluate(QWebEnginePage *page, const QString &script)
{
    // The answer may come after this has given up and returned: it writes
    // into state it shares, never into this frame.
    struct Answer {
        QJsonValue result;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    page->runJavaScript(script, [answer](const QVariant &v) {
        answer->result = QJsonDocument::fromJson("[" + v.toString().toUtf8() + "]").array().at(0);
        answer->done = true;
    });
    (void)QTest::qWaitFor([&] { return answer->done; }, 10000);
    return answer->result;
}
} // namespace

class TestCallBridge : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pageSpeaksTheBridge();
    void pageSpeaksWithoutTheEnginesScripts_data();
    void pageSpeaksWithoutTheEnginesScripts();
    void hooksGoSilentWithTheView();
    void missingPageLeavesAnEmptyView();
    void ourCallPageRecordsTheMicrophone();
    void withoutItsRecordingScriptThePageHandsOverSilence();
    void largeMessagesCrossInPartsInOrder_data();
    void largeMessagesCrossInPartsInOrder();
    void dataSocketHearsOnlyItsPage();
    void messageTakesTheChannelWhenTheSocketDoesNotOpen();
    void aReloadedPageGetsANewAddress();
    void longRecordingArrivesWhole();
    void aReloadTellsTheRecordingItHeld_data();
    void aReloadTellsTheRecordingItHeld();
    void soundIsTakenOnlyFromThePageItWasGivenTo();

private:
    void usePage(const QByteArray &html);
    QTemporaryDir m_resources;
};

void TestCallBridge::initTestCase()
{
    QVERIFY(m_resources.isValid());
    qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
    Endpoints::reload();
}

void TestCallBridge::cleanupTestCase()
{
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_RESOURCES_DIR");
    Endpoints::reload();
}

void TestCallBridge::usePage(const QByteArray &html)
{
    QFile file(m_resources.filePath(QStringLiteral("call-host.html")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(html);
    file.close();
    qputenv("FG_RESOURCES_DIR", m_resources.path().toUtf8());
}

void TestCallBridge::pageSpeaksTheBridge()
{
    usePage(probePage);
    CallManager manager;
    manager.joinCall(QStringLiteral("it's</script>\"x"));
    QList<CallState> states;
    QObject alive; // dies before the locals its connections capture
    connect(&manager, &CallManager::changed, &alive, [&] {
        if (states.isEmpty() || states.last() != manager.callState())
            states << manager.callState();
    });

    CallWebView view(*manager.callID(), &manager);
    QVERIFY(view.pageLoaded());
    view.resize(300, 400);
    view.show();

    // Messages posted before the channel was up arrive, in order, and the
    // unusable ones are dropped.
    QTRY_COMPARE_WITH_TIMEOUT(states, QList<CallState>({CallState::connected, CallState::ended}), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 10000);

    QCOMPARE(evaluate(view.page(), QStringLiteral("JSON.stringify(window.injected)")).toString(),
             *manager.callID());
    QCOMPARE(evaluate(view.page(), QStringLiteral("JSON.stringify(window.hasRoomHandler)")).toBool(), false);

    manager.jsStartRecording(QStringLiteral("mi'x\"ed\\"), QStringLiteral("rec'\"</script>"));
    manager.jsSetCleanMode(true);
    manager.jsSetCleanMode(false);
    manager.jsToggleMute();
    manager.jsToggleCamera();
    manager.jsStopRecording();
    manager.jsEndCall();
    const QJsonArray expected = QJsonDocument::fromJson(
        QJsonDocument(QJsonArray({QJsonArray({QStringLiteral("setCallID"), *manager.callID()}),
                                  QJsonArray({QStringLiteral("startRecording"), QStringLiteral("mi'x\"ed\\"),
                                              QStringLiteral("rec'\"</script>")}),
                                  QJsonArray({QStringLiteral("setCleanMode"), true}),
                                  QJsonArray({QStringLiteral("setCleanMode"), false}),
                                  QJsonArray({QStringLiteral("toggleMute")}),
                                  QJsonArray({QStringLiteral("toggleCamera")}),
                                  QJsonArray({QStringLiteral("stopRecording")}),
                                  QJsonArray({QStringLiteral("endCall")})}))
            .toJson())
                                   .array();
    QJsonValue seen;
    QTRY_VERIFY_WITH_TIMEOUT((seen = evaluate(view.page(), QStringLiteral("JSON.stringify(window.seen)")))
                                 .toArray()
                                 .size()
                                 >= expected.size(),
                             10000);
    QCOMPARE(seen.toArray(), expected);

    // The call view, like the room view, keeps its page: no other site gets the bridge.
    const QString origin = evaluate(view.page(), QStringLiteral("JSON.stringify(location.origin)")).toString();
    evaluate(view.page(), QStringLiteral("location.href = 'https://elsewhere.example/'"));
    QTest::qWait(300);
    QCOMPARE(evaluate(view.page(), QStringLiteral("JSON.stringify(location.origin)")).toString(), origin);
    QVERIFY(!origin.contains(QStringLiteral("elsewhere")));
}

// A message too long for one crossing goes by the page's data socket when it
// hands data over (otherwise, or without the socket, over the channel in
// parts) and arrives whole, with the messages around it in the order the page
// posted them. The page's origin may be a remote https site, as the call and
// room pages' is.
void TestCallBridge::pageSpeaksWithoutTheEnginesScripts_data()
{
    QTest::addColumn<QString>("html");
    const QString script = QStringLiteral(
        "<script>window.webkit.messageHandlers.h.postMessage({ event: 'hello' });</script>");
    QTest::newRow("a page with a head") << QStringLiteral("<!DOCTYPE html><html lang=\"en\"><head><title>t</title>"
                                                          "</head><body>%1</body></html>").arg(script);
    QTest::newRow("a page without one") << QStringLiteral("<!DOCTYPE html><html><body>%1</body></html>").arg(script);
    QTest::newRow("a bare script") << script;
}

// The engine runs what a page has it run first on its own, and now and then
// (a new page made just after another's renderer was ended and its page
// closed, on a busy machine) a new page's document gets none of it. A page of
// ours speaks the bridge all the same, loaded and loaded again: here what the
// engine would run is taken away before the document comes.
void TestCallBridge::pageSpeaksWithoutTheEnginesScripts()
{
    QFETCH(QString, html);
    BridgedWebPage page({QStringLiteral("h")});
    QList<QJsonValue> bodies;
    QObject alive; // dies before the locals its connections capture
    connect(&page, &BridgedWebPage::messageReceived, &alive,
            [&](const QString &, const QJsonValue &body) { bodies << body; });
    page.loadPage(html, QUrl(QStringLiteral("http://127.0.0.1:9/")));
    page.scripts().clear();
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 1, 20000);
    page.triggerAction(QWebEnginePage::Reload);
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 2, 20000);
    for (const QJsonValue &body : bodies)
        QCOMPARE(body.toObject().value(QStringLiteral("event")).toString(), QStringLiteral("hello"));
}

void TestCallBridge::largeMessagesCrossInPartsInOrder_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("socket");
    QTest::addColumn<int>("inParts");
    QTest::addColumn<int>("bySocket");
    QTest::newRow("data socket, local page") << QStringLiteral("http://127.0.0.1:9/") << true << 1 << 3;
    QTest::newRow("data socket, https page") << QStringLiteral("https://calls.example/") << true << 1 << 3;
    QTest::newRow("channel in parts") << QStringLiteral("http://127.0.0.1:9/") << false << 2 << 0;
}

void TestCallBridge::largeMessagesCrossInPartsInOrder()
{
    QFETCH(QString, base);
    QFETCH(bool, socket);
    QFETCH(int, inParts);
    QFETCH(int, bySocket);
    BridgedWebPage page({QStringLiteral("h")}, nullptr, 1000);
    page.setDataSocketEnabled(socket);
    QList<QJsonValue> bodies;
    QObject alive; // dies before the locals its connections capture
    connect(&page, &BridgedWebPage::messageReceived, &alive, [&](const QString &name, const QJsonValue &body) {
        if (name == QLatin1String("h"))
            bodies << body;
    });
    page.loadPage(QString::fromUtf8(partsPage), QUrl(base));
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 7, 20000);
    const QString longText = QString(975, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80")
                           + QStringLiteral("\"\\\n").repeated(3000) + QStringLiteral("end");
    const auto event = [&bodies](int i) { return bodies[i].toObject().value(QStringLiteral("event")).toString(); };
    QCOMPARE(event(0), QStringLiteral("first"));
    QCOMPARE(event(1), QStringLiteral("recordingSound"));
    QCOMPARE(bodies[1].toObject().value(QStringLiteral("data")).toString(), QStringLiteral("AAAAAA=="));
    QCOMPARE(event(2), QStringLiteral("recordingComplete"));
    QVERIFY(bodies[2].toObject().value(QStringLiteral("text")).toString() == longText);
    QCOMPARE(event(3), QStringLiteral("after"));
    QCOMPARE(event(4), QStringLiteral("recordingSound"));
    QCOMPARE(bodies[4].toObject().value(QStringLiteral("at")).toInt(), 2);
    QVERIFY(bodies[5].toObject().value(QStringLiteral("text")).toString() == longText + longText);
    QCOMPARE(bodies[6].toString(), QStringLiteral("last"));
    QCOMPARE(page.messagesInParts(), inParts);
    // Every message that hands data over, short or long, went by the socket
    // where there is one.
    QCOMPARE(page.messagesBySocket(), bySocket);
}

// The data socket keeps only a connection that names its token; the page's
// messages on it are answered, one sent again (after a broken connection) is
// handed on once, and only those that hand data over are taken from it.
void TestCallBridge::dataSocketHearsOnlyItsPage()
{
    BridgedWebPage page({QStringLiteral("h")});
    QList<QJsonValue> bodies;
    QObject alive; // dies before the locals its connections capture
    connect(&page, &BridgedWebPage::messageReceived, &alive,
            [&](const QString &, const QJsonValue &body) { bodies << body; });
    const QUrl address(page.dataSocketAddress());
    QCOMPARE(address.scheme(), QStringLiteral("ws"));
    QCOMPARE(address.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(address.path().size(), 33);

    const auto sendMessage = [](QWebSocket &socket, int id, const char *handler, const QByteArray &json) {
        socket.sendTextMessage(QStringLiteral(R"({"start":%1,"handler":"%2"})").arg(id).arg(QLatin1String(handler)));
        socket.sendBinaryMessage(json.left(5));
        socket.sendBinaryMessage(json.mid(5));
        socket.sendTextMessage(QStringLiteral(R"({"end":%1})").arg(id));
    };
    for (const QString &path : {QStringLiteral("/"), QStringLiteral("/") + QString(32, QLatin1Char('0')),
                                address.path() + QLatin1Char('x')}) {
        QUrl stranger = address;
        stranger.setPath(path);
        QWebSocket socket;
        QSignalSpy closed(&socket, &QWebSocket::disconnected);
        connect(&socket, &QWebSocket::connected, &socket,
                [&] { sendMessage(socket, 1, "h", R"({"event":"stranger"})"); });
        socket.open(stranger);
        QVERIFY(closed.wait(10000));
    }

    QWebSocket socket;
    QStringList answers;
    QObject answering; // dies before the locals its connections capture
    connect(&socket, &QWebSocket::textMessageReceived, &answering, [&](const QString &text) { answers << text; });
    QSignalSpy open(&socket, &QWebSocket::connected);
    socket.open(address);
    QVERIFY(open.wait(10000));
    sendMessage(socket, 7, "elsewhere", R"({"event":"recordingComplete","by":"not ours"})");
    sendMessage(socket, 8, "h", R"({"event":"recordingComplete","by":"socket"})");
    sendMessage(socket, 8, "h", R"({"event":"recordingComplete","by":"socket"})");
    sendMessage(socket, 9, "h", R"({"event":"postAsFloop"})");
    sendMessage(socket, 10, "h", R"({"event":"openURL","data":{"url":"https://elsewhere.example/"}})");
    sendMessage(socket, 11, "h", R"({"event":"recordingSound","at":0,"data":"AAAA"})");
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 6, 10000);
    QCOMPARE(answers, QStringList({QStringLiteral(R"({"ack":7})"), QStringLiteral(R"({"ack":8})"),
                                   QStringLiteral(R"({"ack":8})"), QStringLiteral(R"({"ack":9})"),
                                   QStringLiteral(R"({"ack":10})"), QStringLiteral(R"({"ack":11})")}));
    QTRY_COMPARE(bodies.size(), 2);
    QTest::qWait(200);
    QCOMPARE(bodies.size(), 2);
    QCOMPARE(bodies[0].toObject().value(QStringLiteral("by")).toString(), QStringLiteral("socket"));
    QCOMPARE(bodies[1].toObject().value(QStringLiteral("event")).toString(), QStringLiteral("recordingSound"));
}

// A data socket that does not open (its port kept busy by others) holds a
// large message up only for a while: it then crosses the channel in parts.
void TestCallBridge::messageTakesTheChannelWhenTheSocketDoesNotOpen()
{
    // Takes connections and never answers them.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // The channel is played by the page itself, so only the script is tried.
    QWebEnginePage page;
    QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
    page.setHtml(QStringLiteral(R"HTML(<!DOCTYPE html><html><body><script>
window.parts = ''; window.whole = false;
window.qt = { webChannelTransport: {} };
window.QWebChannel = function (transport, ready) {
  ready({ objects: { fgScriptMessages: {
    post: function () {},
    postPart: function (name, id, part, last, taken) {
      window.parts += part;
      if (last) window.whole = true;
      setTimeout(taken, 0);
    },
    dataSocketAddress: function (fresh, answer) { answer('ws://127.0.0.1:%1/0123'); }
  } } });
};
</script></body></html>)HTML")
                     .arg(silent.serverPort()),
                 QUrl(QStringLiteral("http://127.0.0.1/")));
    QVERIFY(loaded.wait(30000));
    QVERIFY(loaded.first().first().toBool());
    evaluate(&page, BridgedWebPage::handlerScript({QStringLiteral("h")}, 1000));
    evaluate(&page, QStringLiteral("window.webkit.messageHandlers.h.postMessage("
                                   "{ event: 'recordingComplete', text: 'x'.repeat(5000) })"));
    QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(evaluate(&page, QStringLiteral("JSON.stringify(window.whole)")).toBool(), 60000);
    QCOMPARE(evaluate(&page, QStringLiteral("JSON.stringify(JSON.parse(window.parts).text.length)")).toInt(),
             5000);
}

// An address lets one connection in: a page that loads again asks for a new
// one over its channel, and its recordings still go by the socket.
void TestCallBridge::aReloadedPageGetsANewAddress()
{
    BridgedWebPage page({QStringLiteral("h")}, nullptr, 1000);
    QList<QJsonValue> bodies;
    QObject alive; // dies before the locals its connections capture
    connect(&page, &BridgedWebPage::messageReceived, &alive,
            [&](const QString &, const QJsonValue &body) { bodies << body; });
    QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
    page.loadPage(QStringLiteral(R"HTML(<!DOCTYPE html><html><body><script>
window.handOver = function (n) {
  window.webkit.messageHandlers.h.postMessage({ event: 'recordingComplete', n: n, text: 'x'.repeat(5000) });
  return true;
};
window.handOver(1);
</script></body></html>)HTML"),
                  QUrl(QStringLiteral("http://127.0.0.1:9/")));
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 1, 20000);
    evaluate(&page, QStringLiteral("window.handOver(2)"));
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 2, 20000);
    QVERIFY(loaded.size() >= 1);
    page.triggerAction(QWebEnginePage::Reload);
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 3, 20000);
    evaluate(&page, QStringLiteral("window.handOver(3)"));
    QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 4, 20000);
    QList<int> order;
    for (const QJsonValue &body : bodies)
        order << body.toObject().value(QStringLiteral("n")).toInt();
    QCOMPARE(order, QList<int>({1, 2, 1, 3}));
    QCOMPARE(page.messagesInParts(), 0);
}

// A call recording longer than one crossing reaches the call model whole and is saved.
void TestCallBridge::longRecordingArrivesWhole()
{
    usePage(R"HTML(<!DOCTYPE html><html><body><script>
// --------------- State ---------------
window.callBridge = { setCallID: function () {} };
window.startRecording = function (m, id) { window.recordingId = id; };
window.setCleanMode = function () {};
window.stopRecording = function () {
  var n = 3000000, bytes = new Uint8Array(n);
  for (var i = 0; i < n; i++) bytes[i] = (i * 7) % 253;
  var parts = [];
  for (var j = 0; j < n; j += 0x8000) parts.push(String.fromCharCode.apply(null, bytes.subarray(j, j + 0x8000)));
  var h = window.webkit.messageHandlers.callBridge;
  h.postMessage({ event: 'recordingComplete', recordingId: window.recordingId, data: btoa(parts.join('')) });
  h.postMessage({ event: 'disconnected' });
};
</script></body></html>)HTML");
    CallManager manager;
    manager.joinCall(QStringLiteral("long-call"));
    CallWebView view(*manager.callID(), &manager);
    view.resize(300, 400);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStopRecording), 20000);
    manager.startRecording(RecordingMode::audioOnly);
    manager.stopRecording();
    QTRY_COMPARE_WITH_TIMEOUT(manager.recordingStatus(), QStringLiteral("Saved 3.0MB"), 30000);
    QByteArray expected(3000000, Qt::Uninitialized);
    for (int i = 0; i < expected.size(); ++i)
        expected[i] = char(i * 7 % 253);
    QVERIFY(manager.recordingData() == expected);
    QFile saved(*manager.savedRecordingPath());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll() == expected);
    QTRY_COMPARE(manager.callState(), CallState::ended);
}

void TestCallBridge::aReloadTellsTheRecordingItHeld_data()
{
    QTest::addColumn<bool>("duringRecording"); // else between the stop and the hand-over
    QTest::newRow("reload during the recording") << true;
    QTest::newRow("reload between stop and hand-over") << false;
}

// The page loads anew while it holds a recording (a stand-in that hands its
// sound over 2 s after the stop, with the id it was given): the recording says
// at once that its sound will not come, and the next recording, on the new
// page, is saved with its own.
void TestCallBridge::aReloadTellsTheRecordingItHeld()
{
    QFETCH(bool, duringRecording);
    usePage(R"HTML(<!DOCTYPE html><html><body><script>
// --------------- State ---------------
window.callBridge = { setCallID: function () {} };
window.setCleanMode = function () {};
var held = null;
window.startRecording = function (m, id) { held = id; };
window.stopRecording = function () {
  if (held === null) return;
  var id = held;
  held = null;
  setTimeout(function () {
    window.webkit.messageHandlers.callBridge.postMessage({ event: 'recordingComplete', recordingId: id,
      data: btoa('RIFF(\u0000\u0000\u0000WAVEfmt \u0010\u0000\u0000\u0000\u0001\u0000\u0001\u0000\u0080\u00bb\u0000\u0000\u0000w\u0001\u0000\u0002\u0000\u0010\u0000data\u0004\u0000\u0000\u0000\u00ff\u007f\u0001\u0080') });
  }, 2000);
};
</script></body></html>)HTML");
    CallManager manager;
    manager.joinCall(QStringLiteral("reload-call"));
    CallWebView view(*manager.callID(), &manager);
    view.resize(300, 400);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStopRecording), 20000);
    QSignalSpy loads(view.page(), &QWebEnginePage::loadFinished);
    const quint64 firstPage = manager.jsPage;
    const auto reload = [&] {
        const qsizetype before = loads.count();
        view.page()->triggerAction(QWebEnginePage::Reload);
        (void)QTest::qWaitFor([&] { return loads.count() > before; }, 20000);
    };

    manager.startRecording(RecordingMode::audioOnly);
    QTest::qWait(200);
    if (duringRecording) {
        reload();
        // It stops at once rather than count on without its sound.
        QVERIFY(!manager.isRecording());
    }
    manager.stopRecording();
    QElapsedTimer told;
    told.start();
    if (!duringRecording)
        reload();
    const QString said = duringRecording
        ? CallRecordingController::recordingCutStatus(CallRecordingController::PageEnd::reloaded)
        : CallRecordingController::pageGoneStatus;
    QTRY_COMPARE_WITH_TIMEOUT(manager.recordingStatus(), said, 10000);
    QCOMPARE(manager.jsPage, firstPage); // the hooks speak to the new document of the same view
    QVERIFY(!manager.isFinishingRecording());
    // Nothing comes for it later, and nothing is saved.
    QTest::qWait(std::max<qint64>(0, 2500 - told.elapsed()));
    QCOMPARE(manager.recordingStatus(), said);
    QVERIFY(!manager.savedRecordingPath());

    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 20000);
    manager.startRecording(RecordingMode::audioOnly);
    manager.stopRecording();
    QTRY_COMPARE_WITH_TIMEOUT(manager.recordingStatus(), QStringLiteral("Saved 0.0MB"), 15000);
    QVERIFY(manager.recordingData() && manager.recordingData()->startsWith("RIFF"));
}

// Another page hands back the id of a recording it was never given (as a
// second call page would, counting its own): its sound goes to no recording,
// and the page that was given the id still hands its own over.
void TestCallBridge::soundIsTakenOnlyFromThePageItWasGivenTo()
{
    CallManager manager;
    CallWebView::Coordinator given(&manager);
    CallWebView::Coordinator other(&manager);
    QString id;
    manager.jsStartRecording = [&](const QString &, const QString &recordingId) { id = recordingId; };
    manager.jsStopRecording = [] {};
    manager.jsPage = given.pageSerial();
    manager.startRecording(RecordingMode::audioOnly);
    manager.stopRecording();
    QVERIFY(!id.isEmpty());
    const auto handOver = [&id](const QByteArray &wav) {
        return QJsonObject{{QStringLiteral("event"), QStringLiteral("recordingComplete")},
                           {QStringLiteral("recordingId"), id},
                           {QStringLiteral("data"), QString::fromLatin1(wav.toBase64())}};
    };
    // A second of a 1 kHz square wave at 8 kHz, and a different one.
    const auto wav = [](qint16 level) {
        QByteArray pcm;
        for (int i = 0; i < 8000; ++i) {
            const qint16 v = (i / 4) % 2 ? level : qint16(-level);
            pcm.append(reinterpret_cast<const char *>(&v), 2);
        }
        QByteArray head("RIFF");
        const auto le = [&head](quint32 v, int bytes) { head.append(reinterpret_cast<const char *>(&v), bytes); };
        le(36 + quint32(pcm.size()), 4);
        head += "WAVEfmt ";
        le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
        head += "data";
        le(quint32(pcm.size()), 4);
        return head + pcm;
    };
    const QByteArray stray = wav(1000);
    const QByteArray own = wav(2000);
    other.didReceive(CallWebView::handlerName, handOver(stray));
    QTest::qWait(500);
    QVERIFY(!manager.recordingData());
    QVERIFY(manager.isFinishingRecording());
    given.didReceive(CallWebView::handlerName, handOver(own));
    QTRY_VERIFY_WITH_TIMEOUT(manager.recordingData().has_value(), 15000);
    QVERIFY(*manager.recordingData() == own);
}

void TestCallBridge::hooksGoSilentWithTheView()
{
    usePage(probePage);
    CallManager manager;
    manager.createCall();
    auto *view = new CallWebView(*manager.callID(), &manager);
    view->show();
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsEndCall), 20000);
    delete view;
    manager.jsToggleMute();
    manager.jsStartRecording(QStringLiteral("mixed"), QStringLiteral("recording-1"));
    manager.jsSetCleanMode(true);
    manager.endCall(); // runs jsEndCall on a view that is gone
    QCOMPARE(manager.callState(), CallState::ended);
}

void TestCallBridge::missingPageLeavesAnEmptyView()
{
    QTemporaryDir empty;
    qputenv("FG_RESOURCES_DIR", empty.path().toUtf8());
    CallManager manager;
    manager.createCall();
    CallWebView view(*manager.callID(), &manager);
    view.show();
    QVERIFY(!view.pageLoaded());
    QTest::qWait(300);
    QVERIFY(!manager.jsEndCall);
}

void TestCallBridge::ourCallPageRecordsTheMicrophone()
{
    qunsetenv("FG_RESOURCES_DIR");
    CallManager manager;
    manager.createCall();
    CallWebView view(*manager.callID(), &manager);
    QVERIFY2(view.pageLoaded(), "resources/call-host.html is missing");
    QSignalSpy messages(view.bridgedPage(), &BridgedWebPage::messageReceived);
    view.resize(400, 700);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 20000);

    // The page's own origin gets the (fake) camera and microphone.
    QTRY_COMPARE_WITH_TIMEOUT(
        evaluate(view.page(), QStringLiteral("JSON.stringify(document.getElementById('status').textContent)"))
            .toString(),
        QStringLiteral("Waiting for the other side..."), 20000);
    QCOMPARE(evaluate(view.page(), QStringLiteral("JSON.stringify(document.getElementById('callId').textContent)"))
                 .toString(),
             QStringLiteral("Call ") + *manager.callID());

    // The camera's picture shows; without it the page shows a tile, so a film
    // of the call is never an empty page.
    QCOMPARE(evaluate(view.page(), QStringLiteral("JSON.stringify(document.body.classList.contains('novideo'))")).toBool(),
             false);
    view.page()->runJavaScript(QStringLiteral("document.getElementById('camera').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(
        evaluate(view.page(), QStringLiteral("JSON.stringify(getComputedStyle(document.getElementById('tile')).display "
                                             "=== 'flex')"))
            .toBool(),
        5000);
    view.page()->runJavaScript(QStringLiteral("document.getElementById('camera').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(
        !evaluate(view.page(), QStringLiteral("JSON.stringify(document.body.classList.contains('novideo'))")).toBool(),
        5000);
    // Narrowed to what the panel leaves it with the invite column open, the
    // status stays whole words on at most two lines above the call ID (two
    // lines at most), below the row of the program's pills; the page draws no
    // recording dot of its own under them.
    view.resize(220, 700);
    const QString layout = QStringLiteral(
        "(function(){var s=document.getElementById('status').getBoundingClientRect();"
        "var c=document.getElementById('callId').getBoundingClientRect();"
        "return JSON.stringify([s.bottom<=c.top, s.top>=56, s.height<=2*15+4, c.height<=2*13+2,"
        " !document.getElementById('rec'), innerWidth, s.height, c.height]);})()");
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view.page(), layout).toArray().at(5).toInt(), 220, 5000);
    const QJsonArray placed = evaluate(view.page(), layout).toArray();
    QVERIFY2(placed.at(0).toBool() && placed.at(1).toBool() && placed.at(2).toBool() && placed.at(3).toBool()
                 && placed.at(4).toBool(),
             QJsonDocument(placed).toJson(QJsonDocument::Compact).constData());

    manager.jsSetCleanMode(true);
    QTRY_VERIFY_WITH_TIMEOUT(
        evaluate(view.page(), QStringLiteral("JSON.stringify(document.body.classList.contains('clean'))")).toBool(),
        5000);
    manager.jsStartRecording(QStringLiteral("mixed"), QStringLiteral("recording-41"));
    QTest::qWait(800);
    manager.jsStopRecording();
    // Its sound in pieces that follow one another, each with the recording's
    // id, then the end, which says how much sound there was and carries none.
    const auto last = [&] { return messages.last().at(1).value<QJsonValue>().toObject(); };
    QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty() && last().value(QStringLiteral("event")) == QLatin1String("recordingComplete"),
                             10000);
    PageSoundPieces pieces;
    for (qsizetype i = 0; i + 1 < messages.size(); ++i) {
        QCOMPARE(messages.at(i).at(0).toString(), QStringLiteral("callBridge"));
        const QJsonObject piece = messages.at(i).at(1).value<QJsonValue>().toObject();
        QCOMPARE(piece.value(QStringLiteral("event")).toString(), QStringLiteral("recordingSound"));
        QCOMPARE(piece.value(QStringLiteral("recordingId")).toString(), QStringLiteral("recording-41"));
        QVERIFY(piece.value(QStringLiteral("startedAt")).toDouble() > 0);
        pieces.add(piece, messages.at(i).at(2).value<PageTexts>(), QStringLiteral("data"));
    }
    QCOMPARE(messages.last().at(0).toString(), QStringLiteral("callBridge"));
    const QJsonObject body = last();
    QCOMPARE(body.value(QStringLiteral("mode")).toString(), QStringLiteral("mixed"));
    QCOMPARE(body.value(QStringLiteral("recordingId")).toString(), QStringLiteral("recording-41"));
    QVERIFY(!body.contains(QStringLiteral("data")));
    QCOMPARE(body.value(QStringLiteral("streamed")).toBool(), true);
    pieces.complete(body);
    QVERIFY2(pieces.error.isEmpty(), qPrintable(pieces.error));
    // The fake microphone's beeps, from the start: most of the 0.8 s.
    QVERIFY2(pieces.pieces >= 1 && pieces.frames() > pieces.rate() / 2,
             qPrintable(QStringLiteral("%1 frames at %2 Hz").arg(pieces.frames()).arg(pieces.rate())));
    const QByteArray jpeg = QByteArray::fromBase64(body.value(QStringLiteral("thumbnail")).toString().toLatin1());
    QVERIFY(jpeg.startsWith("\xff\xd8"));

    // Hanging up in the page ends the call.
    view.page()->runJavaScript(QStringLiteral("document.getElementById('hangup').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(manager.callState(), CallState::ended, 10000);
}

// Our call page with its resources folder lacking the script it records with:
// the page still works, and each recording it was given still comes back (with
// no sound), so that nothing waits for it.
void TestCallBridge::withoutItsRecordingScriptThePageHandsOverSilence()
{
    QFile page(QString::fromLocal8Bit(qgetenv("FG_SOURCE_DIR")) + QStringLiteral("/resources/call-host.html"));
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
    usePage(page.readAll());
    QVERIFY(!QFile::exists(m_resources.filePath(QStringLiteral("page-recording.js"))));
    CallManager manager;
    manager.createCall();
    CallWebView view(*manager.callID(), &manager);
    QVERIFY(view.pageLoaded());
    QSignalSpy messages(view.bridgedPage(), &BridgedWebPage::messageReceived);
    view.resize(400, 700);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(
        evaluate(view.page(), QStringLiteral("JSON.stringify(document.getElementById('status').textContent)"))
            .toString(),
        QStringLiteral("Waiting for the other side..."), 20000);

    manager.jsStartRecording(QStringLiteral("mixed"), QStringLiteral("recording-42"));
    manager.jsToggleMute();
    QTest::qWait(300);
    manager.jsToggleMute();
    manager.jsStopRecording();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, 10000);
    const QJsonObject body = messages.at(0).at(1).value<QJsonValue>().toObject();
    QCOMPARE(body.value(QStringLiteral("event")).toString(), QStringLiteral("recordingComplete"));
    QCOMPARE(body.value(QStringLiteral("recordingId")).toString(), QStringLiteral("recording-42"));
    QVERIFY(!body.contains(QStringLiteral("data")));
    QCOMPARE(body.value(QStringLiteral("streamed")).toBool(), true);
    QCOMPARE(body.value(QStringLiteral("frames")).toInt(-1), 0);

    view.page()->runJavaScript(QStringLiteral("document.getElementById('hangup').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(manager.callState(), CallState::ended, 10000);
}

int main(int argc, char **argv)
{
    // Fake camera and microphone; whether the page may use them stays our decision.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestCallBridge test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_callbridge.moc"
