#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {
// Creates the hidden temporary file that becomes `path`; its name goes to `tmpl`.
int createTemp(const QString &path, int mode, QByteArray &tmpl)
{
    tmpl = QFile::encodeName(AtomicFile::partName(path));
    tmpl.insert(tmpl.size() - 5, ".XXXXXX");
    if (mode != AtomicFile::defaultMode) {
        const int fd = mkstemps(tmpl.data(), 5); // created 0600
        if (fd >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(tmpl.constData());
            errno = saved;
            return -1;
        }
        return fd;
    }
    // Created by open(2) itself, so the umask applies as to any new file.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (qsizetype i = tmpl.size() - 11; i < tmpl.size() - 5; ++i)
            tmpl[i] = letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
        const int fd = ::open(tmpl.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Fills a synced temporary file for `path` through `fill` (false on failure,
// errno set); none on failure, with no temporary file left.
template <typename Fill>
std::optional<QByteArray> writeTemp(const QString &path, int mode, Fill &&fill)
{
    QByteArray tmpl;
    const int fd = createTemp(path, mode, tmpl);
    if (fd < 0)
        return std::nullopt;
    bool ok = fill(fd);
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmpl.constData());
        errno = saved;
        return std::nullopt;
    }
    return tmpl;
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Writes `data` whole to a synced temporary file for `path`; none on failure.
std::optional<QByteArray> writeTemp(const QString &path, const QByteArray &data, int mode)
{
    return writeTemp(path, mode, [&data](int fd) { return writeAll(fd, data.constData(), data.size()); });
}

// Makes a new name in the folder holding `path` last through a power cut.
void syncFolder(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const int fd = ::open(slash > 0 ? path.left(slash).constData() : slash == 0 ? "/" : ".",
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
}

// Renames without replacing a file; -1 with errno set otherwise (EEXIST: the
// name is taken; EINVAL and the like: the file system cannot).
int renameNoReplace(int dirFd, const char *from, const char *to)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE);
#else
    return int(::syscall(SYS_renameat2, dirFd, from, dirFd, to, RENAME_NOREPLACE));
#endif
}

// The file system or kernel does not offer the operation at all.
bool refused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

void setError(QString *error)
{
    if (error)
        *error = qt_error_string(errno);
}
} // namespace

QString AtomicFile::partName(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return path.left(slash + 1) + QLatin1Char('.') + path.mid(slash + 1) + QStringLiteral(".part");
}

bool AtomicFile::write(const QString &path, const QByteArray &data, int mode, QString *error)
{
    const std::optional<QByteArray> tmp = writeTemp(QFileInfo(path).absoluteFilePath(), data, mode);
    if (tmp && ::rename(tmp->constData(), QFile::encodeName(QFileInfo(path).absoluteFilePath()).constData()) == 0) {
        syncFolder(*tmp);
        return true;
    }
    setError(error);
    if (tmp)
        ::unlink(tmp->constData());
    return false;
}

// A finished temporary file that gets no name is not left behind.
std::optional<QString> AtomicFile::claimOrDrop(const QByteArray &tmp, const QStringList &names, QString *error)
{
    const std::optional<QString> name = claim(QFile::decodeName(tmp), names, error);
    if (!name)
        ::unlink(tmp.constData());
    return name;
}

std::optional<QString> AtomicFile::writeNew(const QStringList &names, const QByteArray &data, int mode,
                                            QString *error)
{
    if (names.isEmpty())
        return std::nullopt;
    const std::optional<QByteArray> tmp = writeTemp(names.first(), data, mode);
    if (!tmp) {
        setError(error);
        return std::nullopt;
    }
    return claimOrDrop(*tmp, names, error);
}

std::optional<QString> AtomicFile::copyNew(const QString &from, const QStringList &names, QString *error)
{
    if (names.isEmpty())
        return std::nullopt;
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        setError(error);
        return std::nullopt;
    }
    const std::optional<QByteArray> tmp = writeTemp(names.first(), defaultMode, [in](int fd) {
        static constexpr size_t kChunk = 1 << 20;
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        for (;;) {
            const ssize_t n = ::read(in, buffer.get(), kChunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0;
            if (!writeAll(fd, buffer.get(), n))
                return false;
        }
    });
    const int saved = errno;
    ::close(in);
    errno = saved;
    if (!tmp) {
        setError(error);
        return std::nullopt;
    }
    return claimOrDrop(*tmp, names, error);
}

