/*
 * Runs one job from a detached process and keeps its public record current. spawnDetached forks
 * twice, executes the tool again with __supervise and blocks on a pipe; in the new process run
 * blocks the signals, takes the job's lock, clears leftovers and enters loop, which answers
 * through that pipe. After that, loop sleeps in waitSignal and acts on a stop request, the end of
 * a child or a restart that has come due. start, stopJob and loop share m_pid (0 while nothing
 * runs) and loop schedules through m_restartAtMs, while publish copies the current state into the
 * registry for other launchctl processes.
 */
#include "JobSupervisor.h"

#include "JobRegistry.h"

#include <QDateTime>
#include <QFile>
#include <QProcessEnvironment>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int stopGraceMs = 10000;
constexpr int minimumThrottleSeconds = 1;

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// These signals must be blocked before waitSignal can collect them. run does that, and the job's
// side of the fork in start has to undo it.
sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Waits for one of the handled signals; 0 on time-out. timeoutMs < 0 waits forever.
int waitSignal(const sigset_t &set, qint64 timeoutMs)
{
    for (;;) {
        int sig;
        if (timeoutMs < 0) {
            sig = sigwaitinfo(&set, nullptr);
        } else {
            // Split so that the nanoseconds stay below one second: 1500 ms becomes 1 s and
            // 500000000 ns.
            timespec ts{static_cast<time_t>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000000)};
            sig = sigtimedwait(&set, nullptr, &ts);
        }
        if (sig > 0)
            return sig;
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return 0;
    }
}

// First number after the standard streams, so the new process can close everything above it in one
// sweep. It travels as text in the arguments and comes back as run's reportFd.
constexpr int supervisorReportFd = 3;

