/*
 * Runs a real web engine page in a SfuRoomWebView against a SfuRoomManager and checks what passes
 * between them in both directions. Calls go to the page through the manager's js hooks, and the
 * page answers with messages that change the manager's state or reach its callbacks; evaluate()
 * reads the page's side back. A test first points FG_RESOURCES_DIR at a folder, either a temporary
 * one or the source tree's, then builds the view, and waits for the hooks before it uses them. The
 * room and the environment are made anew around each test, so no state is carried from one to the
 * next.
 */
#include "BridgedWebPage.h"
#include "Endpoints.h"
#include "RecordingOutcomeText.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "TestHome.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineScriptCollection>
#include <QWebSocket>
#include <memory>

namespace {
// Runs a script in the view's page and waits for its result.
QVariant evaluate(SfuRoomWebView &view, const QString &script)
{
    // The answer may come after this has given up and returned: it writes
    // into state it shares, never into this frame.
    struct Answer {
        // Stays invalid until the page answers, so a script that yields undefined looks the same
        // to the caller as one that timed out.
        QVariant result;
        bool done = false;
    };
    // Held by this frame and by the callback's copy; whichever lets go last frees it.
    auto answer = std::make_shared<Answer>();
    // Returns at once; the callback runs later from the event loop, which the wait below keeps
    // turning.
    view.page()->runJavaScript(script, [answer](const QVariant &v) {
        answer->result = v;
        answer->done = true;
    });
    if (!QTest::qWaitFor([&] { return answer->done; }, 5000))
        return QVariant(); // the checks after it fail on the empty answer
    return answer->result;
}

// A page of our own that records every page function call and can post raw bodies.
const char *kProbePage = R"HTML(<!DOCTYPE html><html><body><script>
const INJECTED_ROOM_ID = "";
const INJECTED_ROOM_MODE = "";
const INJECTED_HOST_NAME = "";
const INJECTED_HOST_FULL_NAME = "";
const INJECTED_HOST_AVATAR = "";
const INJECTED_PARTICIPANT_LINK = "";
const INJECTED_AUDIENCE_LINK = "";
const INJECTED_BACKDROP_DATA_URL = "";
window.calls = [];
["sfu_toggleMute","sfu_toggleCamera","sfu_startRecording","sfu_stopRecording","sfu_leave"].forEach(function (n) {
  window[n] = function () { window.calls.push(n); };
});
window.sfu_postProgress = function (t) { window.calls.push("progress:" + t); };
window.sfu_postDone = function (t) { window.calls.push("done:" + t); };
window.webkit.messageHandlers.sfuBridge.postMessage({event: "connected"});
</script></body></html>)HTML";
} // namespace

// QTest runs the private slots in the order declared here, with init() before and cleanup() after
// each one. The helpers further down are plain private functions, so it does not take them for
// tests.
class TestSfuRoomWebView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void probePageGetsValuesAndHooks();
    void messagesArriveInOrderAndMalformedAreDropped();
    void actionsComeOnlyByTheChannel();
    void hooksOutliveTheViewHarmlessly();
    void missingPageLeavesViewEmpty();
    void ownRoomPageSpeaksTheBridge();
    void ownRoomPageGoesLiveWithoutTheEnginesScripts();
    void chatShowsEmojiInColour();
    void chatLongWordsStayOnTheirDarkCard();

private:
    void usePage(const QByteArray &html, const QByteArray &backdrop = {});
    bool waitForHooks(SfuRoomWebView &view);

    // Declared in this order so that the room, the last one, is destroyed first even if cleanup()
    // did not run.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<QTemporaryDir> m_resources;
    std::unique_ptr<SfuRoomManager> m_room;
};

// Gives each test a voice room called AbC, hosted by Alice. A test that needs another mode or id
// calls createRoom() again before it builds its view.
void TestSfuRoomWebView::init()
{
    m_home = std::make_unique<TestHome>();
    // The page's origin; nothing is fetched from it.
    qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
    qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
    // Comes after both variables are set and before the room is made, so that the room works with
    // these addresses.
    Endpoints::reload();
    m_room = std::make_unique<SfuRoomManager>();
    m_room->hostUsername = QStringLiteral("Alice");
    m_room->createRoom(SfuRoomMode::voice, QStringLiteral("AbC"));
}

