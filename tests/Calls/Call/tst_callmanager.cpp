/*
 * Drives a CallManager through whole calls without a browser or server. The tests play the page
 * themselves: they feed page events in through handleWebEvent and catch what the manager sends
 * back in its jsStartRecording, jsStopRecording and jsEndCall callbacks. Timer-driven behaviour
 * runs on the millisecond delays of fast(), so a test can wait past a reset or a tick and look at
 * the state afterwards. The later tests check the static helpers of CallWebView and BridgedWebPage
 * for parsing page messages, quoting text for scripts and comparing origins. Links depend on a
 * process-wide environment variable, which counts only after Endpoints::reload().
 */
#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "TestHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QLabel>
#include <QScopeGuard>
#include <QTest>
#include <QWidget>

class TestCallManager : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void callLink_data();
    void callLink();
    void createCallResetsCallFields();
    void joinCallKeepsEverythingElse();
    void connectedRestartsTheClock();
    void formattedDurations_data();
    void formattedDurations();
    void endCallTellsThePageAndResets();
    void resetSparesANewCall();
    void disconnectedClosesThePanelWithoutReset();
    void pageRecordingEndsInTheRecentList();
    void endCallStopsARunningFilm();
    void aNewCallStartsWithoutTheLastRecording();
    void pageBodies_data();
    void pageBodies();
    void callIdInjection();
    void jsStringLiterals_data();
    void jsStringLiterals();
    void ownOrigin_data();
    void ownOrigin();

private:
    // Delays for tests that wait on timers. The tests derive their waits from these values or are
    // tuned to them, such as the 45 ms wait in endCallTellsThePageAndResets, so a change here has
    // to be checked against each wait.
    static CallManager::Timing fast()
    {
        CallManager::Timing t;
        t.durationTickMs = 20;
        t.resetDelayMs = 60;
        // Far longer than the short reset and than the waits after it, so a call still ended after
        // 180 ms shows that the long delay was chosen.
        t.resetDelayWithRecordingMs = 5000;
        t.recording.recordingTickMs = 20;
        t.recording.finishDelayMs = 50;
        t.recording.audioWaitMs = 50;
        return t;
    }
};

void TestCallManager::initTestCase()
{
    // The variable must be set before the reload, and both before the first link is built, or the
    // expected example.test links would not come out.
    qputenv("FG_PROGRAM_WEB_URL", "https://example.test");
    Endpoints::reload();
}

void TestCallManager::cleanupTestCase()
{
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
}

// Each row gives its own web address, so the host and port of the link can be traced back to it.
void TestCallManager::callLink_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("web");
    const QString web = QStringLiteral("https://example.test");
    // Without a user name the subdomain falls back to "call".
    QTest::newRow("no user name") << "" << "abc" << "https://call.example.test/call/abc" << web;
    QTest::newRow("capitals kept") << "AnnaB" << "abc" << "https://AnnaB.example.test/call/abc" << web;
    // The slash, question mark and hash become %2F, %3F and %23, so the ID can neither climb out
    // of /call/ nor start a query or fragment. The dots stay as they are.
    QTest::newRow("joined id stays one segment")
        << "anna" << "../x?y#z" << "https://anna.example.test/call/..%2Fx%3Fy%23z" << web;
    // The web host's port stays, as room links keep it.
    QTest::newRow("web host with a port") << "anna" << "abc" << "https://anna.example.test:8443/call/abc"
                                          << "https://example.test:8443";
}

void TestCallManager::callLink()
{
    QFETCH(QString, host);
    QFETCH(QString, id);
    QFETCH(QString, link);
    QFETCH(QString, web);
    qputenv("FG_PROGRAM_WEB_URL", web.toUtf8());
    Endpoints::reload();
    // A failing QCOMPARE returns from the function at once, so the address is put back by a guard;
    // otherwise a row with port 8443 would leak into the tests that follow.
    const auto restore = qScopeGuard([] {
        qputenv("FG_PROGRAM_WEB_URL", "https://example.test");
        Endpoints::reload();
    });
    CallManager m;
    m.hostUsername = host;
    m.joinCall(id);
    QCOMPARE(m.callURL().value_or(QString()), link);
    // The ID is kept as it was given; escaping applies to the link alone.
    QCOMPARE(m.callID().value_or(QString()), id);
}

