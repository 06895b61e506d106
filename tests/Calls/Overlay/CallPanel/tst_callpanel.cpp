#include "AudioRecorder.h"
#include "ChatManager.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "CallManager.h"
#include "SfuRoomCallRecorder.h"
#include "CallWebView.h"
#include "CallWindowOverlay.h"
#include "CallWindow.h"
#include "CameraManager.h"
#include "DraggablePanel.h"
#include "FakeAudioBackend.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "SfuRoomWindow.h"
#include "Settings.h"
#include "WebViewModule.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

// Catches links the program hands to the desktop instead of opening a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

class TestCallPanel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void openShowsOnePanelForOneCall();
    void userCloseHandsBackAndReopenStartsAfresh();
    void closingAnEndedCallDoesNotEndItAgain();
    void joinUsesTheGivenCall();
    void overlayActionsReachTheHooks();
    void dragsOnlyOutsideWebContent_data();
    void dragsOnlyOutsideWebContent();
    void aDragIsNoClick_data();
    void aDragIsNoClick();
    void closingWhileRecordingSavesFirst_data();
    void closingWhileRecordingSavesFirst();
    void closingWhileTheSoundIsLateKeepsThePageHidden_data();
    void closingWhileTheSoundIsLateKeepsThePageHidden();
    void roomPanelOpensOverTheRoomModel();
    void aPanelClosedBeforeItShowsNeverShows();
    void pageKeepsThePanelsWindow_data();
    void pageKeepsThePanelsWindow();
    void roomLinksOpenOnlyWebAddresses_data();
    void roomLinksOpenOnlyWebAddresses();

private:
    void startMonitor();
    void send(QWidget *receiver, QEvent::Type type, QPoint local, Qt::MouseButtons buttons);

    QTemporaryDir m_noPages;
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::unique_ptr<CameraManager> m_camera;
    UrlCatcher m_catcher;
};

void TestCallPanel::initTestCase()
{
    // The panel logic does not need the call page; an empty web view keeps it quick.
    qputenv("FG_RESOURCES_DIR", m_noPages.path().toUtf8());
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_catcher, "open");
}

void TestCallPanel::cleanupTestCase()
{
    // The catcher dies with the test object, before the application: nothing may still point at it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

void TestCallPanel::init()
{
    m_home = std::make_unique<TestHome>();
    qputenv("FG_RESOURCES_DIR", m_noPages.path().toUtf8());
    m_backend = std::make_shared<FakeAudioBackend>();
    m_backend->devices = {{22, QStringLiteral("USB Headset")}};
    m_backend->defaultId = 22;
    m_backend->setFormat(0, {48000, 1});
    m_recorder = std::make_unique<AudioRecorder>(m_backend);
    m_camera = std::make_unique<CameraManager>();
}

void TestCallPanel::cleanup()
{
    m_camera.reset();
    m_recorder.reset();
    m_backend.reset();
    m_home.reset();
}

void TestCallPanel::startMonitor()
{
    m_recorder->refreshDevices();
    m_recorder->startRecording();
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 3000);
}

