// The start-up settling on a hidden leftover of 64 MiB of 8-byte boxes (no
// writer of ours makes one; a damaged or planted file can look like it): it
// must be settled or given up within 1 s. Like with like: the settling's time
// against one plain sequential read of the same file in this process.
// Usage: bench_settling [rounds]
#include "RecordingRecovery.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {
constexpr qint64 kGoalMs = 1000;

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

qint64 readOnce(const QByteArray &path)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    while (fd >= 0 && ::read(fd, buffer.get(), 1 << 20) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
    return clock.elapsed();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/floop-grip");
    const QString folder = root + QStringLiteral("/calls/call_2026-01-01_10-00-00");
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/.video.mp4.part"));
    QByteArray boxes(64 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype at = 0; at < boxes.size(); at += 8)
        std::memcpy(boxes.data() + at, "\0\0\0\x08" "free", 8);
    std::memcpy(boxes.data() + boxes.size() - 8, "\0\0\0\x08" "moov", 8);
    {
        QFile f(QFile::decodeName(path));
        if (!f.open(QIODevice::WriteOnly) || f.write(boxes) != boxes.size())
            return 2;
        f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    }
    qint64 worst = 0, read = 0;
    for (int r = 0; r < rounds; ++r) {
        read = std::max(read, readOnce(path));
        QElapsedTimer clock;
        clock.start();
        RecordingRecovery::settleLeftoverParts(root, QDateTime::currentDateTime());
        worst = std::max(worst, clock.elapsed());
    }
    const bool left = QFile::exists(QFile::decodeName(path));
    std::printf("settling a 64 MiB leftover of 8-byte boxes: %lld ms at worst of %d (%s); one read of it: %lld ms; "
                "ratio %.2f; goal %lld ms; load %s\n",
                worst, rounds, left ? "given up, left as it is" : "settled", read,
                read > 0 ? double(worst) / double(read) : 0.0, kGoalMs, loadAverage().constData());
    return worst <= kGoalMs ? 0 : 1;
}