// Takes init() down in reverse: the room goes while its home and page folder still exist, and the
// endpoints are read again only once the variables are gone. m_resources is empty in tests that
// use the source tree, where the reset does nothing.
void TestSfuRoomWebView::cleanup()
{
    m_room.reset();
    qunsetenv("FG_RESOURCES_DIR");
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
    m_resources.reset();
    m_home.reset();
}

// Writes the page, and a backdrop if one is given, into a new folder and makes that the resource
// folder. Call it before building the view, which looks for its page there. The folder is a member
// because it must last as long as the view may load from it, a reload included.
void TestSfuRoomWebView::usePage(const QByteArray &html, const QByteArray &backdrop)
{
    m_resources = std::make_unique<QTemporaryDir>();
    QFile page(m_resources->filePath(QStringLiteral("sfu-room-host.html")));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write(html);
    // Closed here so that the whole page is on disk before a view reads it.
    page.close();
    if (!backdrop.isEmpty()) {
        // Where the app folder ships it: beside the other pictures.
        QVERIFY(QDir(m_resources->path()).mkpath(QStringLiteral("images")));
        QFile jpg(m_resources->filePath(QStringLiteral("images/model-shades-bw.jpg")));
        QVERIFY(jpg.open(QIODevice::WriteOnly));
        jpg.write(backdrop);
    }
    qputenv("FG_RESOURCES_DIR", m_resources->path().toUtf8());
}

// Shows the view and waits until the room's jsLeave hook is set, which stands for the others too.
// The room may not be live yet at that point, so tests that need it live wait for the state
// separately.
bool TestSfuRoomWebView::waitForHooks(SfuRoomWebView &view)
{
    view.resize(400, 700);
    view.show();
    return QTest::qWaitFor([&] { return bool(m_room->jsLeave); }, 15000);
}

// Covers the way from the program to the page: the values put into its INJECTED_ constants, then
// the hooks, then the hooks again after a reload.
void TestSfuRoomWebView::probePageGetsValuesAndHooks()
{
    // The bytes need not make a picture that can be shown; the check below compares their base64
    // only.
    usePage(kProbePage, QByteArray("\xff\xd8\xff backdrop"));
    // A quote, a backslash and a line break would each end or change a script string if they were
    // put in unescaped.
    SfuRoomWebView view(QStringLiteral("AbC"), SfuRoomMode::voice, QStringLiteral("a\"b\\c"), QStringLiteral("Line\nTwo"),
                        QStringLiteral("https://img.example/a.png"), m_room.get());
    QVERIFY(view.hasPage());
    QVERIFY(waitForHooks(view));
    // The page declares these as top-level constants, which are not properties of window; a script
    // run in the page still reads them by their bare name.
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_ROOM_ID")).toString(), QStringLiteral("AbC"));
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_ROOM_MODE")).toString(), QStringLiteral("voice"));
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_HOST_NAME")).toString(), QStringLiteral("a\"b\\c"));
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_HOST_FULL_NAME")).toString(), QStringLiteral("Line\nTwo"));
    // The host part comes from the room's hostUsername, not from the odd name handed to the view.
    // A voice room has /voice/ in its path, and the audience's link adds /listen.
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_PARTICIPANT_LINK")).toString(), QStringLiteral("https://alice.rooms.example/voice/AbC"));
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_AUDIENCE_LINK")).toString(), QStringLiteral("https://alice.rooms.example/voice/AbC/listen"));
    QCOMPARE(evaluate(view, QStringLiteral("INJECTED_BACKDROP_DATA_URL")).toString(),
             QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(QByteArray("\xff\xd8\xff backdrop").toBase64()));
    // The page is read from a local folder yet has the signalling address as its origin.
    QCOMPARE(evaluate(view, QStringLiteral("location.origin")).toString(), QStringLiteral("https://127.0.0.1:9"));
    // The probe page posts "connected" as the last step of its script, and that message makes the
    // room live.
    QTRY_COMPARE(m_room->state(), SfuRoomState::live);

    // Texts reach the page exactly, whatever quotes or backslashes they hold.
    m_room->jsToggleMute();
    m_room->jsToggleCamera();
    m_room->jsStartRecording();
    m_room->jsStopRecording();
    m_room->jsLeave();
    // Put raw between quotes, this text would close its string early and break the call or run the
    // push inside it. It must arrive as a single entry.
    m_room->jsPostProgress(QStringLiteral("it's \\'); window.calls.push('x"), RecordingOutcome::Severity::ok);
    // The backslash at the end would escape the closing quote if it were passed on as it is.
    m_room->jsPostDone(QStringLiteral("https://w.example/watch/1\\"));
    // Five plain calls, one progress and one done make 7. The calls reach the page asynchronously,
    // hence the repeated check.
    QTRY_COMPARE(evaluate(view, QStringLiteral("window.calls.length")).toInt(), 7);
    QCOMPARE(evaluate(view, QStringLiteral("window.calls")).toStringList(),
             (QStringList{QStringLiteral("sfu_toggleMute"), QStringLiteral("sfu_toggleCamera"), QStringLiteral("sfu_startRecording"),
                          QStringLiteral("sfu_stopRecording"), QStringLiteral("sfu_leave"),
                          QStringLiteral("progress:it's \\'); window.calls.push('x"),
                          QStringLiteral("done:https://w.example/watch/1\\")}));

    // A reload gives a second finished load, and the hooks keep working.
    QSignalSpy loads(&view, &QWebEngineView::loadFinished);
    view.page()->triggerAction(QWebEnginePage::Reload);
    QVERIFY(loads.wait(15000));
    m_room->jsLeave();
    // The reload ran the page's script anew and emptied window.calls, so the one call made since
    // is all it holds.
    QTRY_COMPARE(evaluate(view, QStringLiteral("window.calls.join()")).toString(), QStringLiteral("sfu_leave"));

    // The page cannot take the bridge to another site.
    evaluate(view, QStringLiteral("location.href = 'https://elsewhere.example/'"));
    // The navigation would start only after the script has returned, so it gets time to happen
    // before the origin is read.
    QTest::qWait(300);
    QCOMPARE(evaluate(view, QStringLiteral("location.origin")).toString(), QStringLiteral("https://127.0.0.1:9"));
}

