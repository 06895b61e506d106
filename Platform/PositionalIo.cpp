/*
 * Loops around pread and pwrite, which take the offset as an argument, so the descriptor's own
 * file position is neither used nor moved.
 */
#include "PositionalIo.h"

#include <cerrno>
#include <unistd.h>

namespace PositionalIo {

qint64 readAt(int fd, char *into, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool writeAt(int fd, const char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Taking nothing is not an error to the system, so errno could still hold an older
            // call's value.
            if (n == 0)
                errno = 0;
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace PositionalIo
