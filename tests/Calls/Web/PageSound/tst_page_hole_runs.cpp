#include "BridgedWebPage.h"
#include "BusyLoops.h"
#include "CallManager.h"
#include "CallRecorder.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "FilmTiming.h"
#include "PrivatePulseAudio.h"
#include "SfuRoomCallRecorder.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "TestHome.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>
#include <QThread>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

// The call and room pages recording a microphone that goes silent again and
// again, through a private PulseAudio server with the program's sound
// workaround (the engine's quarter-second buffers), on a busy machine: right
// after Record, between beeps for 0.2, 0.4, 1.3, 3 and 10 s, and right before
// the Stop. The program films both panels as they record, as a user has them:
// in the call's film, the call's audio.wav and the room's film every beep lies
// within 100 ms of its second, none twice, none missing but those the
// microphone never gave. Runs FG_HOLE_RUNS recordings in a row (1 unless set)
// beside FG_BUSY_LOOPS busy loops (unless set, one for every two cores: busy,
// yet leaving the pages a share of a small machine), and says each run's
// figures; FG_HOLE_LOG=1 also prints the pages' buffers (the engine's stamp,
// length, when the page took them) for whoever models them.
namespace {
using Clock = std::chrono::steady_clock;

constexpr int kRecordMs = 60000;
constexpr double kWithinSeconds = 0.1;
// The engine hands on a quarter-second buffer only once it is full: the
// sound of one the microphone's silence up to the Stop cut short never comes.
constexpr double kUnfilledSeconds = 0.3;
// Bounds for a hang, generous on a busy machine.
constexpr int kPagesReadyMs = 120000;
constexpr int kSavedMs = 120000;

struct Hole {
    Clock::time_point from;
    int ms = 0;
};

// One file the program wrote: its sound as a WAV, where its first sample
// lies, when its page was asked to record and to stop.
struct Written {
    QString name;
    QByteArray wav;
    Clock::time_point origin;
    Clock::time_point pressed;
    Clock::time_point stopped;
};

// What became of one file's beeps.
struct Verdict {
    int beeps = 0, due = 0, missing = 0, twice = 0, off = 0, cut = 0;
    double worst = 0;
    QStringList faults;
    bool ok() const { return !missing && !twice && !off && beeps > 0; }
    QString describe() const
    {
        return QStringLiteral("%1 beeps of %2 due, %3 missing, %4 twice, %5 off by more than 0.1 s, %6 cut, worst %7 s%8")
            .arg(beeps).arg(due).arg(missing).arg(twice).arg(off).arg(cut).arg(worst, 0, 'f', 3)
            .arg(faults.isEmpty() ? QString() : QStringLiteral(" (") + faults.mid(0, 6).join(QStringLiteral("; ")) + QLatin1Char(')'));
    }
};

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Each beep of a file against the second it sounded on: the microphone's
// beeps from `beepsStart`, silent in `holes`.
Verdict judge(const Written &file, Clock::time_point beepsStart, const std::vector<Hole> &holes,
              const PrivatePulseAudio &server)
{
    Verdict v;
    const Beeps beeps = listenForBeeps(file.wav);
    const double offset = secondsBetween(beepsStart, file.origin);
    std::multiset<qint64> heard;
    v.cut = beeps.cut;
    for (const double start : beeps.starts) {
        const double since = offset + start;
        const qint64 second = std::llround(since);
        // A beep the busy machine kept the microphone from giving on time
        // sounds as late as it came, or anywhere up to that.
        const double after = since - double(second);
        const double late = server.beepLateSeconds(second);
        const double off = after < 0 ? -after : std::max(0.0, after - late);
        v.worst = std::max(v.worst, off);
        if (off > kWithinSeconds) {
            ++v.off;
            v.faults << QStringLiteral("the beep of %1 s at %2 s").arg(double(second) - offset, 0, 'f', 1).arg(start, 0, 'f', 3);
        }
        if (heard.count(second)) {
            ++v.twice;
            v.faults << QStringLiteral("the beep of %1 s again at %2 s").arg(double(second) - offset, 0, 'f', 1).arg(start, 0, 'f', 3);
        }
        heard.insert(second);
    }
    v.beeps = int(heard.size());
    // Due: every whole second from the press to the stop (less what the
    // engine still held then) that no hole covered.
    const double first = secondsBetween(beepsStart, file.pressed) + 0.15;
    const double stop = secondsBetween(beepsStart, file.stopped);
    const double last = stop - 0.9;
    for (qint64 second = qint64(std::ceil(first)); second <= qint64(std::floor(last)); ++second) {
        bool silent = false;
        for (const Hole &h : holes) {
            const double from = secondsBetween(beepsStart, h.from);
            const double to = from + h.ms / 1000.0;
            silent = silent || (double(second) + 0.1 > from && double(second) < to)
                  || (to >= stop && double(second) + 0.1 > from - kUnfilledSeconds);
        }
        if (silent)
            continue;
        ++v.due;
        if (!heard.count(second)) {
            ++v.missing;
            v.faults << QStringLiteral("no beep of %1 s").arg(double(second) - offset, 0, 'f', 1);
        }
    }
    return v;
}

// A film's first sound track, its first channel, as a 16-bit WAV laid by the
// packets' own times (an encoder's priming before 0 goes, a gap stays one).
QByteArray filmSoundWav(const QString &film)
{
    QByteArray pcm;
    int rate = 0;
    qint64 laid = 0;
    FilmTiming::decode(film, AVMEDIA_TYPE_AUDIO, [&](const AVFrame *frame, const AVStream *stream) {
        if (frame->format != AV_SAMPLE_FMT_FLTP || (rate && frame->sample_rate != rate))
            return;
        rate = frame->sample_rate;
        const qint64 at = std::llround(double(frame->best_effort_timestamp) * av_q2d(stream->time_base) * rate);
        const auto *samples = reinterpret_cast<const float *>(frame->extended_data[0]);
        for (qint64 i = std::max<qint64>(0, laid - at); i < frame->nb_samples; ++i) {
            for (; laid < at + i; ++laid)
                pcm.append(2, '\0');
            const qint16 s = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
            pcm.append(char(s & 0xff)).append(char((s >> 8) & 0xff));
            ++laid;
        }
    });
    return rate ? wavFile(pcm, rate) : QByteArray();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Where the program's film started, on this test's clock.
Clock::time_point onTestClock(qint64 epochMs)
{
    const qint64 ago = QDateTime::currentMSecsSinceEpoch() - epochMs;
    return Clock::now() - std::chrono::milliseconds(ago);
}

QString evaluate(QWebEnginePage *page, const QString &script)
{
    auto answer = std::make_shared<std::optional<QString>>();
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = v.toString(); });
    (void)QTest::qWaitFor([&] { return answer->has_value(); }, 30000);
    return answer->value_or(QString());
}

