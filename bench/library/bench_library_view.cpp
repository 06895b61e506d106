// The library tab with 10,000 recordings: the longest time the GUI thread is
// busy without a break (a stall) when the tab first opens (the library made,
// its folder scanned and the rows handed to a new view, as the program does on
// the first visit), when it opens again, on a rescan, on an unfold and on a
// scroll, against the 50 ms a user does not notice.
// Usage: bench_library_view [recordings] [folder]
// A folder given is filled once and reused by later runs with the same count.
#include "LibraryView.h"
#include "NimboLibrary.h"
#include "RecordingList.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <functional>

namespace {
constexpr double targetMs = 50.0;

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

// Call folders with a real camera-sized JPEG thumbnail and a transcript, like
// the call recorder leaves them.
void generate(const QString &root, int count)
{
    QImage picture(1280, 720, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    const QString sample = root + QStringLiteral("/sample.jpg");
    QDir().mkpath(root + QStringLiteral("/calls"));
    picture.save(sample, "JPG", 85);
    for (int i = 0; i < count; ++i) {
        const QString dir = root + QStringLiteral("/calls/call_%1").arg(i, 6, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/video.mp4"), "x");
        QFile::copy(sample, dir + QStringLiteral("/thumbnail.jpg"));
        writeFile(dir + QStringLiteral("/transcript.txt"), "hello from call " + QByteArray::number(i));
    }
    QFile::remove(sample);
}

// Runs `action` and then the event loop until `done()` holds (at most
// `limitMs`) and `settleMs` more, ticking a 1 ms timer; the longest gap between
// ticks (or the action itself) is the stall.
double longestStall(const std::function<void()> &action, int settleMs,
                    const std::function<bool()> &done = [] { return true; }, int limitMs = 0)
{
    QElapsedTimer clock;
    double longest = 0;
    qint64 last = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, (now - last) / 1e6);
        last = now;
    });
    tick.start();
    clock.start();
    action();
    const qint64 after = clock.nsecsElapsed();
    longest = std::max(longest, after / 1e6);
    last = after;
    QElapsedTimer settle;
    settle.start();
    while (!done() && settle.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!done())
        std::printf("not done within %d ms\n", limitMs);
    settle.restart();
    while (settle.elapsed() < settleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return longest;
}

void report(const char *what, double ms)
{
    std::printf("%-8s longest GUI stall %.1f ms, ratio stall/target %.2f (goal <= 1.00)\n", what, ms, ms / targetMs);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    QTemporaryDir tmp;
    const QString root = argc > 2 ? QString::fromLocal8Bit(argv[2]) : tmp.filePath(QStringLiteral("floop-grip"));
    const QString made = root + QStringLiteral("/.generated-") + QString::number(count);
    if (!QFile::exists(made)) {
        QElapsedTimer clock;
        clock.start();
        QDir(root).removeRecursively();
        generate(root, count);
        writeFile(made, "");
        std::printf("generated %d recordings in %lld ms\n", count, static_cast<long long>(clock.elapsed()));
    }

    // The page opens inside the popover, which is on screen before a tab can be
    // picked: an empty host window stands for it, so the first opening does not
    // count making the process's first native window.
    QWidget host;
    auto *hostLayout = new QVBoxLayout(&host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    host.resize(385, 600);
    host.show();
    QCoreApplication::processEvents();

    // The same ticking with nothing to do: what the machine's load alone costs.
    const double idle = longestStall([] {}, 3000);
    // The first opening: the library made (its scan starts), the page made
    // and shown (a second scan), until both scans are in and every row listed.
    // Where its time goes: making and showing the page, and each hand-over of
    // a scan's rows to the view (timed by a slot on each side of the view's).
    NimboLibrary *lib = nullptr;
    LibraryView *page = nullptr;
    int scans = 0;
    double makeMs = 0;
    QList<double> handovers;
    QElapsedTimer handover;
    const double first = longestStall(
        [&] {
            QElapsedTimer making;
            making.start();
            lib = new NimboLibrary(root);
            QObject::connect(lib, &NimboLibrary::scanFinished, [&scans] { ++scans; });
            QObject::connect(lib, &NimboLibrary::recordingsChanged, [&handover] { handover.start(); });
            page = new LibraryView(nullptr, lib, &host);
            QObject::connect(lib, &NimboLibrary::recordingsChanged,
                             [&] { handovers.append(handover.nsecsElapsed() / 1e6); });
            hostLayout->addWidget(page);
            page->show();
            makeMs = making.nsecsElapsed() / 1e6;
        },
        1000,
        [&] {
            auto *list = page->findChild<RecordingList *>();
            return scans >= 2 && list && list->rowCount() == count;
        },
        120000);
    const QList<double> firstHandovers = handovers;
    NimboLibrary &library = *lib;
    LibraryView &view = *page;
    // Opening it again: the list shows at once and rescans in the background.
    view.hide();
    QCoreApplication::processEvents();
    const double open = longestStall([&] { view.show(); }, 3000);
    const double rescan = longestStall([&] { library.loadRecordings(); }, 3000);
    const QString first0 = library.recordings().isEmpty() ? QString() : library.recordings().first().id;
    const double unfold = longestStall([&] { view.toggleExpanded(first0); }, 1000);
    auto *list = view.findChild<RecordingList *>();
    const double scroll = longestStall([&] { list->scrollToRow(list->rowCount() / 2); }, 1000);

    std::printf("recordings listed: %lld\n", static_cast<long long>(library.recordings().size()));
    report("idle", idle);
    report("first", first);
    std::printf("         page made and shown in %.1f ms; rows handed to the view in", makeMs);
    for (double ms : firstHandovers)
        std::printf(" %.1f", ms);
    std::printf(" ms\n");
    report("open", open);
    report("rescan", rescan);
    report("unfold", unfold);
    report("scroll", scroll);
    const bool met = std::max({first, open, rescan, unfold, scroll}) <= targetMs;
    std::printf("%s\n", met ? "MET" : "NOT MET");
    delete page;
    delete lib;
    return met ? 0 : 1;
}
