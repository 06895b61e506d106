// The voice against the pictures over a long call and room recording, on a
// machine loaded in bursts: the real call and room pages record a private
// PulseAudio server's microphone (a pipe source with the sound workaround's
// large buffers, beeping 100 ms at every whole second) for the minutes given
// (60 by default) while busy loops run in bursts; each beep's place in the
// pages' sound is compared with its second (the film's pictures run on that
// clock) at the start, middle and end, and the silence each page laid is
// printed with its reason.
//   bench_voice_in_step [minutes] [busy loops] [piece ms]
#include "BusyLoops.h"
#include "Endpoints.h"
#include "PageRecordings.h"
#include "PrivatePulseAudio.h"
#include "TestHome.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
double g_minutes = 60;
int g_loops = 4;
int g_pieceMs = 20;

double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

// Busy loops of our own, on in bursts, started and ended by their handles.
class Bursts {
public:
    void on() { m_loops.start(g_loops); }
    void off() { m_loops.stop(); }

private:
    BusyLoops m_loops;
};

struct Stretch {
    int beeps = 0;
    double worstMs = 0;
    double meanMs = 0;
};

// The beeps whose place lies in [from, to) seconds of the recording: how far
// each lies from its second (+: later than it sounded).
Stretch stretch(const Beeps &beeps, double startedAfterBeeps, double from, double to)
{
    Stretch s;
    double sum = 0;
    for (const double start : beeps.starts) {
        if (start < from || start >= to)
            continue;
        const double since = startedAfterBeeps + start;
        const double off = since - std::round(since);
        ++s.beeps;
        sum += off;
        s.worstMs = std::max(s.worstMs, std::abs(off) * 1000);
    }
    s.meanMs = s.beeps ? sum / s.beeps * 1000 : 0;
    return s;
}
} // namespace

class BenchVoiceInStep : public QObject {
    Q_OBJECT
private slots:
    void voiceInStep()
    {
        TestHome home;
        PrivatePulseAudio server;
        if (PrivatePulseAudio::executable().isEmpty())
            QSKIP("pulseaudio is not installed");
        QString error;
        QVERIFY2(server.start(&error, PrivatePulseAudio::Microphone::beeps), qPrintable(error));
        server.setBeepPieceMs(g_pieceMs);
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
        QVERIFY(WebViewModule::soundWorkaround());
        qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
        qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
        Endpoints::reload();

        const int recordMs = int(g_minutes * 60000);
        std::printf("recording %.1f min with the call and room pages, %d busy loops in bursts (20 s on, 40 s off), "
                    "microphone in %d ms pieces; resources: %s\n",
                    g_minutes, g_loops, g_pieceMs, qPrintable(qEnvironmentVariable("FG_RESOURCES_DIR", QStringLiteral("built in"))));
        std::fflush(stdout);
        Bursts bursts;
        double highestLoad = 0;
        QJsonArray callSilences, roomSilences;
        const auto started = std::chrono::steady_clock::now();
        const std::optional<PageRecordings::Both> both = PageRecordings::record(
            recordMs,
            [&](PageRecordings::Pages &) {
                // Until two seconds before the stop: a burst a minute.
                const auto end = started + std::chrono::milliseconds(recordMs - 2000);
                while (std::chrono::steady_clock::now() < end) {
                    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    if (std::fmod(t, 60.0) < 20.0)
                        bursts.on();
                    else
                        bursts.off();
                    highestLoad = std::max(highestLoad, loadAverage());
                    QTest::qWait(500);
                }
                bursts.off();
            },
            {},
            [&](PageRecordings::Pages &pages) {
                const auto silences = [](QWebEnginePage *page) {
                    auto answer = std::make_shared<std::optional<QString>>();
                    page->runJavaScript(QStringLiteral("JSON.stringify(PageRecording.lastSilences ? PageRecording.lastSilences() : null)"),
                                        [answer](const QVariant &v) { *answer = v.toString(); });
                    (void)QTest::qWaitFor([&] { return answer->has_value(); }, 20000);
                    return QJsonDocument::fromJson(answer->value_or(QString()).toUtf8()).array();
                };
                callSilences = silences(pages.callPage);
                roomSilences = silences(pages.roomPage);
            });
        QVERIFY(both);
        bool met = true;
        for (const auto &[name, handed, laid] : {std::tuple("call page", both->call, callSilences),
                                                 std::tuple("room page", both->room, roomSilences)}) {
            const Beeps beeps = listenForBeeps(handed.wav);
            const double after = std::chrono::duration<double>(handed.started - server.beepsStart()).count();
            const double seconds = handed.recordedSeconds();
            const double window = std::min(60.0, seconds / 6);
            const Stretch parts[] = {stretch(beeps, after, 0, window),
                                     stretch(beeps, after, seconds / 2 - window / 2, seconds / 2 + window / 2),
                                     stretch(beeps, after, seconds - window - 1, seconds)};
            const char *names[] = {"start", "middle", "end"};
            std::printf("%s: %.1f s recorded, %d beeps heard, %d missing, %d cut, %d twice\n", name, seconds,
                        beeps.beeps(), beeps.missing, beeps.cut, beeps.repeated);
            for (int i = 0; i < 3; ++i) {
                const bool ok = parts[i].beeps > 0 && parts[i].worstMs <= 100;
                met = met && ok;
                std::printf("  %-6s (%.0f s): %d beeps, offset mean %+.0f ms, worst %.0f ms (goal <= 100 ms): %s\n",
                            names[i], window, parts[i].beeps, parts[i].meanMs, parts[i].worstMs, ok ? "MET" : "NOT MET");
            }
            std::printf("  silence laid: %lld stretches\n", qint64(laid.size()));
            for (const QJsonValue &s : laid)
                std::printf("    at %.3f s, %.3f s: %s\n", s[QStringLiteral("at")].toDouble(),
                            s[QStringLiteral("seconds")].toDouble(), qPrintable(s[QStringLiteral("why")].toString()));
        }
        std::printf("highest load average seen: %.1f\nverdict: %s\n", highestLoad, met ? "MET" : "NOT MET");
        std::fflush(stdout);
        server.stop();
        QVERIFY(met);
    }
};

int main(int argc, char **argv)
{
    if (argc > 1)
        g_minutes = std::max(0.2, QByteArray(argv[1]).toDouble());
    if (argc > 2)
        g_loops = std::max(0, QByteArray(argv[2]).toInt());
    if (argc > 3)
        g_pieceMs = std::max(10, QByteArray(argv[3]).toInt());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    BenchVoiceInStep bench;
    char *args[] = {argv[0], const_cast<char *>("-maxwarnings"), const_cast<char *>("0")};
    return QTest::qExec(&bench, 3, args);
}
#include "bench_voice_in_step.moc"
