#include "RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void say(QString *error, const QString &text)
{
    if (error)
        *error = text;
}
} // namespace

RegularFile::~RegularFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RegularFile::open(const QString &path, QString *error)
{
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
    return m_fd < 0 ? QString() : QStringLiteral("/proc/self/fd/") + QString::number(m_fd);
}

std::optional<QByteArray> RegularFile::readAll(QString *error)
{
    if (m_fd < 0)
        return std::nullopt;
    QByteArray all;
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