// The call's and the room's panels, each filmed by the program as its page
// records the microphone, for `recordMs`: the call's film and audio.wav and
// the room's film as the program saved them (none, with the test failed,
// where it did not get that far). `beforeStart` runs right before Record,
// `meanwhile` a second into the recording, `afterStop` once both are saved.
std::optional<std::vector<Written>> recordFilms(int recordMs, const std::function<void()> &beforeStart,
                                                const std::function<void()> &meanwhile,
                                                const std::function<void(QWebEnginePage *, QWebEnginePage *)> &afterStop)
{
    std::optional<std::vector<Written>> written;
    [&] {
        CallManager::Timing timing;
        timing.recording.finishDelayMs = 50;
        CallManager call(timing);
        call.createCall();
        CallWebView callView(*call.callID(), &call);
        QVERIFY2(callView.pageLoaded(), "resources/call-host.html is missing");
        callView.resize(400, 700);
        callView.show();
        call.callPanel = &callView;

        SfuRoomManager room;
        room.hostUsername = QStringLiteral("Alice");
        room.createRoom(SfuRoomMode::voice, QStringLiteral("Sound1"));
        SfuRoomWebView roomView(*room.roomID(), SfuRoomMode::voice, QStringLiteral("Alice"), QStringLiteral("Alice A"),
                                QString(), &room);
        QVERIFY2(roomView.hasPage(), "resources/sfu-room-host.html is missing");
        roomView.resize(400, 700);
        roomView.show();
        room.setRoomPanel(&roomView);
        QVERIFY(QTest::qWaitForWindowExposed(&callView));
        QVERIFY(QTest::qWaitForWindowExposed(&roomView));

        // Both pages have the microphone: the call page says it waits for the
        // other side, the room page that it is connected.
        const auto callStatus = [&] { return evaluate(callView.page(), QStringLiteral("document.getElementById('status').textContent")); };
        QTRY_VERIFY_WITH_TIMEOUT(bool(call.jsStartRecording) && bool(room.jsStartRecording), kPagesReadyMs);
        QTRY_COMPARE_WITH_TIMEOUT(room.state(), SfuRoomState::live, kPagesReadyMs);
        QTRY_COMPARE_WITH_TIMEOUT(callStatus(), QStringLiteral("Waiting for the other side..."), kPagesReadyMs);

        beforeStart();
        const Clock::time_point callPressed = Clock::now();
        call.startRecording(RecordingMode::guestVideo);
        const Clock::time_point roomPressed = Clock::now();
        room.startRecording();
        const QDeadlineTimer recording(recordMs);
        QTRY_VERIFY_WITH_TIMEOUT(call.isRecording() && room.isRecording() && room.callRecorder()->isRecording(), 30000);
        const qint64 callFilmStart = call.callRecorder()->filmStartedAtMs();
        const qint64 roomFilmStart = static_cast<SfuRoomCallRecorder *>(room.callRecorder())->recorder()->filmStartedAtMs();
        QVERIFY(callFilmStart > 0 && roomFilmStart > 0);
        const Clock::time_point callOrigin = onTestClock(callFilmStart);
        const Clock::time_point roomOrigin = onTestClock(roomFilmStart);
        QTest::qWait(1000);
        meanwhile();
        QTest::qWait(int(std::max<qint64>(0, recording.remainingTime())));
        const Clock::time_point callStopped = Clock::now();
        call.stopRecording();
        const Clock::time_point roomStopped = Clock::now();
        room.stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(!call.isRecording() && !call.isFinishingRecording() && !call.awaitsPageSound(), kSavedMs);
        QTRY_VERIFY_WITH_TIMEOUT(!room.isRecordingPending() && !room.callRecorder()->isRecording(), kSavedMs);
        const QString callFilm = call.savedRecordingPath().value_or(QString());
        const QString roomFilm = room.savedRecordingPath().value_or(QString());
        QVERIFY2(QFileInfo(callFilm).isFile(), qPrintable(call.recordingStatus()));
        QVERIFY2(QFileInfo(roomFilm).isFile(), qPrintable(room.postStatus()));
        qInfo("call: \"%s\", its film from %.3f s after Record; room: \"%s\", its film from %.3f s after Record",
              qPrintable(call.recordingStatus()), secondsBetween(callPressed, callOrigin), qPrintable(room.postStatus()),
              secondsBetween(roomPressed, roomOrigin));
        afterStop(callView.page(), roomView.page());
        written = std::vector<Written>{
            {QStringLiteral("call film"), filmSoundWav(callFilm), callOrigin, callPressed, callStopped},
            {QStringLiteral("call audio.wav"), readFile(QFileInfo(callFilm).absolutePath() + QStringLiteral("/audio.wav")),
             callOrigin, callPressed, callStopped},
            {QStringLiteral("room film"), filmSoundWav(roomFilm), roomOrigin, roomPressed, roomStopped}};
        // Ten runs of films add up: each goes once judged.
        QDir(QFileInfo(callFilm).absolutePath()).removeRecursively();
        QDir(QFileInfo(roomFilm).absolutePath()).removeRecursively();
    }();
    return written;
}
} // namespace

class TestPageHoleRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyBeepAtItsSecond();

private:
    PrivatePulseAudio m_server;
    std::unique_ptr<TestHome> m_home;
};

void TestPageHoleRuns::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the pages' sound through it cannot be tried here");
    m_home = std::make_unique<TestHome>();
    QString error;
    QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::beeps), qPrintable(error));
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    QVERIFY(WebViewModule::soundWorkaround());
    qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
    qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
    Endpoints::reload();
}

void TestPageHoleRuns::cleanupTestCase()
{
    m_server.stop();
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
    m_home.reset();
}

void TestPageHoleRuns::everyBeepAtItsSecond()
{
    const int runs = std::max(1, qEnvironmentVariableIntValue("FG_HOLE_RUNS"));
    bool set = false;
    const int loops = qEnvironmentVariableIntValue("FG_BUSY_LOOPS", &set);
    BusyLoops busy;
    QVERIFY(busy.start(set ? loops : std::max(1, QThread::idealThreadCount() / 2)));
    const bool logBuffers = qEnvironmentVariableIntValue("FG_HOLE_LOG") > 0;
    m_server.setBeepPieceMs(20);
    int whole = 0;
    QStringList said;
    for (int run = 1; run <= runs; ++run) {
        std::vector<Hole> holes;
        Clock::time_point pressed;
        const auto clearOfTheBeeps = [&] {
            const double since = secondsBetween(m_server.beepsStart(), Clock::now());
            QTest::qWait(int(1000 * (std::ceil(since - 0.5) + 0.5 - since)));
        };
        const auto silence = [&](int ms) {
            holes.push_back({Clock::now(), ms});
            m_server.holdBackBeeps(ms);
        };
        QString logs;
        const std::optional<std::vector<Written>> written = recordFilms(
            kRecordMs,
            [&] {
                // A fifth of a second past a beep: clear of the beeps, and
                // so is the silence 2.4 s before a Stop a minute later.
                clearOfTheBeeps();
                QTest::qWait(700);
                // 0.4 s from the press.
                silence(400);
                pressed = Clock::now();
            },
            [&] {
                for (const int ms : {200, 400, 1300, 3000, 10000}) {
                    clearOfTheBeeps();
                    silence(ms);
                    QTest::qWait(ms + 4000);
                }
                // Silent from 2.4 s before the Stop until after it.
                QTest::qWait(int(std::max<qint64>(0, kRecordMs - 2400 - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                              Clock::now() - pressed).count())));
                silence(4000);
            },
            [&](QWebEnginePage *callPage, QWebEnginePage *roomPage) {
                if (!logBuffers)
                    return;
                const QString script = QStringLiteral("JSON.stringify({buffers: PageRecording.lastBuffers(), silences: PageRecording.lastSilences()})");
                logs = QStringLiteral("call page: ") + evaluate(callPage, script) + QStringLiteral("\nroom page: ")
                     + evaluate(roomPage, script);
            });
        QVERIFY(written);
        QStringList files;
        bool ok = true;
        for (const Written &file : *written) {
            const Verdict v = judge(file, m_server.beepsStart(), holes, m_server);
            files << file.name + QLatin1Char(' ') + v.describe();
            ok = ok && v.ok();
        }
        const QString line = QStringLiteral("run %1: %2; microphone's pieces late by up to %3 s")
                                 .arg(run).arg(files.join(QStringLiteral("; ")))
                                 .arg(m_server.beepsWorstLateSeconds(), 0, 'f', 3);
        qInfo("%s", qPrintable(line));
        if (logBuffers)
            qInfo("%s", qPrintable(logs));
        said << line;
        whole += ok ? 1 : 0;
    }
    qInfo("%d of %d runs with every beep at its second", whole, runs);
    QVERIFY2(whole == runs, qPrintable(said.join(QLatin1Char('\n'))));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageHoleRuns test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_hole_runs.moc"
