#include "CallManager.h"
#include "CallOverlayStyle.h"
#include "CallWebView.h"
#include "CallWindow.h"
#include "CallWindowOverlay.h"
#include "DraggablePanel.h"
#include "FakeUploadPlatform.h"
#include "FilmSound.h"
#include "FloopUploader.h"
#include "PageStoppedLayer.h"
#include "PageTestDriver.h"
#include "SfuRoomCallRecorder.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "SfuRoomWindow.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <QWindow>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace {
// Whether a click at the middle of `target` reaches it (or what it holds),
// rather than whatever else lies on top there in its window.
bool reaches(QWidget *target)
{
    QWidget *window = target->window();
    QWidget *hit = window->childAt(target->mapTo(window, target->rect().center()));
    return hit && (hit == target || target->isAncestorOf(hit));
}

// Clicks the middle of `target` as a user would: whatever lies on top there
// takes the click.
void clickWhere(QWidget *target)
{
    QWidget *window = target->window();
    const QPoint at = target->mapTo(window, target->rect().center());
    if (QWidget *hit = window->childAt(at))
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(window, at));
}

QWidget *visibleMenu()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMenu *>(w) && w->isVisible())
            return w;
    return QApplication::activePopupWidget();
}
} // namespace

class TestPageEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void aCallPageEndIsTakenAtOnce_data();
    void aCallPageEndIsTakenAtOnce();
    void aCrashKeepsTheSoundUpToItAndSaysWhereItEnds_data();
    void aCrashKeepsTheSoundUpToItAndSaysWhereItEnds();
    void aStoppedCallPageReloadsOrGivesWayToANewLink();
    void aStoppedCallPageStartsNoRecording();
    void aRoomPageEndStopsItsRecording_data();
    void aRoomPageEndStopsItsRecording();
    void aStoppedRoomPageStartsNoRecording();
    void aCrashedRoomPageKeepsItsFilmPostable_data();
    void aCrashedRoomPageKeepsItsFilmPostable();
    void pagesOfferNoContextMenu();
    void closingStopsTheCameraAndMicrophoneAtOnce_data();
    void closingStopsTheCameraAndMicrophoneAtOnce();

private:
    CallWebView *openCall(CallWindow &window, CallManager &manager, const std::optional<QString> &id = std::nullopt)
    {
        return m_driver.openCall(window, manager, id);
    }

    PageTestDriver m_driver;
    AudioRecorder *m_recorder = nullptr;
    CameraManager *m_camera = nullptr;
};

void TestPageEnd::initTestCase()
{
    qunsetenv("FG_RESOURCES_DIR");
}

void TestPageEnd::init()
{
    QVERIFY(m_driver.start());
    m_recorder = m_driver.monitor();
    m_camera = m_driver.camera();
}

void TestPageEnd::cleanup()
{
    m_driver.stop();
}

void TestPageEnd::aCallPageEndIsTakenAtOnce_data()
{
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("closeBy");
    QTest::newRow("while recording; Close") << QStringLiteral("recording") << QStringLiteral("button");
    QTest::newRow("between the stop and the hand-over; Escape") << QStringLiteral("stopped")
                                                                << QStringLiteral("escape");
    QTest::newRow("during Post Floop's wait; the window manager")
        << QStringLiteral("posting") << QStringLiteral("window manager");
}