// Sends a mix of well-formed and malformed messages in one script, then checks which of them
// counted and in what order.
void TestSfuRoomWebView::messagesArriveInOrderAndMalformedAreDropped()
{
    usePage(kProbePage);
    SfuRoomWebView view(QStringLiteral("AbC"), SfuRoomMode::voice, {}, {}, {}, m_room.get());
    QVERIFY(waitForHooks(view));
    QStringList posts;
    // Takes the privacy of each post request, so the list shows both how many got through and what
    // they asked for.
    m_room->onPostRequested = [&](const QString &p) { posts << p; };
    evaluate(view, QStringLiteral(R"JS(
      var h = window.webkit.messageHandlers.sfuBridge;
      h.postMessage({event: 3});
      h.postMessage("postAsFloop");
      h.postMessage({});
      for (var i = 0; i < 30; i++)
        h.postMessage({event: "chat", data: {message: {id: "m" + i, from: {}, content: "c" + i}}});
      h.postMessage({event: "postAsFloop"});
      h.postMessage({event: "postAsFloop", data: "unlisted"});
      h.postMessage({event: "postAsFloop", data: {privacy: "unlisted"}});
      true)JS"));
    // Three of the messages count as a post: one without data and one whose data is a bare string
    // both fall back to "public", and the one with a privacy field gives "unlisted". The number as
    // event, the bare string and the empty object add nothing.
    QTRY_COMPARE(posts.size(), 3);
    QCOMPARE(posts, (QStringList{QStringLiteral("public"), QStringLiteral("public"), QStringLiteral("unlisted")}));
    const QList<SfuChatMessage> chat = m_room->chatMessages();
    // Needs no wait of its own: the chat messages were posted before the post requests, which have
    // arrived by now.
    QCOMPARE(chat.size(), 30);
    for (int i = 0; i < chat.size(); ++i)
        QCOMPARE(chat[i].id, QStringLiteral("m%1").arg(i));
}

// The page's data socket hands data over and nothing else: whoever is on it
// (even with the page's token) can neither post, open a link nor end the room;
// the page does all of that over its channel.
void TestSfuRoomWebView::actionsComeOnlyByTheChannel()
{
    usePage(kProbePage);
    SfuRoomWebView view(QStringLiteral("AbC"), SfuRoomMode::voice, {}, {}, {}, m_room.get());
    QVERIFY(waitForHooks(view));
    QTRY_COMPARE(m_room->state(), SfuRoomState::live);
    QStringList posts;
    QStringList opened;
    m_room->onPostRequested = [&](const QString &p) { posts << p; };
    m_room->onOpenURLRequested = [&](const QString &u) { opened << u; };

    auto *page = qobject_cast<BridgedWebPage *>(view.page());
    QVERIFY(page);
    QWebSocket socket;
    // Set up before the socket opens, so the connected signal cannot be missed.
    QSignalSpy open(&socket, &QWebSocket::connected);
    QStringList acks;
    QObject alive; // dies before the locals its connections capture
    connect(&socket, &QWebSocket::textMessageReceived, &alive, [&](const QString &text) { acks << text; });
    socket.open(QUrl(page->dataSocketAddress()));
    QVERIFY(open.wait(10000));
    // The first four ask for an action and must have no effect. The last one only hands over data;
    // being sent last, it also marks that the others have been dealt with.
    const QByteArray messages[] = {
        R"({"event":"postAsFloop","data":{"privacy":"public"}})",
        R"({"event":"openURL","data":{"url":"https://elsewhere.example/"}})",
        R"({"event":"discardRecording"})",
        R"({"event":"disconnected"})",
        R"({"event":"recordingComplete","data":{"durationSec":7}})",
    };
    // Raised before each use, so the five messages carry the ids 41 to 45.
    int id = 40;
    for (const QByteArray &json : messages) {
        // One message takes three frames: a text frame with its id and handler, the body as a
        // binary frame, and a text frame that ends the same id.
        socket.sendTextMessage(QStringLiteral(R"({"start":%1,"handler":"sfuBridge"})").arg(++id));
        socket.sendBinaryMessage(json);
        socket.sendTextMessage(QStringLiteral(R"({"end":%1})").arg(id));
    }
    // The hand-over still arrives, after everything sent before it.
    QTRY_COMPARE_WITH_TIMEOUT(m_room->recordingDurationSec(), qint64(7), 10000);
    // Each of the five messages is answered, also those that have no effect, so a missing answer
    // would mean a lost message and not a refused one.
    QTRY_COMPARE_WITH_TIMEOUT(acks.size(), 5, 10000);
    // Leaves time for an action that comes late to show up in the lists.
    QTest::qWait(200);
    QCOMPARE(posts, QStringList());
    QCOMPARE(opened, QStringList());
    QCOMPARE(m_room->state(), SfuRoomState::live);

    // The same kinds of request sent over the channel do act. This shows that the callbacks are
    // connected and that the lists were empty above because of the way the messages came.
    evaluate(view, QStringLiteral(R"JS(
      var h = window.webkit.messageHandlers.sfuBridge;
      h.postMessage({event: "postAsFloop", data: {privacy: "unlisted"}});
      h.postMessage({event: "openURL", data: {url: "https://floop.example/"}});
      true)JS"));
    QTRY_COMPARE(posts, QStringList{QStringLiteral("unlisted")});
    QTRY_COMPARE(opened, QStringList{QStringLiteral("https://floop.example/")});
}

// The room lives longer than the view whose page its hooks call. The inner block destroys the
// view, and the calls after it must neither crash nor keep the room from ending.
void TestSfuRoomWebView::hooksOutliveTheViewHarmlessly()
{
    usePage(kProbePage);
    {
        SfuRoomWebView view(QStringLiteral("AbC"), SfuRoomMode::video, {}, {}, {}, m_room.get());
        QVERIFY(waitForHooks(view));
    }
    m_room->jsLeave();
    m_room->jsPostDone(QStringLiteral("x"));
    m_room->endRoom();
    QCOMPARE(m_room->state(), SfuRoomState::ended);
}

// The resource folder exists but holds no page. The view must say so and leave the hooks unset,
// also after it has been shown and the event loop has run.
void TestSfuRoomWebView::missingPageLeavesViewEmpty()
{
    m_resources = std::make_unique<QTemporaryDir>();
    qputenv("FG_RESOURCES_DIR", m_resources->path().toUtf8());
    SfuRoomWebView view(QStringLiteral("AbC"), SfuRoomMode::video, {}, {}, {}, m_room.get());
    QVERIFY(!view.hasPage());
    view.show();
    QTest::qWait(200);
    QVERIFY(!m_room->jsLeave);
}

void TestSfuRoomWebView::ownRoomPageSpeaksTheBridge()
{
    // The bundled page from the source tree.
    qputenv("FG_RESOURCES_DIR", QByteArray(qgetenv("FG_SOURCE_DIR")) + "/resources");
    // Replaces the voice room from init(). A video room's link has /room/ in its path where a
    // voice room's has /voice/.
    m_room->createRoom(SfuRoomMode::video, QStringLiteral("room-7"));
    SfuRoomWebView view(QStringLiteral("room-7"), SfuRoomMode::video, QStringLiteral("alice"), QStringLiteral("Alice Example"),
                        QString(), m_room.get());
    QVERIFY(view.hasPage());
    QVERIFY(waitForHooks(view));
    QTRY_COMPARE_WITH_TIMEOUT(m_room->state(), SfuRoomState::live, 15000);
    // The one participant is the host, listed under the full name that was given to the view.
    QTRY_COMPARE(m_room->participants().size(), 1);
    QCOMPARE(m_room->participants()[0].name, QStringLiteral("Alice Example"));
    QCOMPARE(evaluate(view, QStringLiteral("document.getElementById('participant-link').textContent")).toString(),
             QStringLiteral("https://alice.rooms.example/room/room-7"));

    m_room->jsPostProgress(QStringLiteral("UPLOADING"), RecordingOutcome::Severity::ok);
    QTRY_COMPARE(evaluate(view, QStringLiteral("document.getElementById('post-status').textContent")).toString(),
                 QStringLiteral("UPLOADING"));
    // A note of what went wrong reads in the failure colour, a recording kept
    // but not whole in the warning colour.
    const auto statusLook = [&] {
        // Joins the class and the computed colour into one string, so that a single comparison
        // covers both.
        return evaluate(view, QStringLiteral("(() => { const s = document.getElementById('post-status');"
                                             " return s.className + ' ' + getComputedStyle(s).color; })()"))
            .toString();
    };
    const QString failed = QStringLiteral("failed rgb(255, 107, 107)");
    const QString warning = QStringLiteral("warning rgb(255, 159, 10)");
    // A plain note has no class, so its look begins with the space that separates the two parts.
    const QString plain = QStringLiteral(" rgb(154, 164, 181)");
    using Kind = RecordingOutcome::Kind;
    const QList<std::pair<RecordingOutcome, QString>> looks = {
        {RecordingOutcome::of(Kind::soundOnly), failed},
        {RecordingOutcome::of(Kind::soundGaps), warning},
        {RecordingOutcome::of(Kind::filmFailed), failed},
        {RecordingOutcome::of(Kind::silentFilm), failed},
        {RecordingOutcome::of(Kind::preparing), plain},
        {RecordingOutcome::of(Kind::soundUnreadable), failed},
        {RecordingOutcome::of(Kind::noFrames), failed},
        {RecordingOutcome::of(Kind::emptySound), failed},
        {RecordingOutcome::of(Kind::uploading), plain},
        {RecordingOutcome::of(Kind::noRecording), failed},
        {RecordingOutcome::of(Kind::muxFailed), failed},
        {RecordingOutcome::because(Kind::postFailed, QStringLiteral("Session expired (HTTP 401): sign in again")), failed},
        {RecordingOutcome::diskFullAt(true, 65000), failed},
    };
    // Sends each note the way the program does, text and severity together; the severity decides
    // the look.
    for (const auto &[outcome, look] : looks) {
        const QString note = RecordingOutcomeText::roomNote(outcome);
        m_room->jsPostProgress(note, outcome.severity());
        // Waits for the new text before looking at the colour. Several neighbours in the list
        // share a look, so the previous note's could otherwise pass for this one's.
        QTRY_COMPARE(evaluate(view, QStringLiteral("document.getElementById('post-status').textContent")).toString(),
                     note);
        QVERIFY2(QTest::qWaitFor([&] { return statusLook() == look; }, 3000),
                 qPrintable(note + QStringLiteral(": ") + statusLook()));
    }
    m_room->jsPostDone(QStringLiteral("https://w.example/watch/9"));
    QTRY_COMPARE(evaluate(view, QStringLiteral("document.getElementById('post-link').textContent")).toString(),
                 QStringLiteral("https://w.example/watch/9"));

    // Recording from the page's own controls: started, then completed (with or
    // without a microphone on this machine).
    evaluate(view, QStringLiteral("document.getElementById('record-button').click(); true"));
    // The same button starts and stops, so the second click has to wait until the room knows it is
    // recording.
    QTRY_VERIFY(m_room->isRecording());
    evaluate(view, QStringLiteral("document.getElementById('record-button').click(); true"));
    QTRY_VERIFY(!m_room->isRecording());

    // Leaving from the program does not echo back; the page's own Leave does.
    QWidget panel;
    // A bare widget takes the place of the room's panel; whether it is visible tells if the room
    // closed it.
    panel.show();
    m_room->setRoomPanel(&panel);
    m_room->endRoom();
    QTest::qWait(300);
    QVERIFY(panel.isVisible());
    // The room was ended just above; it is connected again so that the page's Leave has a running
    // room to end.
    m_room->handleSfuEvent(QStringLiteral("connected"), {});
    // A click on a disabled button does nothing, so the button is enabled first.
    evaluate(view, QStringLiteral("document.getElementById('leave-button').disabled = false; document.getElementById('leave-button').click(); true"));
    QTRY_COMPARE(m_room->state(), SfuRoomState::ended);
    QTRY_VERIFY(!panel.isVisible());
}

// Emoji in the room's chat are pictures in colour, also those the page's text
// font draws in black and white (a smiley, a heart).
// Our room page in a document the engine ran none of the program's scripts in
// (it loses a new page's now and then on a busy machine): the room still goes
// live, and the page has what it records with.
void TestSfuRoomWebView::ownRoomPageGoesLiveWithoutTheEnginesScripts()
{
    qputenv("FG_RESOURCES_DIR", QByteArray(qgetenv("FG_SOURCE_DIR")) + "/resources");
    SfuRoomWebView view(QStringLiteral("AbC"), SfuRoomMode::voice, QStringLiteral("alice"), QStringLiteral("Alice"),
                        QString(), m_room.get());
    // Removed before the wait below lets the page load, so its document begins without them.
    view.page()->scripts().clear();
    QVERIFY(waitForHooks(view));
    QTRY_COMPARE_WITH_TIMEOUT(m_room->state(), SfuRoomState::live, 30000);
    // Would read "undefined" if the recording code had not reached the page in some other way.
    QCOMPARE(evaluate(view, QStringLiteral("typeof window.PageRecording")).toString(), QStringLiteral("object"));
}

void TestSfuRoomWebView::chatShowsEmojiInColour()
{
    qputenv("FG_RESOURCES_DIR", QByteArray(qgetenv("FG_SOURCE_DIR")) + "/resources");
    m_room->createRoom(SfuRoomMode::voice, QStringLiteral("room-8"));
    SfuRoomWebView view(QStringLiteral("room-8"), SfuRoomMode::voice, QStringLiteral("alice"), QStringLiteral("Alice"),
                        QString(), m_room.get());
    QVERIFY(waitForHooks(view));
    // Two emoji in three code points: U+FE0F after the heart asks for its picture form.
    // requestSubmit() fires the form's submit event as a user would, which submit() does not.
    evaluate(view, QStringLiteral("document.getElementById('chat-input').value = '\U0001F600\u2764\uFE0F';"
                                  "document.getElementById('chat-form').requestSubmit(); true"));
    // Where the message's text lies in the page (the page is not zoomed).
    const QVariantList box = evaluate(view, QStringLiteral(R"JS((() => {
        const line = document.getElementById("chat-list").lastElementChild;
        if (!line) return [];
        const range = document.createRange();
        range.selectNodeContents(line.lastChild);
        const b = range.getBoundingClientRect();
        return [b.left, b.top, b.width, b.height];
    })())JS")).toList();
    // The script returns an empty list when the chat has no line yet, and that fails here before
    // the items are read.
    QCOMPARE(box.size(), 4);
    const QRect text = QRectF(box[0].toDouble(), box[1].toDouble(), box[2].toDouble(), box[3].toDouble()).toAlignedRect();
    QVERIFY2(text.width() > 10 && text.height() > 5, qPrintable(QStringLiteral("%1x%2").arg(text.width()).arg(text.height())));
    // Counts the coloured pixels in a fresh picture of the message at each call, since the engine
    // may paint the message some time after the page has it.
    const auto coloured = [&] {
        const QImage shot = view.grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        // The page measures in points and the picture in device pixels: at a ratio of 2, a box at
        // 10,20 of 26 by 16 becomes one at 20,40 of 52 by 32.
        const QImage part = shot.copy(QRectF(QPointF(text.topLeft()) * ratio, QSizeF(text.size()) * ratio).toAlignedRect());
        // At a ratio of 1 the two pictures cover about 2 x 13 x 13 = 338 pixels, so the 60 asked
        // for below are less than a fifth of them.
        int n = 0;
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x) {
                const QColor c = part.pixelColor(x, y);
                // Adds 1 when both hold. Black, white and grey have a saturation near 0 on the
                // scale to 255, so a glyph drawn without colour adds next to nothing.
                n += c.hsvSaturation() > 80 && c.value() > 120; // brighter than the page's blues
            }
        return n;
    };
    // Two pictures of about 13 by 13 points: a good share of them in colour.
    QTRY_VERIFY2_WITH_TIMEOUT(coloured() >= 60, qPrintable(QString::number(coloured())), 10000);
}

