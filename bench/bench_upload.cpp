// Upload throughput: the product's floop upload (create, parts streamed from
// one file, complete) against curl sending the same 10 MiB parts with 6
// parallel transfers, both to one loopback receiver that discards the bytes.
// Prints wall time, CPU time and peak memory, and the ratios.
#include "Endpoints.h"
#include "FloopUploader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr qint64 kChunk = 10LL * 1024 * 1024;
constexpr int kRounds = 2;

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    bool ok = false;
};

double cpuOf(const rusage &u)
{
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

bool writeFile(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 2654435761u) >> 24);
    for (qint64 left = size; left > 0; left -= block.size())
        if (f.write(block.constData(), std::min<qint64>(left, block.size())) <= 0)
            return false;
    return true;
}

// Cut by split(1) in a child, so this process's peak memory stays the product's.
QStringList splitParts(const QString &path, const QString &dir)
{
    const QString prefix = dir + QStringLiteral("/part");
    if (QProcess::execute(QStringLiteral("split"), {QStringLiteral("-b"), QString::number(kChunk), QStringLiteral("-d"),
                                                    QStringLiteral("-a"), QStringLiteral("4"), path, prefix}) != 0)
        return {};
    QStringList parts;
    for (const QString &name : QDir(dir).entryList(QDir::Files, QDir::Name))
        parts << dir + QLatin1Char('/') + name;
    return parts;
}

Run runProduct(const QString &file)
{
    FloopUploader uploader;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    QElapsedTimer clock;
    clock.start();
    uploader.postFloop(file, QStringLiteral("bench-token"), QString(), QStringLiteral("unlisted"));
    while (uploader.isUploading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    Run r;
    r.seconds = clock.nsecsElapsed() / 1e9;
    getrusage(RUSAGE_SELF, &after);
    r.cpuSeconds = cpuOf(after) - cpuOf(before);
    r.ok = uploader.uploadStatus() == QLatin1String("Posted!");
    if (!r.ok)
        fprintf(stderr, "product upload ended with: %s\n", qPrintable(uploader.uploadStatus()));
    return r;
}

Run runCurl(const QStringList &parts, quint16 port)
{
    // The product sends no "Expect: 100-continue"; neither does curl here.
    std::vector<QByteArray> args = {"curl", "-s", "-S", "--no-progress-meter", "--fail", "--parallel",
                                    "--parallel-max", "6", "-H", "Content-Type: application/octet-stream",
                                    "-H", "Expect:"};
    for (int i = 0; i < parts.size(); ++i) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back("-T");
        args.push_back(parts[i].toLocal8Bit());
        args.push_back(QStringLiteral("http://127.0.0.1:%1/part/%2?X-Sig=s").arg(port).arg(i + 1).toLatin1());
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp("curl", argv.data());
        _exit(127);
    }
    Run r;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.seconds = clock.nsecsElapsed() / 1e9;
        r.cpuSeconds = cpuOf(usage);
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return r;
}

Run best(const std::vector<Run> &runs)
{
    Run b = runs.front();
    for (const Run &r : runs)
        if (r.ok && (!b.ok || r.seconds < b.seconds))
            b = r;
    return b;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QProcess receiver;
    receiver.start(QStringLiteral(FG_UPLOAD_RECEIVER), {});
    if (!receiver.waitForStarted() || !receiver.waitForReadyRead(5000)) {
        fprintf(stderr, "receiver did not start\n");
        return 1;
    }
    const quint16 port = quint16(receiver.readLine().trimmed().toUInt());
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port);
    qputenv("FG_PLATFORM_API_URL", base);
    qputenv("FG_AGENT_SERVER_URL", base);
    Endpoints::reload();

    int status = 0;
    // FG_BENCH_UPLOAD_MB="100,1000" picks the sizes.
    QList<qint64> sizes;
    for (const QByteArray &mb : qgetenv("FG_BENCH_UPLOAD_MB").split(','))
        if (mb.toLongLong() > 0)
            sizes << mb.toLongLong() * 1000 * 1000;
    if (sizes.isEmpty())
        sizes = {100LL * 1000 * 1000, 1000LL * 1000 * 1000};
    for (const qint64 size : sizes) {
        const QString file = dir.filePath(QStringLiteral("floop.mp4"));
        const QString partsDir = dir.filePath(QStringLiteral("parts"));
        QDir().mkpath(partsDir);
        if (!writeFile(file, size)) {
            fprintf(stderr, "cannot write the test file\n");
            return 1;
        }
        const QStringList parts = splitParts(file, partsDir);
        std::vector<Run> product, curl;
        for (int round = 0; round < kRounds; ++round) {
            curl.push_back(runCurl(parts, port));
            product.push_back(runProduct(file));
        }
        const Run p = best(product), c = best(curl);
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        const double mb = size / 1e6;
        printf("upload %.0f MB in %lld parts of 10 MiB (best of %d)\n", mb, (long long)parts.size(), kRounds);
        printf("  product: %.3f s, %.0f MB/s, CPU %.2f s (%s)\n", p.seconds, mb / p.seconds, p.cpuSeconds,
               p.ok ? "posted" : "FAILED");
        printf("  curl:    %.3f s, %.0f MB/s, CPU %.2f s (%s)\n", c.seconds, mb / c.seconds, c.cpuSeconds,
               c.ok ? "ok" : "FAILED");
        printf("  throughput ratio product/curl: %.2fx\n", c.seconds / p.seconds);
        printf("  CPU ratio product/curl: %.2fx\n", p.cpuSeconds / c.cpuSeconds);
        printf("  product process peak memory so far: %.1f MB\n", self.ru_maxrss / 1024.0);
        fflush(stdout);
        if (!p.ok || !c.ok)
            status = 1;
        QDir(partsDir).removeRecursively();
        QFile::remove(file);
    }
    receiver.kill(); // the receiver this benchmark started
    receiver.waitForFinished();
    return status;
}
