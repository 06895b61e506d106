/*
 * Lists an open folder by calling getdents64 until it returns 0, appending to the caller's vector
 * on the way, so entries from earlier reads stay there when a later read fails.
 */
#include "FolderEntries.h"

#include <QtGlobal>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The record getdents64 fills (the C library declares none).
struct linux_dirent64 {
    quint64 d_ino;
    qint64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
} // namespace

bool FolderEntries::read(int fd, std::vector<Entry> &entries)
{
    alignas(8) char buffer[32768];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            const auto *d = reinterpret_cast<const linux_dirent64 *>(buffer + at);
            // Records differ in length with their names, so d_reclen leads to the next one.
            at += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            entries.push_back({QByteArray(name), d->d_type});
        }
    }
}
