// A quick voice floop of 60 s of speech, from SEND FLOOP to the posted panel,
// against a fake platform server on its own thread: how long the post takes
// and the GUI thread's longest stall (a 5 ms heartbeat, gaps counted whole),
// then on until the transcript is saved. The first round is the first floop
// of a run (FFmpeg and the recogniser not loaded yet), the others follow it.
// Usage: bench_quickfloop_post [rounds (3)] [seconds of speech (60)]
// Run it pinned as the machine it models: taskset -c 6,7 bench_quickfloop_post
#include "../StallWatch.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "FakeHttpServer.h"
#include "FloopUploader.h"
#include "HudPanel.h"
#include "Log.h"
#include "QuickFloop.h"
#include "QuickFloopPostedView.h"
#include "TestHome.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMutex>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {
// The speech is resampled to this rate and the fake microphone announces it, so one second of
// voice is 48000 samples in both places.
constexpr int kRate = 48000;
constexpr int kBlock = QuickFloop::tapBufferSize;
constexpr qint64 kBudgetMs = 100;
// The part size the fake platform announces for an upload, and the one it divides the video's size
// by when it hands out part URLs.
constexpr qint64 kChunkSize = 5 * 1024 * 1024;
// Applies to each wait by itself: once for the posted panel, then again for the transcript.
constexpr int kRoundLimitMs = 180000;

const char *const kSentences[] = {
    "the quick floop records what you say and posts it as a short video",
    "please send the latest numbers to the team before the meeting tomorrow",
    "we should move the launch to next week because the server is not ready",
    "remember to buy milk bread and coffee on the way home tonight",
    "the weather looks good for a walk in the park this afternoon",
    "call me back when you have a minute to talk about the new project",
};

// The bench's own report; the program's log lines go to /dev/null.
FILE *g_out = stdout;

// Says it is trusted and attached but drops the handler it is given, so no key event ever comes
// from it. The bench drives the floop by activateNimbo() and a click on the button instead.
class NoKeyboard : public KeyboardHook {
public:
    QString name() const override { return QStringLiteral("no keyboard"); }
    bool isTrusted() override { return true; }
    bool attach(Handler) override { return true; }
    void reenable() override {}
    KeyCodes keyCodes() const override { return {}; }
    void setSwallowSpaceAndEscape(bool) override {}
};

// 16-bit PCM of a WAV file as floats, with its rate; empty when unreadable.
std::vector<float> readWav(const QString &path, int *rate)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    if (all.size() < 12 || !all.startsWith("RIFF") || all.mid(8, 4) != "WAVE")
        return {};
    // Counts as mono until a "fmt " chunk says otherwise; that chunk has to come before "data" to
    // have an effect, as the function returns at the first "data" chunk.
    int channels = 1;
    for (qsizetype at = 12; at + 8 <= all.size();) {
        const QByteArray id = all.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(all.constData() + at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt " && size >= 16) {
            channels = qFromLittleEndian<quint16>(all.constData() + body + 2);
            *rate = int(qFromLittleEndian<quint32>(all.constData() + body + 4));
        } else if (id == "data") {
            // A "data" size larger than what the file holds is cut to the bytes present, so the
            // sample loop stays inside the buffer.
            const qsizetype bytes = std::min<qsizetype>(size, all.size() - body);
            std::vector<float> out;
            // Steps by whole frames and takes the first channel's sample: in stereo a frame is 4
            // bytes and bytes 0 and 1 are read. An incomplete frame at the end is dropped.
            for (qsizetype i = 0; i + 2 * channels <= bytes; i += 2 * channels)
                out.push_back(qFromLittleEndian<qint16>(all.constData() + body + i) / 32768.0f);
            return out;
        }
        // RIFF chunks are padded to an even length, so a chunk of 5 bytes is followed by the next
        // one 6 bytes after its body begins.
        at = body + size + (size & 1);
    }
    return {};
}

