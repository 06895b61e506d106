// A page hands a long recording over the script bridge, as the call and room
// pages do when a recording stops: a WAV of N minutes as one Base64 message.
// Measures, from the stop to the saved file, how long the recording takes to
// arrive, and the longest stall of the GUI thread (the longest gap between the
// beats of a 5 ms heartbeat timer, whole) from the stop until the big buffers
// of the hand-over are given back (the process's resident memory is back to
// what it was before plus the recording the model keeps), not just until the
// file is saved.
// Compares, on the same 1-minute stereo recording in one run, the message
// crossing the web channel in parts (the bridge before) with the message going
// by the page's data socket, then hands over 10 and 30 minutes by the socket
// through the room and 30 minutes through the call.
#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QThreadPool>
#include <QWebEngineView>
#include <climits>
#include <ctime>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {
constexpr int kRate = 48000;
constexpr int kBudgetMs = 100;
constexpr int kHeartbeatMs = 5;

// The stand-in page: builds a WAV of the asked length and hands it over as the
// room page ("recordingComplete" with "audio") or the call page ("data") does.
const char *const kPage = R"HTML(<!DOCTYPE html><html><body><script>
// --------------- State ---------------
function wavBase64(minutes, channels) {
  const frames = minutes * 60 * 48000, size = frames * channels * 2;
  const bytes = new Uint8Array(44 + size);
  const view = new DataView(bytes.buffer);
  const text = (o, s) => { for (let i = 0; i < s.length; i++) view.setUint8(o + i, s.charCodeAt(i)); };
  text(0, "RIFF"); view.setUint32(4, 36 + size, true); text(8, "WAVE"); text(12, "fmt ");
  view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, channels, true);
  view.setUint32(24, 48000, true); view.setUint32(28, 48000 * channels * 2, true);
  view.setUint16(32, channels * 2, true); view.setUint16(34, 16, true);
  text(36, "data"); view.setUint32(40, size, true);
  for (let i = 44; i < bytes.length; i++) bytes[i] = (i * 31) & 0x7f;
  const parts = [];
  const piece = 3 * 0x4000;
  for (let i = 0; i < bytes.length; i += piece)
    parts.push(btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + piece))));
  return parts.join("");
}
window.handOver = function (minutes, channels, asCall) {
  const audio = wavBase64(minutes, channels);
  const h = window.webkit.messageHandlers;
  if (asCall) h.callBridge.postMessage({ event: "recordingComplete", data: audio });
  else h.sfuBridge.postMessage({ event: "recordingComplete",
                                 data: { audio, durationSec: minutes * 60, sampleRate: 48000 } });
  return true;
};
window.callBridge = { setCallID: function () {} };
window.startRecording = function () {};
window.stopRecording = function () { window.handOver(window.callMinutes, 1, true); };
</script></body></html>
)HTML";