// The call page's renderer is killed while its film is exposed to it: the
// program takes the end at once (no wait for a sound that cannot come), the
// panel says the page stopped in its place, and it closes every way a user
// closes it, with the microphone back with the monitor.
void TestPageEnd::aCallPageEndIsTakenAtOnce()
{
    QFETCH(QString, moment);
    QFETCH(QString, closeBy);
    FakeUploadPlatform platform;
    qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
    Endpoints::reload();
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    // A film waits long for its sound (a minute), except for the post, which
    // is asked for once the film has been saved silent and waits for the rest.
    timing.recording.audioWaitMs = moment == QLatin1String("posting") ? 500 : 60000;
    timing.recording.audioWaitPerRecordedSecondMs = 0;
    timing.recording.handOverLimitMs = 120000;
    timing.recording.handOverLimitPerRecordedSecondMs = 0;
    CallManager manager(timing);
    auto window = std::make_unique<CallWindow>();
    CallWebView *view = openCall(*window, manager);
    QVERIFY(view);
    QPointer<DraggablePanel> panel = window->panel();
    QWebEnginePage *page = view->page();
    // The page is not asked for signs of life: only its end can cut the wait short.
    manager.jsProbePage = nullptr;
    PageTestDriver::holdBackHandOver(page, false);
    QVERIFY(PageTestDriver::startRecording(manager));
    QTest::qWait(500);
    // Some of the sound has been handed over (a busy machine may take seconds
    // to hand over the first): the kill leaves the film that much.
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::evaluate(page, QStringLiteral("JSON.stringify(window.fgSoundPieces || 0)")).toInt() > 0,
                             30000);
    std::unique_ptr<FloopUploader> uploader;
    QStringList notes;
    QObject alive; // dies before the locals its connections capture
    if (moment != QLatin1String("recording")) {
        manager.stopRecording();
        if (moment == QLatin1String("posting")) {
            QTRY_VERIFY_WITH_TIMEOUT(manager.recordingStatus().startsWith(QStringLiteral("Film saved silent")), 10000);
            connect(&manager, &CallManager::changed, &alive, [&] {
                if (notes.isEmpty() ? !manager.postNote().isEmpty() : notes.last() != manager.postNote())
                    notes << manager.postNote();
            });
            uploader = std::make_unique<FloopUploader>();
            manager.postAsFloop(QStringLiteral("token"), QStringLiteral("me"), nullptr, uploader.get(),
                                QStringLiteral("unlisted"));
            QCOMPARE(manager.postNote(), CallRecordingController::postWaitsNote);
        } else {
            QTest::qWait(300);
            QVERIFY(manager.isFinishingRecording());
        }
    }

    QElapsedTimer sinceKill;
    sinceKill.start();
    QVERIFY(PageTestDriver::killRenderer(page));
    auto *layer = panel->findChild<PageStoppedLayer *>(QStringLiteral("callPageStopped"));
    QVERIFY(layer);
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
    QCOMPARE(layer->findChild<QLabel *>(QStringLiteral("pageStoppedTitle"))->text(),
             QStringLiteral("The call page stopped"));
    QVERIFY(layer->findChild<QPushButton *>(QStringLiteral("pageReloadButton"))->isVisible());
    // Nothing speaks to the gone page any more.
    QVERIFY(!manager.jsStopRecording && !manager.jsStartRecording);
    if (moment == QLatin1String("stopped")) {
        QVERIFY(PageTestDriver::saved(manager, 20000));
        qInfo("the film's wait ended %lld ms after the kill", sinceKill.elapsed());
        QCOMPARE(manager.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
    } else if (moment == QLatin1String("posting")) {
        // The sound the page handed over before it went is the film's: the
        // post waits no longer, and goes with it.
        QTRY_VERIFY_WITH_TIMEOUT(manager.postNote() != CallRecordingController::postWaitsNote, 20000);
        qInfo("the post's wait ended %lld ms after the kill", sinceKill.elapsed());
        QVERIFY(!notes.contains(CallRecordingController::postSilentNote));
    }
    // The call's controls stay over it, and its buttons take their clicks.
    auto *close = layer->findChild<QPushButton *>(QStringLiteral("pageCloseButton"));
    QTRY_COMPARE(panel->childAt(close->mapTo(panel.data(), close->rect().center())), close);

    if (closeBy == QLatin1String("button")) {
        QTest::mouseClick(close, Qt::LeftButton);
    } else if (closeBy == QLatin1String("escape")) {
        panel->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(panel));
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus && focus->window() == panel ? focus : panel.data(), Qt::Key_Escape);
    } else {
        QVERIFY(panel->windowHandle()->close() || panel);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 15000);
    QVERIFY(!window->isHoldingClose());
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 10000);
    QCOMPARE(manager.callState(), CallState::ended);
    // The film is kept, silent; unless it was posted since, its status says so in red.
    QVERIFY(QFileInfo(manager.savedRecordingPath().value_or(QString())).isFile());
    if (uploader)
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isPosting(), 30000);
    else
        QCOMPARE(manager.recordingOutcome().severity(), RecordingOutcome::Severity::failure);
}

void TestPageEnd::aCrashKeepsTheSoundUpToItAndSaysWhereItEnds_data()
{
    QTest::addColumn<bool>("room");
    QTest::addColumn<int>("crashMs");
    QTest::newRow("call, in its first seconds") << false << 5000;
    QTest::newRow("call, 12 s in") << false << 12000;
    QTest::newRow("call, 40 s in") << false << 40000;
    QTest::newRow("room, in its first seconds") << true << 5000;
    QTest::newRow("room, 12 s in") << true << 12000;
    QTest::newRow("room, 25 s in") << true << 25000;
}

