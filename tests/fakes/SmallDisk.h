#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A tmpfs of a few megabytes mounted at `where` for the test's life: a disk
// that fills up.
class SmallDisk {
public:
    SmallDisk(const QString &where, int megabytes)
        : m_where(QFile::encodeName(where))
    {
        QDir().mkpath(where);
        const QByteArray options = "size=" + QByteArray::number(megabytes) + "m";
        m_mounted = ::mount("tmpfs", m_where.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_where.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    // Writes `path` until the disk has no room left.
    static bool fill(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const QByteArray chunk(65536, 'f');
        int lastError = 0;
        for (;;) {
            const ssize_t n = ::write(fd, chunk.constData(), size_t(chunk.size()));
            if (n <= 0) {
                lastError = errno;
                break;
            }
        }
        // Down to the last byte: a tmpfs takes whole pages.
        for (;;) {
            if (::write(fd, "f", 1) != 1) {
                lastError = errno;
                break;
            }
        }
        ::close(fd);
        return lastError == ENOSPC;
    }
    // Fills the disk as fill() does, then gives `bytes` of it back: a disk
    // that fills while a recording runs on.
    static bool fillLeaving(const QString &path, qint64 bytes)
    {
        return fill(path) && QFile::resize(path, QFileInfo(path).size() - bytes);
    }
    // The disk takes no more writes for another reason than being full.
    bool makeReadOnly()
    {
        return m_mounted && ::mount(nullptr, m_where.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    QByteArray m_where;
    bool m_mounted = false;
};
