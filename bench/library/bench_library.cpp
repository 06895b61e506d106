// Scans a generated recordings tree of 10,000 media files and compares the time
// with `find <root> -maxdepth 3 -type f` on the same tree, like with like: the
// scan as a process of its own against find as a process (start-up, walk and
// exit each), and the scan in this process against the same depth-3 walk done
// in this process with opendir/readdir, collecting every file's path.
// Usage: bench_library [recordings] [rounds]
#include "RecordingScanner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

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

// Runs a command with its output into /dev/null; wall time in milliseconds,
// negative when it failed.
double runProcessMs(const QStringList &command)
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
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

// What find does, in this process: every regular file down to depth 3 (entries
// whose type the listing does not give are looked up), its path collected.
void walk(const std::string &dir, int depth, std::vector<std::string> &files)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        std::string path = dir + '/' + e->d_name;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_REG)
            files.push_back(std::move(path));
        else if (type == DT_DIR && depth < 3)
            walk(path, depth + 1, files);
    }
    ::closedir(d);
}

// The scan as a process of its own, as the library runs it: list, date, sort.
int scanOnly(const QString &root)
{
    const auto found = RecordingScanner::scan(root);
    if (!found)
        return 1;
    std::printf("%lld\n", static_cast<long long>(found->size()));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--scan") == 0)
        return scanOnly(QFile::decodeName(argv[2]));
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 9;

    QTemporaryDir tmp;
    const QString root = tmp.filePath(QStringLiteral("floop-grip"));
    QElapsedTimer clock;
    clock.start();
    const int made = generate(root, count);
    std::printf("generated %d recordings in %lld ms\n", made, static_cast<long long>(clock.elapsed()));

    const QStringList findCommand{QStringLiteral("find"), root, QStringLiteral("-maxdepth"), QStringLiteral("3"),
                                  QStringLiteral("-type"), QStringLiteral("f")};
    const QStringList scanCommand{QCoreApplication::applicationFilePath(), QStringLiteral("--scan"), root};
    const std::string rootPath = QFile::encodeName(root).toStdString();
    auto runWalk = [&] {
        std::vector<std::string> files;
        walk(rootPath, 1, files);
        return qsizetype(files.size());
    };
    auto runScan = [&] { return RecordingScanner::scan(root).value_or(QList<Recording>()).size(); };

    // Warm the caches for all four before measuring.
    const qsizetype walked = runWalk();
    const qsizetype listed = runScan();
    if (runProcessMs(findCommand) < 0 || runProcessMs(scanCommand) < 0) {
        std::fprintf(stderr, "find or the scan process failed\n");
        return 1;
    }
    std::vector<double> findMs, scanProcMs, walkMs, scanMs;
    for (int i = 0; i < rounds; ++i) {
        findMs.push_back(runProcessMs(findCommand));
        scanProcMs.push_back(runProcessMs(scanCommand));
        clock.restart();
        runWalk();
        walkMs.push_back(clock.nsecsElapsed() / 1e6);
        clock.restart();
        runScan();
        scanMs.push_back(clock.nsecsElapsed() / 1e6);
    }
    const double f = median(findMs), sp = median(scanProcMs), w = median(walkMs), s = median(scanMs);
    std::printf("process: find %lld files, median %.1f ms; scan %lld recordings, median %.1f ms\n",
                static_cast<long long>(walked), f, static_cast<long long>(listed), sp);
    std::printf("ratio scan/find, process to process: %.2f (goal <= 1.10) %s\n", sp / f, sp / f <= 1.10 ? "MET" : "NOT MET");
    std::printf("in process: readdir walk median %.1f ms; scan median %.1f ms\n", w, s);
    std::printf("ratio scan/walk, in process: %.2f\n", s / w);
    return listed == made && sp / f <= 1.10 ? 0 : 1;
}