void TestCallManager::createCallResetsCallFields()
{
    CallManager m(fast());
    QStringList links;
    m.onCallCreated = [&](const QString &link) { links << link; };
    m.createCall();
    const QString first = m.callID().value_or(QString());
    // The new ID is a UUID in lower case without braces, 8-4-4-4-12 hex digits, and goes into the
    // link unchanged.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                .match(first)
                .hasMatch());
    QCOMPARE(m.callState(), CallState::waiting);
    QCOMPARE(m.callURL().value_or(QString()), QStringLiteral("https://call.example.test/call/") + first);

    m.handleWebEvent(QStringLiteral("connected"), {});
    // Lets the clock move off zero first, so that the later check for 0.0 proves a reset and not
    // just a clock that never ran.
    QTRY_VERIFY_WITH_TIMEOUT(m.callDuration() >= 1, 2000);

    // Made without endCall in between: createCall itself has to clear what the running call left
    // behind.
    m.createCall();
    const QString second = m.callID().value_or(QString());
    QVERIFY(second != first);
    QCOMPARE(second, second.toLower());
    QCOMPARE(m.callState(), CallState::waiting);
    QCOMPARE(m.callDuration(), 0.0);
    QVERIFY(!m.recordingData());
    QVERIFY(!m.savedRecordingPath());
    QCOMPARE(m.recordingStatus(), QString());
    QCOMPARE(links, QStringList({QStringLiteral("https://call.example.test/call/") + first,
                                 QStringLiteral("https://call.example.test/call/") + second}));

    // A recording left running by a call the other side ended is stopped, not
    // left ticking into the next call.
    int pageStops = 0;
    // Set only now, so the count covers the recording below and nothing from the two calls above.
    m.jsStopRecording = [&] { ++pageStops; };
    m.startRecording(RecordingMode::audioOnly);
    m.handleWebEvent(QStringLiteral("disconnected"), {});
    // A disconnect ends the call but not the recording, which is why the next createCall has to
    // stop it.
    QVERIFY(m.isRecording());
    m.createCall();
    QVERIFY(!m.isRecording());
    QCOMPARE(pageStops, 1);
    QCOMPARE(m.recordingStatus(), QString());
    // The count may hold any value here; what matters is that it stays put over the next 60 ms,
    // three ticks long.
    const int seconds = m.recordingSeconds();
    QTest::qWait(3 * fast().recording.recordingTickMs);
    QCOMPARE(m.recordingSeconds(), seconds);
}

void TestCallManager::joinCallKeepsEverythingElse()
{
    CallManager m(fast());
    bool created = false;
    m.onCallCreated = [&](const QString &) { created = true; };
    // Opened before joining, as joinCall must leave the picker alone and must not report a created
    // call.
    m.setShowRecordingPicker(true);
    m.joinCall(QStringLiteral("room-1"));
    QCOMPARE(m.callState(), CallState::waiting);
    QVERIFY(m.showRecordingPicker());
    QVERIFY(!created);
}

void TestCallManager::connectedRestartsTheClock()
{
    CallManager m(fast());
    m.createCall();
    // Attached after createCall, so its signals are not counted.
    QSignalSpy changed(&m, &CallManager::changed);
    m.handleWebEvent(QStringLiteral("connected"), {});
    QCOMPARE(m.callState(), CallState::connected);
    // Reaching 3 within two seconds works because the duration goes up by one per tick, here every
    // 20 ms, and is not read from a real clock.
    QTRY_VERIFY_WITH_TIMEOUT(m.callDuration() >= 3, 2000);
    // One signal for the change to connected and one for each of the three ticks.
    QVERIFY(changed.count() >= 4);
    m.handleWebEvent(QStringLiteral("connected"), {});
    // Read straight after the event, before the event loop can deliver another tick, so a
    // restarted clock is still below 1.
    QVERIFY(m.callDuration() < 1);
    // Unknown events change nothing.
    const int before = int(changed.count());
    m.handleWebEvent(QStringLiteral("ringing"), {{QStringLiteral("x"), 1}});
    QCOMPARE(int(changed.count()), before);
}

void TestCallManager::formattedDurations_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "00:00";
    QTest::newRow("under a minute") << qint64(59) << "00:59";
    // Minutes run on past the hour: 3725 = 62 * 60 + 5, so 62:05 and not 1:02:05.
    QTest::newRow("one hour two minutes five") << qint64(3725) << "62:05";
    // Two digits are the least, not the limit: 6000 / 60 = 100 minutes.
    QTest::newRow("three digit minutes") << qint64(6000) << "100:00";
}

