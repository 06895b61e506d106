/*
 * Opens, reads, copies and creates files so that each decision about what a name leads to is made
 * on an open descriptor rather than on the name. Reading goes through open(), which keeps a
 * descriptor that readAt(), readAll() and copyTo() then use. Writing goes through create(), which
 * first opens the parent folder with openOwnFolder() and then makes the file relative to that
 * folder. The folders noted by noteMadeFolder() sit in one table for the whole process, guarded by
 * a mutex, so a folder has to be noted before its identity can be checked.
 */
#include "RegularFile.h"

#include "PositionalIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Callers may pass null when they don't want the reason, so the messages go through here rather
// than being assigned directly.
void say(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The folders the program made in this run, as they were made.
struct MadeFolders {
    // Guards `made`: both the lookup in openOwnFolder() and the insert in noteMadeFolder() hold
    // it.
    std::mutex mutex;
    // Keyed by folderKey(); the value is the device and inode number, which together tell one
    // folder from another that has taken its name.
    QHash<QString, QPair<dev_t, ino_t>> made;
};

MadeFolders &madeFolders()
{
    // Built on first use, which C++ makes thread-safe, and shared by the whole process.
    static MadeFolders folders;
    return folders;
}

// Noting and checking must agree on the spelling: "/a/b/../c" and "/a/c" both give "/a/c". The
// cleaning works on the text alone and resolves no links.
QString folderKey(const QString &folder) { return QDir::cleanPath(QFileInfo(folder).absoluteFilePath()); }

// The folder opened without following a link, checked against the one made;
// -1 when it is not (`notOwn` set) or cannot be opened.
int openOwnFolder(const QString &folder, QString *error, bool *notOwn)
{
    const QString name = QFileInfo(folder).fileName();
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        // Saved at once, since the calls that build the message could change errno.
        const int e = errno;
        // A link as the last part of the name can fail with either code, as O_NOFOLLOW and
        // O_DIRECTORY both apply; a plain file there gives ENOTDIR. Both mean something else has
        // the name, unlike a missing folder or a lack of permission.
        if (e == ELOOP || e == ENOTDIR) {
            *notOwn = true;
            say(error, QStringLiteral("the recording's folder ") + name + QStringLiteral(" is not the one it made"));
        } else {
            say(error, name + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(e)));
        }
        return -1;
    }
    struct stat st {};
    bool same = ::fstat(dir, &st) == 0;
    if (same) {
        MadeFolders &folders = madeFolders();
        std::lock_guard lock(folders.mutex);
        const auto found = folders.made.constFind(folderKey(folder));
        // A folder that was not noted passes. A noted one must match in both numbers: noted as
        // device 8, inode 50, it is refused when the name now leads to device 8, inode 61.
        same = found == folders.made.cend() || (found->first == st.st_dev && found->second == st.st_ino);
    }
    if (!same) {
        ::close(dir);
        *notOwn = true;
        say(error, QStringLiteral("the recording's folder ") + name + QStringLiteral(" is not the one it made"));
        return -1;
    }
    return dir;
}
} // namespace

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RegularFile::open(const QString &path, QString *error)
{
    // An object can be opened again: the former descriptor is closed first, and -1 keeps the
    // destructor from closing that number twice if the new open fails.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Non-blocking, so that opening a FIFO never waits for a writer; the
    // flag means nothing for a plain file's reads. A name made a link (to
    // another of the user's files, say) is no recording: it is not followed,
    // except the pinned name of a file this process opened so already.
    const bool pinned = path.startsWith(QLatin1String("/proc/self/fd/"));
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (pinned ? 0 : O_NOFOLLOW));
    if (fd < 0 && errno == ELOOP) {
        say(error, QFileInfo(path).fileName() + QStringLiteral(" is not a regular file"));
        return false;
    }
    if (fd < 0) {
        say(error, QFileInfo(path).fileName() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        say(error, QFileInfo(path).fileName() + QStringLiteral(" is not a regular file"));
        return false;
    }
    m_fd = fd;
    m_size = st.st_size;
    return true;
}

QString RegularFile::pinnedPath() const
{
    // With descriptor 7 this gives "/proc/self/fd/7", the prefix open() looks for to allow
    // following the link. The name is good only while this object keeps the file open, because the
    // number can be reused after that.
    return m_fd < 0 ? QString() : QStringLiteral("/proc/self/fd/") + QString::number(m_fd);
}

qint64 RegularFile::readAt(char *into, qint64 size, qint64 offset) const
{
    return m_fd < 0 ? -1 : PositionalIo::readAt(m_fd, into, size, offset);
}