void sendReport(int fd, JobSupervisor::Report report)
{
    if (fd < 0)
        return;
    // One byte, then the descriptor is closed, so a descriptor can carry a single report. A
    // negative one means nobody is waiting.
    const char c = char(report);
    while (::write(fd, &c, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

QByteArray nativeOrNull(const QString &path)
{
    return path.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(path);
}

void redirect(int target, const QByteArray &path, int flags)
{
    // The opened descriptor closes on exec but its dup2 copy does not, so the job inherits just
    // the target. The mode matters when O_CREAT makes a new file. If opening fails, the target
    // keeps what the supervisor had there.
    const int fd = ::open(path.constData(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::dup2(fd, target);
    ::close(fd);
}

// What a launched job starts with: the session basics, then the plist's own variables.
std::vector<QByteArray> jobEnvironment(const LaunchJob &job)
{
    const QProcessEnvironment self = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin"));
    for (const char *name : {"HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "TMPDIR", "XDG_RUNTIME_DIR",
                             "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
        const QString key = QString::fromLatin1(name);
        if (self.contains(key))
            env.insert(key, self.value(key));
    }
    // Inserted last, so a plist that sets PATH or HOME replaces the value chosen above.
    for (auto it = job.environmentVariables.cbegin(); it != job.environmentVariables.cend(); ++it)
        env.insert(it.key(), it.value());
    std::vector<QByteArray> out;
    for (const QString &kv : env.toStringList())
        out.push_back(kv.toLocal8Bit());
    return out;
}
} // namespace

JobSupervisor::Report JobSupervisor::spawnDetached(const QString &self, const QString &plistPath)
{
    const QByteArray exe = QFile::encodeName(self);
    const QByteArray plist = QFile::encodeName(plistPath);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return Report::failed;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return Report::failed;
    }
    // setsid leaves the caller's session and terminal. The second fork makes the supervisor no
    // session leader, so it cannot pick up a controlling terminal, and the process in between
    // exits at once.
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        // The report pipe becomes descriptor 3 (dup2 clears close-on-exec).
        if (report[1] == supervisorReportFd)
            ::fcntl(supervisorReportFd, F_SETFD, 0);
        else
            ::dup2(report[1], supervisorReportFd);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // Nothing else of the loader's (pipes to its caller above all) may stay open.
        for (int fd = supervisorReportFd + 1; fd < 1024; ++fd)
            ::close(fd);
        ::chdir("/");
        const QByteArray fdText = QByteArray::number(supervisorReportFd);
        const char *argv[] = {exe.constData(), "__supervise", plist.constData(), fdText.constData(), nullptr};
        ::execv(exe.constData(), const_cast<char *const *>(argv));
        ::_exit(127);
    }
    ::close(report[1]);
    // Reaps the process in between, which ends right after its own fork, so this wait is short.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The supervisor answers once; end of file without an answer means it is gone.
    char answer = 0;
    // End of file can arrive because the parent closed its own write end above; with that still
    // open, a supervisor that died silently would leave this read waiting forever.
    ssize_t n;
    while ((n = ::read(report[0], &answer, 1)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != 1)
        return Report::failed;
    switch (answer) {
    case char(Report::ready):
        return Report::ready;
    case char(Report::alreadyLoaded):
        return Report::alreadyLoaded;
    default:
        return Report::failed;
    }
}

JobSupervisor::JobSupervisor(LaunchJob job, QString plistPath)
    : m_job(std::move(job)), m_plist(std::move(plistPath))
{
}

int JobSupervisor::run(const QString &plistPath, int reportFd)
{
    const sigset_t set = handledSignals();
    ::signal(SIGCHLD, SIG_DFL); // an inherited "ignore" would reap jobs behind our back
    ::signal(SIGPIPE, SIG_IGN); // a loader that went away must not end us mid-report
    // From here a signal stays pending until waitSignal takes it, so a SIGTERM that arrives while
    // leftovers are being stopped is still acted on by loop.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (reportFd >= 0)
        ::fcntl(reportFd, F_SETFD, FD_CLOEXEC); // never a job's
    // The path goes into the registry record, so it is checked before anything is read or locked.
    const auto job = LaunchJob::hasControlCharacters(plistPath) ? std::nullopt : LaunchJob::fromFile(plistPath);
    if (!job) {
        sendReport(reportFd, Report::failed);
        return 1;
    }
    if (JobRegistry::acquire(job->label) < 0) {
        sendReport(reportFd, Report::alreadyLoaded);
        return 0;
    }
    // A supervisor that was killed left its job's group behind: there is never a second copy.
    if (const auto old = JobRegistry::read(job->label))
        JobRegistry::stopLeftovers(*old, stopGraceMs);
    JobSupervisor s(*job, plistPath);
    return s.loop(reportFd);
}

void JobSupervisor::publish()
{
    JobRegistry::State state;
    state.supervisor = ::getpid();
    state.supervisorStart = JobRegistry::startTime(state.supervisor);
    state.job = m_pid;
    state.jobStart = m_pid > 0 ? m_pidStart : 0;
    // The raw wait status, not the exit code: an exit with code 1 is stored as 256, death by
    // SIGKILL as 9.
    state.lastExitStatus = m_lastExitStatus;
    state.plist = m_plist;
    JobRegistry::write(m_job.label, state);
}

pid_t JobSupervisor::start()
{
    // The argument, environment and path buffers are built before the fork and must live until the
    // exec, as argv and envp merely point into them. A failed fork returns -1; a failed exec shows
    // up later as a child that exited with 127.
    std::vector<QByteArray> args;
    for (const QString &a : m_job.programArguments)
        args.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envStrings = jobEnvironment(m_job);
    std::vector<char *> envp;
    for (QByteArray &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const QByteArray cwd = m_job.workingDirectory.isEmpty() ? QByteArray("/") : QFile::encodeName(m_job.workingDirectory);
    const QByteArray out = nativeOrNull(m_job.standardOutPath);
    const QByteArray err =
        nativeOrNull(m_job.standardErrorPath.isEmpty() ? m_job.standardOutPath : m_job.standardErrorPath);
    const QByteArray in("/dev/null");

    // Taken before the fork, because the throttle interval runs from start to start and not from
    // the job's end.
    m_lastStartMs = nowMs();
    const pid_t supervisor = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The job ends with its supervisor, even one that is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != supervisor)
            ::_exit(127);
        // Blocked signals stay blocked across exec; without this reset the job would not receive
        // SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::setpgid(0, 0);
        // Redirected before the chdir, so a relative output path is resolved against the
        // supervisor's directory, not the job's WorkingDirectory.
        redirect(0, in, O_RDONLY);
        redirect(1, out, O_WRONLY | O_CREAT | O_APPEND);
        redirect(2, err, O_WRONLY | O_CREAT | O_APPEND);
        if (::chdir(cwd.constData()) != 0)
            ::chdir("/");
        ::execvpe(argv[0], argv.data(), envp.data());
        // Reached when the exec failed; the message lands in the job's own standard error, which
        // is already redirected.
        dprintf(2, "launchctl: cannot run %s: %s\n", argv[0], strerror(errno));
        ::_exit(127);
    }
    // Both sides set the group, so it exists whichever of them runs first, and a kill of -m_pid
    // finds it.
    if (pid > 0)
        ::setpgid(pid, pid);
    m_pid = pid > 0 ? pid : 0;
    m_pidStart = m_pid > 0 ? JobRegistry::startTime(m_pid) : 0;
    publish();
    return pid;
}

void JobSupervisor::stopJob()
{
    // Guards the negative pids below: kill with -1 would signal all processes we may signal, and
    // with 0 our own group.
    if (m_pid <= 1)
        return;
    ::kill(-m_pid, SIGTERM);
    ::kill(m_pid, SIGTERM);
    const sigset_t set = handledSignals();
    const qint64 deadline = nowMs() + stopGraceMs;
    while (m_pid > 0) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as ended.
        if (r == m_pid || (r < 0 && errno == ECHILD))
            break;
        const qint64 left = deadline - nowMs();
        if (left <= 0) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        // SIGCHLD ends this wait early; otherwise the child is polled at least every 100 ms. A
        // further SIGTERM taken here changes nothing, since the stop is already under way.
        waitSignal(set, qMin<qint64>(left, 100));
    }
    // Whatever the job left in its group goes with it.
    ::kill(-m_pid, SIGKILL);
    m_pid = 0;
}

int JobSupervisor::loop(int reportFd)
{
    const sigset_t set = handledSignals();
    // Published before any start, so a job that does not start at load still has a record naming
    // its supervisor.
    publish();
    if (m_job.startsAtLoad() && start() < 0)
        m_restartAtMs = nowMs() + qMax(m_job.throttleInterval, minimumThrottleSeconds) * 1000;
    sendReport(reportFd, Report::ready);
    for (;;) {
        // With an interval of 10 s, a job that ended 3 s after its start is waited on for 7 s
        // more. One that ran 25 s is overdue, and the clamp to 0 makes the wait return at once.
        const qint64 timeout = m_restartAtMs < 0 ? -1 : qMax<qint64>(0, m_restartAtMs - nowMs());
        const int sig = waitSignal(set, timeout);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
            // The job is stopped before the record goes, so if this process is killed in between,
            // the record still leads stopLeftovers to the job.
            stopJob();
            JobRegistry::remove(m_job.label);
            return 0;
        }
        if (sig == SIGCHLD) {
            int status = 0;
            pid_t r;
            // Several children ending close together can raise a single SIGCHLD, so reaping goes
            // on until none is left.
            while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
                if (r != m_pid || m_pid <= 1)
                    continue;
                // What the job left behind in its group ends with it.
                ::kill(-m_pid, SIGKILL);
                m_pid = 0;
                m_lastExitStatus = status;
                // Never two starts within the throttle interval.
                if (m_job.shouldRestart(status))
                    m_restartAtMs = m_lastStartMs + qMax(m_job.throttleInterval, minimumThrottleSeconds) * 1000;
                publish();
            }
            continue;
        }
        // The clock is checked again because waitSignal also returns 0 on an unexpected error, not
        // just on a time-out.
        if (sig == 0 && m_restartAtMs >= 0 && nowMs() >= m_restartAtMs) {
            // Cleared first, so a successful start leaves no restart pending; a failed fork sets a
            // new time at least one second ahead, even with a ThrottleInterval of 0.
            m_restartAtMs = -1;
            if (start() < 0)
                m_restartAtMs = nowMs() + qMax(m_job.throttleInterval, minimumThrottleSeconds) * 1000;
        }
    }
}
