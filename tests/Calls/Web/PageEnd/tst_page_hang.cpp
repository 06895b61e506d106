#include "BridgedWebPage.h"
#include "BusyLoops.h"
#include "FilmSound.h"
#include "PageTestDriver.h"
#include "PrivatePulseAudio.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWebEnginePage>
#include <csignal>
#include <algorithm>
#include <memory>
#include <vector>
#include <sys/types.h>
#include <unistd.h>

// A call or room page whose renderer is stopped (a swapping or overloaded
// machine, a debugger, a hang) when the user closes its panel, with a private
// sound server whose recording streams show who still holds the microphone.
namespace {
// How many recording streams the sound server at PULSE_SERVER has open; -1
// when pactl cannot tell.
// The program's own timers run while it is asked (on a busy machine pactl
// takes a while, and a blocked event loop would hold back the very timer
// whose effect is looked for).
int soundServerRecordings()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    if (!QTest::qWaitFor([&] { return pactl.state() == QProcess::NotRunning; }, 10000)
        || pactl.exitStatus() != QProcess::NormalExit || pactl.exitCode() != 0)
        return -1;
    const QByteArray out = pactl.readAllStandardOutput().trimmed();
    return out.isEmpty() ? 0 : int(out.count('\n')) + 1;
}

qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

// Whether `pid` is still a process this test started (the engine's renderers
// come from a helper of the engine's, a child of this process).
bool isOurs(qint64 pid)
{
    if (pid <= 1)
        return false;
    int hops = 0;
    for (qint64 p = parentOf(pid); p > 1 && hops < 4; p = parentOf(p), ++hops)
        if (p == ::getpid())
            return true;
    return false;
}

// Where a piece of a page's sound ("recordingSound") ends in its recording,
// in seconds; -1 for any other message. The call page sends the piece's
// fields in the body, the room page under "data".
double pieceEnd(const QJsonValue &body)
{
    const QJsonObject message = body.toObject();
    if (message.value(QStringLiteral("event")).toString() != QLatin1String("recordingSound"))
        return -1;
    const QJsonObject piece = message.value(QStringLiteral("data")).isObject()
                                ? message.value(QStringLiteral("data")).toObject()
                                : message;
    const double at = piece.value(QStringLiteral("at")).toDouble();
    const double rate = piece.value(QStringLiteral("rate")).toDouble();
    const QString samples = piece.value(QStringLiteral("data")).toString();
    if (rate <= 0)
        return -1;
    const qsizetype bytes = samples.size() / 4 * 3 - samples.count(QLatin1Char('='));
    return (at + double(bytes / 2)) / rate;
}

// Stops a page's renderer, and lets it run again when the test is done with
// it, whatever the test's outcome, unless it has been ended since.
class StoppedRenderer {
public:
    bool stop(QWebEnginePage *page)
    {
        m_pid = page->renderProcessPid();
        return isOurs(m_pid) && ::kill(pid_t(m_pid), SIGSTOP) == 0;
    }
    ~StoppedRenderer()
    {
        if (isOurs(m_pid))
            ::kill(pid_t(m_pid), SIGCONT);
    }

private:
    qint64 m_pid = 0;
};
} // namespace

class TestPageHang : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void theCloseTakesTheMicrophoneFromAStoppedPage_data();
    void theCloseTakesTheMicrophoneFromAStoppedPage();
    void aRoomOpenedWhileTheClosedOneSavesFinishesIt();
    void aHungCloseKeepsWhatThePageHandedOver_data();
    void aHungCloseKeepsWhatThePageHandedOver();

private:
    PrivatePulseAudio m_server;
    PageTestDriver m_driver;
    AudioRecorder *m_recorder = nullptr;
};

void TestPageHang::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty())
        QSKIP("pulseaudio and pactl are needed to see who holds the microphone");
    QString error;
    // A microphone as a sound card's: the engine's own defaults.
    QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::silence), qPrintable(error));
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    QCOMPARE(soundServerRecordings(), 0);
}

void TestPageHang::cleanupTestCase()
{
    m_server.stop();
}

void TestPageHang::init()
{
    // The program's own microphone monitor, on a stand-in: it must get the
    // microphone back at the close.
    QVERIFY(m_driver.start());
    m_recorder = m_driver.monitor();
}