// A long word in the chat wraps inside its card instead of widening the list,
// and a list long enough to scroll shows a dark bar, not the engine's light one.
void TestSfuRoomWebView::chatLongWordsStayOnTheirDarkCard()
{
    qputenv("FG_RESOURCES_DIR", QByteArray(qgetenv("FG_SOURCE_DIR")) + "/resources");
    m_room->createRoom(SfuRoomMode::voice, QStringLiteral("room-9"));
    SfuRoomWebView view(QStringLiteral("room-9"), SfuRoomMode::voice, QStringLiteral("alice"), QStringLiteral("Alice"),
                        QString(), m_room.get());
    view.resize(460, 720); // the room panel's size
    view.show();
    QVERIFY(waitForHooks(view));
    // Each message is 300 letters and a number with no space to break at, and twelve of them are
    // enough to overflow the list's height.
    evaluate(view, QStringLiteral("for (let i = 0; i < 12; i++) {"
                                  " document.getElementById('chat-input').value = 'w'.repeat(300) + i;"
                                  " document.getElementById('chat-form').requestSubmit(); } true"));
    const QVariantList list = evaluate(view, QStringLiteral(R"JS((() => {
        const l = document.getElementById("chat-list");
        const b = l.getBoundingClientRect();
        return [l.childElementCount, l.scrollWidth, l.clientWidth, l.scrollHeight, l.clientHeight,
                b.left, b.top, b.width, b.height];
    })())JS")).toList();
    // In order: the line count, the scroll and client widths, the scroll and client heights, then
    // the list's box as left, top, width and height.
    QCOMPARE(list.size(), 9);
    QCOMPARE(list[0].toInt(), 12);
    // The scroll width exceeds the client width as soon as one line sticks out sideways.
    QVERIFY2(list[1].toInt() <= list[2].toInt(), qPrintable(QStringLiteral("scroll width %1 in %2").arg(list[1].toInt()).arg(list[2].toInt())));
    QVERIFY(list[3].toInt() > list[4].toInt()); // it scrolls, so it has a bar
    // QRect::right() is the last column inside the box: a left of 10 and a width of 380 give 389,
    // so the strip below covers columns 384 to 388.
    const QRect box = QRectF(list[5].toDouble(), list[6].toDouble(), list[7].toDouble(), list[8].toDouble()).toAlignedRect();
    const auto lightPixels = [&] {
        const QImage shot = view.grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        // The bar's strip along the list's right edge.
        const QRect strip(box.right() - 5, box.top(), 5, box.height());
        const QImage part = shot.copy(QRectF(QPointF(strip.topLeft()) * ratio, QSizeF(strip.size()) * ratio).toAlignedRect());
        // Counts pixels with a brightness above 190 of 255, which a dark bar on a dark card does
        // not reach.
        int n = 0;
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x)
                n += part.pixelColor(x, y).value() > 190;
        return n;
    };
    // Even one light pixel in the strip fails the test; the check is repeated because the bar may
    // be painted later than the list is measured.
    QTRY_VERIFY2_WITH_TIMEOUT(lightPixels() == 0, qPrintable(QString::number(lightPixels())), 5000);
}

// Written out because the OpenGL sharing attribute has to be set before the application object
// exists. The exit code is that of the test run, so it is 0 only if no test failed.
int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestSfuRoomWebView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sfu_room_web_view.moc"