void TestCallPanel::openShowsOnePanelForOneCall()
{
    startMonitor();
    const int engines = m_backend->engineCount();
    CallManager manager;
    int hangUps = 0;
    CallWindow window;
    window.open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);

    QPointer<DraggablePanel> panel = window.panel();
    QVERIFY(panel);
    // A panel made for OpenGL shows in a turn of its own, the first once the
    // driver has loaded; meanwhile it is open: a second link brings the same one.
    QVERIFY(panel->isPresenting() || panel->isVisible());
    window.open(&manager, m_recorder.get(), m_camera.get(), QStringLiteral("elsewhere"));
    QCOMPARE(window.panel(), panel.data());
    QTRY_VERIFY(panel->isVisible());
    QCOMPARE(panel->size(), QSize(400, 700));
    QCOMPARE(panel->minimumSize(), QSize(300, 500));
    QCOMPARE(panel->maximumSize(), QSize(800, 1200));
    QVERIFY(panel->windowFlags().testFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
    QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    QCOMPARE(panel->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    QCOMPARE(manager.callPanel.data(), panel.data());
    QCOMPARE(manager.callState(), CallState::waiting);
    // The panel comes at once with a loading state; the page follows once it has been painted.
    QWidget *loading = panel->findChild<QWidget *>(QStringLiteral("callPageLoading"));
    QVERIFY(loading);
    QVERIFY(loading->isVisible());
    QVERIFY(!panel->findChild<CallWebView *>());
    CallWebView *web = nullptr;
    QTRY_VERIFY((web = panel->findChild<CallWebView *>(QStringLiteral("callWebView"))));
    // Without a page there is nothing to wait for.
    QTRY_VERIFY(!loading->isVisible());
    QCOMPARE(web->callID(), manager.callID().value_or(QString()));
    // The overlay lies over the page and lets clicks through where it draws nothing.
    auto *overlay = panel->findChild<CallWindowOverlay *>();
    QVERIFY(overlay);
    QVERIFY(overlay->isVisible());
    QCOMPARE(overlay->geometry(), web->geometry());
    auto hitsPage = [&](QPoint p) {
        QWidget *hit = panel->childAt(p);
        return hit && (hit == web || web->isAncestorOf(hit));
    };
    QTRY_VERIFY(hitsPage(panel->rect().center()));
    QWidget *record = overlay->findChild<QWidget *>(QStringLiteral("recordButton"));
    QCOMPARE(panel->childAt(record->mapTo(panel.data(), record->rect().center())), record);
    // The invite column narrows the page instead of covering it, and gives the width back.
    emit overlay->sidebarColumnWidthChanged(CallWindowOverlay::sidebarWidth);
    QTRY_COMPARE(web->width(), overlay->width() - CallWindowOverlay::sidebarWidth);
    emit overlay->sidebarColumnWidthChanged(0);
    QTRY_COMPARE(web->width(), overlay->width());
    QVERIFY(!m_recorder->isRecording());
    QVERIFY(m_recorder->wasRecordingBeforeSpeech);

    // A second opening only brings the same panel forward.
    const auto id = manager.callID();
    window.open(&manager, m_recorder.get(), m_camera.get(), QStringLiteral("elsewhere"));
    QCOMPARE(window.panel(), panel.data());
    QCOMPARE(manager.callID(), id);

    manager.jsEndCall = [&] { ++hangUps; };
    window.close();
    QCOMPARE(hangUps, 1);
    QCOMPARE(manager.callState(), CallState::ended);
    QVERIFY(!window.panel());
    QTRY_VERIFY(!panel);
    // The monitor was recording before the call, so it restarts once.
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 3000);
    QCOMPARE(m_backend->engineCount(), engines + 1);
    QVERIFY(!m_recorder->wasRecordingBeforeSpeech);
    window.close();
    QCOMPARE(m_backend->engineCount(), engines + 1);
}