struct Result {
    bool arrived = false;
    double seconds = 0;
    qint64 longestStallMs = 0;
    qint64 bytes = 0;
    bool freed = false;
    double freedSeconds = 0;
};

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Runs the event loop until `done()` or the time limit and then until the
// memory of the hand-over is given back (resident memory within `baseline`
// plus what `kept()` says the model keeps plus a margin, and no worker busy)
// or a further time limit, noting the longest gap between heartbeats.
Result watch(const std::function<bool()> &done, int limitSeconds, qint64 baseline = -1,
             const std::function<qint64()> &kept = [] { return qint64(0); })
{
    Result r;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer beat;
    beat.start();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(kHeartbeatMs);
    // FG_STALL_LOG=<ms> prints each stall longer than that with its monotonic
    // end time (to match against a profile taken with `perf record -k mono`).
    static const int logStallsOver = qEnvironmentVariableIsSet("FG_STALL_LOG")
        ? qEnvironmentVariableIntValue("FG_STALL_LOG") : INT_MAX;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 stall = beat.restart();
        if (stall > logStallsOver) {
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(stderr, "stall %lld ms ending at %lld.%06lld\n", static_cast<long long>(stall),
                         static_cast<long long>(now.tv_sec), static_cast<long long>(now.tv_nsec / 1000));
        }
        r.longestStallMs = std::max(r.longestStallMs, stall);
    });
    heartbeat.start();
    // Sleeps between events (the heartbeat wakes it), as an application's
    // event loop does: a spinning loop would take a core from the page.
    while (!done() && clock.elapsed() < qint64(limitSeconds) * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    r.arrived = done();
    r.seconds = clock.elapsed() / 1000.0;
    if (r.arrived && baseline >= 0) {
        constexpr qint64 marginBytes = qint64(64) << 20;
        constexpr qint64 freeLimitMs = 60000;
        QElapsedTimer since;
        since.start();
        QElapsedTimer lastLook;
        lastLook.start();
        while (since.elapsed() < freeLimitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            if (lastLook.elapsed() < 50)
                continue;
            lastLook.restart();
            if (QThreadPool::globalInstance()->activeThreadCount() == 0
                && residentBytes() <= baseline + kept() + marginBytes) {
                r.freed = true;
                break;
            }
        }
        r.freedSeconds = clock.elapsed() / 1000.0;
        // A little longer: a free that lands right after the look still counts.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    r.longestStallMs = std::max(r.longestStallMs, beat.elapsed());
    return r;
}

bool waitFor(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(10);
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

void print(const char *what, int minutes, int channels, const Result &r)
{
    std::printf("%-36s %2d min %s  arrived %-3s  %7.1f s  %9.1f MB  freed %-3s %6.1f s  longest GUI stall %6lld ms\n",
                what, minutes, channels == 2 ? "stereo" : "mono  ", r.arrived ? "yes" : "NO", r.seconds, r.bytes / 1e6,
                r.freed ? "yes" : "NO", r.freedSeconds, static_cast<long long>(r.longestStallMs));
    std::fflush(stdout);
}

// The room page's path: the room's web view and bridge (whole or in parts) ->
// room model -> WAV file.
Result roomHandOver(int minutes, int channels, bool dataSocket)
{
    SfuRoomManager room;
    room.createRoom(SfuRoomMode::voice);
    SfuRoomWebView view(*room.roomID(), SfuRoomMode::voice, QStringLiteral("bench"), QString(), QString(), &room);
    auto *page = static_cast<BridgedWebPage *>(view.page());
    page->setDataSocketEnabled(dataSocket);
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    view.resize(400, 600);
    view.show();
    if (!waitFor([&] { return loaded; }, 30000))
        return {};
    waitFor([] { return false; }, 500); // the channel comes up
    page->runJavaScript(QStringLiteral("(function () { try { return String(window.handOver(%1, %2, false)); }"
                                       " catch (e) { return String(e); } })()")
                            .arg(minutes)
                            .arg(channels),
                        [](const QVariant &v) {
                            if (v.toString() != QLatin1String("true"))
                                std::printf("page: %s\n", qPrintable(v.toString()));
                        });
    const qint64 before = residentBytes();
    Result r = watch([&] { return room.savedRecordingPath().has_value(); }, 300, before,
                     [&] { return room.recordingWavData() ? room.recordingWavData()->size() : 0; });
    if (r.arrived)
        r.bytes = QFileInfo(*room.savedRecordingPath()).size();
    return r;
}

// The call page's path: call web view -> call model -> video.mp4 of the recording.
Result callHandOver(int minutes)
{
    CallManager call;
    call.joinCall(QStringLiteral("bench"));
    CallWebView view(*call.callID(), &call);
    view.resize(400, 600);
    view.show();
    if (!waitFor([&] { return bool(call.jsStopRecording); }, 30000))
        return {};
    view.page()->runJavaScript(QStringLiteral("window.callMinutes = %1").arg(minutes));
    waitFor([] { return false; }, 300);
    const qint64 before = residentBytes();
    call.startRecording(RecordingMode::audioOnly);
    call.stopRecording();
    Result r = watch([&] { return call.recordingStatus().startsWith(QStringLiteral("Saved")); }, 300, before,
                     [&] { return call.recordingData() ? call.recordingData()->size() : 0; });
    if (r.arrived)
        r.bytes = QFileInfo(call.savedRecordingPath().value_or(QString())).size();
    return r;
}
} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("FG_RESOURCES_DIR", home.path().toUtf8());
    qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    Endpoints::reload();
    {
        for (const QString &name : {QStringLiteral("call-host.html"), QStringLiteral("sfu-room-host.html")}) {
            QFile page(home.filePath(name));
            if (!page.open(QIODevice::WriteOnly) || page.write(kPage) < 0)
                return 1;
        }
    }

    std::printf("Recording hand-over from page to saved file (48 kHz 16-bit WAV as Base64; budget %d ms of GUI stall)\n",
                kBudgetMs);
    if (argc > 1) { // a quick look at one hand-over: bench_recording_handover <minutes> [channel|call]
        const int minutes = QString::fromLocal8Bit(argv[1]).toInt();
        if (argc > 2 && QByteArray(argv[2]) == "call") {
            print("call, data socket", minutes, 1, callHandOver(minutes));
            return 0;
        }
        const bool socket = !(argc > 2 && QByteArray(argv[2]) == "channel");
        print(socket ? "room, data socket" : "room, web channel in parts", minutes, 2,
              roomHandOver(minutes, 2, socket));
        return 0;
    }
    // The same heartbeat with nothing to hand over: what the machine's load alone costs.
    const Result idle = watch([] { return false; }, 5);
    std::printf("%-36s 5 s, nothing handed over                         longest GUI stall %6lld ms\n", "idle",
                static_cast<long long>(idle.longestStallMs));
    const Result channel = roomHandOver(1, 2, false);
    print("room, web channel in parts (before)", 1, 2, channel);
    const Result socket = roomHandOver(1, 2, true);
    print("room, data socket", 1, 2, socket);
    if (channel.arrived && socket.arrived)
        std::printf("1 minute, web channel / data socket: longest stall %.1fx, time to arrive %.2fx\n",
                    double(channel.longestStallMs) / double(std::max<qint64>(1, socket.longestStallMs)),
                    channel.seconds / socket.seconds);
    print("room, data socket", 10, 2, roomHandOver(10, 2, true));
    const Result room30 = roomHandOver(30, 2, true);
    print("room, data socket", 30, 2, room30);
    const Result call30 = callHandOver(30);
    print("call, data socket", 30, 1, call30);
    const qint64 worst = std::max(room30.longestStallMs, call30.longestStallMs);
    std::printf("30 minutes: longest GUI stall %lld ms = %.2f of the %d ms budget; %s\n",
                static_cast<long long>(worst), double(worst) / kBudgetMs, kBudgetMs,
                room30.arrived && call30.arrived ? "both arrived whole" : "NOT all arrived");
    return room30.arrived && call30.arrived && worst <= kBudgetMs ? 0 : 1;
}
