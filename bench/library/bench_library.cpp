// Scans a generated recordings tree of 10,000 media files and compares the
// time with `find <root> -maxdepth 3 -type f` on the same tree.
// Usage: bench_library [recordings] [rounds]
#include "RecordingScanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
void writeFile(const QString &path)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write("x");
}

// The layout the recorders leave: call folders with a thumbnail, loose room
// files, agent voice floops, a few loose files in the root, and non-media noise.
int generate(const QString &root, int count)
{
    int media = 0;
    QDir().mkpath(root + QStringLiteral("/calls"));
    QDir().mkpath(root + QStringLiteral("/rooms"));
    QDir().mkpath(root + QStringLiteral("/nimbo"));
    for (int i = 0; media < count; ++i) {
        switch (i % 10) {
        case 0: case 1: case 2: case 3: {
            const QString dir = root + QStringLiteral("/calls/call_%1").arg(i, 6, 10, QLatin1Char('0'));
            QDir().mkpath(dir);
            writeFile(dir + QStringLiteral("/video.mp4"));
            writeFile(dir + QStringLiteral("/thumbnail.jpg"));
            if (i % 20 == 0)
                writeFile(dir + QStringLiteral("/transcript.txt"));
            break;
        }
        case 4: case 5: case 6:
            writeFile(root + QStringLiteral("/rooms/room_%1.webm").arg(i, 6, 10, QLatin1Char('0')));
            break;
        case 7: case 8:
            writeFile(root + QStringLiteral("/nimbo/nimbo-%1.wav").arg(i, 6, 10, QLatin1Char('0')));
            if (i % 50 == 7)
                writeFile(root + QStringLiteral("/nimbo/notes-%1.txt").arg(i));
            break;
        default:
            writeFile(root + QStringLiteral("/loose-%1.m4a").arg(i, 6, 10, QLatin1Char('0')));
            break;
        }
        ++media;
    }
    return media;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 9;

    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("floop-grip"));
    QElapsedTimer clock;
    clock.start();
    const int made = generate(root, count);
    std::printf("generated %d recordings in %lld ms\n", made, static_cast<long long>(clock.elapsed()));

    auto runFind = [&] {
        QProcess find;
        find.start(QStringLiteral("find"), {root, QStringLiteral("-maxdepth"), QStringLiteral("3"),
                                            QStringLiteral("-type"), QStringLiteral("f")});
        find.waitForFinished(-1);
        return find.readAllStandardOutput().count('\n');
    };
    auto runScan = [&] { return RecordingScanner::scan(root).value_or(QList<Recording>()).size(); };

    // Warm the caches for both before measuring.
    const qsizetype found = runFind();
    const qsizetype listed = runScan();
    std::vector<double> findMs, scanMs;
    for (int i = 0; i < rounds; ++i) {
        clock.restart();
        runFind();
        findMs.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        runScan();
        scanMs.push_back(clock.nsecsElapsed() / 1e6);
    }
    const double f = median(findMs), s = median(scanMs);
    std::printf("find: %lld files, median %.1f ms\n", static_cast<long long>(found), f);
    std::printf("scan: %lld recordings, median %.1f ms\n", static_cast<long long>(listed), s);
    std::printf("ratio scan/find: %.2f (goal <= 1.50)\n", s / f);
    return listed == made ? 0 : 1;
}