void TestCallManager::formattedDurations()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(CallManager::formatMinutesSeconds(seconds), text);
    CallManager m;
    QCOMPARE(m.formattedDuration(), QStringLiteral("00:00"));
    QCOMPARE(m.formattedRecordingDuration(), QStringLiteral("00:00"));
}

void TestCallManager::endCallTellsThePageAndResets()
{
    CallManager m(fast());
    int hangUps = 0;
    m.jsEndCall = [&] { ++hangUps; };
    m.createCall();
    m.handleWebEvent(QStringLiteral("connected"), {});
    m.endCall();
    QCOMPARE(hangUps, 1);
    QCOMPARE(m.callState(), CallState::ended);
    const double stopped = m.callDuration();
    // Longer than two 20 ms ticks, so a running clock would show, yet under the 60 ms reset, which
    // would set the duration to 0 and spoil the comparison.
    QTest::qWait(45);
    QCOMPARE(m.callDuration(), stopped); // the clock no longer runs
    // Ending keeps the ID and the link; they go only when the delayed reset brings the state back
    // to idle.
    QVERIFY(m.callID());
    QTRY_COMPARE_WITH_TIMEOUT(m.callState(), CallState::idle, 2000);
    QVERIFY(!m.callID());
    QVERIFY(!m.callURL());
    QCOMPARE(m.callDuration(), 0.0);
}

void TestCallManager::resetSparesANewCall()
{
    CallManager m(fast());
    m.createCall();
    m.endCall();
    // Starts while the first call's 60 ms reset is still pending. That reset must notice the newer
    // call and leave it alone.
    m.createCall();
    const auto id = m.callID();
    // Well past the 60 ms, so the old reset has come due by the time the state is checked.
    QTest::qWait(150);
    QCOMPARE(m.callState(), CallState::waiting);
    QCOMPARE(m.callID(), id);

    // The reset does nothing once the model is gone.
    auto *gone = new CallManager(fast());
    gone->createCall();
    gone->endCall();
    // Deleted with its reset still pending; the wait after it runs the event loop past the due
    // time, where a callback into the dead object would show.
    delete gone;
    QTest::qWait(100);
}

void TestCallManager::disconnectedClosesThePanelWithoutReset()
{
    CallManager m(fast());
    QWidget panel;
    panel.show();
    m.callPanel = &panel;
    m.createCall();
    m.handleWebEvent(QStringLiteral("connected"), {});
    m.handleWebEvent(QStringLiteral("disconnected"), {});
    QCOMPARE(m.callState(), CallState::ended);
    QVERIFY(!panel.isVisible());
    // More than twice the short reset delay: a reset wrongly started by the disconnect would have
    // made the state idle by now.
    QTest::qWait(150);
    QCOMPARE(m.callState(), CallState::ended); // no reset after a disconnect
    QVERIFY(m.callID());

    // Without a panel the event still ends the call.
    m.callPanel = nullptr;
    m.createCall();
    m.handleWebEvent(QStringLiteral("disconnected"), {});
    QCOMPARE(m.callState(), CallState::ended);
}

