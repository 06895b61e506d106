/*
 * Makes and checks private folders, judging a path by lstat(), so a link in the folder's place is
 * refused even when it leads to one of the user's own.
 */
#include "PrivateDir.h"

#include <QDir>
#include <sys/stat.h>
#include <unistd.h>

bool PrivateDir::ensure(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (lstat(native.constData(), &st) != 0) {
        QFileInfo info(path);
        if (!QDir().mkpath(info.absolutePath()))
            return false;
        // Another process may make the folder after the first look; EEXIST is let through because
        // the second lstat() and the checks below judge whatever is there.
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (lstat(native.constData(), &st) != 0)
            return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

bool PrivateDir::isOwn(const QString &path)
{
    if (path.isEmpty())
        return false;
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return !S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}
