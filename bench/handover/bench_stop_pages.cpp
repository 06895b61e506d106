// A Full A/V call recording and a room recording at once, made by the real
// call page and the real room page (the engine's stand-in camera and
// microphone, the panels filmed as they show): from the stop to each one's
// final status for a short and a long recording (order short, long, long,
// short), the program's resident memory while recording, at the stop's peak
// and after it, and memory per recorded minute judged on the troughs of the
// renderer's and the program's sawtooth. Then a page that lays its pieces far
// ahead of the time recorded. Not run by ctest.
//   bench_stop_pages [long minutes = 60] [short minutes = 1]
#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "PageSoundWriter.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "../ProcessMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {
// Each goal is an upper bound: a figure equal to it still passes. The stop goal applies to the
// long rounds' mean minus the short rounds' mean, not to a stop's own length.
constexpr double kStopGoalS = 5.0;
constexpr double kAfterGoalMiB = 50.0;
constexpr double kPeakGoalMiB = 100.0;
constexpr double kPerMinuteGoalMiB = 1.0;
// How far the sound file may run past the time elapsed in hostilePage().
constexpr qint64 kAheadGoalMs = 10000;

// The stop times start at -1, which means "not ended yet" to the polling loop and to ok. An early
// return from record() leaves ok false, and main() reruns on that.
struct Round {
    bool ok = false;
    double callStopS = -1;
    double roomStopS = -1;
    double whileMiB = 0;
    double peakMiB = 0;
    double afterMiB = 0;
    // Per recorded minute, on each minute's lowest figure.
    double rendererPerMinute = 0;
    double programPerMinute = 0;
    int troughMinutes = 0;
    QString callStatus;
    QString roomStatus;
};

// Resident memory of this process alone; the call page's renderer is read by its own pid in
// record().
double program() { return memoryOf(::getpid()).rssMiB; }

// The slope of the lowest figure of each minute, in MiB per minute, from the
// second minute on (the first pays for what the recording sets up).
double troughSlope(const QList<double> &perMinuteLow)
{
    // The first minute is dropped, so three are needed for the two points a slope takes.
    // Recordings of one or two minutes therefore report 0, which is no measurement.
    const qsizetype n = perMinuteLow.size();
    if (n < 3)
        return 0;
    // Least squares over (minute, low). Lows of 200, 110, 112, 114 leave (1,110), (2,112),
    // (3,114): sx 6, sy 336, sxx 14, sxy 676, so d = 3*14 - 36 = 6 and the slope is (2028 - 2016)
    // / 6 = 2 MiB per minute. The 200 plays no part.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (qsizetype i = 1; i < n; ++i) {
        const double x = double(i), y = perMinuteLow[i];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double m = double(n - 1);
    const double d = m * sxx - sx * sx;
    return d == 0 ? 0 : (m * sxy - sx * sy) / d;
}