void TestPageHang::cleanup()
{
    m_driver.stop();
    // Whatever a failed case left open goes before the next one counts.
    QTRY_COMPARE_WITH_TIMEOUT(soundServerRecordings(), 0, 30000);
}

void TestPageHang::theCloseTakesTheMicrophoneFromAStoppedPage_data()
{
    QTest::addColumn<bool>("room");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("stopped");
    QTest::newRow("call panel recording, its page stopped") << false << true << true;
    QTest::newRow("room panel recording, its page stopped") << true << true << true;
    QTest::newRow("call panel, its page stopped") << false << false << true;
    QTest::newRow("room panel, its page stopped") << true << false << true;
    // A page that answers is never ended: it hands its recording over.
    QTest::newRow("call panel recording, its page running") << false << true << false;
    QTest::newRow("room panel recording, its page running") << true << true << false;
}

// The panel is closed right after its page's renderer was stopped: the panel
// goes at once, the sound server's recording streams within 2 s (the page,
// which cannot stop its microphone, is ended), and a recording it held is
// saved without the sound the page still held, which its status says. A page
// that runs stops its microphone itself and is kept until it has handed its
// recording over.
void TestPageHang::theCloseTakesTheMicrophoneFromAStoppedPage()
{
    QFETCH(bool, room);
    QFETCH(bool, recording);
    QFETCH(bool, stopped);
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    CallManager call(timing);
    SfuRoomManager roomModel;
    auto callWindow = std::make_unique<CallWindow>();
    auto roomWindow = std::make_unique<SfuRoomWindow>();
    QPointer<DraggablePanel> panel;
    QWebEnginePage *page = nullptr;
    if (room) {
        SfuRoomWebView *view = m_driver.openRoom(*roomWindow, roomModel, SfuRoomMode::voice);
        QVERIFY(view);
        panel = roomWindow->panel();
        page = view->page();
    } else {
        // The microphone is the sound server's, and no camera is faked: the
        // page's tracks are not waited for.
        CallWebView *view = m_driver.openCall(*callWindow, call, std::nullopt, false);
        QVERIFY(view);
        panel = callWindow->panel();
        page = view->page();
    }
    // The page has the microphone.
    QTRY_COMPARE_WITH_TIMEOUT(soundServerRecordings(), 1, 30000);
    if (recording) {
        QVERIFY(room ? PageTestDriver::startRecording(roomModel) : PageTestDriver::startRecording(call));
        QTest::qWait(1000);
    }
    QVERIFY(!m_recorder->isRecording());
    QSignalSpy ended(page, &QWebEnginePage::renderProcessTerminated);
    StoppedRenderer renderer;
    if (stopped)
        QVERIFY(renderer.stop(page));

    QElapsedTimer sinceClose;
    sinceClose.start();
    if (room)
        roomWindow->close();
    else
        callWindow->close();
    const bool hiddenAtOnce = !panel || !panel->isVisible();
    int streams = -1;
    while (sinceClose.elapsed() < 2000 && (streams = soundServerRecordings()) != 0)
        QTest::qWait(20);
    const qint64 free = sinceClose.elapsed();
    qInfo("the sound server's recording streams: %d, %lld ms after the close", streams, free);
    QCOMPARE(streams, 0);
    QVERIFY(hiddenAtOnce);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 10000);
    // Whatever still waits for the page does so out of sight.
    while (panel && sinceClose.elapsed() < 3000) {
        QVERIFY(!panel->isVisible());
        QTest::qWait(50);
    }
    if (!recording) {
        QTRY_VERIFY_WITH_TIMEOUT(!panel, 30000);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 30000);
    qInfo("the panel let go of its close %lld ms after it", sinceClose.elapsed());
    if (stopped) {
        QCOMPARE(ended.count(), 1);
        QCOMPARE(ended.at(0).at(0).value<QWebEnginePage::RenderProcessTerminationStatus>(),
                 QWebEnginePage::KilledTerminationStatus);
    } else {
        QCOMPARE(ended.count(), 0);
    }
    if (room) {
        QTRY_VERIFY_WITH_TIMEOUT(!roomModel.isRecordingPending(), 10000);
        QVERIFY(QFileInfo(roomModel.savedRecordingPath().value_or(QString())).isFile());
        const QString lost = SfuRoomManager::pageGoneFilmNote(SfuRoomManager::PageEnd::unanswered);
        if (stopped) {
            // The film keeps the sound the page handed over before it stopped,
            // and says where it ends (or, where none came, that it has none).
            const QString note = roomModel.postStatus();
            const QString kept = SfuRoomManager::soundEndsNote(SfuRoomManager::PageEnd::unanswered, 0);
            QVERIFY2(note == lost
                         || (note.startsWith(kept.section(QStringLiteral(" AT "), 0, 0) + QStringLiteral(" AT "))
                             && note.endsWith(kept.section(QStringLiteral(" AT 00:00"), 1))),
                     qPrintable(note));
            QCOMPARE(roomModel.postOutcome().severity(), RecordingOutcome::Severity::failure);
        } else {
            QVERIFY2(roomModel.postStatus() != lost, qPrintable(roomModel.postStatus()));
        }
    } else {
        QVERIFY(PageTestDriver::saved(call, 10000));
        QVERIFY(QFileInfo(call.savedRecordingPath().value_or(QString())).isFile());
        const QString status = call.recordingStatus();
        QCOMPARE(status.contains(QStringLiteral("the call page stopped answering and was ended")), stopped);
        QVERIFY2(stopped || status.startsWith(QStringLiteral("Saved")), qPrintable(status));
    }
}