void TestCallManager::pageRecordingEndsInTheRecentList()
{
    // Declared before the manager, so it is destroyed after it.
    TestHome home;
    CallManager m(fast());
    QStringList page;
    QString recordingId;
    // The page gets a mode word and an ID for the recording. The test keeps the ID, since the
    // finished recording is handed back under it.
    m.jsStartRecording = [&](const QString &mode, const QString &id) {
        page << QStringLiteral("start ") + mode;
        recordingId = id;
    };
    m.jsStopRecording = [&] { page << QStringLiteral("stop"); };
    m.jsEndCall = [&] { page << QStringLiteral("end"); };
    m.createCall();
    m.setShowRecordingPicker(true);

    m.startRecording(RecordingMode::audioOnly);
    QVERIFY(m.isRecording());
    QVERIFY(!m.showRecordingPicker());
    QCOMPARE(m.recordingMode(), RecordingMode::audioOnly);
    QCOMPARE(m.recordingStatus(), QStringLiteral("Audio Only..."));
    // Recording seconds also count ticks, 20 ms each here, so 2 comes up quickly.
    QTRY_VERIFY_WITH_TIMEOUT(m.recordingSeconds() >= 2, 2000);
    QCOMPARE(m.formattedRecordingDuration(), CallManager::formatMinutesSeconds(m.recordingSeconds()));

    m.stopRecording();
    QVERIFY(!m.isRecording());
    QCOMPARE(m.recordingStatus(), QStringLiteral("Processing..."));
    QVariantMap data;
    // The page sends the sound as base64 text; the manager decodes it to the three bytes ABC
    // compared below, which round to the 0.0MB of the status.
    data.insert(QStringLiteral("data"), QStringLiteral("QUJD"));
    data.insert(QStringLiteral("recordingId"), recordingId);
    m.handleWebEvent(QStringLiteral("recordingComplete"), data);
    QTRY_COMPARE(m.recordingStatus(), QStringLiteral("Saved 0.0MB"));
    QCOMPARE(m.recordingData().value_or(QByteArray()), QByteArray("ABC"));
    const QString saved = m.savedRecordingPath().value_or(QString());
    QVERIFY(saved.startsWith(CallManager::callsDirectory() + QStringLiteral("/call_")));
    // Waited for, not compared at once, because the list may be updated after the status.
    QTRY_COMPARE(m.recentRecordings().size(), 1);
    QCOMPARE(m.recentRecordings().first().path, saved);

    // With the recording held the reset waits the long delay, and it leaves
    // the recent list alone.
    m.endCall();
    // Just one stop: ending a call whose recording was already stopped does not stop the page
    // again. Audio only reaches the page as "mixed".
    QCOMPARE(page, QStringList({QStringLiteral("start mixed"), QStringLiteral("stop"), QStringLiteral("end")}));
    // 180 ms is past the short reset of 60 ms but far from the long one of 5000 ms.
    QTest::qWait(3 * fast().resetDelayMs);
    QCOMPARE(m.callState(), CallState::ended);
    QVERIFY(m.recordingData());
    QCOMPARE(m.recentRecordings().size(), 1);
}