// Sentences said by espeak-ng with pauses until `seconds` are filled, at the
// microphone's 48 kHz, with a noise floor 30 dB under the speech (a real
// microphone is never digitally silent).
std::vector<float> speech(const QString &dir, int seconds)
{
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty())
        return {};
    std::vector<float> all;
    const size_t wanted = size_t(seconds) * kRate;
    // Goes round the sentences as often as needed. The last one usually runs past the wanted
    // length and is cut off by the resize below.
    for (int i = 0; all.size() < wanted; ++i) {
        const QString raw = dir + QStringLiteral("/sentence.wav");
        QProcess p;
        p.start(espeak, {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"), QStringLiteral("150"),
                         QStringLiteral("-w"), raw, QString::fromLatin1(kSentences[i % std::size(kSentences)])});
        // A failure in any sentence gives up the whole recording; main() takes the empty result as
        // a reason to skip.
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return {};
        int rate = 0;
        const std::vector<float> said = readWav(raw, &rate);
        if (said.empty() || rate <= 0)
            return {};
        // Linear resampling to kRate. From 22050 Hz, 44100 samples become 96000 frames, and frame
        // 1 lies at 0.459, between samples 0 and 1.
        const size_t frames = size_t(double(said.size()) * kRate / rate);
        for (size_t k = 0; k < frames; ++k) {
            const double at = double(k) * rate / kRate;
            const size_t j = size_t(at);
            const double f = at - double(j);
            // Both neighbours are held to the last sample, since the final frames can point past
            // the end when the rate goes up.
            const float a = said[std::min(j, said.size() - 1)];
            const float b = said[std::min(j + 1, said.size() - 1)];
            all.push_back(float(a + (b - a) * f));
        }
        // A pause of 0.6 s, 28800 samples. They are exactly zero, which is how the power sum below
        // tells pauses from speech.
        all.insert(all.end(), kRate * 6 / 10, 0.0f);
    }
    all.resize(wanted);
    // The level is taken over the non-zero samples alone; counting the pauses would make the
    // speech seem quieter and put the noise too low.
    double power = 0;
    size_t voiced = 0;
    for (float s : all)
        if (s != 0) {
            power += double(s) * s;
            ++voiced;
        }
    // 30 dB is a factor of about 31.6 in amplitude: speech with an RMS of 0.1 gets noise with an
    // RMS of about 0.0032.
    const double noise = std::sqrt(power / double(std::max<size_t>(voiced, 1))) / std::pow(10.0, 30.0 / 20.0);
    // A fixed seed, so the same speech gets the same noise in each run.
    QRandomGenerator random(7);
    // Uniform noise between -1 and 1 has an RMS of 1/sqrt(3); the sqrt(3) brings it to the RMS
    // wanted. The pauses get noise too, and the clamp keeps the sum within full scale.
    for (float &s : all)
        s = std::clamp(float(s + (random.generateDouble() * 2 - 1) * noise * std::sqrt(3.0)), -1.0f, 1.0f);
    return all;
}