// The closed room panel is out of sight while its stopped page still holds
// the recording: a room opened meanwhile (the room model is one) finishes
// that recording at once, its film kept without the page's sound, and the new
// room's panel is the one on screen.
void TestPageHang::aRoomOpenedWhileTheClosedOneSavesFinishesIt()
{
    SfuRoomManager roomModel;
    SfuRoomWindow window;
    SfuRoomWebView *view = m_driver.openRoom(window, roomModel, SfuRoomMode::voice);
    QVERIFY(view);
    QPointer<DraggablePanel> closed = window.panel();
    QVERIFY(PageTestDriver::startRecording(roomModel));
    QTest::qWait(1000);
    StoppedRenderer renderer;
    QVERIFY(renderer.stop(view->page()));
    window.close();
    QVERIFY(closed && !closed->isVisible() && closed->isHoldingClose());

    window.open(SfuRoomMode::voice, &roomModel, m_recorder, m_driver.camera(), QStringLiteral("host"),
                QStringLiteral("Host"), QString(), QStringLiteral("next-room"));
    QVERIFY(!closed || !closed->isHoldingClose());
    QTRY_VERIFY_WITH_TIMEOUT(!roomModel.callRecorder()->isRecording(), 5000);
    QPointer<DraggablePanel> next = window.panel();
    QVERIFY(next && next != closed);
    QCOMPARE(roomModel.roomID(), std::optional<QString>(QStringLiteral("next-room")));
    QTRY_VERIFY_WITH_TIMEOUT(!closed, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(next->isVisible(), 10000);
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!next, 10000);
}

void TestPageHang::aHungCloseKeepsWhatThePageHandedOver_data()
{
    QTest::addColumn<bool>("room");
    QTest::newRow("call panel") << false;
    QTest::newRow("room panel") << true;
}

