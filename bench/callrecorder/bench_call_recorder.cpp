// Films one live 460x600 window at 24 fps with the program's window recorder,
// then with ffmpeg's x11grab (same window, same portrait size, same x264
// settings), in one run on a private X server, and prints frames kept, CPU,
// peak memory and drift of both, the ratios, and how long the GUI thread of
// the filmed window stalled. Each films twice, in the order ours, ffmpeg,
// ffmpeg, ours, half the time each. Both join the same sound, as long as the
// filming, into the film (AAC, 48 kHz stereo, 192 kbit/s), as a call film
// does. A reference round that keeps fewer than 90% of its frames did not do
// the same job: it is rejected and run again, never counted.
// Usage: bench_call_recorder [seconds (60)] [--all-cores | --cores A,B]
// By default the whole run (X server and ffmpeg included) is held to cores 0 and 1.
#include "../PrivateXServer.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "CallRecorder.h"
#include "CallRecorderCapture.h"
#include "CallVideoWriter.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
constexpr int kWidth = 460;
constexpr int kHeight = 600;
constexpr int kPaintHz = 30;
constexpr int kHeartbeatMs = 10;

// CPU seconds of a process from /proc (user + system).
double processCpu(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) / sysconf(_SC_CLK_TCK);
}

double selfCpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double statusMb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

void resetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A window that changes all the time, like a call page with video in it.
class LivePanel : public QWidget {
public:
    LivePanel()
    {
        setFixedSize(kWidth, kHeight);
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start(1000 / kPaintHz);
        m_clock.start();
    }
    long long paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        ++paints;
        QPainter p(this);
        const double t = m_clock.elapsed() / 1000.0;
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor::fromHsvF(std::fmod(t * 0.1, 1.0), 0.7, 0.9));
        g.setColorAt(1, QColor::fromHsvF(std::fmod(t * 0.1 + 0.5, 1.0), 0.7, 0.5));
        p.fillRect(rect(), g);
        p.setBrush(Qt::white);
        const int x = int((std::sin(t * 2) * 0.4 + 0.5) * width());
        p.drawEllipse(QPoint(x, height() / 2), 60, 60);
        p.setPen(Qt::black);
        QFont font = p.font();
        font.setPointSize(28);
        p.setFont(font);
        p.drawText(rect(), Qt::AlignHCenter | Qt::AlignBottom, QString::number(t, 'f', 2));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// The longest gap between beats of a 10 ms timer on the GUI thread.
class Heartbeat : public QObject {
public:
    Heartbeat()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            maxGapMs = std::max(maxGapMs, (now - m_last) / 1e6);
            m_last = now;
        });
        m_clock.start();
        m_timer.start(kHeartbeatMs);
    }
    void reset()
    {
        maxGapMs = 0;
        m_last = m_clock.nsecsElapsed();
    }
    double maxGapMs = 0;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
};

struct Film {
    long long videoPackets = 0;
    double videoSeconds = 0;
    double audioSeconds = -1;
};

Film probe(const QString &path)
{
    Film film;
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return film;
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    const int a = input.firstStream(AVMEDIA_TYPE_AUDIO);
    const auto seconds = [&](int i) {
        const AVStream *s = input.get()->streams[i];
        return s->duration > 0 ? double(s->duration) * av_q2d(s->time_base) : 0.0;
    };
    if (v >= 0)
        film.videoSeconds = seconds(v);
    if (a >= 0)
        film.audioSeconds = seconds(a);
    AvPacket packet;
    while (input.read(packet) >= 0) {
        if (packet->stream_index == v)
            ++film.videoPackets;
        packet.unref();
    }
    return film;
}

QByteArray toneWav(double seconds)
{
    constexpr int rate = 48000;
    const int samples = int(std::lround(seconds * rate));
    QByteArray wav;
    const auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    const auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    u32(36 + samples * 2);
    wav.append("WAVEfmt ");
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    wav.append("data");
    u32(samples * 2);
    wav.resize(wav.size() + samples * 2);
    char *data = wav.data() + 44;
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(6000 * std::sin(2 * M_PI * 440 * i / rate)), data + 2 * i);
    return wav;
}

bool writeToneWav(const QString &path, double seconds)
{
    const QByteArray wav = toneWav(seconds);
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(wav) == wav.size();
}

