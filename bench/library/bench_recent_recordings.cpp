// The call panel's recent-recordings list with 10,000 call folders: the GUI
// thread's longest stall while the list watches the calls folder, idle for a
// minute, then while it takes in one new recording, against the 50 ms a user
// does not notice. For comparison in the same run: one scan of the folder
// timed on the GUI thread (what each of the list's checks cost when it
// rescanned the folder there) and the same stall watch with nothing to do
// (what the machine's load alone costs), as long as the idle watch.
// Usage: bench_recent_recordings [folders] [idle seconds]
// Pins itself to FG_BENCH_CPUS ("0,1" by default) and prints the load.
#include "RecentRecordingList.h"
#include "../StallWatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sched.h>

namespace {
constexpr int targetMs = 50;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

// Call folders as the call recorder leaves them: a film and a thumbnail.
void generate(const QString &calls, int count)
{
    QDir().mkpath(calls);
    for (int i = 0; i < count; ++i) {
        const QString dir = calls + QStringLiteral("/call_2026-01-01_00-00-00-%1").arg(i);
        QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/video.mp4"), QByteArray(64, 'v'));
        writeFile(dir + QStringLiteral("/thumbnail.jpg"), QByteArray(16, 't'));
    }
}

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

QString pin()
{
    const QByteArray wanted = qEnvironmentVariableIsSet("FG_BENCH_CPUS") ? qgetenv("FG_BENCH_CPUS") : QByteArray("0,1");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const QByteArray &cpu : wanted.split(','))
        CPU_SET(cpu.toInt(), &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0)
        return QStringLiteral("not pinned (%1 refused)").arg(QString::fromLatin1(wanted));
    return QStringLiteral("pinned to cores %1").arg(QString::fromLatin1(wanted));
}

struct Stalls {
    qint64 longestMs = 0;
    int over = 0; // stalls of targetMs or more
};

// The stalls while `action` runs and the event loop after it for `ms` (or
// until `done()`).
Stalls watch(int ms, const std::function<bool()> &done = [] { return false; },
             const std::function<void()> &action = [] {})
{
    StallWatch stalls;
    stalls.setThreshold(targetMs - 1);
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    action();
    while (clock.elapsed() < ms && !done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    stalls.stop();
    return Stalls{stalls.longestMs(), stalls.stallsOver()};
}

bool lists(const RecentRecordingList &list, const QString &path)
{
    const QList<RecentRecording> recent = list.recentRecordings();
    return std::any_of(recent.cbegin(), recent.cend(), [&](const RecentRecording &r) { return r.path == path; });
}
} // namespace

int main(int argc, char **argv)
{
    const QString pinned = pin();
    // The calls folder lives under HOME: a home of the bench's own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 60;
    const QString calls = RecentRecordingList::callsDirectory();

    QElapsedTimer clock;
    clock.start();
    generate(calls, count);
    std::printf("%s; load before: %s\n", qPrintable(pinned), loadAverage().constData());
    std::printf("generated %d call folders in %lld ms\n", count, static_cast<long long>(clock.elapsed()));

    clock.restart();
    const qsizetype found = RecentRecordingList::scan(calls).value_or(QList<RecentRecording>()).size();
    const qint64 oneScan = clock.elapsed();

    // The machine's load alone, for as long as the idle watch below.
    const Stalls nothing = watch(idleSeconds * 1000);

    RecentRecordingList list;
    bool published = false;
    QObject::connect(&list, &RecentRecordingList::recentRecordingsChanged, [&] { published = true; });
    // As the program starts it: a first scan, then the folder monitor.
    const Stalls first = watch(120000, [&] { return published; }, [&] {
        list.scanRecentRecordings();
        list.startFolderMonitor();
    });
    const Stalls idle = watch(idleSeconds * 1000);

    // A new recording: its folder, then its film and thumbnail.
    const QString film = RecentRecordingList::makeRecordingFolder() + QStringLiteral("/video.mp4");
    clock.restart();
    const Stalls change = watch(30000, [&] { return lists(list, film); }, [&] {
        writeFile(film, QByteArray(64, 'n'));
        writeFile(QFileInfo(film).path() + QStringLiteral("/thumbnail.jpg"), QByteArray(16, 't'));
    });
    const qint64 noticed = clock.elapsed();
    const bool shown = lists(list, film);

    const auto line = [](const char *what, const Stalls &s) {
        std::printf("%-34s longest GUI stall %5lld ms, stalls >= %d ms: %d\n", what, static_cast<long long>(s.longestMs),
                    targetMs, s.over);
    };
    std::printf("one scan of %d folders on the GUI thread (each check before): %lld ms (%lld listed)\n", count,
                static_cast<long long>(oneScan), static_cast<long long>(found));
    line(qPrintable(QStringLiteral("nothing running (%1 s):").arg(idleSeconds)), nothing);
    line("first scan until listed:", first);
    line(qPrintable(QStringLiteral("list idle, watching (%1 s):").arg(idleSeconds)), idle);
    std::printf("ratio idle stall/target %.2f (goal < 1.00)\n", double(idle.longestMs) / targetMs);
    line("a new recording until listed:", change);
    std::printf("the new recording %s after %lld ms\n", shown ? "listed" : "NOT listed", static_cast<long long>(noticed));
    std::printf("load after: %s\n", loadAverage().constData());
    const bool met = idle.longestMs < targetMs && shown;
    std::printf("%s\n", met ? "MET" : "NOT MET");
    return met ? 0 : 1;
}
