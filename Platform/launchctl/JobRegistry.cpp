#include "JobRegistry.h"

#include "AtomicFile.h"
#include "Paths.h"
#include "PrivateDir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString JobRegistry::folder()
{
    const QString dir = Paths::runtimeDir() + QStringLiteral("/launchctl");
    PrivateDir::ensure(dir);
    return dir;
}

QString JobRegistry::lockPath(const QString &label) { return folder() + QLatin1Char('/') + label + QStringLiteral(".lock"); }
QString JobRegistry::pidPath(const QString &label) { return folder() + QLatin1Char('/') + label + QStringLiteral(".pid"); }

namespace {
int openLock(const QString &label)
{
    return ::open(QFile::encodeName(JobRegistry::lockPath(label)).constData(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}
} // namespace

bool JobRegistry::isLoaded(const QString &label)
{
    const int fd = openLock(label);
    if (fd < 0)
        return false;
    // A shared probe: two callers asking at once never see each other as the job.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd); // also drops the lock if we just took it
    return held;
}

int JobRegistry::acquire(const QString &label)
{
    const int fd = openLock(label);
    if (fd < 0)
        return -1;
    // A probe may hold the lock for a moment; only a lasting holder is a supervisor.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        ::usleep(10000);
    }
    ::close(fd);
    return -1;
}

namespace {
// How long a stop waits for killed leftovers to be gone.
constexpr int killWaitMs = 5000;

const char *const stateKeys[] = {"supervisor", "supervisorStart", "job", "jobStart", "lastExitStatus", "plist"};

// Fields 3 onwards of /proc/<pid>/stat (after the command name, which may hold anything).
QList<QByteArray> statFields(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = f.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    return line.mid(close + 2).split(' ');
}

bool ownedByUs(qint64 pid)
{
    struct stat st;
    return ::stat(QByteArray("/proc/" + QByteArray::number(pid)).constData(), &st) == 0 && st.st_uid == ::getuid();
}
} // namespace

QByteArray JobRegistry::encode(const State &s)
{
    const QByteArray values[] = {QByteArray::number(s.supervisor), QByteArray::number(s.supervisorStart),
                                 QByteArray::number(s.job),        QByteArray::number(s.jobStart),
                                 QByteArray::number(s.lastExitStatus), s.plist.toUtf8().toPercentEncoding("/")};
    QByteArray out;
    for (int i = 0; i < 6; ++i)
        out += QByteArray(stateKeys[i]) + '=' + values[i] + '\n';
    return out;
}

std::optional<JobRegistry::State> JobRegistry::decode(const QByteArray &bytes)
{
    if (!bytes.endsWith('\n'))
        return std::nullopt;
    const QList<QByteArray> lines = bytes.chopped(1).split('\n');
    if (lines.size() != 6)
        return std::nullopt;
    qint64 numbers[5] = {};
    for (int i = 0; i < 6; ++i) {
        const QByteArray prefix = QByteArray(stateKeys[i]) + '=';
        if (!lines[i].startsWith(prefix))
            return std::nullopt;
        if (i == 5)
            break;
        bool ok = false;
        numbers[i] = lines[i].mid(prefix.size()).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    const QByteArray plist = lines[5].mid(qstrlen(stateKeys[5]) + 1);
    State s;
    s.supervisor = numbers[0];
    s.supervisorStart = numbers[1];
    s.job = numbers[2];
    s.jobStart = numbers[3];
    s.lastExitStatus = static_cast<int>(numbers[4]);
    s.plist = QString::fromUtf8(QByteArray::fromPercentEncoding(plist));
    return s;
}

bool JobRegistry::write(const QString &label, const State &s)
{
    return AtomicFile::write(pidPath(label), encode(s), 0600);
}

std::optional<JobRegistry::State> JobRegistry::read(const QString &label)
{
    bool ok = false;
    const QByteArray bytes = AtomicFile::read(pidPath(label), &ok);
    if (!ok)
        return std::nullopt;
    return decode(bytes);
}

qint64 JobRegistry::startTime(qint64 pid)
{
    const QList<QByteArray> f = statFields(pid);
    // starttime is field 22 of stat, the 20th after the command name.
    if (f.size() < 20)
        return -1;
    bool ok = false;
    const qint64 t = f.at(19).toLongLong(&ok);
    return ok ? t : -1;
}

bool JobRegistry::isSameProcess(qint64 pid, qint64 start)
{
    return pid > 1 && start > 0 && startTime(pid) == start;
}

int JobRegistry::stopLeftovers(const State &state, int graceMs)
{
    if (state.job <= 1 || state.jobStart <= 0)
        return 0;
    // While anything of the old group lives, its number cannot go to a new process;
    // a different process under that number means the group is gone.
    const qint64 leaderStart = startTime(state.job);
    if (leaderStart >= 0 && leaderStart != state.jobStart)
        return 0;
    auto members = [&state] {
        QList<pid_t> found;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &e : entries) {
            bool ok = false;
            const qint64 pid = e.toLongLong(&ok);
            if (!ok || pid <= 1 || pid == ::getpid())
                continue;
            const QList<QByteArray> f = statFields(pid);
            // pgrp is field 5 (the 3rd after the name); the state letter Z marks one already gone.
            if (f.size() < 20 || f.at(0) == "Z" || f.at(2).toLongLong() != state.job)
                continue;
            if (f.at(19).toLongLong() < state.jobStart || !ownedByUs(pid))
                continue;
            found << static_cast<pid_t>(pid);
        }
        return found;
    };
    const QList<pid_t> first = members();
    for (pid_t pid : first)
        ::kill(pid, SIGTERM);
    const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + graceMs;
    QList<pid_t> left = first;
    while (!left.isEmpty() && QDateTime::currentMSecsSinceEpoch() < deadline) {
        ::usleep(20000);
        left = members();
    }
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);
    // A killed process ends only when it next runs, which on a busy machine can
    // be a while; the caller answers "stopped" (and may start the next copy) on
    // our return, so wait for the end. Bounded: one stuck in the kernel keeps
    // its number until it leaves, whatever we wait.
    const qint64 killDeadline = QDateTime::currentMSecsSinceEpoch() + killWaitMs;
    while (!left.isEmpty() && QDateTime::currentMSecsSinceEpoch() < killDeadline) {
        ::usleep(5000);
        left = members();
    }
    return static_cast<int>(first.size());
}

void JobRegistry::remove(const QString &label) { QFile::remove(pidPath(label)); }

QStringList JobRegistry::loadedLabels()
{
    QStringList labels;
    const QStringList files = QDir(folder()).entryList({QStringLiteral("*.lock")}, QDir::Files, QDir::Name);
    for (const QString &f : files) {
        const QString label = f.chopped(5);
        if (isLoaded(label))
            labels << label;
    }
    return labels;
}
