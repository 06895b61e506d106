#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Writes `data` whole to a synced temporary file for `path`; none on failure.
std::optional<QByteArray> writeTemp(const QString &path, const QByteArray &data, int mode)
{
    QByteArray tmpl;
    const int fd = createTemp(path, mode, tmpl);
    if (fd < 0)
        return std::nullopt;
    bool ok = true;
    qsizetype done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n;
    }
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
    const std::optional<QString> name = claim(QFile::decodeName(*tmp), names, error);
    if (!name)
        ::unlink(tmp->constData());
    return name;
}

std::optional<QString> AtomicFile::claim(const QString &finished, const QStringList &names, QString *error)
{
    const QByteArray from = QFile::encodeName(finished);
    errno = 0;
    // link(2) and a rename that does not replace fail on a taken name, so two
    // writers never take the same one, and a name is taken only by a whole file.
    // A file system with neither gets a name claimed empty and the file renamed
    // over it: a crash in between leaves an empty file, which no list shows.
    for (const QString &name : names) {
        const QByteArray target = QFile::encodeName(name);
        if (::link(from.constData(), target.constData()) == 0) {
            ::unlink(from.constData());
            syncFolder(target);
            return name;
        }
        if (errno == EEXIST)
            continue;
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
            syncFolder(target);
            return name;
        }
        if (errno == EEXIST)
            continue;
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd >= 0) {
            ::close(fd);
            if (::rename(from.constData(), target.constData()) == 0) {
                syncFolder(target);
                return name;
            }
            ::unlink(target.constData());
        }
        break;
    }
    if (error)
        *error = errno == EEXIST || errno == 0 ? QStringLiteral("no free name for ") + names.value(0)
                                               : qt_error_string(errno);
    return std::nullopt;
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
    const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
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