void TestCallPanel::userCloseHandsBackAndReopenStartsAfresh()
{
    CallManager manager;
    CallWindow window;
    window.open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    const auto first = manager.callID();
    QPointer<DraggablePanel> panel = window.panel();
    panel->move(10, 10);
    panel->close(); // as the user would
    QCOMPARE(manager.callState(), CallState::ended);
    QVERIFY(!window.panel());
    QVERIFY(!manager.callPanel || !manager.callPanel->isVisible());
    // The monitor was not recording before the call: it stays stopped.
    QVERIFY(!m_recorder->isRecording());
    QCOMPARE(m_backend->engineCount(), 0);

    window.open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    QVERIFY(window.panel());
    QVERIFY(window.panel() != panel.data() || !panel);
    QVERIFY(manager.callID() != first);
    QCOMPARE(manager.callState(), CallState::waiting);
    QCOMPARE(window.panel()->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    window.close();
}

void TestCallPanel::closingAnEndedCallDoesNotEndItAgain()
{
    CallManager manager;
    CallWindow window;
    window.open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    int hangUps = 0;
    manager.jsEndCall = [&] { ++hangUps; };
    // The other side leaves: the model closes the panel itself.
    manager.handleWebEvent(QStringLiteral("disconnected"), {});
    QVERIFY(!window.panel());
    window.close();
    QCOMPARE(hangUps, 0);
    QCOMPARE(manager.callState(), CallState::ended);

    // A panel that is not the presenter's closes without touching the call.
    window.open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    QPointer<DraggablePanel> mine = window.panel();
    DraggablePanel other(QRect(0, 0, 100, 100));
    other.show();
    other.close();
    QCOMPARE(window.panel(), mine.data());
    QCOMPARE(manager.callState(), CallState::waiting);
    window.close();
    QCOMPARE(hangUps, 1);
}

void TestCallPanel::joinUsesTheGivenCall()
{
    CallManager manager;
    manager.hostUsername = QStringLiteral("anna");
    CallWindow window;
    window.open(&manager, m_recorder.get(), m_camera.get(), QStringLiteral("abc-123"));
    QCOMPARE(manager.callID().value_or(QString()), QStringLiteral("abc-123"));
    QVERIFY(manager.callURL().value_or(QString()).endsWith(QStringLiteral("/call/abc-123")));
    QTRY_VERIFY(window.panel()->findChild<CallWebView *>());
    QCOMPARE(window.panel()->findChild<CallWebView *>()->callID(), QStringLiteral("abc-123"));
    window.close();
}

void TestCallPanel::overlayActionsReachTheHooks()
{
    auto *window = new CallWindow;
    auto post = window->onPostFloop();
    auto postRecent = window->onPostRecent();
    auto invite = window->onInviteContact();
    // Empty hooks: nothing happens.
    post(QStringLiteral("public"));
    postRecent(RecentRecording{}, QStringLiteral("public"));
    invite(FloopContact{});

    QStringList calls;
    window->postCallback = [&](const QString &privacy) { calls << QStringLiteral("post ") + privacy; };
    window->postRecentCallback = [&](const RecentRecording &r, const QString &privacy) {
        calls << QStringLiteral("recent ") + r.path + QLatin1Char(' ') + privacy;
    };
    window->inviteContactCallback = [&](const FloopContact &c) { calls << QStringLiteral("invite ") + c.roomId; };
    post(QStringLiteral("unlisted"));
    RecentRecording recent;
    recent.path = QStringLiteral("/calls/a/video.mp4");
    postRecent(recent, QStringLiteral("public"));
    FloopContact contact;
    contact.roomId = QStringLiteral("room-9");
    invite(contact);
    QCOMPARE(calls, QStringList({QStringLiteral("post unlisted"), QStringLiteral("recent /calls/a/video.mp4 public"),
                                 QStringLiteral("invite room-9")}));

    delete window;
    post(QStringLiteral("public"));
    postRecent(recent, QStringLiteral("public"));
    invite(contact);
    QCOMPARE(calls.size(), 3);
}

void TestCallPanel::send(QWidget *receiver, QEvent::Type type, QPoint local, Qt::MouseButtons buttons)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(local), QPointF(receiver->mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(receiver, &event);
}

void TestCallPanel::dragsOnlyOutsideWebContent_data()
{
    QTest::addColumn<bool>("onWeb");
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::addColumn<QPoint>("moved");
    QTest::newRow("small move stays") << false << 3 << -2 << QPoint(0, 0);
    QTest::newRow("past the threshold") << false << 10 << 4 << QPoint(10, 4);
    QTest::newRow("vertical only") << false << 0 << -7 << QPoint(0, -7);
    QTest::newRow("on web content") << true << 40 << 40 << QPoint(0, 0);
}

void TestCallPanel::dragsOnlyOutsideWebContent()
{
    QFETCH(bool, onWeb);
    QFETCH(int, dx);
    QFETCH(int, dy);
    QFETCH(QPoint, moved);

    DraggablePanel panel(QRect(100, 100, 300, 400));
    auto *layout = new QVBoxLayout(&panel);
    auto *label = new QLabel(QStringLiteral("handle"), &panel);
    auto *web = new QWebEngineView(&panel);
    auto *inner = new QWidget(web); // stands for the view's own drawing surface
    layout->addWidget(label);
    layout->addWidget(web);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const QPoint start = panel.pos();

    QWidget *target = onWeb ? inner : label;
    send(target, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton);
    QVERIFY(panel.dragStart());
    QCOMPARE(panel.clickedWebView(), onWeb);
    send(target, QEvent::MouseMove, QPoint(5 + dx, 5 + dy), Qt::LeftButton);
    QCOMPARE(panel.pos() - start, moved);
    send(target, QEvent::MouseButtonRelease, QPoint(5 + dx, 5 + dy) - moved, Qt::NoButton);
    QVERIFY(!panel.dragStart());
    QVERIFY(!panel.clickedWebView());

    // With the button up, moves never drag.
    send(label, QEvent::MouseMove, QPoint(60, 60), Qt::NoButton);
    QCOMPARE(panel.pos() - start, moved);
    QVERIFY(DraggablePanel::isWebView(inner));
    QVERIFY(!DraggablePanel::isWebView(label));
    QVERIFY(!DraggablePanel::isWebView(nullptr));
}

void TestCallPanel::aDragIsNoClick_data()
{
    QTest::addColumn<QList<QPoint>>("path"); // pointer positions after the press, on the screen, from the press
    QTest::addColumn<int>("clicks");
    const int far = QApplication::startDragDistance() + 20;
    QTest::newRow("press and release") << QList<QPoint>{} << 1;
    QTest::newRow("jitter under the drag distance") << QList<QPoint>{QPoint(1, 1), QPoint(0, 1)} << 1;
    QTest::newRow("one long move") << QList<QPoint>{QPoint(far, 5)} << 0;
    QList<QPoint> slow;
    for (int x = 1; x <= far; ++x)
        slow << QPoint(x, 0);
    QTest::newRow("slow drag, the panel following") << slow << 0;
    QTest::newRow("out and back") << QList<QPoint>{QPoint(0, far), QPoint(0, 0)} << 0;
}

// Moving the call panel by its record button must not start or stop a recording.
void TestCallPanel::aDragIsNoClick()
{
    QFETCH(QList<QPoint>, path);
    QFETCH(int, clicks);

    DraggablePanel panel(QRect(100, 100, 300, 400));
    auto *layout = new QVBoxLayout(&panel);
    auto *button = new QPushButton(QStringLiteral("record"), &panel);
    layout->addWidget(button);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QSignalSpy clicked(button, &QAbstractButton::clicked);

    // Like the window system: each event goes to the button (it took the press)
    // at the pointer's place relative to where the button is now.
    const QPoint press = button->mapToGlobal(button->rect().center());
    const auto at = [&](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        const Qt::MouseButton which = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(button->mapFromGlobal(global)), QPointF(global), which, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    };
    at(QEvent::MouseButtonPress, press, Qt::LeftButton);
    QVERIFY(button->isDown());
    for (const QPoint &step : path)
        at(QEvent::MouseMove, press + step, Qt::LeftButton);
    if (clicks == 0)
        QVERIFY(!button->isDown());
    at(QEvent::MouseButtonRelease, press + (path.isEmpty() ? QPoint() : path.last()), Qt::NoButton);
    QCOMPARE(clicked.count(), clicks);
    QVERIFY(!button->isDown());
    QVERIFY(!panel.dragStart());

    // The next plain press and release clicks again.
    const QPoint again = button->mapToGlobal(button->rect().center());
    at(QEvent::MouseButtonPress, again, Qt::LeftButton);
    at(QEvent::MouseButtonRelease, again, Qt::NoButton);
    QCOMPARE(clicked.count(), clicks + 1);
}

void TestCallPanel::closingWhileRecordingSavesFirst_data()
{
    QTest::addColumn<RecordingMode>("mode");
    QTest::newRow("audio only") << RecordingMode::audioOnly;
    QTest::newRow("full A/V") << RecordingMode::fullAV;
}

// Closing the call panel while recording finishes the recording first: the
// panel goes out of sight at once, but the page (a stand-in that hands its
// recording over late) stays until its recording is in and saved with its
// sound; then the call ends and the panel goes.
void TestCallPanel::closingWhileRecordingSavesFirst()
{
    QFETCH(RecordingMode, mode);
    CallManager manager;
    QPointer<CallWindow> window = new CallWindow;
    window->open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    QPointer<DraggablePanel> panel = window->panel();
    QVERIFY(panel);
    const QByteArray wav = toneWav(2.0);
    int stops = 0;
    int ends = 0;
    QString recordingId;
    QObject alive; // dies before the locals its timers capture
    manager.jsStartRecording = [&](const QString &, const QString &id) { recordingId = id; };
    manager.jsStopRecording = [&] {
        ++stops;
        QTimer::singleShot(1000, &alive, [&] {
            manager.handleWebEvent(QStringLiteral("recordingComplete"),
                                   QVariantMap{{QStringLiteral("data"), QString::fromLatin1(wav.toBase64())},
                                               {QStringLiteral("recordingId"), recordingId}});
        });
    };
    manager.jsEndCall = [&] { ++ends; };

    manager.startRecording(mode);
    // A film has pictures to keep before the close (a busy machine is slow to take its first).
    if (mode == RecordingMode::fullAV)
        QTRY_VERIFY_WITH_TIMEOUT(manager.callRecorder()->frameCount() >= 5, 30000);
    QTest::qWait(500);
    window->close();
    // Held: the recording is stopped as the stop button would, the panel is
    // hidden, the call and the page go on.
    QVERIFY(!manager.isRecording());
    QCOMPARE(stops, 1);
    QVERIFY(panel && !panel->isVisible());
    QCOMPARE(manager.callState(), CallState::waiting);
    panel->close(); // a second close meanwhile changes nothing
    QCOMPARE(stops, 1);
    QVERIFY(panel);

    QTRY_VERIFY_WITH_TIMEOUT(!panel, 30000);
    QCOMPARE(manager.callState(), CallState::ended);
    QCOMPARE(ends, 1);
    QVERIFY(!window->panel());
    QVERIFY2(manager.recordingStatus().startsWith(QStringLiteral("Saved ")), qPrintable(manager.recordingStatus()));
    const QString saved = manager.savedRecordingPath().value_or(QString());
    QVERIFY(QFileInfo(saved).size() > 0);
    if (mode == RecordingMode::audioOnly) {
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == wav);
    } else {
        // The film of the panel, with the page's whole sound joined to it.
        QVERIFY2(saved.endsWith(QStringLiteral("/video.mp4")), qPrintable(saved));
        AvInput film;
        QString error;
        QVERIFY2(film.open(saved, AvInput::Kind::Film, &error), qPrintable(error));
        const int video = film.firstStream(AVMEDIA_TYPE_VIDEO);
        const int audio = film.firstStream(AVMEDIA_TYPE_AUDIO);
        QVERIFY(video >= 0);
        QVERIFY(audio >= 0);
        const auto seconds = [&](int index) {
            const AVStream *stream = film.get()->streams[index];
            return double(stream->duration) * av_q2d(stream->time_base);
        };
        int pictures = 0;
        AvPacket packet;
        while (film.read(packet) >= 0) {
            pictures += packet->stream_index == video ? 1 : 0;
            packet.unref();
        }
        const QString facts = QStringLiteral("%1 pictures, film %2 s, sound %3 s")
                                  .arg(pictures).arg(seconds(video)).arg(seconds(audio));
        QVERIFY2(pictures >= 5, qPrintable(facts));
        QVERIFY2(std::abs(seconds(audio) - 2.0) < 0.1, qPrintable(facts));
        QVERIFY2(seconds(video) >= seconds(audio) - 0.1, qPrintable(facts));
    }
    delete window;
}

