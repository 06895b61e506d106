// The debug export's log section on a large server log: reading the whole log
// and keeping its last 20 lines (the reference) against the bounded tail the
// export reads, in the same run on the same file; and how long the Export
// click holds the GUI thread now that the report is built on a pool thread.
// Usage: bench_debug_export [log megabytes]
#include "NimboDebugExport.h"
#include "NimboManager.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {
// The last 20 lines the way a whole-file read gets them.
QString wholeLogTail(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (lines.size() > 20)
        lines = lines.mid(lines.size() - 20);
    return lines.join(QLatin1Char('\n'));
}

long peakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}
} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    QTemporaryDir dir;
    qputenv("HOME", dir.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
    // Everything stays in the temporary folder, the job log folder too.
    NimboManager manager;
    NimboManager::SystemLocations locations = manager.systemLocations();
    locations.sharedLogDir = dir.filePath(QStringLiteral("logs"));
    manager.setSystemLocations(locations);
    // The folder the launch agent's jobs write their logs to, made as the
    // program makes it when it installs them.
    manager.launchdLogDir();
    const QString path = manager.serverLogPath();
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            std::printf("cannot write the server log %s\n", qPrintable(path));
            return 1;
        }
        const QByteArray line = "2026-01-01T00:00:00Z [server] dispatch finished, nothing to report here at all\n";
        QByteArray block;
        while (block.size() < 1024 * 1024)
            block += line;
        for (int i = 0; i < megabytes; ++i)
            f.write(block);
    }

    QElapsedTimer t;
    t.start();
    const auto bounded = NimboDebugExport::tailOfFile(path, 20);
    const double boundedMs = t.nsecsElapsed() / 1e6;
    const long boundedPeak = peakRssKb();
    t.restart();
    const QString whole = wholeLogTail(path);
    const double wholeMs = t.nsecsElapsed() / 1e6;
    const long wholePeak = peakRssKb();
    if (!bounded || *bounded != whole) {
        std::printf("the bounded tail differs from the whole-log tail\n");
        return 1;
    }
    std::printf("log %d MB, last 20 lines: whole-log read %.1f ms (peak RSS %ld kB), bounded tail %.3f ms "
                "(peak RSS %ld kB); ratio %.0fx\n",
                megabytes, wholeMs, wholePeak, boundedMs, boundedPeak, wholeMs / std::max(boundedMs, 0.001));

    // The Export click: how long the GUI thread is held, and when the report lands.
    QGuiApplication::clipboard()->setText(QStringLiteral("old"));
    t.restart();
    NimboDebugExport::exportToClipboard(&manager);
    const double clickMs = t.nsecsElapsed() / 1e6;
    while (QGuiApplication::clipboard()->text() == QStringLiteral("old") && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const bool landed = QGuiApplication::clipboard()->text() != QStringLiteral("old");
    std::printf("Export click holds the GUI thread %.3f ms; report on the clipboard %s %lld ms\n", clickMs,
                landed ? "after" : "NOT THERE after", static_cast<long long>(t.elapsed()));
    return landed ? 0 : 1;
}