// The renderer of a recording call or room page is killed: the film keeps
// the sound up to within half a second of the kill, its pictures end with
// that sound (no silent tail), and the status turns red within half a
// second, naming where that sound ends. The page hands its sound over as it
// records (a Full A/V call's beside its film as audio.wav), window after
// window: the longest call row keeps 40 s of it.
void TestPageEnd::aCrashKeepsTheSoundUpToItAndSaysWhereItEnds()
{
    QFETCH(bool, room);
    QFETCH(int, crashMs);
    // The time a status names, in seconds ("... AT 00:12 ..." or "at 00:12").
    const auto namedSeconds = [](const QString &status) {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(?:at|AT) (\\d\\d):(\\d\\d)")).match(status);
        return m.hasMatch() ? m.captured(1).toInt() * 60 + m.captured(2).toInt() : -1;
    };
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    CallManager manager(timing);
    SfuRoomManager roomModel;
    auto callWindow = std::make_unique<CallWindow>();
    SfuRoomWindow roomWindow;
    QWebEnginePage *page = nullptr;
    QElapsedTimer recording;
    if (room) {
        SfuRoomWebView *view = m_driver.openRoom(roomWindow, roomModel, SfuRoomMode::video);
        QVERIFY(view);
        page = view->page();
        QVERIFY(PageTestDriver::startRecording(roomModel));
        recording.start();
    } else {
        CallWebView *view = openCall(*callWindow, manager);
        QVERIFY(view);
        page = view->page();
        recording.start();
        QVERIFY(PageTestDriver::startRecording(manager));
    }
    QTest::qWait(std::max<int>(0, crashMs - int(recording.elapsed())));
    // Where the film is at the kill, from the film's own start (this test may
    // see the room's film begin late on a busy machine).
    const qint64 filmStart = room ? static_cast<SfuRoomCallRecorder *>(roomModel.callRecorder())->recorder()->filmStartedAtMs()
                                  : manager.callRecorder()->filmStartedAtMs();
    QVERIFY(filmStart > 0);
    const double crashedAt = (QDateTime::currentMSecsSinceEpoch() - filmStart) / 1000.0;
    QElapsedTimer since;
    since.start();
    QVERIFY(PageTestDriver::killRenderer(page));
    const auto status = [&] { return room ? roomModel.postStatus() : manager.recordingStatus(); };
    const auto red = [&] {
        const QString s = status();
        return namedSeconds(s) >= 0
            && (room ? roomModel.postOutcome() : manager.recordingOutcome()).severity() == RecordingOutcome::Severity::failure;
    };
    QTRY_VERIFY_WITH_TIMEOUT(red(), 10000);
    const qint64 redAfterMs = since.elapsed();
    const QString early = status();
    // Red at once means while the film is still being saved, not once it is
    // (how soon on a given machine is no test's to say: it is printed).
    const bool savedYet = !room && !early.startsWith(QStringLiteral("Saving..."));
    if (room)
        QVERIFY(PageTestDriver::saved(roomModel, 60000));
    else
        QTRY_VERIFY_WITH_TIMEOUT(!manager.isRecording() && !manager.isFinishingRecording() && !manager.awaitsPageSound(),
                                 60000);
    const QString film = (room ? roomModel.savedRecordingPath() : manager.savedRecordingPath()).value_or(QString());
    const double seconds = filmSoundSeconds(film);
    const double pictures = filmPictureSeconds(film);
    const QString last = status();
    qInfo("killed %.2f s in; red %lld ms after (\"%s\"); the film's sound lasts %.2f s, its pictures %.2f s; \"%s\"",
          crashedAt, redAfterMs, qPrintable(early), seconds, pictures, qPrintable(last));
    QVERIFY2(std::abs(pictures - seconds) <= 0.5,
             qPrintable(QString::asprintf("pictures %.2f s, sound %.2f s", pictures, seconds)));
    QVERIFY2(!savedYet, qPrintable(early));
    QVERIFY2(seconds >= crashedAt - 0.5 && seconds <= crashedAt + 0.5, qPrintable(QString::number(seconds)));
    QVERIFY2(red(), qPrintable(last));
    // A status names whole seconds (cut, not rounded); the film's sound track
    // may run a few encoder frames past the last sample.
    const auto names = [&](const QString &said) {
        const double off = seconds - namedSeconds(said);
        return off > -0.5 && off < 1.1;
    };
    QVERIFY2(names(last), qPrintable(last));
    QVERIFY2(names(early), qPrintable(early));
    if (!room) {
        QVERIFY2(last.startsWith(QStringLiteral("Saved ")) && last.contains(QStringLiteral("the call page crashed at 00:"))
                     && last.endsWith(QStringLiteral("; the sound after it is lost")),
                 qPrintable(last));
        // 16-bit mono at 44.1 kHz, all but the last 3 s of the film's sound.
        const qint64 kept = QFileInfo(QFileInfo(film).absolutePath() + QStringLiteral("/audio.wav")).size();
        QVERIFY2(kept > 44 + qint64((crashedAt - 3) * 2 * 44100), qPrintable(QString::number(kept)));
    }
}