// The platform's create, thumbnail, parts and complete, and the agent server's
// note, on a thread of their own (a real server is elsewhere).
class PlatformThread {
public:
    // The server is created on the thread it serves from, so its replies don't take GUI time. The
    // blocking call returns only when setUp() is done, so the base URL can then be read from the
    // GUI thread without a lock.
    PlatformThread()
    {
        m_thread.start();
        m_anchor.moveToThread(&m_thread);
        QMetaObject::invokeMethod(&m_anchor, [this] { setUp(); }, Qt::BlockingQueuedConnection);
    }
    // The server is deleted on its own thread while that thread's event loop still runs. After
    // quit() nothing would take the blocking call and it would wait for good.
    ~PlatformThread()
    {
        QMetaObject::invokeMethod(&m_anchor, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    QString baseUrl() const { return m_baseUrl; }

private:
    void setUp()
    {
        m_server = new FakeHttpServer;
        m_baseUrl = m_server->baseUrl();
        const QString base = m_baseUrl;
        m_server->onHandler("PUT", QStringLiteral("/v3/floop"), [this, base](const FakeRequest &r) {
            const qint64 size = r.json().value(QStringLiteral("video_size")).toInteger();
            // Counts on through the rounds (f1, f2, ...), so each floop has upload paths of its
            // own.
            const QString id = QStringLiteral("f%1").arg(++m_floops);
            QJsonArray parts;
            // One URL per started chunk, and at least one even for size 0. A video of 12 MiB gets
            // 3 parts; one of exactly 5 MiB gets 1.
            for (qint64 n = 1; (n - 1) * kChunkSize < std::max<qint64>(size, 1); ++n)
                parts.append(QJsonObject{{"part_number", n}, {"url", base + QStringLiteral("/upload/%1/part%2").arg(id).arg(n)}});
            const QJsonObject floop{{"id", id},
                                    {"video", QJsonObject{{"chunk_size", kChunkSize}, {"multipart_upload_urls", parts}}},
                                    {"thumbnail", QJsonObject{{"upload_url", base + QStringLiteral("/upload/") + id + QStringLiteral("/thumb")}}}};
            return FakeResponse::json(200, QJsonObject{{"floop", floop}});
        });
        // Takes both the parts and the thumbnail, as their URLs above all begin with /upload/.
        m_server->onHandler("PUT", QStringLiteral("/upload/*"), [this](const FakeRequest &r) {
            FakeResponse reply = FakeResponse::text(200, "");
            // The tag is made from the last 8 characters of the path, so /upload/f1/part2 is
            // answered with "etag-f1/part2" in quotes, and the parts of one floop get different
            // tags.
            reply.headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"etag-") + r.path.toUtf8().right(8) + '"'));
            m_server->requests.clear(); // the parts' bodies are not kept
            return reply;
        });
        m_server->on("POST", QStringLiteral("/v3/floop/*"), FakeResponse::json(200, QByteArray("{\"success\":true}")));
        m_server->on("POST", QStringLiteral("/clip/*"), FakeResponse::text(200, "ok"));
    }

    QThread m_thread;
    QObject m_anchor;
    FakeHttpServer *m_server = nullptr;
    QString m_baseUrl;
    int m_floops = 0;
};

// Log lines the program writes, from any thread.
struct LogTap {
    QMutex lock;
    QStringList lines;
    bool has(const QString &prefix)
    {
        QMutexLocker l(&lock);
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &s) { return s.startsWith(prefix); });
    }
    void clear()
    {
        QMutexLocker l(&lock);
        lines.clear();
    }
};

// Keeps the GUI thread's events running while it waits. It doesn't say whether `done` came true or
// the time ran out, so callers look at the state again afterwards. With a `done` that is always
// false it is a plain wait.
void runUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

// Both times count from the click on SEND FLOOP, and transcriptStallMs covers the post as well, so
// the transcript's figures include the post's.
struct Round {
    bool posted = false;
    bool transcribed = false;
    double postSeconds = 0;
    qint64 postStallMs = 0;
    int postStallsOver = 0;
    double transcriptSeconds = 0;
    qint64 transcriptStallMs = 0;
};

// Asks for the affinity mask, so a run pinned by taskset to two cores reports 2 and not the
// machine's whole number.
int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : QThread::idealThreadCount();
}
} // namespace

