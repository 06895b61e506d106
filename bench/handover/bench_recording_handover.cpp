// A page hands a long recording over the script bridge, as the call and room
// pages do when a recording stops: a WAV of N minutes as one Base64 message.
// Measures, from the stop to the saved file, how long the recording takes to
// arrive, and the longest stall of the GUI thread (the longest gap between the
// beats of a 5 ms heartbeat timer, whole) from the stop until the big buffers
// of the hand-over are given back (the process's resident memory is back to
// what it was before plus the recording the model keeps), not just until the
// file is saved.
// Then, with a 30-minute recording kept by the room or call model, the longest
// stall from each moment the model lets go of it (a discard, a newer recording,
// the reset after the end, the model's end) until its memory is given back.
// Compares, on the same 1-minute stereo recording in one run, the message
// crossing the web channel in parts (the bridge before) with the message going
// by the page's data socket, then hands over 10 and 30 minutes by the socket
// through the room and 30 minutes through the call.
#include "AvBackground.h"
#include "BridgedWebPage.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "PageTexts.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QThreadPool>
#include <QWebEngineView>
#include <climits>
#include <cstring>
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
    qint64 reservedBytes = 0; // the memory block the model keeps the recording in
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
            // The hand-over's work runs on the media pool; Qt's own helpers on the global one.
            if (AvBackground::pool()->activeThreadCount() == 0
                && QThreadPool::globalInstance()->activeThreadCount() == 0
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

// `done` names the end of the watched work: the recording arrived, or the model let go of it.
void print(const char *what, int minutes, int channels, const Result &r, const char *done = "arrived")
{
    std::printf("%-36s %2d min %s  %-7s %-3s  %7.1f s  %9.1f MB  freed %-3s %6.1f s  longest GUI stall %6lld ms",
                what, minutes, channels == 2 ? "stereo" : "mono  ", done, r.arrived ? "yes" : "NO", r.seconds,
                r.bytes / 1e6, r.freed ? "yes" : "NO", r.freedSeconds, static_cast<long long>(r.longestStallMs));
    if (r.reservedBytes > 0)
        std::printf("  (kept in %.1f MB)", r.reservedBytes / 1e6);
    std::printf("\n");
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
    if (room.recordingWavData())
        r.reservedBytes = room.recordingWavData()->capacity();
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
    if (call.recordingData())
        r.reservedBytes = call.recordingData()->capacity();
    return r;
}
// ---- Letting go of a kept recording ----

// The Base64 text the page sends for a WAV of `minutes` (the same bytes as the
// stand-in page's), built a slice at a time.
QByteArray wavBase64(int minutes, int channels)
{
    const qint64 size = qint64(minutes) * 60 * kRate * channels * 2;
    QByteArray wav(44 + size, Qt::Uninitialized);
    char *b = wav.data();
    const auto u32 = [&](int at, quint32 v) { for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i)); };
    const auto u16 = [&](int at, quint16 v) { b[at] = char(v); b[at + 1] = char(v >> 8); };
    std::memcpy(b, "RIFF", 4); u32(4, quint32(36 + size)); std::memcpy(b + 8, "WAVEfmt ", 8);
    u32(16, 16); u16(20, 1); u16(22, quint16(channels)); u32(24, kRate); u32(28, quint32(kRate * channels * 2));
    u16(32, quint16(channels * 2)); u16(34, 16); std::memcpy(b + 36, "data", 4); u32(40, quint32(size));
    for (qint64 i = 44; i < wav.size(); ++i)
        b[i] = char((i * 31) & 0x7f);
    QByteArray text;
    text.reserve((wav.size() + 2) / 3 * 4);
    constexpr qint64 piece = 3 * (qint64(1) << 22);
    for (qint64 at = 0; at < wav.size(); at += piece)
        text += QByteArray::fromRawData(b + at, std::min(piece, wav.size() - at)).toBase64();
    return text;
}