void TestCallPanel::closingWhileTheSoundIsLateKeepsThePageHidden_data()
{
    QTest::addColumn<bool>("soundComes");
    QTest::newRow("the sound comes: joined, then the panel goes") << true;
    QTest::newRow("the wait ends: the film stays silent, the panel goes") << false;
}

// The panel is closed while its film waits for a sound the page is late with
// (it gives no sign of life): the film is saved silent, the panel goes out of
// sight and the call ends, but the page stays until it hands the sound over,
// which is joined to the film, or until the wait ends. Quit waits the same way.
void TestCallPanel::closingWhileTheSoundIsLateKeepsThePageHidden()
{
    QFETCH(bool, soundComes);
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    timing.recording.audioWaitMs = 300;
    timing.recording.audioWaitPerRecordedSecondMs = 0;
    timing.recording.pageProbeMs = 100;
    timing.recording.pageStallMs = 400;
    timing.recording.handOverLimitMs = soundComes ? 60000 : 3000;
    timing.recording.handOverLimitPerRecordedSecondMs = 0;
    CallManager manager(timing);
    QPointer<CallWindow> window = new CallWindow;
    window->open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    QPointer<DraggablePanel> panel = window->panel();
    QVERIFY(panel);
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 10000);
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    const QByteArray wav = toneWav(1.0);
    QString recordingId;
    int ends = 0;
    manager.jsStartRecording = [&](const QString &, const QString &id) { recordingId = id; };
    manager.jsStopRecording = [] {};
    manager.jsProbePage = [](std::function<void()>) {}; // frozen: never answers
    manager.jsEndCall = [&] { ++ends; };

    manager.startRecording(RecordingMode::fullAV);
    QTRY_VERIFY(manager.callRecorder()->frameCount() >= 3);
    const QString film = manager.savedRecordingPath().value_or(QString());
    QVERIFY(film.endsWith(QStringLiteral("/video.mp4")));
    window->close();
    QVERIFY(!manager.isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(manager.recordingStatus().startsWith(QStringLiteral("Film saved silent")), 15000);
    // Out of sight from the close on, the call ended, the page kept: the
    // close is held, and Quit would wait for it.
    QVERIFY(panel && !panel->isVisible());
    QVERIFY(panel->findChild<QWidget *>(QStringLiteral("callWebView")));
    QTRY_COMPARE_WITH_TIMEOUT(manager.callState(), CallState::ended, 5000);
    QCOMPARE(ends, 1);
    QVERIFY(window->isHoldingClose());

    QPointer<DraggablePanel> next;
    if (soundComes) {
        // A new call opened meanwhile gets a panel of its own; the hidden one keeps waiting.
        window->open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
        next = window->panel();
        QVERIFY(next && next != panel);
        QTRY_VERIFY_WITH_TIMEOUT(next->isVisible(), 10000);
        QTest::qWait(500);
        QVERIFY(panel && !panel->isVisible());
        QVERIFY(window->isHoldingClose());
        manager.handleWebEvent(QStringLiteral("recordingComplete"),
                               QVariantMap{{QStringLiteral("data"), QString::fromLatin1(wav.toBase64())},
                                           {QStringLiteral("recordingId"), recordingId}});
    }
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 30000);
    QVERIFY(!window->isHoldingClose());
    if (soundComes) {
        QVERIFY(next && next->isVisible());
        QCOMPARE(manager.callState(), CallState::waiting);
    }
    AvInput saved;
    QString error;
    QVERIFY2(saved.open(film, AvInput::Kind::Film, &error), qPrintable(error));
    QCOMPARE(saved.firstStream(AVMEDIA_TYPE_AUDIO) >= 0, soundComes);
    delete window;
}