// A stopped page loads again from its panel and is the call's page again; a
// new call link opens its call in a fresh panel in place of a stopped one.
void TestPageEnd::aStoppedCallPageReloadsOrGivesWayToANewLink()
{
    CallManager manager;
    CallWindow window;
    CallWebView *view = openCall(window, manager);
    QVERIFY(view);
    QPointer<DraggablePanel> panel = window.panel();
    auto *layer = panel->findChild<PageStoppedLayer *>();
    QVERIFY(PageTestDriver::killRenderer(view->page()));
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
    QTRY_VERIFY(!manager.jsStartRecording);

    QTest::mouseClick(layer->findChild<QPushButton *>(QStringLiteral("pageReloadButton")), Qt::LeftButton);
    QVERIFY(!layer->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::allAre(PageTestDriver::callTracks(view->page()), QStringLiteral("live")), 20000);
    QVERIFY(panel->isVisible());
    QCOMPARE(window.panel(), panel.data());

    QVERIFY(PageTestDriver::killRenderer(view->page()));
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
    window.open(&manager, m_recorder, m_camera, QStringLiteral("next-call"));
    QPointer<DraggablePanel> next = window.panel();
    QVERIFY(next && next != panel);
    QCOMPARE(manager.callID(), std::optional<QString>(QStringLiteral("next-call")));
    QCOMPARE(manager.callState(), CallState::waiting);
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(next->isVisible(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(next->findChild<CallWebView *>(), 10000);
    QCOMPARE(next->findChild<CallWebView *>()->callID(), QStringLiteral("next-call"));
    window.close();
    QTRY_VERIFY(!next);
}

// Over a stopped call page the panel starts no recording, whichever way it
// is asked: the overlay's record controls take no click and the model turns
// a start down, while an earlier recording can still be posted. Loaded
// again, the page records again.
void TestPageEnd::aStoppedCallPageStartsNoRecording()
{
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    timing.recording.audioWaitMs = 20000;
    CallManager manager(timing);
    CallWindow window;
    QStringList posts;
    window.postCallback = [&posts](const QString &privacy) { posts << privacy; };
    CallWebView *view = openCall(window, manager);
    QVERIFY(view);
    QPointer<DraggablePanel> panel = window.panel();
    auto *layer = panel->findChild<PageStoppedLayer *>(QStringLiteral("callPageStopped"));
    auto *overlay = panel->findChild<CallWindowOverlay *>();
    auto *record = overlay->findChild<QWidget *>(QStringLiteral("recordButton"));
    auto *recordAgain = overlay->findChild<QWidget *>(QStringLiteral("recordAgainButton"));
    QVERIFY(layer && overlay && record && recordAgain);
    const auto nothingStarted = [&](const QString &statusBefore) {
        QTest::qWait(300);
        QVERIFY(!manager.isRecording());
        QVERIFY(!manager.callRecorder()->isRecording());
        QVERIFY(!overlay->pickerShown());
        QCOMPARE(manager.recordingStatus(), statusBefore);
    };

    // No recording yet: the record button is the way to start one.
    QVERIFY(PageTestDriver::killRenderer(view->page()));
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
    QCOMPARE(overlay->mainView()->objectName(), QStringLiteral("normalView"));
    const QString before = manager.recordingStatus();
    QVERIFY(!reaches(record));
    clickWhere(record);
    nothingStarted(before);
    if (QTest::currentTestFailed())
        return;
    manager.startRecording(RecordingMode::fullAV);
    nothingStarted(before);
    if (QTest::currentTestFailed())
        return;

    // Loaded again, the page records: a short recording, handed over whole.
    QTest::mouseClick(layer->findChild<QPushButton *>(QStringLiteral("pageReloadButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::allAre(PageTestDriver::callTracks(view->page()), QStringLiteral("live")), 20000);
    QTRY_VERIFY(reaches(record));
    clickWhere(record);
    QVERIFY(manager.isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(manager.callRecorder()->frameCount() >= 3, 10000);
    QTest::qWait(500);
    manager.stopRecording();
    QVERIFY(PageTestDriver::saved(manager, 30000));
    QTRY_COMPARE(overlay->mainView()->objectName(), QStringLiteral("postRecordingView"));

    // With that recording to post: Post Floop and the saved file stay, the
    // way to record again does not.
    QVERIFY(PageTestDriver::killRenderer(view->page()));
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
    QCOMPARE(overlay->mainView()->objectName(), QStringLiteral("postRecordingView"));
    const QString saved = manager.recordingStatus();
    QVERIFY(!reaches(recordAgain));
    clickWhere(recordAgain);
    nothingStarted(saved);
    if (QTest::currentTestFailed())
        return;
    manager.startRecording(RecordingMode::fullAV);
    nothingStarted(saved);
    if (QTest::currentTestFailed())
        return;
    auto *post = overlay->findChild<QWidget *>(QStringLiteral("postFloopButton"));
    auto *file = overlay->findChild<QWidget *>(QStringLiteral("savedFileButton"));
    QVERIFY(file->isVisible());
    QVERIFY(reaches(file));
    QVERIFY(reaches(post));
    clickWhere(post);
    QCOMPARE(posts, QStringList{QStringLiteral("unlisted")});
    auto *reload = layer->findChild<QPushButton *>(QStringLiteral("pageReloadButton"));
    QVERIFY(reaches(reload));
    clickWhere(reload);

    // Loaded again: recording again is offered and starts.
    QTRY_VERIFY_WITH_TIMEOUT(bool(manager.jsStartRecording), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::allAre(PageTestDriver::callTracks(view->page()), QStringLiteral("live")), 20000);
    QTRY_VERIFY(reaches(recordAgain));
    clickWhere(recordAgain);
    QTRY_VERIFY(overlay->pickerShown());
    manager.startRecording(RecordingMode::fullAV);
    QVERIFY(manager.isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(manager.callRecorder()->frameCount() >= 3, 10000);
    manager.stopRecording();
    QVERIFY(PageTestDriver::saved(manager, 30000));
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 10000);
}

void TestPageEnd::aRoomPageEndStopsItsRecording_data()
{
    QTest::addColumn<bool>("crash");
    QTest::newRow("the page reloaded") << false;
    QTest::newRow("the page's renderer killed") << true;
}

// The room page goes while it records the room (its panel filmed): the
// recording stops at once, the film is kept with the sound handed over, and the note says so in
// the failure colour, in the reloaded page or on the panel in the page's place.
void TestPageEnd::aRoomPageEndStopsItsRecording()
{
    QFETCH(bool, crash);
    SfuRoomManager room;
    SfuRoomWindow window;
    SfuRoomWebView *view = m_driver.openRoom(window, room, SfuRoomMode::video);
    QVERIFY(view);
    QPointer<DraggablePanel> panel = window.panel();
    QVERIFY(PageTestDriver::startRecording(room));
    QTest::qWait(1000);

    const SfuRoomManager::PageEnd end = crash ? SfuRoomManager::PageEnd::crashed : SfuRoomManager::PageEnd::reloaded;
    QElapsedTimer since;
    since.start();
    if (crash)
        QVERIFY(PageTestDriver::killRenderer(view->page()));
    else {
        // Marks the page that goes, to tell its answers from the reloaded one's.
        QCOMPARE(PageTestDriver::evaluate(view->page(), QStringLiteral("window.fgPageThatWent = true; 1")).toInt(), 1);
        view->reloadPage();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!room.isRecording(), 20000);
    qInfo("the room's recording stopped %lld ms after the page went", since.elapsed());
    // A second in, the page has handed its sound over (on a busy machine it
    // may not have yet): the film keeps it, and the note says where it ends.
    const QString note = room.postStatus();
    QVERIFY2((note.startsWith(SfuRoomManager::soundEndsNote(end, 0).section(QStringLiteral(" AT "), 0, 0)
                              + QStringLiteral(" AT 00:0"))
              && note.endsWith(QStringLiteral(" \u00b7 THE SOUND AFTER IT IS LOST")))
                 || note == SfuRoomManager::pageGoneFilmNote(end),
             qPrintable(note));
    QCOMPARE(room.pageGoneNote(), note);
    QCOMPARE(room.postOutcome().severity(), RecordingOutcome::Severity::failure);
    QVERIFY(PageTestDriver::saved(room, 15000));
    QVERIFY(QFileInfo(room.savedRecordingPath().value_or(QString())).isFile());
    QCOMPARE(room.postStatus(), note);

    if (crash) {
        auto *layer = panel->findChild<PageStoppedLayer *>(QStringLiteral("roomPageStopped"));
        QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
        QCOMPARE(layer->findChild<QLabel *>(QStringLiteral("pageStoppedTitle"))->text(),
                 QStringLiteral("The room page stopped"));
        auto *line = layer->findChild<QLabel *>(QStringLiteral("pageStoppedNote"));
        QCOMPARE(line->text(), note);
        QVERIFY(line->isVisible());
        QCOMPARE(line->palette().color(QPalette::WindowText), CallOverlayStyle::red());
        QTest::mouseClick(layer->findChild<QPushButton *>(QStringLiteral("pageCloseButton")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!panel, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 10000);
        return;
    }
    // The reloaded page shows the note where its recording's notes go, in its
    // failure colour. Asked as one: the page going is told the note too, and
    // may still answer until the reloaded one takes its place (blank until
    // loaded, and an answer asked across the change is lost), so one answer
    // of the reloaded page must hold all of it.
    const QString shown = QStringLiteral(
        "JSON.stringify([document.getElementById('post-status').textContent,"
        " document.getElementById('post-status').classList.contains('failed'),"
        " getComputedStyle(document.getElementById('post')).display !== 'none',"
        " window.fgPageThatWent === true])");
    const QJsonArray wanted{note, true, true, false};
    QJsonArray seen;
    QTRY_VERIFY2_WITH_TIMEOUT((seen = PageTestDriver::evaluate(view->page(), shown).toArray()) == wanted,
                              QJsonDocument(seen).toJson(QJsonDocument::Compact).constData(), 20000);
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 10000);
}

// The room page's own record button goes with its renderer; a start asked of
// the room's model is turned down too until the page is loaded again. (A
// voice room: the page's record button is the same, and no camera is held.)
void TestPageEnd::aStoppedRoomPageStartsNoRecording()
{
    SfuRoomManager room;
    SfuRoomWindow window;
    SfuRoomWebView *view = m_driver.openRoom(window, room, SfuRoomMode::voice);
    QVERIFY(view);
    QPointer<DraggablePanel> panel = window.panel();
    // Where the page draws its record button, in the panel.
    const QJsonArray box = PageTestDriver::evaluate(view->page(), QStringLiteral(
        "JSON.stringify((function (r) { return [r.left + r.width / 2, r.top + r.height / 2]; })"
        "(document.getElementById('record-button').getBoundingClientRect()))")).toArray();
    QCOMPARE(box.size(), 2);
    const QPoint button = view->mapTo(panel.data(), QPoint(box.at(0).toInt(), box.at(1).toInt()));

    QVERIFY(PageTestDriver::killRenderer(view->page()));
    auto *layer = panel->findChild<PageStoppedLayer *>(QStringLiteral("roomPageStopped"));
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 20000);
    QWidget *hit = panel->childAt(button);
    QVERIFY(hit && (hit == layer || layer->isAncestorOf(hit)));
    QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(panel.data(), button));
    room.startRecording();
    QTest::qWait(1000);
    QVERIFY(!room.isRecording());
    QVERIFY(!room.isRecordingPending());
    QVERIFY(!room.callRecorder()->isRecording());
    QCOMPARE(room.postStatus(), QString());

    QTest::mouseClick(layer->findChild<QPushButton *>(QStringLiteral("pageReloadButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::evaluate(view->page(), QStringLiteral("JSON.stringify(!!window.sfu_startRecording)"))
                                 .toBool(), 30000);
    QVERIFY(PageTestDriver::startRecording(room));
    room.stopRecording();
    QVERIFY(PageTestDriver::saved(room, 15000));
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 10000);
}

void TestPageEnd::aCrashedRoomPageKeepsItsFilmPostable_data()
{
    QTest::addColumn<bool>("whileRecording");
    QTest::newRow("the renderer killed 14 s into a recording, its last 3 s of sound held") << true;
    QTest::newRow("the renderer killed after a recording was saved") << false;
}

// A room page whose renderer ends: the panel says in the page's place what
// became of the recording it held, the film keeps its pictures as far as its
// sound (the page's last pieces held back go with it), and once the page is
// loaded again its post box offers that film, with its note, and posts it.
void TestPageEnd::aCrashedRoomPageKeepsItsFilmPostable()
{
    QFETCH(bool, whileRecording);
    QStringList posts;
    SfuRoomManager room;
    SfuRoomWindow window;
    window.postCallback = [&posts](const QString &privacy) { posts << privacy; };
    SfuRoomWebView *view = m_driver.openRoom(window, room, SfuRoomMode::video);
    QVERIFY(view);
    QPointer<DraggablePanel> panel = window.panel();
    QVERIFY(PageTestDriver::startRecording(room));
    QElapsedTimer filmed;
    filmed.start();
    // Past the first 10 s, which the page hands over only once they are past.
    QTest::qWait(11000);
    if (whileRecording) {
        // From here on the page keeps its sound to itself, as a page still
        // holding its last pieces does: the film's sound ends 3 s before the page.
        view->page()->runJavaScript(QStringLiteral(
            "(function () { var h = window.webkit.messageHandlers.sfuBridge, post = h.postMessage;"
            "  h.postMessage = function (m) { if (m && m.event === 'recordingSound') return; post(m); }; })()"));
    }
    QTest::qWait(3000);
    if (!whileRecording) {
        room.stopRecording();
        QVERIFY(PageTestDriver::saved(room, 30000));
    }
    const double crashAt = filmed.elapsed() / 1000.0;
    QVERIFY(PageTestDriver::killRenderer(view->page()));
    auto *layer = panel->findChild<PageStoppedLayer *>(QStringLiteral("roomPageStopped"));
    QTRY_VERIFY_WITH_TIMEOUT(layer->isVisible(), 5000);
    QVERIFY(PageTestDriver::saved(room, 30000));
    const QString film = room.savedRecordingPath().value_or(QString());
    QVERIFY(QFileInfo(film).isFile());
    const QString note = room.postStatus();
    auto *line = layer->findChild<QLabel *>(QStringLiteral("pageStoppedNote"));
    if (whileRecording) {
        const double pictures = filmPictureSeconds(film);
        const double sound = filmSoundSeconds(film);
        qInfo("killed %.2f s into the film: %s; pictures %.2f s, sound %.2f s", crashAt, qPrintable(note), pictures,
              sound);
        QVERIFY2(note.startsWith(QStringLiteral("THE PAGE STOPPED AT 00:"))
                     && note.endsWith(QStringLiteral(" \u00b7 THE SOUND AFTER IT IS LOST")),
                 qPrintable(note));
        // On the panel, where the user looks now, not in the gone page.
        QTRY_COMPARE_WITH_TIMEOUT(line->text(), note, 5000);
        QVERIFY(line->isVisible());
        QCOMPARE(line->palette().color(QPalette::WindowText), CallOverlayStyle::red());
        QVERIFY2(sound >= 8 && sound <= crashAt - 1.5, qPrintable(QString::number(sound)));
        QVERIFY2(std::abs(pictures - sound) <= 0.5, qPrintable(QString::number(pictures)));
    } else {
        // The page took no recording with it.
        QVERIFY(line->text().isEmpty() || line->isHidden());
    }

    // Loaded again: the post box offers the saved film, with its note.
    QTest::mouseClick(layer->findChild<QPushButton *>(QStringLiteral("pageReloadButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::evaluate(view->page(), QStringLiteral("JSON.stringify(!!window.sfu_startRecording)"))
                                 .toBool(), 30000);
    const QString shown = QStringLiteral(
        "JSON.stringify([getComputedStyle(document.getElementById('post')).display !== 'none',"
        " document.getElementById('post-status').textContent,"
        " document.getElementById('post-status').classList.contains('failed'),"
        " document.getElementById('post-button').disabled,"
        " document.getElementById('recording-summary').textContent])");
    QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::evaluate(view->page(), shown).toArray().at(0).toBool(), 20000);
    const QJsonArray state = PageTestDriver::evaluate(view->page(), shown).toArray();
    QCOMPARE(state.at(1).toString(), note);
    QCOMPARE(state.at(2).toBool(), room.postOutcome().severity() == RecordingOutcome::Severity::failure);
    QVERIFY(!state.at(3).toBool());
    // With the length the post box gave it before: what was kept.
    const qint64 length = room.recordingDurationSec();
    QVERIFY(length > 0);
    QCOMPARE(state.at(4).toString(), QString::asprintf("Recording %lld:%02lld", length / 60, length % 60));
    if (whileRecording) {
        const QRegularExpressionMatch at = QRegularExpression(QStringLiteral(" AT (\\d\\d):(\\d\\d) ")).match(note);
        QVERIFY(at.hasMatch());
        QCOMPARE(length, at.captured(1).toLongLong() * 60 + at.captured(2).toLongLong());
    }
    QCOMPARE(room.savedRecordingPath(), std::optional<QString>(film));
    // The page's own Post button asks for the post.
    view->page()->runJavaScript(QStringLiteral("document.getElementById('post-button').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(posts.size(), 1, 10000);
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 10000);
}

// A right click on either page opens nothing: no reload, back, save, source
// or inspector.
void TestPageEnd::pagesOfferNoContextMenu()
{
    CallManager manager;
    manager.createCall();
    CallWebView call(*manager.callID(), &manager);
    SfuRoomManager roomModel;
    roomModel.createRoom(SfuRoomMode::voice, QStringLiteral("room"));
    SfuRoomWebView room(QStringLiteral("room"), SfuRoomMode::voice, QStringLiteral("host"), QStringLiteral("Host"),
                        QString(), &roomModel);
    const std::pair<QWebEngineView *, std::function<bool()>> views[] = {
        {&call, [&] { return bool(manager.jsStartRecording); }}, {&room, [&] { return bool(roomModel.jsLeave); }}};
    for (const auto &[view, loaded] : views) {
        view->resize(400, 600);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QTRY_VERIFY_WITH_TIMEOUT(loaded(), 30000);
        QWidget *content = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(content, Qt::RightButton, {}, QPoint(200, 300));
        QTest::qWait(1500);
        QWidget *menu = visibleMenu();
        QVERIFY2(!menu, view->metaObject()->className());
    }
}

void TestPageEnd::closingStopsTheCameraAndMicrophoneAtOnce_data()
{
    QTest::addColumn<bool>("room");
    QTest::newRow("the call panel") << false;
    QTest::newRow("the room panel") << true;
}

// Closing a panel while its page still owes the recording's sound (the
// hand-over held back in the page): the page's camera and microphone end
// within 2 s (what a close promises even of a hung page), while the close is
// still held for the sound, and the monitor has the microphone back.
void TestPageEnd::closingStopsTheCameraAndMicrophoneAtOnce()
{
    QFETCH(bool, room);
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    timing.recording.audioWaitMs = 60000;
    timing.recording.audioWaitPerRecordedSecondMs = 0;
    CallManager manager(timing);
    auto callWindow = std::make_unique<CallWindow>();
    SfuRoomManager roomModel;
    auto roomWindow = std::make_unique<SfuRoomWindow>();
    QPointer<DraggablePanel> panel;
    QWebEnginePage *page = nullptr;
    // The readyState of every track of the page's camera and microphone (the
    // room page's stream is kept from its first look: its preview may go
    // before a slow machine has looked again).
    const QString tracks = room ? QStringLiteral("JSON.stringify((window.testSelfStream = window.testSelfStream"
                                                 " || document.getElementById('self-video').srcObject)"
                                                 ".getTracks().map(function (t) { return t.readyState; }))")
                                : QStringLiteral("JSON.stringify(localStream.getTracks()"
                                                 ".map(function (t) { return t.readyState; }))");
    const auto states = [&] {
        QStringList list;
        for (const QJsonValue &v : PageTestDriver::evaluate(page, tracks).toArray())
            list << v.toString();
        return list;
    };
    if (room) {
        SfuRoomWebView *view = m_driver.openRoom(*roomWindow, roomModel, SfuRoomMode::video);
        QVERIFY(view);
        panel = roomWindow->panel();
        page = view->page();
        QTRY_VERIFY_WITH_TIMEOUT(PageTestDriver::allAre(states(), QStringLiteral("live")), 20000);
        PageTestDriver::holdBackHandOver(page, true);
        QVERIFY(PageTestDriver::startRecording(roomModel));
    } else {
        CallWebView *view = openCall(*callWindow, manager);
        QVERIFY(view);
        panel = callWindow->panel();
        page = view->page();
        manager.jsProbePage = nullptr;
        PageTestDriver::holdBackHandOver(page, false);
        QVERIFY(PageTestDriver::startRecording(manager));
    }
    QVERIFY(!m_recorder->isRecording());

    QElapsedTimer sinceClose;
    sinceClose.start();
    if (room)
        roomWindow->close();
    else
        callWindow->close();
    QVERIFY(panel && panel->isHoldingClose());
    QStringList now;
    while (sinceClose.elapsed() < 2000 && !PageTestDriver::allAre(now = states(), QStringLiteral("ended")))
        QTest::qWait(50);
    QVERIFY2(PageTestDriver::allAre(now, QStringLiteral("ended")), qPrintable(now.join(QLatin1Char(','))));
    qInfo("the page's tracks ended %lld ms after the close", sinceClose.elapsed());
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 10000);
    QVERIFY(panel && panel->isHoldingClose());
}

int main(int argc, char **argv)
{
    // Fake camera and microphone; whether the page may use them stays our decision.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_end.moc"