bool RegularFile::copyTo(const QString &to, QString *error, bool *notOwn) const
{
    if (notOwn)
        *notOwn = false;
    if (m_fd < 0)
        return false;
    const int out = create(to, error, notOwn);
    if (out < 0)
        return false;
    // One mebibyte at a time keeps memory use flat: a file of 2.5 MiB takes two full slices, one
    // half slice, and a last read of 0 that ends the loop.
    QByteArray slice(1 << 20, Qt::Uninitialized);
    for (qint64 at = 0;;) {
        const qint64 got = readAt(slice.data(), slice.size(), at);
        if (got < 0) {
            say(error, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(out);
            return false;
        }
        if (got == 0)
            break;
        // write() may take less than it was given. If 1,000,000 of 1,048,576 bytes went, the next
        // round writes the other 48,576 from where it stopped.
        for (qint64 done = 0; done < got;) {
            const ssize_t n = ::write(out, slice.constData() + done, size_t(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                say(error, n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing written"));
                ::close(out);
                return false;
            }
            done += n;
        }
        at += got;
    }
    // Some file systems report a late write error only on close, so its result counts as part of
    // the copy.
    return ::close(out) == 0;
}

std::optional<QByteArray> RegularFile::readAll(QString *error)
{
    if (m_fd < 0)
        return std::nullopt;
    QByteArray all;
    // The size is from the time of opening and serves as a hint; the loop reads until the end, so
    // a file that has grown since is still read on.
    all.reserve(m_size);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            say(error, QString::fromLocal8Bit(std::strerror(errno)));
            return std::nullopt;
        }
        if (n == 0)
            return all;
        all.append(buffer, n);
    }
}

std::optional<QByteArray> RegularFile::read(const QString &path, QString *error)
{
    RegularFile file;
    if (!file.open(path, error))
        return std::nullopt;
    return file.readAll(error);
}

int RegularFile::create(const QString &path, QString *error, bool *notOwn)
{
    // Gives the code below a flag to write to when the caller passed none.
    bool refused = false;
    if (!notOwn)
        notOwn = &refused;
    *notOwn = false;
    const QFileInfo info(path);
    // The file is created relative to this descriptor, so renaming or replacing the folder after
    // its check cannot lead the new file elsewhere.
    const int dir = openOwnFolder(info.absolutePath(), error, notOwn);
    if (dir < 0)
        return -1;
    // Without blocking, so that nothing there (a FIFO) could hold the writer
    // even if it were opened; O_EXCL leaves whatever is there as it is.
    const int fd = ::openat(dir, QFile::encodeName(info.fileName()).constData(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    // Kept before the folder is closed, since close() may overwrite errno.
    const int e = errno;
    ::close(dir);
    if (fd < 0) {
        if (e == EEXIST || e == ELOOP) {
            *notOwn = true;
            say(error, info.fileName() + QStringLiteral(" in the recording's folder is not the recording's own"));
        } else {
            // The reason alone, as a write's own error reads: callers name the
            // folder, and a full disk is told by it.
            say(error, QString::fromLocal8Bit(std::strerror(e)));
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *notOwn = true;
        say(error, info.fileName() + QStringLiteral(" is not a regular file"));
        return -1;
    }
    // Non-blocking mode was for the open alone; the caller's writes get an ordinary descriptor.
    // Failing to read the flags does not fail the creation.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool RegularFile::createWith(const QString &path, const QByteArray &bytes, QString *error, bool *notOwn)
{
    const int fd = create(path, error, notOwn);
    if (fd < 0)
        return false;
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    // Empty `bytes` skip the loop and leave an empty file, which counts as success.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say(error, n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing written"));
            ::close(fd);
            return false;
        }
        data += n;
        left -= n;
    }
    return ::close(fd) == 0;
}

void RegularFile::noteMadeFolder(const QString &folder)
{
    // lstat() does not follow a link, so a link is not noted as a folder of the program's own.
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    MadeFolders &folders = madeFolders();
    std::lock_guard lock(folders.mutex);
    // Replaces an earlier entry under the same key, so a folder removed and made again is known by
    // its new identity.
    folders.made.insert(folderKey(folder), qMakePair(st.st_dev, st.st_ino));
}

bool RegularFile::isMadeFolder(const QString &folder, QString *error)
{
    // openOwnFolder() writes through this pointer without a null check; the answer here needs no
    // more than whether the folder opened.
    bool notOwn = false;
    const int dir = openOwnFolder(folder, error, &notOwn);
    if (dir < 0)
        return false;
    ::close(dir);
    return true;
}