// A recording past its first 10 s (the page has handed sound over), the page's
// renderer stopped, the panel closed on a loaded machine (4 busy loops): the
// microphone is free within 2 s of the close, the saved film's sound reaches
// the end of the last piece the program got from the page, and with the panel
// gone the user is told where the sound ends.
void TestPageHang::aHungCloseKeepsWhatThePageHandedOver()
{
    QFETCH(bool, room);
    CallManager::Timing timing;
    timing.recording.finishDelayMs = 50;
    CallManager call(timing);
    SfuRoomManager roomModel;
    auto callWindow = std::make_unique<CallWindow>();
    auto roomWindow = std::make_unique<SfuRoomWindow>();
    QStringList notices;
    QObject noticeContext;
    connect(callWindow.get(), &CallWindow::recordingNotice, &noticeContext,
            [&notices](const QString &text) { notices << text; });
    connect(roomWindow.get(), &SfuRoomWindow::recordingNotice, &noticeContext,
            [&notices](const QString &text) { notices << text; });
    QPointer<DraggablePanel> panel;
    QWebEnginePage *page = nullptr;
    if (room) {
        SfuRoomWebView *view = m_driver.openRoom(*roomWindow, roomModel, SfuRoomMode::voice);
        QVERIFY(view);
        panel = roomWindow->panel();
        page = view->page();
    } else {
        // The microphone is the sound server's, and no camera is faked: the
        // page's tracks are not waited for.
        CallWebView *view = m_driver.openCall(*callWindow, call, std::nullopt, false);
        QVERIFY(view);
        panel = callWindow->panel();
        page = view->page();
    }
    QTRY_COMPARE_WITH_TIMEOUT(soundServerRecordings(), 1, 30000);
    // Where the last piece of sound the program got from the page ends.
    double handedOver = 0;
    QObject pieceContext;
    auto *bridged = qobject_cast<BridgedWebPage *>(page);
    QVERIFY(bridged);
    connect(bridged, &BridgedWebPage::messageReceived, &pieceContext,
            [&handedOver](const QString &, const QJsonValue &body, const PageTexts &) {
                handedOver = std::max(handedOver, pieceEnd(body));
            });
    QElapsedTimer filmed;
    filmed.start();
    QVERIFY(room ? PageTestDriver::startRecording(roomModel) : PageTestDriver::startRecording(call));
    QTRY_VERIFY_WITH_TIMEOUT(handedOver > 12, 40000);
    QTest::qWait(1500);
    BusyLoops loops(4);
    QCOMPARE(loops.size(), 4);
    QTest::qWait(500);
    StoppedRenderer renderer;
    QVERIFY(renderer.stop(page));
    const double handedOverBeforeStop = handedOver;

    const double closedAt = filmed.elapsed() / 1000.0;
    QElapsedTimer sinceClose;
    sinceClose.start();
    if (room)
        roomWindow->close();
    else
        callWindow->close();
    int streams = -1;
    while (sinceClose.elapsed() < 2000 && (streams = soundServerRecordings()) != 0)
        QTest::qWait(20);
    const qint64 free = sinceClose.elapsed();
    while (streams != 0 && sinceClose.elapsed() < 10000 && (streams = soundServerRecordings()) != 0)
        QTest::qWait(20);
    qInfo("under %d busy loops the sound server's recording streams were gone %lld ms after the close "
          "(all by %lld ms)", loops.size(), free, sinceClose.elapsed());
    QVERIFY2(free < 2000, qPrintable(QString::number(free)));
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 30000);
    QString film;
    QString status;
    if (room) {
        QTRY_VERIFY_WITH_TIMEOUT(!roomModel.isRecordingPending(), 10000);
        film = roomModel.savedRecordingPath().value_or(QString());
        status = roomModel.postStatus();
    } else {
        QVERIFY(PageTestDriver::saved(call, 10000));
        film = call.savedRecordingPath().value_or(QString());
        status = call.recordingStatus();
    }
    QVERIFY(QFileInfo(film).isFile());
    const double kept = filmSoundSeconds(film);
    const double pictures = filmPictureSeconds(film);
    qInfo("%s; closed %.2f s into the recording; the last piece the program got ends at %.2f s (%.2f s when the "
          "renderer was stopped), the film's sound lasts %.2f s, its pictures %.2f s",
          qPrintable(status), closedAt, handedOver, handedOverBeforeStop, kept, pictures);
    // An AAC frame is about 21 ms.
    QVERIFY2(kept >= handedOver - 0.05, qPrintable(QString::number(kept)));
    // The pictures run to the close, however soon the sound ends.
    QVERIFY2(pictures >= closedAt - 0.5, qPrintable(QString::number(pictures)));
    QTRY_COMPARE_WITH_TIMEOUT(notices.size(), 1, 10000);
    qInfo("told: %s", qPrintable(notices.first()));
    QVERIFY2(notices.first().contains(status), qPrintable(notices.first()));
    QVERIFY2(status.contains(room ? QStringLiteral("THE PAGE STOPPED ANSWERING AND WAS ENDED AT ")
                                  : QStringLiteral("the call page stopped answering and was ended at ")),
             qPrintable(status));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageHang test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_hang.moc"