int main(int argc, char **argv)
{
    // Text that is no number reads as 0 and is raised to 1, so there is at least one result to
    // take the median of.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    // The report keeps the terminal; the program's console log is not wanted here.
    const int report = dup(STDOUT_FILENO);
    // The report goes to a duplicate of the original stdout, made before descriptor 1 is pointed
    // at /dev/null; the other order would silence the report too.
    g_out = fdopen(report, "w");
    const int null = open("/dev/null", O_WRONLY);
    if (!g_out || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        return 1;
    close(null);

    // Without a display of its own it runs on the offscreen platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY")
        && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestHome home;
    QApplication app(argc, argv);
    QTemporaryDir work;
    const std::vector<float> voice = speech(work.path(), seconds);
    if (voice.empty()) {
        std::fprintf(g_out, "bench_quickfloop_post: skipped, espeak-ng could not speak the recording\n");
        // A machine without a working espeak-ng counts as a skip, not as a missed goal, hence exit
        // code 0.
        return 0;
    }
    // Declared before the uploader and the floop, so it is destroyed after them and the server is
    // there as long as they are.
    PlatformThread platform;
    qputenv("FG_PLATFORM_API_URL", platform.baseUrl().toUtf8());
    qputenv("FG_PLATFORM_WEB_URL", "https://web.example");
    qputenv("FG_AGENT_SERVER_URL", platform.baseUrl().toUtf8());
    Endpoints::reload();

    LogTap log;
    Log::setSink([&log](const QString &line) {
        QMutexLocker l(&log.lock);
        log.lines << line;
    });

    auto audio = std::make_shared<FakeAudioBackend>();
    audio->setFormat(0, AudioTapFormat{double(kRate), 1});
    FloopUploader uploader;
    QuickFloop floop(std::make_shared<NoKeyboard>(), audio);
    floop.uploader = &uploader;
    floop.floopToken = [] { return QStringLiteral("token-bench"); };
    floop.floopUsername = [] { return QStringLiteral("bench"); };

    StallWatch watch;
    watch.setThreshold(int(kBudgetMs) - 1); // counts gaps of kBudgetMs or more
    // A baseline with nothing going on: stalls seen here come from the machine or the program at
    // rest, not from a post.
    watch.start();
    runUntil([] { return false; }, 3000);
    watch.stop();
    std::fprintf(g_out,
                 "quick voice floop, %d s of speech (48 kHz mono), SEND FLOOP -> posted panel -> transcript saved;"
                 " %d usable cores; GUI stall = longest gap of a %d ms heartbeat\n",
                 seconds, usableCpus(), StallWatch::heartbeatMs);
    std::fprintf(g_out, "idle, 3 s: longest GUI stall %lld ms\n", static_cast<long long>(watch.longestMs()));
    std::fflush(g_out);

    std::vector<Round> results;
    for (int r = 0; r < rounds; ++r) {
        Round round;
        // Without this, the previous round's transcription line would end this round's wait at
        // once.
        log.clear();
        floop.activateNimbo();
        const std::shared_ptr<FakeAudioEngine> engine = audio->lastEngine();
        if (floop.phase() != QuickFloop::Phase::recording || !engine) {
            std::fprintf(g_out, "round %d: the recording did not start\n", r + 1);
            return 1;
        }
        // The whole recording is delivered in one go, not in real time, in blocks of the tap's
        // size; the last block is shorter when the voice doesn't divide evenly.
        for (size_t at = 0; at < voice.size(); at += kBlock) {
            AudioPcmBuffer block;
            block.format = AudioTapFormat{double(kRate), 1};
            block.frameLength = qint64(std::min<size_t>(kBlock, voice.size() - at));
            block.channels.emplace_back(voice.begin() + qsizetype(at), voice.begin() + qsizetype(at) + block.frameLength);
            engine->deliver(block);
        }
        // Lets events queued by the delivery run before the watch starts, so that they aren't
        // counted as stalls of the post.
        runUntil([] { return false; }, 500);
        HudPanel *panel = floop.hud()->panel();
        QPushButton *send = panel ? panel->findChild<QPushButton *>(QStringLiteral("sendButton")) : nullptr;
        if (!send) {
            std::fprintf(g_out, "round %d: no SEND FLOOP button\n", r + 1);
            return 1;
        }
        QElapsedTimer clock;
        // The watch starts first and the click is made from the event loop, so the time the click
        // handler itself holds the GUI thread shows up as a gap in the heartbeat.
        watch.start();
        QTimer::singleShot(0, send, [send, &clock] {
            clock.start();
            send->click();
        });
        // Asks the HUD for its panel anew each time, and counts it only when its content is the
        // posted view, not merely when some panel is up.
        const auto postedPanel = [&floop] {
            HudPanel *p = floop.hud()->panel();
            return p && qobject_cast<QuickFloopPostedView *>(p->content());
        };
        // A floop that is idle again after the click without a posted panel ends the wait early,
        // so a failed post doesn't take the full limit. The clock is valid only once the click has
        // begun.
        runUntil([&] { return postedPanel() || (clock.isValid() && floop.phase() == QuickFloop::Phase::idle); },
                 kRoundLimitMs);
        watch.stop();
        round.posted = postedPanel();
        round.postSeconds = clock.elapsed() / 1000.0;
        round.postStallMs = watch.longestMs();
        round.postStallsOver = watch.stallsOver();
        // On until the transcript is saved (or the recogniser gave up).
        watch.start();
        // The prefix matches any outcome that begins with "Transcription", which ends the wait;
        // whether it was saved is checked separately below.
        const auto transcribed = [&log] {
            return log.has(QStringLiteral("[QuickFloop] Transcription"))
                || log.has(QStringLiteral("[QuickFloop] Speech recognizer not available"));
        };
        runUntil(transcribed, kRoundLimitMs);
        watch.stop();
        round.transcribed = log.has(QStringLiteral("[QuickFloop] Transcription saved"));
        round.transcriptSeconds = clock.elapsed() / 1000.0;
        // The watch was restarted after the post, so the larger of the two stretches is kept: 40
        // ms during the post and 120 ms after it give 120.
        round.transcriptStallMs = std::max(round.postStallMs, watch.longestMs());
        std::fprintf(g_out,
                     "round %d%s: posted %-3s in %5.2f s, longest GUI stall %5lld ms (%d of %lld ms or more);"
                     " transcript %-5s at %5.2f s, longest stall until then %5lld ms\n",
                     r + 1, r == 0 ? " (first of the run)" : "              ", round.posted ? "yes" : "NO",
                     round.postSeconds, static_cast<long long>(round.postStallMs), round.postStallsOver,
                     static_cast<long long>(kBudgetMs), round.transcribed ? "saved" : "NONE", round.transcriptSeconds,
                     static_cast<long long>(round.transcriptStallMs));
        std::fflush(g_out);
        results.push_back(round);
        // The posted panel closes itself; the next round starts from a quiet program.
        runUntil([&floop] { return floop.phase() == QuickFloop::Phase::idle; }, 10000);
        // Time for leftover work to settle, so it doesn't fall into the next round's figures.
        runUntil([] { return false; }, 1500);
    }
    Log::setSink({});

    qint64 worst = 0;
    bool allPosted = true;
    std::vector<double> times;
    for (const Round &r : results) {
        // Only the stall up to the posted panel is judged; the transcript's stall is reported per
        // round but doesn't change the verdict or the exit code.
        worst = std::max(worst, r.postStallMs);
        allPosted = allPosted && r.posted;
        times.push_back(r.postSeconds);
    }
    // Sorted for the median, which is the upper of the two middle values for an even count: with 4
    // rounds it is the third.
    std::sort(times.begin(), times.end());
    std::fprintf(g_out,
                 "SEND FLOOP to posted panel, %d rounds: longest GUI stall %lld ms, posted in %.2f s median;"
                 " no stall of %lld ms or more: %s\n",
                 rounds, static_cast<long long>(worst), times[times.size() / 2], static_cast<long long>(kBudgetMs),
                 !allPosted ? "NOT all posted" : worst < kBudgetMs ? "met" : "NOT met");
    std::fflush(g_out);
    return allPosted && worst < kBudgetMs ? 0 : 1;
}