void TestCallManager::endCallStopsARunningFilm()
{
    TestHome home;
    CallManager m(fast());
    QStringList page;
    // Takes the start request and does nothing, as the page never answers with sound in this test.
    m.jsStartRecording = [](const QString &, const QString &) {};
    m.jsStopRecording = [&] { page << QStringLiteral("stop"); };
    m.jsEndCall = [&] { page << QStringLiteral("end"); };
    QWidget panel;
    panel.resize(120, 200);
    // A film of nothing but one flat colour is no film: the panel shows something.
    (new QLabel(QStringLiteral("Anna"), &panel))->move(10, 10);
    panel.show();
    m.callPanel = &panel;
    m.createCall();
    m.startRecording(RecordingMode::guestVideo);
    QVERIFY(m.callRecorder()->isRecording());
    // Gives the recorder time to take pictures of the panel before the call ends.
    QTest::qWait(150);

    m.endCall();
    QVERIFY(!m.isRecording());
    // The page must hear stop before end, while it still has the call whose sound it would hand
    // over.
    QCOMPARE(page, QStringList({QStringLiteral("stop"), QStringLiteral("end")}));
    // The film is finished after the page had its chance to send audio; the
    // short reset applies since no recording was held when the call ended.
    QTRY_COMPARE_WITH_TIMEOUT(m.callState(), CallState::idle, 2000);
    // The page has sent no sound yet: the film is kept silent, and says its
    // sound is still to come.
    QTRY_VERIFY_WITH_TIMEOUT(m.recordingStatus().startsWith(QStringLiteral("Film saved silent")), 10000);
    QVERIFY(!m.callRecorder()->isRecording());
    QTRY_COMPARE(m.recentRecordings().size(), 1);
    const RecentRecording film = m.recentRecordings().first();
    QCOMPARE(film.path, m.savedRecordingPath().value_or(QString()));
    QVERIFY(film.path.endsWith(QStringLiteral("/video.mp4")));
    QVERIFY(film.thumbnailPath);
    QFile file(film.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bytes held for posting and the saved film must be the same.
    QCOMPARE(file.readAll(), m.recordingData().value_or(QByteArray()));
}

// The page's End leaves the call without the panel's reset: the next call,
// joined from a link, must not offer the old film to post.
void TestCallManager::aNewCallStartsWithoutTheLastRecording()
{
    TestHome home;
    CallManager m(fast());
    QString recordingId;
    m.jsStartRecording = [&](const QString &, const QString &id) { recordingId = id; };
    m.jsStopRecording = [] {};
    m.createCall();
    m.startRecording(RecordingMode::audioOnly);
    // Stopped before the page reports, the order in which a real recording finishes.
    m.stopRecording();
    m.handleWebEvent(QStringLiteral("recordingComplete"),
                     {{QStringLiteral("data"), QStringLiteral("QUJD")}, {QStringLiteral("recordingId"), recordingId}});
    QTRY_COMPARE(m.recordingStatus(), QStringLiteral("Saved 0.0MB"));
    m.handleWebEvent(QStringLiteral("disconnected"), {});
    // Past the short reset delay, to show that the disconnect cleared nothing by itself and that
    // joinCall below has to do it.
    QTest::qWait(3 * fast().resetDelayMs);

    m.joinCall(QStringLiteral("next-call"));
    QCOMPARE(m.callState(), CallState::waiting);
    QVERIFY(!m.recordingData());
    QVERIFY(!m.recordingThumbnail());
    QVERIFY(!m.savedRecordingPath());
    QCOMPARE(m.recordingStatus(), QString());
    QVERIFY(!m.postedFloopURL());
    QVERIFY(!m.isPosting());
    QCOMPARE(m.recentRecordings().size(), 1); // the saved file stays listed

    // A film still being finished when the next call starts is saved and
    // listed, but not shown as the new call's.
    QWidget panel;
    panel.resize(120, 200);
    (new QLabel(QStringLiteral("Anna"), &panel))->move(10, 10);
    panel.show();
    m.callPanel = &panel;
    m.startRecording(RecordingMode::guestVideo);
    QVERIFY(m.callRecorder()->isRecording());
    QTest::qWait(150);
    // The new call follows with no event loop run in between, so the 50 ms finish delay cannot
    // have passed and the film is certain to end under the next call.
    m.stopRecording();
    m.createCall();
    QTRY_VERIFY_WITH_TIMEOUT(!m.callRecorder()->isRecording(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m.recentRecordings().size(), 2, 10000);
    // Leaves room for a late result to arrive, so that the empty status and data below are not
    // just checked too early.
    QTest::qWait(3 * fast().recording.finishDelayMs);
    QCOMPARE(m.recordingStatus(), QString());
    QVERIFY(!m.recordingData());
    QVERIFY(!m.savedRecordingPath());
}

// Rows with accepted false leave event and data empty, as the test returns before comparing them.
void TestCallManager::pageBodies_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("data");
    // Text data is put under the key "data", next to the thumbnail and mode from the top level of
    // the message.
    QTest::newRow("text data, thumbnail and mode")
        << R"({"event":"recordingComplete","data":"QUJD","thumbnail":"/9j/","mode":"mixed"})" << true
        << "recordingComplete" << R"({"data":"QUJD","mode":"mixed","thumbnail":"/9j/"})";
    QTest::newRow("number data is dropped")
        << R"({"event":"recordingComplete","data":12,"mode":"mixed"})" << true << "recordingComplete"
        << R"({"mode":"mixed"})";
    // An object's fields are taken over one by one instead of being nested under "data". The outer
    // mode then replaces the inner one, while n stays.
    QTest::newRow("object data, own mode wins")
        << R"({"event":"e","data":{"mode":"inner","n":1},"mode":"outer"})" << true << "e"
        << R"({"mode":"outer","n":1})";
    QTest::newRow("no data") << R"({"event":"connected"})" << true << "connected" << "{}";
    QTest::newRow("non-text mode ignored") << R"({"event":"x","mode":5,"thumbnail":null})" << true << "x" << "{}";
    QTest::newRow("event not text") << R"({"event":1})" << false << "" << "";
    QTest::newRow("no event") << R"({"data":"x"})" << false << "" << "";
    QTest::newRow("not an object") << R"("connected")" << false << "" << "";
}

void TestCallManager::pageBodies()
{
    QFETCH(QString, body);
    QFETCH(bool, accepted);
    QFETCH(QString, event);
    QFETCH(QString, data);
    // Wrapped in an array so that a bare value such as "connected" parses too, and the parser is
    // handed the value itself.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body.toUtf8() + "]");
    const auto parsed = CallWebView::eventFromBody(doc.array().at(0));
    QCOMPARE(bool(parsed), accepted);
    if (!parsed)
        return;
    QCOMPARE(parsed->first, event);
    // QJsonObject keeps its keys sorted, so the compact text can be compared whatever order the
    // fields were added in; the expected rows list their keys in that order.
    QCOMPARE(QJsonDocument(QJsonObject::fromVariantMap(parsed->second)).toJson(QJsonDocument::Compact),
             data.toUtf8());
}

void TestCallManager::callIdInjection()
{
    // The page carries the marker twice, to show that each place gets the constant and not just
    // the first.
    const QString marker = CallWebView::stateMarker;
    const QString page = QStringLiteral("<script>\n") + marker + QStringLiteral("\nvar a;\n") + marker
        + QStringLiteral("\n</script>");
    const QString out = CallWebView::injectCallID(page, QStringLiteral("ab'c"));
    QCOMPARE(out.count(QStringLiteral("const INJECTED_CALL_ID = \"ab\\u0027c\";\n") + marker), 2);
    QCOMPARE(out.count(marker), 2);

    // An ID from a link cannot close the literal or the script element.
    const QString hostile = CallWebView::injectCallID(marker, QStringLiteral("x\";alert(1)</script><b>"));
    QCOMPARE(hostile,
             QStringLiteral("const INJECTED_CALL_ID = \"x\\\";alert(1)\\u003c/script\\u003e\\u003cb\\u003e\";\n")
                 + marker);

    // A page without the marker comes back unchanged.
    QCOMPARE(CallWebView::injectCallID(QStringLiteral("<p>no marker</p>"), QStringLiteral("id")),
             QStringLiteral("<p>no marker</p>"));
}

void TestCallManager::jsStringLiterals_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");
    QTest::newRow("plain") << "mixed" << "\"mixed\"";
    // Both kinds of quote are escaped, so the literal holds whichever quote surrounds it.
    QTest::newRow("quotes") << "it's \"x\"" << "\"it\\u0027s \\\"x\\\"\"";
    QTest::newRow("backslash and line feed") << "a\\b\nc" << "\"a\\\\b\\nc\"";
    // U+2028 is legal inside JSON text but ended a line in older JavaScript, which would break the
    // literal, so it is escaped like a control character.
    QTest::newRow("control and separators") << QString(QChar(0x01)) + QChar(0x2028) << "\"\\u0001\\u2028\"";
    QTest::newRow("script end") << "</script>" << "\"\\u003c/script\\u003e\"";
}

