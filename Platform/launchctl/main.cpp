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
// Longer than the 10 s a supervisor gives its job after SIGTERM, so it can finish its own forced
// stop before unload steps in.
constexpr int unloadWaitMs = 15000;
constexpr int leftoverGraceMs = 5000;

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
    // The condition is tested before the first sleep, so one that already holds returns at once;
    // after that it is polled about every 20 ms until the deadline has passed.
    while (!done()) {
        if (QDateTime::currentMSecsSinceEpoch() > deadline)
            return false;
        ::usleep(20000);
    }
    return true;
}

// The property-list arguments as absolute paths; one holding a line break or other
// control character is refused (with a message) and left out.
QStringList paths(const QStringList &args, bool *refused)
{
    QStringList out;
    for (const QString &a : args) {
        // Options such as -w are skipped without effect. A file whose name begins with a hyphen
        // has to be given as ./-name.
        if (a.startsWith(QLatin1Char('-')))
            continue;
        if (LaunchJob::hasControlCharacters(a)) {
            err(QStringLiteral("refusing a path that holds control characters"));
            *refused = true;
            continue;
        }
        // Made absolute here because the supervisor changes to / before it opens the file.
        out << QFileInfo(a).absoluteFilePath();
    }
    return out;
}

int load(const QString &self, const QStringList &args)
{
    bool refused = false;
    const QStringList files = paths(args, &refused);
    // When arguments were given but refused, the message is already out, so the result is a plain
    // failure and not the usage text.
    if (files.isEmpty() && !refused) {
        err(QStringLiteral("usage: launchctl load [-w] <plist>"));
        return exitUsage;
    }
    int rc = refused ? exitFailed : 0;
    for (const QString &file : files) {
        QString why;
        // The supervisor parses the file again, but its report is a single byte; reading it here
        // first lets the user see the reason for a refusal.
        const auto job = LaunchJob::fromFile(file, &why);
        if (!job) {
            err(file + QStringLiteral(": ") + why);
            rc = exitFailed;
            continue;
        }
        // An early answer without starting a process. Another load may still take the lock after
        // this check, which is why the report has an alreadyLoaded case too. Both leave the exit
        // status unchanged.
        if (JobRegistry::isLoaded(job->label)) {
            err(file + QStringLiteral(": service already loaded"));
            continue;
        }
        switch (JobSupervisor::spawnDetached(self, file)) {
        case JobSupervisor::Report::ready:
            break;
        case JobSupervisor::Report::alreadyLoaded:
            err(file + QStringLiteral(": service already loaded"));
            break;
        case JobSupervisor::Report::failed:
            err(file + QStringLiteral(": could not start the job's supervisor"));
            rc = exitFailed;
            break;
        }
    }
    return rc;
}

int unload(const QStringList &args)
{
    bool refused = false;
    const QStringList files = paths(args, &refused);
    if (files.isEmpty() && !refused) {
        err(QStringLiteral("usage: launchctl unload <plist>"));
        return exitUsage;
    }
    int rc = refused ? exitFailed : 0;
    for (const QString &file : files) {
        // A deleted property list still names its job by its file name.
        const auto job = LaunchJob::fromFile(file);
        // For /tmp/org.example.job.plist the fallback label is org.example.job: just the last
        // suffix is dropped.
        const QString label = job ? job->label : QFileInfo(file).completeBaseName();
        if (!LaunchJob::isValidLabel(label)) {
            err(file + QStringLiteral(": Could not find specified service"));
            rc = exitNoSuchJob;
            continue;
        }
        // Read before the branches below, as removing the record would lose the process numbers
        // needed to stop leftovers.
        const auto state = JobRegistry::read(label);
        if (!JobRegistry::isLoaded(label)) {
            // A supervisor that was killed may have left its job's group behind.
            const bool leftovers = state && JobRegistry::stopLeftovers(*state, leftoverGraceMs) > 0;
            // The stale record goes in either case. Finding leftovers makes this a successful
            // unload; finding none means there was no such job.
            JobRegistry::remove(label);
            if (!leftovers) {
                err(file + QStringLiteral(": Could not find specified service"));
                rc = exitNoSuchJob;
            }
            continue;
        }
        // Only the supervisor that wrote the record is signalled, never a process
        // that merely has its number now.
        if (!state || !JobRegistry::isSameProcess(state->supervisor, state->supervisorStart)) {
            err(file + QStringLiteral(": the job's supervisor cannot be identified"));
            rc = exitFailed;
            continue;
        }
        ::kill(static_cast<pid_t>(state->supervisor), SIGTERM);
        // The released lock is the sign of completion: the supervisor holds it until it exits,
        // after it has stopped the job and removed the record.
        if (!waitUntil(unloadWaitMs, [&] { return !JobRegistry::isLoaded(label); })) {
            // Checked again, because during the long wait the supervisor may have ended and its
            // number passed to another process.
            if (JobRegistry::isSameProcess(state->supervisor, state->supervisorStart))
                ::kill(static_cast<pid_t>(state->supervisor), SIGKILL);
            waitUntil(2000, [&] { return !JobRegistry::isLoaded(label); });
            // Read afresh, since the job may have been restarted under a new pid after the first
            // read. A supervisor ended by SIGKILL cannot clean up, so its job and record are dealt
            // with here.
            if (const auto last = JobRegistry::read(label))
                JobRegistry::stopLeftovers(*last, leftoverGraceMs);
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
            // A job can be unloaded between listing the labels and reading its record; the default
            // state then prints a dash and status 0.
            const auto s = JobRegistry::read(label).value_or(JobRegistry::State{});
            out((s.job > 0 ? QString::number(s.job) : QStringLiteral("-")) + QLatin1Char('\t')
                + QString::number(s.lastExitStatus) + QLatin1Char('\t') + label + QLatin1Char('\n'));
        }
        return 0;
    }
    const QString label = args.first();
    // The label is validated before it is used to look up a lock file.
    if (!LaunchJob::isValidLabel(label) || !JobRegistry::isLoaded(label)) {
        err(QStringLiteral("Could not find service \"") + label + QStringLiteral("\" in domain for user"));
        return exitNoSuchJob;
    }
    const auto s = JobRegistry::read(label).value_or(JobRegistry::State{});
    QString text = QStringLiteral("{\n\t\"Label\" = \"") + label + QStringLiteral("\";\n\t\"LastExitStatus\" = ")
        + QString::number(s.lastExitStatus) + QStringLiteral(";\n");
    // The PID line appears just while the job runs; a loaded job waiting for its restart shows its
    // last status alone.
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
    // The resolved path of the running binary, so the supervisor executes this same program
    // however it was called and whatever PATH says.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // value yields an empty string when no command was given, which matches none of the commands
    // and ends in the usage message.
    const QString command = args.value(0);
    const QStringList rest = args.mid(1);
    // The internal command spawnDetached executes, with the plist path and the report descriptor.
    // Without the second argument it runs in the foreground and reports to nobody.
    if (command == QLatin1String("__supervise") && (rest.size() == 1 || rest.size() == 2))
        return JobSupervisor::run(rest.first(), rest.size() == 2 ? rest.at(1).toInt() : -1);
    if (command == QLatin1String("load"))
        return load(self, rest);
    if (command == QLatin1String("unload"))
        return unload(rest);
    if (command == QLatin1String("list"))
        return list(rest);
    err(QStringLiteral("usage: launchctl load [-w] <plist> | unload <plist> | list [<label>]"));
    return exitUsage;
}