// Records in real time, so a round lasts at least the given minutes plus the waits around them.
Round record(int minutes)
{
    Round round;
    // Declared first, so it is destroyed last: the directory HOME names outlives the managers and
    // views, then goes with what was put in it. Paths kept in roomStatus are only text by then.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    CallManager call;
    call.createCall();
    CallWebView callView(*call.callID(), &call);
    callView.resize(400, 700);
    callView.show();
    call.callPanel = &callView;
    SfuRoomManager room;
    room.createRoom(SfuRoomMode::video);
    SfuRoomWebView roomView(*room.roomID(), SfuRoomMode::video, QStringLiteral("bench"), QStringLiteral("Bench"), {},
                            &room);
    roomView.resize(400, 700);
    // Clear of the 400-pixel-wide call view, so neither panel covers the other while both are
    // filmed.
    roomView.move(420, 0);
    roomView.show();
    room.setRoomPanel(&roomView);
    // The managers can start a recording only through these hooks, so both must be set first.
    if (!QTest::qWaitFor([&] { return bool(call.jsStartRecording) && bool(room.jsStartRecording); }, 120000))
        return round;
    QTest::qWait(3000); // the pages take their camera and microphone
    call.startRecording(RecordingMode::fullAV);
    room.startRecording();
    // The minutes below count only once both recordings report that they run.
    if (!QTest::qWaitFor([&] { return call.isRecording() && room.isRecording(); }, 60000))
        return round;
    const qint64 renderer = callView.page()->renderProcessPid();
    QList<double> rendererLows, programLows;
    for (int minute = 0; minute < minutes; ++minute) {
        // Starts above any real reading, so the first sample replaces it. The minute's lowest is
        // kept because a single reading could fall on a crest of the sawtooth and pass for growth.
        double rendererLow = 1e12, programLow = 1e12;
        for (int s = 0; s < 60; ++s) {
            // qWait keeps the event loop turning, which the pages and managers need to go on
            // recording; a plain sleep would stall them.
            QTest::qWait(1000);
            if (renderer > 1)
                rendererLow = std::min(rendererLow, memoryOf(renderer).rssMiB);
            programLow = std::min(programLow, program());
        }
        rendererLows << rendererLow;
        programLows << programLow;
    }
    round.troughMinutes = int(rendererLows.size());
    round.rendererPerMinute = troughSlope(rendererLows);
    round.programPerMinute = troughSlope(programLows);
    // The baseline for both the peak and the after figures, read just before the stop. The peak
    // starts from it, so their difference can't be negative.
    round.whileMiB = program();
    round.peakMiB = round.whileMiB;
    // One clock times both stops, which are asked for back to back and finish side by side; the
    // room's time includes the call to call.stopRecording().
    QElapsedTimer clock;
    clock.start();
    call.stopRecording();
    room.stopRecording();
    // The end of recording is not enough: the status must also have moved past "Processing..." and
    // the finishing work be over. Any other non-empty status counts as final, so the printed text
    // tells how it ended.
    const auto callDone = [&] {
        const QString s = call.recordingStatus();
        return !call.isRecording() && !s.isEmpty() && s != QLatin1String("Processing...")
            && !call.isFinishingRecording();
    };
    // Needs a saved path as well, so a room that ends without one runs into the time limit below
    // and the round is not ok.
    const auto roomDone = [&] { return !room.isRecording() && !room.isRecordingPending() && room.savedRecordingPath(); };
    // Polls every 50 ms, which is also about how late a stop time can be. The tests for a negative
    // value keep the first time each side was seen done.
    while (clock.elapsed() < 15 * 60 * 1000 && (round.callStopS < 0 || round.roomStopS < 0)) {
        QTest::qWait(50);
        round.peakMiB = std::max(round.peakMiB, program());
        if (round.callStopS < 0 && callDone())
            round.callStopS = clock.elapsed() / 1000.0;
        if (round.roomStopS < 0 && roomDone())
            round.roomStopS = clock.elapsed() / 1000.0;
    }
    // Sampling goes on because the peak may come after the final statuses; afterMiB is read once
    // this has passed.
    for (int i = 0; i < 100; ++i) { // 5 s after the stop
        QTest::qWait(50);
        round.peakMiB = std::max(round.peakMiB, program());
    }
    round.afterMiB = program();
    round.callStatus = call.recordingStatus();
    round.roomStatus = room.savedRecordingPath().value_or(QStringLiteral("(none)")) + QStringLiteral(" ")
                     + room.postStatus();
    round.ok = round.callStopS >= 0 && round.roomStopS >= 0;
    return round;
}

// A page that steps its pieces 599 s apart, ten times, three seconds into a
// room recording: how long the sound file becomes against the time recorded.
bool hostilePage()
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    SfuRoomManager room;
    room.createRoom(SfuRoomMode::voice);
    // No web view here: the events go straight to the manager, as if a page had sent them.
    room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(3000);
    // 4800 samples of two bytes, 0.1 s at 48 kHz.
    const QByteArray samples(4800 * 2, '\x01');
    // Eleven pieces, the first at 0 and the last at 5990 s. Laid out as asked, the file would last
    // about 5990 s and take some 575 MB.
    for (int i = 0; i <= 10; ++i)
        room.handleSfuEvent(QStringLiteral("recordingSound"),
                            QJsonObject{{QStringLiteral("at"), double(qint64(i) * 599 * 48000)},
                                        {QStringLiteral("rate"), 48000},
                                        {QStringLiteral("data"), QString::fromLatin1(samples.toBase64())}});
    room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
    // Taken before the wait, so time spent finishing the file doesn't widen the allowance.
    const qint64 elapsed = clock.elapsed();
    if (!QTest::qWaitFor([&] { return !room.isRecordingPending(); }, 120000))
        return false;
    const qint64 bytes = room.savedRecordingPath() ? QFileInfo(*room.savedRecordingPath()).size() : 0;
    // Less the 44-byte header, two bytes a sample: 1,248,044 bytes are 624,000 samples, or 13,000
    // ms, which just meets the goal when 3000 ms have elapsed.
    const qint64 soundMs = std::max<qint64>(0, bytes - 44) / 2 * 1000 / 48000;
    const bool met = soundMs <= elapsed + kAheadGoalMs;
    std::printf("hostile page (ten pieces 599 s apart, %lld ms in): sound file %lld bytes, %lld ms (goal <= elapsed + "
                "%lld ms): %s\n",
                elapsed, bytes, soundMs, kAheadGoalMs, met ? "MET" : "NOT MET");
    return met;
}
} // namespace