std::optional<QString> AtomicFile::claim(const QString &finished, const QStringList &names, QString *error)
{
    QList<QByteArray> targets;
    targets.reserve(names.size());
    for (const QString &name : names)
        targets << QFile::encodeName(name);
    const int taken = claimAt(AT_FDCWD, QFile::encodeName(finished), targets);
    if (taken >= 0)
        return names.at(taken);
    if (error)
        *error = errno == EEXIST || errno == 0 ? QStringLiteral("no free name for ") + names.value(0)
                                               : qt_error_string(errno);
    return std::nullopt;
}

int AtomicFile::claimAt(int dirFd, const QByteArray &finished, const QList<QByteArray> &names)
{
    const char *from = finished.constData();
    const auto synced = [dirFd](const QByteArray &target) {
        if (dirFd == AT_FDCWD)
            syncFolder(target);
        else
            fsync(dirFd);
    };
    // A rename that does not replace takes a free name in one step, so two
    // writers never take the same one, a name is taken only by a whole file,
    // and a kill leaves the file under one name or the other, never both.
    // Where the file system refuses it, link(2) and an unlink do the same in
    // two steps (a kill between leaves both names, which the start-up
    // settling recognises); with neither, a name is claimed empty and the file
    // renamed over it: a crash in between leaves an empty file, which no list
    // shows.
    enum class Way { rename, link, placeholder } way = Way::rename;
    errno = EEXIST;
    for (qsizetype i = 0; i < names.size();) {
        const char *target = names.at(i).constData();
        if (way == Way::rename) {
            if (renameNoReplace(dirFd, from, target) == 0) {
                synced(names.at(i));
                return int(i);
            }
            if (errno == EEXIST) {
                ++i;
                continue;
            }
            if (!refused(errno))
                return -1;
            way = Way::link;
        }
        if (way == Way::link) {
            if (::linkat(dirFd, from, dirFd, target, 0) == 0) {
                ::unlinkat(dirFd, from, 0);
                synced(names.at(i));
                return int(i);
            }
            if (errno == EEXIST) {
                ++i;
                continue;
            }
            if (errno != EPERM && !refused(errno))
                return -1;
            way = Way::placeholder;
        }
        const int fd = ::openat(dirFd, target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                ++i;
                continue;
            }
            return -1;
        }
        ::close(fd);
        if (::renameat(dirFd, from, dirFd, target) == 0) {
            synced(names.at(i));
            return int(i);
        }
        const int saved = errno;
        ::unlinkat(dirFd, target, 0);
        errno = saved;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

QList<QByteArray> AtomicFile::numberedNames(const QByteArray &path, int last)
{
    const qsizetype slash = path.lastIndexOf('/');
    const qsizetype dot = path.lastIndexOf('.');
    const qsizetype at = dot > slash + 1 ? dot : path.size();
    QList<QByteArray> names{path};
    for (int n = 2; n <= last; ++n)
        names << path.left(at) + '-' + QByteArray::number(n) + path.mid(at);
    return names;
}

QStringList AtomicFile::numberedNames(const QString &path, int last)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const qsizetype at = dot > slash + 1 ? dot : path.size();
    QStringList names{path};
    for (int n = 2; n <= last; ++n)
        names << path.left(at) + QLatin1Char('-') + QString::number(n) + path.mid(at);
    return names;
}

bool AtomicFile::commit(const QString &part, const QString &path)
{
    const QByteArray from = QFile::encodeName(part);
    // Only a plain file is synced and renamed: a FIFO planted under the name
    // would otherwise hold the open for good, and a link is no finished file.
    const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool synced = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(from.constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    syncFolder(from);
    return true;
}

QByteArray AtomicFile::read(const QString &path, bool *ok)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (ok)
            *ok = false;
        return {};
    }
    const QByteArray all = f.readAll();
    if (ok)
        *ok = f.error() == QFileDevice::NoError;
    return all;
}
