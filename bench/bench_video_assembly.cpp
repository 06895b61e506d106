// Assembly of a 60 s voice recording and a JPEG still into the portrait MP4,
// against the ffmpeg command line doing the same job with the same settings
// (the still held as two pictures over the voice; H.264 with the encoder's
// defaults on one encoder thread; AAC 128 kbit/s 44.1 kHz mono with the default
// coder, noise substitution off), on the same inputs in one run, all pinned to
// the same CPUs (0 and 1 unless given). Each run is a process of its own; wall time, peak memory and
// page faults (fresh pages, each a trip through the kernel) come from wait4.
// Rounds alternate which side goes first; a round where either side failed is
// run again and never counted. The figures are medians. Both
// files are checked with ffprobe, and the sound of each is compared with the
// input (SNR; ffmpeg's is that of one encoder over the whole sound). The
// machine's load is printed before and after. A second line keeps the older
// reference, ffmpeg rendering all 1,500 frames of a 25 fps video.
// Beside the fresh process, each round also runs the running program's
// assembly: a process that has assembled once already (FFmpeg's libraries and
// the encoders up, as in the app after its first assembly) times a second
// assembly inside (wall and CPU), judged against ffmpeg's process by the same
// goal. Exits non-zero when a goal is not met.
// Usage: bench_video_assembly [cpu-list] [rounds]
//        bench_video_assembly --snr <input> <coded>   (the SNR of one file against another)
//        bench_video_assembly --inputs <folder>       (writes voice.wav and still.jpg there, for profiling)
#include "FloopUploader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QMap>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {
constexpr double kSeconds = 60.0;
constexpr double kGoal = 0.6;      // assembly time / two-picture ffmpeg time
constexpr double kMemoryGoalMb = 110;