// Waits for the media pool to be idle, then a little longer.
void settle()
{
    waitFor([] { return AvBackground::pool()->activeThreadCount() == 0; }, 60000);
    waitFor([] { return false; }, 300);
}

// One moment a model lets go of the recording it keeps: `letGo` runs inside the
// watched time, `gone` says it has happened.
struct LetGo {
    const char *what;
    std::function<void()> letGo;
    std::function<bool()> gone;
};

Result watchLetGo(const LetGo &moment, qint64 baseline, const std::function<qint64()> &kept, qint64 bytes)
{
    QTimer::singleShot(20, moment.letGo);
    Result r = watch(moment.gone, 60, baseline, kept);
    r.bytes = bytes;
    return r;
}

// The room page's message with a recording of `minutes`: its body and the
// text as raw bytes beside it, as the page's data socket delivers them.
struct RoomMessage {
    QJsonObject data;
    PageTexts texts;
};

RoomMessage roomMessage(int minutes)
{
    RoomMessage m;
    m.data = QJsonObject{{QStringLiteral("audio"), QString()},
                         {QStringLiteral("durationSec"), minutes * 60},
                         {QStringLiteral("sampleRate"), kRate}};
    m.texts.insert(QStringLiteral("data/audio"), wavBase64(minutes, 2));
    return m;
}

void handOver(SfuRoomManager &room, RoomMessage &&message)
{
    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    room.handleSfuEvent(QStringLiteral("recordingComplete"), message.data, message.texts);
    message = RoomMessage();
}

// A recording handed to the room model and kept once saved.
bool feedRoom(SfuRoomManager &room, int minutes)
{
    handOver(room, roomMessage(minutes));
    const bool saved = waitFor([&] { return !room.isRecordingPending() && room.savedRecordingPath(); }, 120000)
                    && room.recordingWavData();
    settle();
    return saved;
}

// The room model lets go of a kept recording of `minutes` at each of its moments.
QList<Result> roomLetGo(int minutes, const std::function<void(const char *, const Result &)> &show)
{
    QList<Result> results;
    SfuRoomManager::Timing timing;
    timing.resetDelayMs = 50;
    timing.resetDelayWithRecordingMs = 50;
    auto room = std::make_unique<SfuRoomManager>(timing, nullptr);
    const auto kept = [&] { return room && room->recordingWavData() ? qint64(room->recordingWavData()->size()) : 0; };
    const qint64 oneMinute = 44 + qint64(60) * kRate * 2 * 2;
    RoomMessage newer; // built before the watch: the page's work, not the model's
    const LetGo moments[] = {
        {"room, kept one discarded", [&] { room->handleSfuEvent(QStringLiteral("discardRecording"), {}); },
         [&] { return !room->recordingWavData(); }},
        {"room, a 1-minute one replaces it", [&] { handOver(*room, std::move(newer)); },
         [&] { return !room->isRecordingPending() && kept() == oneMinute; }},
        {"room, reset after the room ends", [&] { room->endRoom(); },
         [&] { return room->state() == SfuRoomState::idle; }},
        {"room, a new room over it", [&] { room->createRoom(SfuRoomMode::voice); },
         [&] { return !room->recordingWavData(); }},
        {"room, model destroyed", [&] { room.reset(); }, [&] { return !room; }},
    };
    for (const LetGo &moment : moments) {
        if (room->state() != SfuRoomState::waiting)
            room->createRoom(SfuRoomMode::voice);
        const qint64 before = residentBytes();
        Result r;
        if (feedRoom(*room, minutes)) {
            const qint64 bytes = kept();
            const qint64 reserved = room->recordingWavData()->capacity();
            if (std::strstr(moment.what, "replaces"))
                newer = roomMessage(1);
            r = watchLetGo(moment, before, kept, bytes);
            r.reservedBytes = reserved;
        }
        show(moment.what, r);
        results.append(r);
        settle();
    }
    return results;
}

