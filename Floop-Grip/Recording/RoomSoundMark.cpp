/*
 * Writes and reads the mark that ties a film to its room sound: one file name and a newline. Both
 * ways go through isRoomSoundPart(), so write() refuses a name that readAt() would not accept, and
 * returns false.
 */
#include "RoomSoundMark.h"

#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A mark is one short name.
constexpr qsizetype kMaxMarkBytes = 256;
} // namespace

const char RoomSoundMark::fileName[] = ".room_sound";

bool RoomSoundMark::write(const QString &filmFolder, const QString &soundPath)
{
    const QByteArray name = QFile::encodeName(QFileInfo(soundPath).fileName());
    return isRoomSoundPart(name)
        && AtomicFile::write(filmFolder + QLatin1Char('/') + QLatin1String(fileName), name + '\n', AtomicFile::defaultMode);
}

QByteArray RoomSoundMark::readAt(int dirFd)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO from holding
    // it up until the regular-file check below refuses it.
    const int fd = ::openat(dirFd, fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat st {};
    char buffer[kMaxMarkBytes];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // Covers a failed read, an empty file and a lone newline; a mark cut short lacks its newline.
    if (got <= 1 || buffer[got - 1] != '\n')
        return {};
    const QByteArray name(buffer, got - 1);
    return isRoomSoundPart(name) ? name : QByteArray();
}

bool RoomSoundMark::isRoomSoundPart(const QByteArray &name)
{
    // ".room_" <mode> "_" <yyyy-MM-dd_HH-mm-ss> ".wav.part"
    static const QByteArray head = ".room_", tail = ".wav.part";
    static constexpr char stamp[] = "dddd-dd-dd_dd-dd-dd";
    constexpr qsizetype stampSize = sizeof stamp - 1;
    if (!name.startsWith(head) || !name.endsWith(tail) || name.size() < head.size() + 2 + stampSize + tail.size())
        return false;
    // Counted from the end, as the mode's length varies: ".room_mic_2026-01-01_00-00-00.wav.part"
    // has 38 bytes, so the stamp starts at 38 - 9 - 19 = 10 and the mode is "mic".
    const qsizetype at = name.size() - tail.size() - stampSize;
    if (name.at(at - 1) != '_')
        return false;
    for (qsizetype i = 0; i < stampSize; ++i) {
        const char c = name.at(at + i);
        if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != stamp[i])
            return false;
    }
    const QByteArray mode = name.mid(head.size(), at - 1 - head.size());
    return !mode.isEmpty() && std::all_of(mode.begin(), mode.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
}
