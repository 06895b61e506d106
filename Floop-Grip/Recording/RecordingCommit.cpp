#include "RecordingCommit.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString errorText(int error) { return qt_error_string(error); }

// The part as the recording's writer left it: a plain file, not a link.
bool isPlainFile(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

void syncFolderOf(const QString &path)
{
    const int fd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

RecordingCommit::FileCalls RecordingCommit::systemCalls()
{
    return {[](int fd) { return ::fsync(fd); },
            [](const char *from, const char *to) { return ::rename(from, to); }};
}

bool RecordingCommit::sync(const QString &part, const FileCalls &calls, Result &result)
{
    // Only a plain file is synced: a FIFO planted under the name would hold
    // the open for good, and a link is no recording of ours.
    const int fd = ::open(QFile::encodeName(part).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        result.error = errorText(errno);
        // A part that could not even be opened (an I/O error) is still the user's.
        result.keptPart = isPlainFile(part) ? part : QString();
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = QStringLiteral("not a plain file");
        ::close(fd);
        return false;
    }
    int error = calls.sync(fd) == 0 ? 0 : errno;
    // A network file system may tell of a lost write only at the close.
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0)
        return true;
    result.error = errorText(error);
    result.keptPart = part;
    return false;
}

RecordingCommit::Result RecordingCommit::commit(const QString &part, const QString &path, const FileCalls &calls)
{
    Result result;
    if (!sync(part, calls, result))
        return result;
    if (calls.rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
        result.error = errorText(errno);
        result.keptPart = isPlainFile(part) ? part : QString();
        return result;
    }
    syncFolderOf(path);
    result.path = path;
    return result;
}

RecordingCommit::Result RecordingCommit::claim(const QString &part, const QStringList &names, const FileCalls &calls)
{
    Result result;
    if (!sync(part, calls, result))
        return result;
    QString error;
    result.path = AtomicFile::claim(part, names, &error);
    if (!result.path) {
        result.error = error;
        result.keptPart = isPlainFile(part) ? part : QString();
    }
    return result;
}

RecordingOutcome RecordingCommit::keptOutcome(const Result &result)
{
    return RecordingOutcome::keptAsPart(result.keptPart, result.error);
}