// A recording handed to the call model (an audio mode) and kept once saved.
bool feedCall(CallManager &call, int minutes)
{
    call.startRecording(RecordingMode::audioOnly);
    call.stopRecording();
    QVariantMap data{{QStringLiteral("data"), wavBase64(minutes, 1)}};
    call.handleWebEvent(QStringLiteral("recordingComplete"), std::move(data));
    const bool saved = waitFor([&] { return call.recordingStatus().startsWith(QStringLiteral("Saved")); }, 120000)
                    && call.recordingData();
    settle();
    return saved;
}

// The call model lets go of a kept recording of `minutes` at each of its moments.
QList<Result> callLetGo(int minutes, const std::function<void(const char *, const Result &)> &show)
{
    QList<Result> results;
    CallManager::Timing timing;
    timing.resetDelayMs = 50;
    timing.resetDelayWithRecordingMs = 50;
    auto call = std::make_unique<CallManager>(timing);
    const auto kept = [&] { return call && call->recordingData() ? qint64(call->recordingData()->size()) : 0; };
    const LetGo moments[] = {
        {"call, a new recording started", [&] { call->startRecording(RecordingMode::audioOnly); },
         [&] { return !call->recordingData(); }},
        {"call, reset after the call ends", [&] { call->endCall(); },
         [&] { return call->callState() == CallState::idle; }},
        {"call, the next call", [&] { call->joinCall(QStringLiteral("bench-next")); },
         [&] { return !call->recordingData(); }},
        {"call, model destroyed", [&] { call.reset(); }, [&] { return !call; }},
    };
    for (const LetGo &moment : moments) {
        if (call->isRecording())
            call->stopRecording();
        if (call->callState() != CallState::waiting)
            call->joinCall(QStringLiteral("bench"));
        const qint64 before = residentBytes();
        Result r;
        if (feedCall(*call, minutes)) {
            const qint64 reserved = call->recordingData()->capacity();
            r = watchLetGo(moment, before, kept, kept());
            r.reservedBytes = reserved;
        }
        show(moment.what, r);
        results.append(r);
        settle();
    }
    return results;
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
    const auto show = [](int minutes, int channels) {
        return [minutes, channels](const char *what, const Result &r) { print(what, minutes, channels, r, "let go"); };
    };
    if (argc > 1) { // a quick look at one hand-over: bench_recording_handover <minutes> [channel|call]
        const int minutes = QString::fromLocal8Bit(argv[1]).toInt();
        if (argc > 2 && QByteArray(argv[2]) == "call") {
            print("call, data socket", minutes, 1, callHandOver(minutes));
            callLetGo(minutes, show(minutes, 1));
            return 0;
        }
        const bool socket = !(argc > 2 && QByteArray(argv[2]) == "channel");
        print(socket ? "room, data socket" : "room, web channel in parts", minutes, 2,
              roomHandOver(minutes, 2, socket));
        if (socket)
            roomLetGo(minutes, show(minutes, 2));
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
    qint64 worst = std::max(room30.longestStallMs, call30.longestStallMs);
    bool whole = room30.arrived && call30.arrived;
    std::printf("30 minutes kept, then let go of (the longest stall until its memory is back):\n");
    QList<Result> letGo = roomLetGo(30, show(30, 2));
    letGo += callLetGo(30, show(30, 1));
    for (const Result &r : letGo) {
        worst = std::max(worst, r.longestStallMs);
        whole = whole && r.arrived && r.freed;
    }
    std::printf("30 minutes: longest GUI stall %lld ms = %.2f of the %d ms budget; %s\n",
                static_cast<long long>(worst), double(worst) / kBudgetMs, kBudgetMs,
                whole ? "all arrived whole and were given back" : "NOT all arrived or given back");
    return whole && worst <= kBudgetMs ? 0 : 1;
}