// A reference round that kept fewer pictures than this did less work than ours.
constexpr double kBrokenBelowPercent = 90.0;
constexpr int kReferenceTries = 3;

struct Result {
    long long kept = 0;
    long long expected = 0;
    double cpuSeconds = 0;   // the recorder's own CPU, idle window subtracted
    double xCpuSeconds = 0;  // the X server's extra CPU
    double seconds = 0;      // filmed time
    double peakMb = 0;
    double driftMs = 0;
    double avOffsetMs = -1; // picture against sound at the end of the joined film
    double stallMs = 0;
    double paintHz = 0;
    bool ok = false;
    double cpuPercent() const { return seconds > 0 ? 100.0 * (cpuSeconds + xCpuSeconds) / seconds : 0; }
    double keptPercent() const { return expected > 0 ? 100.0 * kept / expected : 0; }
};

std::optional<QString> lastProgress(const QString &path, const QByteArray &key)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<QString> value;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key + '='))
            value = QString::fromLatin1(line.mid(key.size() + 1)).trimmed();
    return value;
}
} // namespace

int main(int argc, char **argv)
{
    int seconds = 60;
    bool pin = true;
    std::vector<int> cores{0, 1};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all-cores") {
            pin = false;
        } else if (arg == "--cores" && i + 1 < argc) {
            cores.clear();
            for (const QByteArray &core : QByteArray(argv[++i]).split(','))
                if (bool ok = false; core.toInt(&ok) >= 0 && ok)
                    cores.push_back(core.toInt());
        } else if (std::atoi(argv[i]) > 0) {
            seconds = std::atoi(argv[i]);
        }
    }
    std::string coreList;
    for (int core : cores)
        coreList += (coreList.empty() ? "" : ",") + std::to_string(core);
    if (pin) {
        // Before any thread or child exists, so all of them inherit it.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int core : cores)
            CPU_SET(core, &set);
        if (cores.empty() || sched_setaffinity(0, sizeof(set), &set) != 0) {
            std::printf("bench_call_recorder: cannot run on cores %s\n", coreList.c_str());
            return 1;
        }
    }
    PrivateXServer x; // the window and both recorders use it
    if (!x.start()) {
        std::printf("bench_call_recorder: could not start Xvfb (install xvfb)\n");
        return 1;
    }
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QTemporaryDir work;
    setenv("HOME", QFile::encodeName(work.path()).constData(), 1); // recordings go to the run's own folder
    QApplication app(argc, argv);

    LivePanel panel;
    panel.move(40, 40);
    panel.show();
    Heartbeat heartbeat;
    runFor(1500);

    // What one picture costs: the recorder's own grab (on its capture thread)
    // and Qt's screen grab (on the GUI thread, the way pictures were taken before).
    double grabMs = -1;
    double qtGrabMs = 0;
    bool sharedMemory = false;
    {
        constexpr int grabs = 48;
        QElapsedTimer t;
        if (std::unique_ptr<CallRecorderCapture> capture = CallRecorderCapture::open(quint32(panel.winId()))) {
            sharedMemory = capture->sharesMemory();
            t.start();
            for (int i = 0; i < grabs; ++i)
                capture->grab();
            grabMs = t.nsecsElapsed() / 1e6 / grabs;
        }
        t.restart();
        for (int i = 0; i < grabs; ++i)
            panel.screen()->grabWindow(panel.winId()).toImage();
        qtGrabMs = t.nsecsElapsed() / 1e6 / grabs;
    }

    const int idleSeconds = std::clamp(seconds / 4, 3, 10);
    std::printf("window recorder vs ffmpeg x11grab: %dx%d window, %d fps, %d s each (2 x %d s: ours, ffmpeg, "
                "ffmpeg, ours), %s\n",
                kWidth, kHeight, CallVideoWriter::framesPerSecond, 2 * std::max(1, seconds / 2),
                std::max(1, seconds / 2), pin ? ("cores " + coreList).c_str() : "all cores");
    std::printf("both: %dx%d H.264 %lld bit/s, x264 preset %s, tune %s, %d threads, key frame every %d\n",
                CallVideoWriter::width, CallVideoWriter::height, CallVideoWriter::bitRate,
                CallVideoWriter::encoderPreset, CallVideoWriter::encoderTune, CallVideoWriter::encoderThreads,
                CallVideoWriter::keyFrameInterval);
    std::fflush(stdout);

    // The window alone: what both runs spend without recording.
    heartbeat.reset();
    panel.paints = 0;
    double cpu0 = selfCpu();
    double x0 = processCpu(x.pid());
    QElapsedTimer wall;
    wall.start();
    runFor(idleSeconds * 1000);
    const double idleWall = wall.elapsed() / 1000.0;
    const double idleSelfRate = (selfCpu() - cpu0) / idleWall;
    const double idleXRate = (processCpu(x.pid()) - x0) / idleWall;
    const double idleStall = heartbeat.maxGapMs;
    const double idlePaintHz = panel.paints / idleWall;
    const double idleRssMb = statusMb("VmRSS:");

    // Each recorder films twice, half the time each, in the order ours,
    // ffmpeg, ffmpeg, ours: a machine whose load rises or falls during the run
    // weighs on both alike. The figures are those of both halves together.
    const int half = std::max(1, seconds / 2);
    double startMs = 0;
    double stopMs = 0;
    int round = 0;

    // The sound is made ahead (its samples take a while to compute) and cut
    // to the filming's length at the stop without a copy: copying megabytes
    // between the end of the filming and the stop would make the film longer
    // than its sound by the copy's time.
    QByteArray longSound = toneWav(std::max(1, seconds / 2) + 30);
    longSound.detach();
    const auto soundOf = [&](double secs) {
        const qsizetype bytes = std::min<qsizetype>(longSound.size() - 44, qsizetype(std::llround(secs * 48000)) * 2);
        qToLittleEndian<quint32>(quint32(36 + bytes), longSound.data() + 4);
        qToLittleEndian<quint32>(quint32(bytes), longSound.data() + 40);
        return QByteArray::fromRawData(longSound.constData(), 44 + bytes);
    };

    const auto runOurs = [&](int secs) -> Result {
        Result ours;
        std::optional<QString> film;
        {
            CallRecorder recorder;
            // What the benchmark itself kept from earlier rounds (probing and
            // joining films) is handed back first, so the peak is the recorder's.
            malloc_trim(0);
            resetPeakMemory();
            heartbeat.reset();
            panel.paints = 0;
            const double cpuBefore = selfCpu();
            const double xBefore = processCpu(x.pid());
            wall.restart();
            QElapsedTimer call;
            call.start();
            if (!recorder.start(&panel))
                return ours;
            startMs = std::max(startMs, call.nsecsElapsed() / 1e6);
            // The film's time, like the page's recording, starts as start() returns.
            QElapsedTimer filming;
            filming.start();
            runFor(secs * 1000);
            ours.stallMs = heartbeat.maxGapMs;
            ours.paintHz = panel.paints / (filming.elapsed() / 1000.0);
            // The page's sound, recorded from the start to the stop: as long as the filming.
            ours.seconds = filming.elapsed() / 1000.0;
            const QByteArray sound = soundOf(ours.seconds);
            bool done = false;
            call.restart();
            recorder.stop(sound, [&](std::optional<QString> video, std::optional<QByteArray>, bool) {
                film = video;
                done = true;
            });
            stopMs = std::max(stopMs, call.nsecsElapsed() / 1e6);
            while (!done)
                runFor(20);
            const double phaseWall = wall.elapsed() / 1000.0;
            ours.cpuSeconds = selfCpu() - cpuBefore - idleSelfRate * phaseWall;
            ours.xCpuSeconds = processCpu(x.pid()) - xBefore - idleXRate * phaseWall;
            ours.peakMb = statusMb("VmHWM:");
        }
        if (film) {
            const Film f = probe(*film);
            ours.ok = f.videoPackets > 0 && f.audioSeconds >= 0;
            ours.kept = f.videoPackets;
            ours.expected = std::llround(ours.seconds * CallVideoWriter::framesPerSecond);
            ours.driftMs = std::abs(f.videoSeconds - ours.seconds) * 1000.0;
            if (f.audioSeconds >= 0)
                ours.avOffsetMs = std::abs(f.videoSeconds - f.audioSeconds) * 1000.0;
            QDir(QFileInfo(*film).absolutePath()).removeRecursively();
        }
        return ours;
    };

    // ffmpeg on the same window.
    const auto runTheirs = [&](int secs) -> Result {
        Result theirs;
        const QString out = work.filePath(QStringLiteral("ffmpeg.mp4"));
        const QString progress = work.filePath(QStringLiteral("progress.txt"));
        const QString wav = work.filePath(QStringLiteral("sound.wav"));
        QFile::remove(progress);
        if (!writeToneWav(wav, secs))
            return theirs;
        const QByteArray wavPath = QFile::encodeName(wav);
        const std::string id = std::to_string(panel.winId());
        const std::string duration = std::to_string(secs);
        const std::string fps = std::to_string(CallVideoWriter::framesPerSecond);
        const std::string filter = "scale=" + std::to_string(CallVideoWriter::width) + ":"
                                   + std::to_string(CallVideoWriter::height)
                                   + ":force_original_aspect_ratio=increase:flags=bilinear,crop="
                                   + std::to_string(CallVideoWriter::width) + ":"
                                   + std::to_string(CallVideoWriter::height);
        const std::string bitrate = std::to_string(CallVideoWriter::bitRate);
        const std::string gop = std::to_string(CallVideoWriter::keyFrameInterval);
        const std::string threads = std::to_string(CallVideoWriter::encoderThreads);
        const QByteArray outPath = QFile::encodeName(out);
        const QByteArray progressPath = QFile::encodeName(progress);
        std::vector<const char *> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "x11grab",
                                       "-framerate", fps.c_str(), "-draw_mouse", "0", "-window_id", id.c_str(),
                                       "-i", x.display().c_str(), "-i", wavPath.constData(), "-map", "0:v",
                                       "-map", "1:a", "-t", duration.c_str(), "-vf", filter.c_str(),
                                       "-c:v", "libx264", "-preset", CallVideoWriter::encoderPreset, "-tune",
                                       CallVideoWriter::encoderTune, "-threads", threads.c_str(), "-b:v",
                                       bitrate.c_str(), "-g", gop.c_str(), "-bf", "0", "-pix_fmt", "yuv420p",
                                       "-c:a", "aac", "-b:a", "192000", "-ar", "48000", "-ac", "2",
                                       "-progress", progressPath.constData(), "-y", outPath.constData(), nullptr};
        heartbeat.reset();
        panel.paints = 0;
        const double xBefore = processCpu(x.pid());
        wall.restart();
        const pid_t pid = fork();
        if (pid == 0) {
            execvp("ffmpeg", const_cast<char *const *>(args.data()));
            _exit(127);
        }
        rusage ru{};
        int status = 0;
        while (pid > 0 && wait4(pid, &status, WNOHANG, &ru) == 0)
            runFor(50);
        const double phaseWall = wall.elapsed() / 1000.0;
        theirs.stallMs = heartbeat.maxGapMs;
        theirs.paintHz = panel.paints / phaseWall;
        theirs.cpuSeconds = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        theirs.xCpuSeconds = processCpu(x.pid()) - xBefore - idleXRate * phaseWall;
        theirs.peakMb = ru.ru_maxrss / 1024.0;
        theirs.seconds = secs;
        const Film f = probe(out);
        theirs.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && f.videoPackets > 0
                    && f.audioSeconds >= 0;
        const long long frames = lastProgress(progress, "frame").value_or(QString()).toLongLong();
        const long long dups = lastProgress(progress, "dup_frames").value_or(QString()).toLongLong();
        theirs.kept = frames - dups;
        theirs.expected = std::llround(secs * double(CallVideoWriter::framesPerSecond));
        theirs.driftMs = std::abs(f.videoSeconds - secs) * 1000.0;
        if (f.audioSeconds >= 0)
            theirs.avOffsetMs = std::abs(f.videoSeconds - f.audioSeconds) * 1000.0;
        return theirs;
    };

    const auto add = [](Result &total, const Result &part) {
        total.ok = (total.seconds == 0 || total.ok) && part.ok;
        total.paintHz = (total.paintHz * total.seconds + part.paintHz * part.seconds)
                        / std::max(0.001, total.seconds + part.seconds);
        total.kept += part.kept;
        total.expected += part.expected;
        total.cpuSeconds += part.cpuSeconds;
        total.xCpuSeconds += part.xCpuSeconds;
        total.seconds += part.seconds;
        total.peakMb = std::max(total.peakMb, part.peakMb);
        total.driftMs = std::max(total.driftMs, part.driftMs);
        total.avOffsetMs = std::max(total.avOffsetMs, part.avOffsetMs);
        total.stallMs = std::max(total.stallMs, part.stallMs);
    };
    const auto report = [&](const char *who, const Result &r, const char *note = "") {
        std::printf("  round %d, %-6s: %lld/%lld frames, CPU %.1f %% of one core, %.1f MB%s\n", ++round, who, r.kept,
                    r.expected, r.cpuPercent(), r.peakMb, note);
        std::fflush(stdout);
    };
    // A reference round that failed or kept too few pictures is not the same
    // job: it is shown, rejected and run again.
    const auto referenceRound = [&]() -> std::optional<Result> {
        for (int attempt = 1; attempt <= kReferenceTries; ++attempt) {
            const Result r = runTheirs(half);
            if (r.ok && r.keptPercent() >= kBrokenBelowPercent) {
                report("ffmpeg", r);
                return r;
            }
            report("ffmpeg", r, r.ok ? " -- broken (too few frames), rejected, run again"
                                     : " -- broken (failed), rejected, run again");
            --round;
        }
        return std::nullopt;
    };
    Result ours;
    Result theirs;
    Result part = runOurs(half);
    report("ours", part);
    add(ours, part);
    for (int i = 0; i < 2; ++i) {
        const std::optional<Result> reference = referenceRound();
        if (!reference) {
            std::printf("bench_call_recorder: the reference broke %d times in a row; no comparison\n", kReferenceTries);
            return 1;
        }
        add(theirs, *reference);
    }
    part = runOurs(half);
    report("ours", part);
    add(ours, part);

    if (!ours.ok || !theirs.ok) {
        std::printf("bench_call_recorder: a run failed (ours %s, ffmpeg %s)\n", ours.ok ? "ok" : "failed",
                    theirs.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("%-34s %18s %18s %8s\n", "", "ours", "ffmpeg x11grab", "ratio");
    std::printf("%-34s %7lld/%-5lld %4.1f%% %7lld/%-5lld %4.1f%% %8.2f\n", "frames kept", ours.kept, ours.expected,
                ours.keptPercent(), theirs.kept, theirs.expected, theirs.keptPercent(),
                ours.keptPercent() / std::max(0.01, theirs.keptPercent()));
    std::printf("%-34s %18.1f %18.1f %8.2f\n", "CPU, % of one core (with X server)", ours.cpuPercent(),
                theirs.cpuPercent(), ours.cpuPercent() / std::max(0.01, theirs.cpuPercent()));
    std::printf("%-34s %18.1f %18.1f\n", "  of which X server", 100.0 * ours.xCpuSeconds / ours.seconds,
                100.0 * theirs.xCpuSeconds / theirs.seconds);
    std::printf("%-34s %18.1f %18.1f %8.2f\n", "peak memory, MB", ours.peakMb, theirs.peakMb,
                ours.peakMb / std::max(0.01, theirs.peakMb));
    std::printf("%-34s %18.1f\n", "  window's process before filming", idleRssMb);
    std::printf("%-34s %18.0f %18.0f\n", "drift, ms (film length - time)", ours.driftMs, theirs.driftMs);
    std::printf("%-34s %18.0f %18.0f\n", "A/V offset at end of the film, ms", ours.avOffsetMs, theirs.avOffsetMs);
    std::printf("%-34s %18.0f %18.0f   (idle %.0f)\n", "GUI thread longest stall, ms", ours.stallMs, theirs.stallMs,
                idleStall);
    std::printf("%-34s %11.0f / %-4.0f\n", "start / stop on the GUI thread, ms", startMs, stopMs);
    std::printf("%-34s %18.1f   (%s; Qt's grab on the GUI thread: %.1f)\n", "one picture grabbed, ms", grabMs,
                sharedMemory ? "shared memory" : "over the socket", qtGrabMs);
    std::printf("%-34s %18.1f %18.1f   (idle %.1f)\n", "window repaints per second", ours.paintHz, theirs.paintHz,
                idlePaintHz);
    const bool met = ours.keptPercent() >= 99.0 && ours.cpuPercent() <= theirs.cpuPercent() && ours.peakMb <= 250.0
                     && ours.driftMs <= 40.0 && ours.avOffsetMs >= 0 && ours.avOffsetMs <= 40.0;
    std::printf("targets (>= 99%% frames, CPU <= ffmpeg, <= 250 MB, drift and A/V offset <= 40 ms): %s\n",
                met ? "met" : "NOT met");
    return met ? 0 : 1;
}
