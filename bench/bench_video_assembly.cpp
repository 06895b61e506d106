// Assembly of a 60 s recording and a JPEG still into the portrait MP4, against
// the ffmpeg command line that renders every frame of the same video, on the
// same inputs in one run. Prints both wall times, their ratio and both peak
// memories (each run is its own process, measured with wait4).
#include "FloopUploader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {
constexpr double kSeconds = 60.0;
constexpr double kGoal = 10.0;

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
    long peakKb = 0;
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
    Run r;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return r;
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.seconds = timer.nsecsElapsed() / 1e9;
    r.peakKb = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

int assembleOnly(const QString &wav, const QString &jpeg, const QString &out)
{
    FloopUploader uploader;
    const QImage still(jpeg);
    return uploader.createVideoFromAudio({}, std::nullopt, out, still, wav) ? 0 : 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == QLatin1String("--assemble"))
        return assembleOnly(args[2], args[3], args[4]);

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("audio.wav"));
    const QString jpeg = dir.filePath(QStringLiteral("still.jpg"));
    if (!dir.isValid() || !writeWav(wav, kSeconds, 44100, 2) || !writeStill(jpeg)) {
        std::fprintf(stderr, "could not write the inputs\n");
        return 1;
    }
    std::printf("inputs: %.0f s WAV (44.1 kHz stereo), 1080x1920 JPEG still\n", kSeconds);

    const Run ours = runProcess({QCoreApplication::applicationFilePath(), QStringLiteral("--assemble"), wav, jpeg,
                                 dir.filePath(QStringLiteral("ours.mp4"))});
    const Run ref = runProcess({QStringLiteral("ffmpeg"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-loop"), QStringLiteral("1"),
                                QStringLiteral("-t"), QString::number(kSeconds), QStringLiteral("-i"), jpeg,
                                QStringLiteral("-i"), wav, QStringLiteral("-c:v"), QStringLiteral("libx264"),
                                QStringLiteral("-tune"), QStringLiteral("stillimage"), QStringLiteral("-pix_fmt"),
                                QStringLiteral("yuv420p"), QStringLiteral("-s"), QStringLiteral("1080x1920"),
                                QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                                QStringLiteral("128k"), QStringLiteral("-ar"), QStringLiteral("44100"),
                                QStringLiteral("-ac"), QStringLiteral("1"), dir.filePath(QStringLiteral("ref.mp4"))});
    if (!ours.ok || !ref.ok) {
        std::fprintf(stderr, "a run failed (ours: %s, ffmpeg: %s)\n", ours.ok ? "ok" : "failed", ref.ok ? "ok" : "failed");
        return 1;
    }
    const double ratio = ref.seconds / ours.seconds;
    std::printf("assembly:   %7.3f s, peak memory %7.1f MB, %lld KB written\n", ours.seconds, ours.peakKb / 1024.0,
                QFileInfo(dir.filePath(QStringLiteral("ours.mp4"))).size() / 1024);
    std::printf("ffmpeg cli: %7.3f s, peak memory %7.1f MB, %lld KB written\n", ref.seconds, ref.peakKb / 1024.0,
                QFileInfo(dir.filePath(QStringLiteral("ref.mp4"))).size() / 1024);
    std::printf("time ratio (ffmpeg / assembly): %.1fx (goal: at least %.0fx) %s\n", ratio, kGoal,
                ratio >= kGoal ? "MET" : "NOT MET");
    return 0;
}