namespace {
// Counts the native windows a widget is given after the first.
class WindowChanges : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WinIdChange)
            ++count;
        return false;
    }
};

// What a script of the page returns, as JSON text.
QJsonArray pageValue(QWebEnginePage *page, const QString &script)
{
    QJsonArray value;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &v) {
        value = QJsonDocument::fromJson(v.toString().toUtf8()).array();
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        return {};
    return value;
}
} // namespace

void TestCallPanel::pageKeepsThePanelsWindow_data()
{
    QTest::addColumn<bool>("room");
    QTest::newRow("call") << false;
    QTest::newRow("room") << true;
}

// The page is put into the window the panel was shown with: a panel moved
// while "Loading call..." shows stays where it was put, and the window
// manager is never handed a second window (one that would name Qt's hidden
// leader window as its parent). Measured with the real pages at the panel's
// real size: the call page's status and call ID stay readable lines clear of
// the overlay's pills, with the invite column open or not.
void TestCallPanel::pageKeepsThePanelsWindow()
{
    QFETCH(bool, room);
    qunsetenv("FG_RESOURCES_DIR");
    CallManager call;
    SfuRoomManager roomModel;
    ChatManager chat;
    CallWindow callWindow;
    callWindow.chatManager = &chat;
    SfuRoomWindow roomWindow;
    if (room)
        roomWindow.open(SfuRoomMode::video, &roomModel, m_recorder.get(), m_camera.get(), QStringLiteral("anna"),
                        QStringLiteral("Anna B"), QString(), std::nullopt);
    else
        callWindow.open(&call, m_recorder.get(), m_camera.get(), std::nullopt);
    QPointer<DraggablePanel> panel = room ? roomWindow.panel() : callWindow.panel();
    QVERIFY(panel);
    QTRY_VERIFY(panel->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    WindowChanges changes;
    panel->installEventFilter(&changes);
    const WId id = panel->winId();
    QWidget *loading = panel->findChild<QWidget *>(room ? QStringLiteral("roomPageLoading")
                                                        : QStringLiteral("callPageLoading"));
    QVERIFY(loading && loading->isVisible());
    panel->move(panel->pos() + QPoint(40, 30));
    const QPoint moved = panel->pos();
    QVERIFY(!Settings::boolean(WebViewModule::pageHeldKey));
    QTRY_VERIFY_WITH_TIMEOUT(!loading->isVisible(), 60000);
    QVERIFY(panel->findChild<QWebEngineView *>());
    // A page held here: the next runs start the engine while idle.
    QTRY_VERIFY(Settings::boolean(WebViewModule::pageHeldKey));
    QTest::qWait(300);
    QCOMPARE(changes.count, 0);
    QCOMPARE(panel->winId(), id);
    QCOMPARE(panel->pos(), moved);
    QVERIFY(panel->windowHandle() && !panel->windowHandle()->transientParent());
    if (room) {
        roomWindow.close();
        return;
    }

    auto *web = panel->findChild<QWebEngineView *>(QStringLiteral("callWebView"));
    auto *overlay = panel->findChild<CallWindowOverlay *>();
    QVERIFY(web && overlay);
    // A refused post's status in the failure colour, top right.
    overlay->model.isRecording = [] { return false; };
    overlay->model.hasRecordingData = [] { return true; };
    overlay->model.recordingStatus = [] { return QStringLiteral("Post failed: Refused by the platform (HTTP 403)"); };
    overlay->model.recordingOutcome = [] { return RecordingOutcome::of(RecordingOutcome::Kind::postFailed); };
    overlay->refresh();
    const QString measure = QStringLiteral(
        "(function(){var s=document.getElementById('status').getBoundingClientRect();"
        "var c=document.getElementById('callId').getBoundingClientRect();"
        "return JSON.stringify([innerWidth,s.left,s.top,s.width,s.height,c.left,c.top,c.width,c.height]);})()");
    for (const bool column : {false, true}) {
        overlay->setShowContactsSidebar(column);
        const int pageWidth = panel->width() - (column ? CallWindowOverlay::sidebarWidth : 0);
        QTRY_COMPARE(web->width(), pageWidth);
        QTRY_COMPARE(pageValue(web->page(), measure).at(0).toInt(), pageWidth);
        QTest::qWait(100);
        const QJsonArray r = pageValue(web->page(), measure);
        const QRectF status(r.at(1).toDouble(), r.at(2).toDouble(), r.at(3).toDouble(), r.at(4).toDouble());
        const QRectF callId(r.at(5).toDouble(), r.at(6).toDouble(), r.at(7).toDouble(), r.at(8).toDouble());
        const QString where = QStringLiteral("column %1: %2").arg(column).arg(
            QString::fromUtf8(QJsonDocument(r).toJson(QJsonDocument::Compact)));
        // Whole lines: at most two of each, never one letter a line.
        QVERIFY2(status.width() >= pageWidth - 40 && status.height() <= 2 * 15 + 4, qPrintable(where));
        QVERIFY2(callId.height() <= 2 * 13 + 2, qPrintable(where));
        // Nothing of the overlay's over them, and the pill whole within the page.
        const QPoint pageOrigin = web->mapTo(panel.data(), QPoint());
        QWidget *pill = overlay->findChild<QWidget *>(QStringLiteral("statusPill"));
        QVERIFY(pill && pill->isVisible());
        const QRectF pillRect = QRectF(QRect(pill->mapTo(panel.data(), QPoint()), pill->size()))
                                    .translated(-pageOrigin);
        QVERIFY2(!pillRect.intersects(status) && !pillRect.intersects(callId),
                 qPrintable(where + QStringLiteral(" pill %1,%2 %3x%4")
                                        .arg(pillRect.x()).arg(pillRect.y()).arg(pillRect.width())
                                        .arg(pillRect.height())));
        QVERIFY2(pillRect.left() >= 0 && pillRect.right() <= pageWidth, qPrintable(where));
    }
    callWindow.close();
}

void TestCallPanel::aPanelClosedBeforeItShowsNeverShows()
{
    CallManager manager;
    CallWindow window;
    window.open(&manager, m_recorder.get(), m_camera.get(), std::nullopt);
    QPointer<DraggablePanel> panel = window.panel();
    QVERIFY(panel);
    window.close();
    QCOMPARE(manager.callState(), CallState::ended);
    QTest::qWait(500);
    QVERIFY(!panel || !panel->isVisible());
    QVERIFY(!window.panel());
}

void TestCallPanel::roomPanelOpensOverTheRoomModel()
{
    startMonitor();
    const int engines = m_backend->engineCount();
    SfuRoomManager model;
    int leaves = 0;
    model.jsLeave = [&] { ++leaves; };
    QPointer<SfuRoomWindow> room = new SfuRoomWindow;
    QStringList posted;
    room->postCallback = [&](const QString &privacy) { posted << privacy; };

    room->open(SfuRoomMode::voice, &model, m_recorder.get(), m_camera.get(), QStringLiteral("Anna"),
               QStringLiteral("Anna B"), QStringLiteral("https://img.example/a.png"), QStringLiteral("room-5"));
    QPointer<DraggablePanel> panel = room->panel();
    QVERIFY(panel);
    // Open from the start; on screen once its window can be made (see present()).
    QVERIFY(room->isOpen());
    QTRY_VERIFY(panel->isVisible());
    QCOMPARE(panel->size(), QSize(460, 720));
    QCOMPARE(panel->minimumSize(), QSize(360, 560));
    QCOMPARE(panel->maximumSize(), QSize(1200, 1400));
    QCOMPARE(panel->palette().color(QPalette::Window), QColor(7, 7, 7));
    QVERIFY(!m_recorder->isRecording());
    QCOMPARE(room->roomManager(), &model);
    QCOMPARE(model.state(), SfuRoomState::waiting);
    QCOMPARE(model.roomID().value_or(QString()), QStringLiteral("room-5"));
    QCOMPARE(model.mode(), SfuRoomMode::voice);
    QCOMPARE(model.hostUsername, QStringLiteral("Anna"));
    QCOMPARE(model.hostAvatarURL, QStringLiteral("https://img.example/a.png"));
    QCOMPARE(model.roomPanel(), panel.data());
    // The panel comes at once with a loading state; the page follows once it has been painted.
    QWidget *loading = panel->findChild<QWidget *>(QStringLiteral("roomPageLoading"));
    QVERIFY(loading);
    QVERIFY(loading->isVisible());
    QVERIFY(!panel->findChild<SfuRoomWebView *>());
    SfuRoomWebView *page = nullptr;
    QTRY_VERIFY((page = panel->findChild<SfuRoomWebView *>(QStringLiteral("roomWebView"))));
    // Without a page there is nothing to wait for.
    QTRY_VERIFY(!loading->isVisible());
    QCOMPARE(page->geometry(), panel->rect());
    QCOMPARE(page->roomID(), QStringLiteral("room-5"));
    QCOMPARE(page->mode(), SfuRoomMode::voice);
    QCOMPARE(page->roomManager(), &model);
    // The room films its panel with the program's window recorder.
    QVERIFY(dynamic_cast<SfuRoomCallRecorder *>(model.callRecorder()));

    // A visible panel is only brought to the front: one room, one hand-over.
    room->open(SfuRoomMode::video, &model, m_recorder.get(), m_camera.get(), QStringLiteral("Anna"), QString(),
               QString(), std::nullopt);
    QCOMPARE(room->panel(), panel.data());
    QCOMPARE(model.roomID().value_or(QString()), QStringLiteral("room-5"));
    QCOMPARE(model.mode(), SfuRoomMode::voice);

    // The page's requests reach the presenter's post hook and the browser.
    model.onPostRequested(QStringLiteral("public"));
    QCOMPARE(posted, QStringList{QStringLiteral("public")});
    m_catcher.opened.clear();
    model.onOpenURLRequested(QStringLiteral("https://example.test/r"));
    model.onOpenURLRequested(QStringLiteral("file:///etc/passwd"));
    QCOMPARE(m_catcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.test/r"))});

    panel->close();
    QCOMPARE(model.state(), SfuRoomState::ended);
    QCOMPARE(leaves, 1);
    QVERIFY(!room->isOpen());
    // The model lets go of the closed panel at once, before its deferred delete.
    QVERIFY(panel);
    QVERIFY(!model.roomPanel());
    QTRY_VERIFY(!panel);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 3000);
    QCOMPARE(m_backend->engineCount(), engines + 1);
    QVERIFY(!m_recorder->wasRecordingBeforeSpeech);
    room->close();
    QCOMPARE(leaves, 1);

    // Closing the panel while the room films keeps the film: the page and its
    // audio are gone, so the film is finished silent.
    room->open(SfuRoomMode::video, &model, m_recorder.get(), m_camera.get(), QStringLiteral("Anna"), QString(),
               QString(), std::nullopt);
    panel = room->panel();
    // Without a page the panel could film as one flat colour, which is no film.
    (new QLabel(QStringLiteral("Anna"), panel))->show();
    int stops = 0;
    model.jsStopRecording = [&] { ++stops; };
    model.handleSfuEvent(QStringLiteral("recordingStarted"), QJsonObject());
    QVERIFY(model.callRecorder()->isRecording());
    // A film is kept once it has a picture that shows something; a busy
    // machine may take seconds to film its first.
    CallRecorder *filming = static_cast<SfuRoomCallRecorder *>(model.callRecorder())->recorder();
    QTRY_VERIFY_WITH_TIMEOUT(filming->frameCount() >= 3 && filming->showsAnything(), 30000);
    panel->close();
    QCOMPARE(stops, 1);
    // The close waits for the page's recording (which this test has no page
    // to send), then finishes the film without it; the page is not asked to
    // stop a second time when the wait runs out.
    QTRY_COMPARE_WITH_TIMEOUT(leaves, 2, 15000);
    QCOMPARE(stops, 1);
    QTRY_VERIFY_WITH_TIMEOUT(model.savedRecordingPath(), 20000);
    QVERIFY(!model.callRecorder()->isRecording());
    QVERIFY(model.savedRecordingPath()->endsWith(QStringLiteral("/video.mp4")));
    QVERIFY(QFileInfo(*model.savedRecordingPath()).size() > 0);
    QTRY_VERIFY(!panel);

    // A room the model has already ended is not ended again by the close.
    room->open(SfuRoomMode::video, &model, m_recorder.get(), m_camera.get(), QStringLiteral("Anna"), QString(),
               QString(), std::nullopt);
    panel = room->panel();
    QVERIFY(panel);
    QCOMPARE(model.state(), SfuRoomState::waiting);
    QVERIFY(model.roomID().value_or(QStringLiteral("room-5")) != QStringLiteral("room-5"));
    model.endRoom();
    QCOMPARE(leaves, 3);
    panel->close();
    QCOMPARE(leaves, 3);
    QTRY_VERIFY(!panel);

    delete room;
    model.onPostRequested(QStringLiteral("unlisted")); // the presenter is gone: nothing happens
    QCOMPARE(posted.size(), 1);
}

void TestCallPanel::roomLinksOpenOnlyWebAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.test/room/1" << true;
    QTest::newRow("http") << "http://example.test/x?y=1" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("no host") << "https:///path" << false;
    QTest::newRow("not a link") << "hello world" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCallPanel::roomLinksOpenOnlyWebAddresses()
{
    QFETCH(QString, text);
    QFETCH(bool, opened);
    m_catcher.opened.clear();
    QCOMPARE(SfuRoomWindow::openExternalURL(text), opened);
    QCOMPARE(m_catcher.opened.size(), opened ? 1 : 0);
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestCallPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_callpanel.moc"
