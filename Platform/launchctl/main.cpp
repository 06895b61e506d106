// launchctl: loads, unloads and lists per-user launch agents described by
// property lists, with launchctl's exit statuses (0 success, 113 no such job).
#include "JobRegistry.h"
#include "JobSupervisor.h"
#include "LaunchJob.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr int exitUsage = 64;
constexpr int exitFailed = 1;
constexpr int exitNoSuchJob = 113;
constexpr int loadWaitMs = 5000;
constexpr int unloadWaitMs = 15000;

void err(const QString &text)
{
    const QByteArray b = (QStringLiteral("launchctl: ") + text + QLatin1Char('\n')).toLocal8Bit();
    fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stderr);
}

void out(const QString &text)
{
    const QByteArray b = text.toLocal8Bit();
    fwrite(b.constData(), 1, static_cast<size_t>(b.size()), stdout);
}

bool waitUntil(int ms, const std::function<bool()> &done)
{
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + ms;
    while (!done()) {
        if (QDateTime::currentMSecsSinceEpoch() > deadline)
            return false;
        ::usleep(20000);
    }
    return true;
}

QStringList paths(const QStringList &args)
{
    QStringList out;
    for (const QString &a : args) {
        if (!a.startsWith(QLatin1Char('-')))
            out << QFileInfo(a).absoluteFilePath();
    }
    return out;
}

int load(const QString &self, const QStringList &args)
{
    const QStringList files = paths(args);
    if (files.isEmpty()) {
        err(QStringLiteral("usage: launchctl load [-w] <plist>"));
        return exitUsage;
    }
    int rc = 0;
    for (const QString &file : files) {
        QString why;
        const auto job = LaunchJob::fromFile(file, &why);
        if (!job) {
            err(file + QStringLiteral(": ") + why);
            rc = exitFailed;
            continue;
        }
        if (JobRegistry::isLoaded(job->label)) {
            err(file + QStringLiteral(": service already loaded"));
            continue;
        }
        if (!JobSupervisor::spawnDetached(self, file)
            || !waitUntil(loadWaitMs, [&] { return JobRegistry::isLoaded(job->label)
                                                  && JobRegistry::read(job->label).has_value(); })) {
            err(file + QStringLiteral(": could not start the job's supervisor"));
            rc = exitFailed;
        }
    }
    return rc;
}

int unload(const QStringList &args)
{
    const QStringList files = paths(args);
    if (files.isEmpty()) {
        err(QStringLiteral("usage: launchctl unload <plist>"));
        return exitUsage;
    }
    int rc = 0;
    for (const QString &file : files) {
        // A deleted property list still names its job by its file name.
        const auto job = LaunchJob::fromFile(file);
        const QString label = job ? job->label : QFileInfo(file).completeBaseName();
        if (!LaunchJob::isValidLabel(label) || !JobRegistry::isLoaded(label)) {
            err(file + QStringLiteral(": Could not find specified service"));
            rc = exitNoSuchJob;
            continue;
        }
        const auto state = JobRegistry::read(label);
        if (!state || state->supervisor <= 0) {
            rc = exitFailed;
            continue;
        }
        ::kill(static_cast<pid_t>(state->supervisor), SIGTERM);
        if (!waitUntil(unloadWaitMs, [&] { return !JobRegistry::isLoaded(label); })) {
            if (state->job > 0)
                ::kill(-static_cast<pid_t>(state->job), SIGKILL);
            ::kill(static_cast<pid_t>(state->supervisor), SIGKILL);
            waitUntil(2000, [&] { return !JobRegistry::isLoaded(label); });
            JobRegistry::remove(label);
        }
    }
    return rc;
}

int list(const QStringList &args)
{
    if (args.isEmpty()) {
        out(QStringLiteral("PID\tStatus\tLabel\n"));
        for (const QString &label : JobRegistry::loadedLabels()) {
            const auto s = JobRegistry::read(label).value_or(JobRegistry::State{});
            out((s.job > 0 ? QString::number(s.job) : QStringLiteral("-")) + QLatin1Char('\t')
                + QString::number(s.lastExitStatus) + QLatin1Char('\t') + label + QLatin1Char('\n'));
        }
        return 0;
    }
    const QString label = args.first();
    if (!LaunchJob::isValidLabel(label) || !JobRegistry::isLoaded(label)) {
        err(QStringLiteral("Could not find service \"") + label + QStringLiteral("\" in domain for user"));
        return exitNoSuchJob;
    }
    const auto s = JobRegistry::read(label).value_or(JobRegistry::State{});
    QString text = QStringLiteral("{\n\t\"Label\" = \"") + label + QStringLiteral("\";\n\t\"LastExitStatus\" = ")
        + QString::number(s.lastExitStatus) + QStringLiteral(";\n");
    if (s.job > 0)
        text += QStringLiteral("\t\"PID\" = ") + QString::number(s.job) + QStringLiteral(";\n");
    out(text + QStringLiteral("};\n"));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString command = args.value(0);
    const QStringList rest = args.mid(1);
    if (command == QLatin1String("__supervise") && rest.size() == 1)
        return JobSupervisor::run(rest.first());
    if (command == QLatin1String("load"))
        return load(self, rest);
    if (command == QLatin1String("unload"))
        return unload(rest);
    if (command == QLatin1String("list"))
        return list(rest);
    err(QStringLiteral("usage: launchctl load [-w] <plist> | unload <plist> | list [<label>]"));
    return exitUsage;
}