bool writeWav(const QString &path, double seconds, int rate, int channels)
{
    const qint64 frames = qint64(std::llround(seconds * rate));
    QByteArray pcm(frames * channels * 2, Qt::Uninitialized);
    auto *s = reinterpret_cast<qint16 *>(pcm.data());
    for (qint64 i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = qint16(6000 * std::sin(2 * M_PI * (220.0 + 110 * c) * double(i) / rate));
    QByteArray h;
    auto u32 = [&h](quint32 v) { for (int i = 0; i < 4; ++i) h.append(char((v >> (8 * i)) & 0xff)); };
    auto u16 = [&h](quint16 v) { h.append(char(v & 0xff)); h.append(char(v >> 8)); };
    h.append("RIFF");
    u32(quint32(36 + pcm.size()));
    h.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(quint16(channels));
    u32(quint32(rate));
    u32(quint32(rate * channels * 2));
    u16(quint16(channels * 2));
    u16(16);
    h.append("data");
    u32(quint32(pcm.size()));
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(h) == h.size() && f.write(pcm) == pcm.size();
}

bool writeStill(const QString &path)
{
    QImage still(1080, 1920, QImage::Format_RGB32);
    QPainter p(&still);
    QLinearGradient g(0, 0, 1080, 1920);
    g.setColorAt(0, QColor(30, 60, 160));
    g.setColorAt(1, QColor(230, 120, 40));
    p.fillRect(still.rect(), g);
    for (int i = 0; i < 40; ++i)
        p.fillRect(QRect((i * 97) % 1000, (i * 211) % 1800, 80, 120), QColor((i * 53) % 255, (i * 19) % 255, 200));
    p.end();
    return still.save(path, "JPG", 90);
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0; // user and system time: steadier than wall time on a busy machine
    long peakKb = 0;
    long minorFaults = 0;
};

Run runProcess(const QStringList &command)
{
    std::vector<QByteArray> storage;
    for (const QString &a : command)
        storage.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Run r;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return r;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.seconds = timer.nsecsElapsed() / 1e9;
    r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
        + usage.ru_stime.tv_usec / 1e6;
    r.peakKb = usage.ru_maxrss;
    r.minorFaults = usage.ru_minflt;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// Median wall and CPU times and page faults, and the largest peak memory of
// the rounds.
Run summary(const std::vector<Run> &runs)
{
    Run r;
    r.ok = !runs.empty();
    std::vector<double> times, cpu;
    std::vector<long> faults;
    for (const Run &x : runs) {
        r.ok = r.ok && x.ok;
        times.push_back(x.seconds);
        cpu.push_back(x.cpuSeconds);
        faults.push_back(x.minorFaults);
        r.peakKb = std::max(r.peakKb, x.peakKb);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    std::sort(faults.begin(), faults.end());
    r.minorFaults = faults.empty() ? 0 : faults[(faults.size() - 1) / 2];
    r.seconds = times.empty() ? 0 : times[(times.size() - 1) / 2];
    r.cpuSeconds = cpu.empty() ? 0 : cpu[(cpu.size() - 1) / 2];
    return r;
}

QString runText(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(300000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Voice for the input: espeak-ng sentences, as 44.1 kHz mono 16-bit, padded or
// cut to the length; a gliding harmonic tone where espeak-ng is missing.
bool writeVoice(const QString &dir, const QString &path, double seconds)
{
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (!espeak.isEmpty()) {
        QString text = QStringLiteral("<speak>");
        for (int i = 0; i < 14; ++i)
            text += QStringLiteral("The weather today is sunny with a light breeze from the west. <break time=\"500ms\"/> "
                                   "Please remember to call your mother on Sunday afternoon. <break time=\"500ms\"/> ");
        text += QStringLiteral("</speak>");
        const QString spoken = dir + QStringLiteral("/spoken.wav");
        if (QProcess::execute(espeak, {QStringLiteral("-m"), QStringLiteral("-v"), QStringLiteral("en-us"),
                                       QStringLiteral("-w"), spoken, text}) == 0
            && QProcess::execute(QStringLiteral("ffmpeg"),
                                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                  QStringLiteral("-i"), spoken, QStringLiteral("-af"), QStringLiteral("apad"),
                                  QStringLiteral("-t"), QString::number(seconds), QStringLiteral("-ar"),
                                  QStringLiteral("44100"), QStringLiteral("-ac"), QStringLiteral("1"),
                                  QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"), path}) == 0)
            return true;
    }
    return writeWav(path, seconds, 44100, 1);
}

// The sound of a file as 44.1 kHz mono 16-bit samples (ffmpeg drops the
// encoder's priming as the file's edit list says).
std::vector<qint16> decodeSound(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                                       QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-f"),
                                       QStringLiteral("s16le"), QStringLiteral("-ar"), QStringLiteral("44100"),
                                       QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-")});
    if (!p.waitForFinished(300000) || p.exitCode() != 0)
        return {};
    const QByteArray bytes = p.readAllStandardOutput();
    std::vector<qint16> out(size_t(bytes.size() / 2));
    std::memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
}

// Signal-to-noise ratio of `coded` against `input` in dB, at the alignment
// (within 2,048 samples either way) that fits best over a stretch of 2 s.
double snrDb(const std::vector<qint16> &input, const std::vector<qint16> &coded)
{
    const auto errorOver = [&](long lag, size_t from, size_t to) {
        double signal = 0, noise = 0;
        for (size_t i = from; i < std::min(to, input.size()); ++i) {
            const long j = long(i) + lag;
            const double y = j >= 0 && size_t(j) < coded.size() ? coded[size_t(j)] : 0.0;
            signal += double(input[i]) * input[i];
            noise += (input[i] - y) * (input[i] - y);
        }
        return std::make_pair(signal, noise);
    };
    long bestLag = 0;
    double leastNoise = -1;
    for (long lag = -2048; lag <= 2048; ++lag) {
        const double noise = errorOver(lag, 44100 * 3, 44100 * 5).second;
        if (leastNoise < 0 || noise < leastNoise) {
            leastNoise = noise;
            bestLag = lag;
        }
    }
    const auto [signal, noise] = errorOver(bestLag, 0, input.size());
    return noise > 0 ? 10 * std::log10(signal / noise) : 99.0;
}

// Codec, size, sound format, length and picture count of a made file, as
// ffprobe reads them; empty when it does not hold the expected streams.
QString probe(const QString &path, int maxPictures)
{
    const QString text = runText(QStringLiteral("ffprobe"),
                                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                                  QStringLiteral("-show_entries"),
                                  QStringLiteral("stream=codec_type,codec_name,width,height,sample_rate,channels,"
                                                 "nb_read_packets:format=duration"),
                                  QStringLiteral("-of"), QStringLiteral("default=nw=1"), path});
    QMap<QString, QStringList> values;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        values[line.section(QLatin1Char('='), 0, 0)] << line.section(QLatin1Char('='), 1);
    const QStringList codecs = values.value(QStringLiteral("codec_name"));
    const QStringList packets = values.value(QStringLiteral("nb_read_packets"));
    const double duration = values.value(QStringLiteral("duration")).value(0).toDouble();
    const int pictures = packets.value(0).toInt();
    const bool ok = codecs == QStringList{QStringLiteral("h264"), QStringLiteral("aac")}
        && values.value(QStringLiteral("width")).value(0) == QLatin1String("1080")
        && values.value(QStringLiteral("height")).value(0) == QLatin1String("1920")
        && values.value(QStringLiteral("sample_rate")).value(0) == QLatin1String("44100")
        && values.value(QStringLiteral("channels")).value(0) == QLatin1String("1")
        && std::abs(duration - kSeconds) < 0.5 && pictures >= 1 && pictures <= maxPictures;
    if (!ok)
        return {};
    return QStringLiteral("h264 1080x1920, %1 pictures; aac 44100 Hz mono; %2 s").arg(pictures).arg(duration, 0, 'f', 2);
}

bool pinTo(const QString &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const QString &c : cpus.split(QLatin1Char(','), Qt::SkipEmptyParts))
        CPU_SET(c.toInt(), &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The load averages (1, 5 and 15 minutes) as the kernel reports them.
QString machineLoad()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The running program: one assembly to bring everything up, then a second one
// timed alone; its wall and CPU seconds go to `result`.
int assembleRunning(const QString &wav, const QString &jpeg, const QString &out, const QString &result)
{
    FloopUploader::prepareVideoAssembly();
    FloopUploader uploader;
    if (!uploader.createVideoFromAudio({}, std::nullopt, out, QImage(jpeg), wav))
        return 1;
    QFile::remove(out);
    QElapsedTimer clock;
    const double cpuBefore = cpuSeconds();
    clock.start();
    // As the app does it: the still decoded, then assembled.
    const QImage still(jpeg);
    if (!uploader.createVideoFromAudio({}, std::nullopt, out, still, wav))
        return 1;
    const double wall = clock.nsecsElapsed() / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    QFile f(result);
    return f.open(QIODevice::WriteOnly) && f.write(QByteArray::number(wall, 'f', 6) + ' ' + QByteArray::number(cpu, 'f', 6)) > 0
        ? 0
        : 1;
}

// The figures assembleRunning() wrote, in a Run.
Run runningRun(const QStringList &command, const QString &result)
{
    QFile::remove(result);
    Run r = runProcess(command);
    QFile f(result);
    const QList<QByteArray> fields = f.open(QIODevice::ReadOnly) ? f.readAll().split(' ') : QList<QByteArray>();
    if (fields.size() != 2)
        r.ok = false;
    else {
        r.seconds = fields[0].toDouble();
        r.cpuSeconds = fields[1].toDouble();
    }
    return r;
}

int assembleOnly(const QString &wav, const QString &jpeg, const QString &out)
{
    // As a caller would: the libraries load while the still is decoded. The
    // reader's decoder is a plugin, loaded first: while another thread loads
    // libraries, loading one more waits for it.
    QImageReader reader(jpeg);
    reader.canRead();
    FloopUploader::prepareVideoAssembly();
    FloopUploader uploader;
    const QImage still = reader.read();
    return uploader.createVideoFromAudio({}, std::nullopt, out, still, wav) ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--assemble"))
        return assembleOnly(args[2], args[3], args[4]);
    if (args.size() == 6 && args[1] == QLatin1String("--assemble-running"))
        return assembleRunning(args[2], args[3], args[4], args[5]);
    if (args.size() == 4 && args[1] == QLatin1String("--snr")) {
        std::printf("SNR %.2f dB\n", snrDb(decodeSound(args[2]), decodeSound(args[3])));
        return 0;
    }
    if (args.size() == 3 && args[1] == QLatin1String("--inputs")) {
        const QDir to(args[2]);
        return writeVoice(to.path(), to.filePath(QStringLiteral("voice.wav")), kSeconds)
                && writeStill(to.filePath(QStringLiteral("still.jpg")))
            ? 0
            : 1;
    }
    const QString cpus = args.size() > 1 ? args[1] : QStringLiteral("0,1");
    const int rounds = args.size() > 2 ? std::max(1, args[2].toInt()) : 5;

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("voice.wav"));
    const QString jpeg = dir.filePath(QStringLiteral("still.jpg"));
    if (!dir.isValid() || !writeVoice(dir.path(), wav, kSeconds) || !writeStill(jpeg)) {
        std::fprintf(stderr, "could not write the inputs\n");
        return 1;
    }
    if (!pinTo(cpus)) {
        std::fprintf(stderr, "could not pin to CPUs %s\n", qPrintable(cpus));
        return 1;
    }
    std::printf("inputs: %.0f s voice WAV (44.1 kHz mono), 1080x1920 JPEG still; all runs pinned to CPUs %s, "
                "median of %d rounds, order alternated; same settings on both sides (libx264 defaults on "
                "one thread, AAC 128 kbit/s default coder, no noise substitution)\n", kSeconds, qPrintable(cpus), rounds);
    std::printf("machine load before: %s\n", qPrintable(machineLoad()));

    const QString oursMp4 = dir.filePath(QStringLiteral("ours.mp4"));
    const QString refMp4 = dir.filePath(QStringLiteral("ref.mp4"));
    const QString oldMp4 = dir.filePath(QStringLiteral("old.mp4"));
    const QStringList ours{QCoreApplication::applicationFilePath(), QStringLiteral("--assemble"), wav, jpeg, oursMp4};
    const QString runningMp4 = dir.filePath(QStringLiteral("running.mp4"));
    const QString runningResult = dir.filePath(QStringLiteral("running.txt"));
    const QStringList running{QCoreApplication::applicationFilePath(), QStringLiteral("--assemble-running"), wav, jpeg,
                              runningMp4, runningResult};
    const QStringList twoPictures{
        QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
        QStringLiteral("-loop"), QStringLiteral("1"), QStringLiteral("-framerate"), QStringLiteral("1/30"),
        QStringLiteral("-t"), QString::number(kSeconds), QStringLiteral("-i"), jpeg, QStringLiteral("-i"), wav,
        QStringLiteral("-map"), QStringLiteral("0:v"), QStringLiteral("-map"), QStringLiteral("1:a"),
        QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-threads:v"), QStringLiteral("1"),
        QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-fps_mode"), QStringLiteral("passthrough"), QStringLiteral("-c:a"), QStringLiteral("aac"),
        QStringLiteral("-b:a"), QStringLiteral("128k"), QStringLiteral("-aac_pns"), QStringLiteral("0"),
        QStringLiteral("-ar"), QStringLiteral("44100"),
        QStringLiteral("-ac"), QStringLiteral("1"), refMp4};
    const QStringList allFrames{
        QStringLiteral("ffmpeg"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
        QStringLiteral("-loop"), QStringLiteral("1"), QStringLiteral("-t"), QString::number(kSeconds),
        QStringLiteral("-i"), jpeg, QStringLiteral("-i"), wav, QStringLiteral("-c:v"), QStringLiteral("libx264"),
        QStringLiteral("-tune"), QStringLiteral("stillimage"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
        QStringLiteral("-s"), QStringLiteral("1080x1920"), QStringLiteral("-c:a"), QStringLiteral("aac"),
        QStringLiteral("-b:a"), QStringLiteral("128k"), QStringLiteral("-aac_pns"), QStringLiteral("0"),
        QStringLiteral("-ar"), QStringLiteral("44100"),
        QStringLiteral("-ac"), QStringLiteral("1"), oldMp4};

    std::vector<Run> oursRuns, refRuns, oldRuns, runningRuns;
    constexpr int kMaxAttempts = 3;
    int broken = 0;
    for (int i = 0; i < rounds; ++i) {
        Run x, y, z;
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            if (i % 2 == 0) {
                x = runProcess(ours);
                z = runningRun(running, runningResult);
                y = runProcess(twoPictures);
            } else {
                y = runProcess(twoPictures);
                z = runningRun(running, runningResult);
                x = runProcess(ours);
            }
            if (x.ok && y.ok && z.ok)
                break;
            ++broken;
        }
        std::printf("round %d (%s first): assembly %.3f s, running program's assembly %.3f s, ffmpeg two pictures "
                    "%.3f s%s; load %s\n",
                    i + 1, i % 2 == 0 ? "assembly" : "ffmpeg", x.seconds, z.seconds, y.seconds,
                    x.ok && y.ok && z.ok ? "" : " (failed)", qPrintable(machineLoad()));
        oursRuns.push_back(x);
        refRuns.push_back(y);
        runningRuns.push_back(z);
    }
    if (broken > 0)
        std::printf("%d broken round(s) run again, not counted\n", broken);
    oldRuns.push_back(runProcess(allFrames));
    const Run a = summary(oursRuns), r = summary(refRuns), o = summary(oldRuns), w = summary(runningRuns);
    if (!a.ok || !r.ok || !o.ok || !w.ok) {
        std::fprintf(stderr, "a run failed (assembly: %s, ffmpeg: %s, ffmpeg all frames: %s)\n",
                     a.ok ? "ok" : "failed", r.ok ? "ok" : "failed", o.ok ? "ok" : "failed");
        return 1;
    }
    const QString oursProbe = probe(oursMp4, 2);
    const QString refProbe = probe(refMp4, 3);
    if (oursProbe.isEmpty() || refProbe.isEmpty()) {
        std::fprintf(stderr, "ffprobe: unexpected streams (assembly: %s, ffmpeg: %s)\n",
                     oursProbe.isEmpty() ? "bad" : "ok", refProbe.isEmpty() ? "bad" : "ok");
        return 1;
    }
    const std::vector<qint16> input = decodeSound(wav);
    const double oursSnr = snrDb(input, decodeSound(oursMp4));
    const double refSnr = snrDb(input, decodeSound(refMp4));

    std::printf("assembly:            %7.3f s (CPU %6.3f s), peak memory %6.1f MB, %5ld page faults, %6lld KB, "
                "SNR %5.2f dB; %s\n",
                a.seconds, a.cpuSeconds, a.peakKb / 1024.0, a.minorFaults, QFileInfo(oursMp4).size() / 1024, oursSnr,
                qPrintable(oursProbe));
    std::printf("ffmpeg two pictures: %7.3f s (CPU %6.3f s), peak memory %6.1f MB, %5ld page faults, %6lld KB, "
                "SNR %5.2f dB; %s\n",
                r.seconds, r.cpuSeconds, r.peakKb / 1024.0, r.minorFaults, QFileInfo(refMp4).size() / 1024, refSnr,
                qPrintable(refProbe));
    std::printf("running program's assembly (FFmpeg up, the assembly alone): %7.3f s (CPU %6.3f s), peak memory of "
                "its process %6.1f MB\n",
                w.seconds, w.cpuSeconds, w.peakKb / 1024.0);
    const double ratio = a.seconds / r.seconds;
    const double runningRatio = w.seconds / r.seconds;
    const bool memoryMet = a.peakKb / 1024.0 <= kMemoryGoalMb;
    std::printf("time ratio (assembly / ffmpeg two pictures): fresh process %.2fx (goal: at most %.2fx) %s, running "
                "program %.2fx %s; peak memory %s\n",
                ratio, kGoal, ratio <= kGoal ? "MET" : "NOT MET", runningRatio, runningRatio <= kGoal ? "MET" : "NOT MET",
                memoryMet ? "within 110 MB: MET" : "over 110 MB: NOT MET");
    std::printf("SNR against the input, assembly minus ffmpeg's single pass: %+.2f dB\n", oursSnr - refSnr);
    std::printf("CPU time ratio (assembly / ffmpeg two pictures): %.2fx; cores busy (CPU / wall): assembly %.2f, "
                "ffmpeg %.2f\n",
                a.cpuSeconds / r.cpuSeconds, a.cpuSeconds / a.seconds, r.cpuSeconds / r.seconds);
    std::printf("second reference, ffmpeg rendering all 1500 frames: %.3f s, time ratio (it / assembly) %.1fx\n",
                o.seconds, o.seconds / a.seconds);
    std::printf("machine load after: %s\n", qPrintable(machineLoad()));
    return ratio <= kGoal && runningRatio <= kGoal && memoryMet ? 0 : 1;
}
