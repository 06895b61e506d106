#include "JobRegistry.h"

#include "AtomicFile.h"
#include "Paths.h"
#include "PrivateDir.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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

bool JobRegistry::write(const QString &label, const State &s)
{
    const QString text = QStringLiteral("supervisor=%1\njob=%2\nlastExitStatus=%3\nplist=%4\n")
                             .arg(s.supervisor)
                             .arg(s.job)
                             .arg(s.lastExitStatus)
                             .arg(s.plist);
    return AtomicFile::write(pidPath(label), text.toUtf8(), 0600);
}

std::optional<JobRegistry::State> JobRegistry::read(const QString &label)
{
    bool ok = false;
    const QByteArray bytes = AtomicFile::read(pidPath(label), &ok);
    if (!ok)
        return std::nullopt;
    State s;
    for (const QString &line : QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("supervisor"))
            s.supervisor = value.toLongLong();
        else if (key == QLatin1String("job"))
            s.job = value.toLongLong();
        else if (key == QLatin1String("lastExitStatus"))
            s.lastExitStatus = value.toInt();
        else if (key == QLatin1String("plist"))
            s.plist = value;
    }
    return s;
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
