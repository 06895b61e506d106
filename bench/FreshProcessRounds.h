#pragma once
// Benchmarks of the first of something in a run (the first page, the first
// recording) measure each round in a fresh process of their own binary, started
// with --one, on a private X server and with a home of the run's own. The child
// prints one result line of space-separated fields; the parent collects them.
#include "PrivateXServer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sched.h>
#include <vector>

namespace rounds {

inline bool isChild(int argc, char **argv) { return argc > 1 && QByteArray(argv[1]) == "--one"; }

inline int count(int argc, char **argv) { return argc > 1 ? std::max(1, std::atoi(argv[1])) : 5; }

// Runs the event loop for `ms`, or until `done` holds.
inline void runFor(int ms, const std::function<bool()> &done = [] { return false; })
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// The machine's load, as /proc/loadavg gives it.
inline QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}
inline int usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The parent side of a run: the private X server, and the environment each
// round gets, with HOME and its XDG folders in a folder of the run's own.
class Parent {
public:
    // False, with a line saying so, when no X server could be started.
    bool start(const char *benchName)
    {
        if (!m_x.start()) {
            std::printf("%s: skipped, could not start Xvfb (install xvfb)\n", benchName);
            return false;
        }
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_x.display()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("HOME"), m_work.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_work.filePath(QStringLiteral("data")));
        QDir().mkpath(m_work.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(m_work.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_work.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_work.filePath(QStringLiteral("cache")));
        return true;
    }

    QProcessEnvironment env;
    // When set, each round's child gets a home of its own: this is handed a
    // fresh empty folder and `env`, and returns the child's environment. A
    // child that writes its settings (a page it held, say) then cannot make
    // the next round another kind of user.
    std::function<QProcessEnvironment(const QString &folder, const QProcessEnvironment &env)> homeOfItsOwn;

    // Runs `count` rounds, one child each, and hands `take` the fields of each
    // round's result line. A child that does not end within `limitMs`, ends
    // otherwise than cleanly, or prints fewer than `fields` fields is reported
    // and not counted. Returns whether every round counted.
    bool run(int count, int limitMs, int fields,
             const std::function<void(int round, const QList<QByteArray> &fields)> &take) const
    {
        bool all = true;
        for (int r = 1; r <= count; ++r) {
            QTemporaryDir home(m_work.filePath(QStringLiteral("round-XXXXXX")));
            QProcess child;
            child.setProcessEnvironment(homeOfItsOwn ? homeOfItsOwn(home.path(), env) : env);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--one")});
            if (!child.waitForFinished(limitMs) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
                child.kill(); // our own child, by its QProcess
                child.waitForFinished(5000);
                std::printf("round %d: failed\n", r);
                all = false;
                continue;
            }
            // The result is the last line: the program's own log lines may come before it.
            const QByteArray out = child.readAllStandardOutput().trimmed();
            const QByteArray line = out.mid(out.lastIndexOf('\n') + 1);
            const QList<QByteArray> f = line.split(' ');
            if (f.size() < fields) {
                std::printf("round %d: no result (%s)\n", r, line.constData());
                all = false;
                continue;
            }
            take(r, f);
            std::fflush(stdout);
        }
        return all;
    }

private:
    PrivateXServer m_x;
    QTemporaryDir m_work;
};

// The rounds' values of one measure.
struct Series {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    bool empty() const { return values.empty(); }
    int size() const { return int(values.size()); }
    double median() const { return empty() ? -1 : sorted()[values.size() / 2]; }
    double min() const { return empty() ? -1 : sorted().front(); }
    double max() const { return empty() ? -1 : sorted().back(); }

private:
    std::vector<double> sorted() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v;
    }
};

} // namespace rounds