int main(int argc, char **argv)
{
    // The environment and the attribute must be set before the application and the web engine
    // start, as they are read then.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --use-fake-ui-for-media-stream");
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    Endpoints::reload();
    const int longMinutes = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
    const int shortMinutes = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("bench_stop_pages: load %.1f; a Full A/V call and a room recorded at once by their real pages, "
                "%d and %d min\n",
                load[0], shortMinutes, longMinutes);
    std::fflush(stdout);
    bool ok = true;
    QList<Round> shorts, longs;
    // With the defaults this takes over two hours. Short rounds stand first and last, long ones
    // between, so a steady drift of the machine weighs alike on both means.
    for (const int minutes : {shortMinutes, longMinutes, longMinutes, shortMinutes}) {
        Round r = record(minutes);
        // A round that did not end is run once more, never counted.
        if (!r.ok)
            r = record(minutes);
        std::printf("  %d min: stop to final status: call %.2f s, room %.2f s; program %.0f MiB while recording, "
                    "%.0f MiB peak at the stop, %.0f MiB after; per recorded minute (troughs over %d min): renderer "
                    "%+.2f MiB, program %+.2f MiB\n    call: %s\n    room: %s\n",
                    minutes, r.callStopS, r.roomStopS, r.whileMiB, r.peakMiB, r.afterMiB, r.troughMinutes,
                    r.rendererPerMinute, r.programPerMinute, qPrintable(r.callStatus), qPrintable(r.roomStatus));
        std::fflush(stdout);
        ok = ok && r.ok;
        (minutes == longMinutes ? longs : shorts) << r;
    }
    const auto mean = [](const QList<Round> &rounds, double Round::*field) {
        double sum = 0;
        for (const Round &r : rounds)
            sum += r.*field;
        return rounds.isEmpty() ? 0 : sum / rounds.size();
    };
    const double callDiff = mean(longs, &Round::callStopS) - mean(shorts, &Round::callStopS);
    const double roomDiff = mean(longs, &Round::roomStopS) - mean(shorts, &Round::roomStopS);
    // Memory is judged on the worst long round, not the mean. The start is far below zero because
    // a change can be negative.
    double after = -1e9, peak = -1e9, renderer = -1e9, prog = -1e9;
    for (const Round &r : longs) {
        after = std::max(after, r.afterMiB - r.whileMiB);
        peak = std::max(peak, r.peakMiB - r.whileMiB);
        renderer = std::max(renderer, r.rendererPerMinute);
        prog = std::max(prog, r.programPerMinute);
    }
    // Gives the word to print and also folds the result into ok, so one miss anywhere makes the
    // exit code 1.
    const auto verdict = [&ok](bool met) {
        ok = ok && met;
        return met ? "MET" : "NOT MET";
    };
    std::printf("call stop, %d min against %d min: %+.2f s (goal <= %.0f s): %s\n", longMinutes, shortMinutes, callDiff,
                kStopGoalS, verdict(callDiff <= kStopGoalS));
    std::printf("room stop, %d min against %d min: %+.2f s (goal <= %.0f s): %s\n", longMinutes, shortMinutes, roomDiff,
                kStopGoalS, verdict(roomDiff <= kStopGoalS));
    std::printf("program memory after the stop: %+.0f MiB of while recording (goal <= %.0f): %s\n", after,
                kAfterGoalMiB, verdict(after <= kAfterGoalMiB));
    std::printf("program memory at the stop's peak: %+.0f MiB of while recording (goal <= %.0f): %s\n", peak,
                kPeakGoalMiB, verdict(peak <= kPeakGoalMiB));
    // A long run under 10 minutes gets NOT MET here whatever its slopes, so a quick trial run
    // exits with 1.
    const bool longEnough = longMinutes >= 10;
    std::printf("memory per recorded minute on the troughs (%d min%s): renderer %+.2f, program %+.2f MiB (goal <= "
                "%.0f): %s\n",
                longMinutes, longEnough ? "" : ", under the 10 min asked for", renderer, prog, kPerMinuteGoalMiB,
                verdict(longEnough && renderer <= kPerMinuteGoalMiB && prog <= kPerMinuteGoalMiB));
    // hostilePage() prints its own line, so only the effect on ok is wanted.
    verdict(hostilePage());
    std::fflush(stdout);
    return ok ? 0 : 1;
}