void TestCallManager::jsStringLiterals()
{
    QFETCH(QString, text);
    QFETCH(QString, literal);
    QCOMPARE(BridgedWebPage::jsString(text), literal);
    // Whatever goes in is a valid JSON string that reads back as the same text.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + literal.toUtf8() + "]");
    // Guards against escapes that look right but change the text the page receives.
    QCOMPARE(doc.array().at(0).toString(), text);
}

void TestCallManager::ownOrigin_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("own");
    QTest::newRow("same") << "https://signal.example.test" << "https://signal.example.test/" << true;
    // Port 443 is the default for https, so naming it must not make a different origin.
    QTest::newRow("explicit default port")
        << "https://signal.example.test" << "https://signal.example.test:443/" << true;
    QTest::newRow("loopback port") << "http://127.0.0.1:4000" << "http://127.0.0.1:4000/" << true;
    // Scheme, host and port must all agree; this row and the next two change one of them each.
    QTest::newRow("other port") << "http://127.0.0.1:4000" << "http://127.0.0.1:4001/" << false;
    QTest::newRow("other host") << "https://signal.example.test" << "https://evil.example.test/" << false;
    QTest::newRow("other scheme") << "https://signal.example.test" << "http://signal.example.test/" << false;
    // An empty base matches nothing, so without a configured address no origin counts as the
    // program's own.
    QTest::newRow("no base") << "" << "https://signal.example.test/" << false;
}

void TestCallManager::ownOrigin()
{
    QFETCH(QString, base);
    QFETCH(QString, origin);
    QFETCH(bool, own);
    QCOMPARE(BridgedWebPage::isSameOrigin(QUrl(base), QUrl(origin)), own);
}

// Supplies main() with the application object the widget tests need. The moc file is included
// after it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestCallManager)
#include "tst_callmanager.moc"
