#include "RecordingRecovery.h"

#include "AtomicFile.h"
#include "AvInput.h"
#include "FolderEntries.h"
#include "Mp4Boxes.h"
#include "PositionalIo.h"
#include "PrivateDir.h"
#include "RoomSoundMark.h"
#include "WavHeader.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
using Entry = FolderEntries::Entry;
bool readEntries(int fd, std::vector<Entry> &entries) { return FolderEntries::read(fd, entries); }
} // namespace

namespace {
quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}

// A leftover later than this after the settling's own clock was not written by
// this run: it is stamped in the future (a clock set back since).
constexpr qint64 kFutureMarginMs = 60000;
// No writer of ours makes more top-level boxes than this: a file with more is
// left for a later start rather than walked at length.
constexpr int kMaxBoxes = 100000;
constexpr int kStopCheckEvery = 4096;
// A note of the recovery's is one short line.
constexpr qint64 kMaxNoteBytes = 4096;

enum class Verdict { whole, broken, undecided };

struct Settling {
    qint64 startedMs;
    const std::atomic<bool> *stop;
    RecordingRecovery::Recovery *recovery;
    QStringList kept;
    // Room sounds in rooms/ still their films' (named by the marks in these
    // call folders) that could not go to them yet: left as they are.
    std::set<QByteArray> heldSounds;
    std::set<QByteArray> heldFor;
    bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
};

using PositionalIo::readAt;

// A WAV whose RIFF size states the file's own length: every byte its writer meant is there.
Verdict wavVerdict(const char *head, qint64 size)
{
    const qint64 stated = qint64(le32(head + 4)) + 8;
    return stated == size || stated + 1 == size ? Verdict::whole : Verdict::broken;
}

// An ISO media file whose top-level boxes run exactly to its end and include
// the index ("moov"), which the muxer writes last: cut off anywhere before, it
// has none or a box that runs past the end. Read through a buffer, so a file
// of many small boxes costs few reads, and given up past kMaxBoxes.
Verdict boxVerdict(int fd, qint64 size, const Settling &s)
{
    static constexpr qint64 kBuffer = 65536;
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    qint64 bufferAt = 0, buffered = 0;
    bool failed = false;
    const Mp4Boxes::ReadAt read = [&](char *into, qint64 n, qint64 offset) -> qint64 {
        if (offset < bufferAt || offset + n > bufferAt + buffered) {
            buffered = readAt(fd, buffer.get(), kBuffer, offset);
            if (buffered < 0) {
                failed = true;
                buffered = 0;
                return -1;
            }
            bufferAt = offset;
        }
        const qint64 got = std::clamp<qint64>(bufferAt + buffered - offset, 0, n);
        std::memcpy(into, buffer.get() + (offset - bufferAt), size_t(got));
        return got;
    };
    qint64 at = 0;
    bool index = false;
    Mp4Boxes::Box box;
    for (int boxes = 0; at < size; ++boxes) {
        if (boxes >= kMaxBoxes || (boxes % kStopCheckEvery == 0 && s.stopped()))
            return Verdict::undecided;
        if (!Mp4Boxes::boxAt(read, at, size, &box))
            return failed ? Verdict::undecided : Verdict::broken;
        index = index || box.type == "moov";
        at = box.end();
    }
    return index && at == size ? Verdict::whole : Verdict::broken;
}

// Whether the open file holds WAV bytes.
bool isWav(int fd)
{
    char head[12];
    return readAt(fd, head, sizeof head, 0) == qint64(sizeof head) && std::memcmp(head, "RIFF", 4) == 0
        && std::memcmp(head + 8, "WAVE", 4) == 0;
}

// Judged by what the file holds, whatever name it was to take: the call
// page's sound is WAV bytes saved as "video.mp4".
Verdict judge(int fd, qint64 size, const Settling &s)
{
    char head[12];
    const qint64 got = readAt(fd, head, sizeof head, 0);
    if (got < 0)
        return Verdict::undecided;
    if (got < qint64(sizeof head))
        return Verdict::broken;
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        return wavVerdict(head, size);
    return boxVerdict(fd, size, s);
}

// The media names a folder's writer gives its finished files.
enum Media { kWav = 1, kMp4 = 2 };

// Of a hidden file the program's writers make for a file that becomes
// "<name>.<media>" (".<name>.<media>.part", or with a random tail of six
// letters and digits before ".part"), that name; else empty.
QByteArray finalNameOf(const QByteArray &entry, int media)
{
    if (entry.size() < 7 || entry.at(0) != '.' || !entry.endsWith(".part"))
        return {};
    const QByteArray inner = entry.mid(1, entry.size() - 6);
    const auto isMedia = [media](const QByteArray &name) {
        for (const auto &[flag, ext] : {std::pair{kWav, ".wav"}, std::pair{kMp4, ".mp4"}})
            if ((media & flag) && name.size() > 4 && name.endsWith(ext))
                return true;
        return false;
    };
    if (isMedia(inner))
        return inner;
    if (inner.size() > 7 && inner.at(inner.size() - 7) == '.') {
        const QByteArray tail = inner.right(6);
        if (std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })
            && isMedia(inner.left(inner.size() - 7)))
            return inner.left(inner.size() - 7);
    }
    return {};
}

// "yyyy-MM-dd_HH-mm-ss", the stamp of the save folders' names.
bool isStamp(const QByteArray &text)
{
    static constexpr char shape[] = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != qsizetype(sizeof shape - 1))
        return false;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text.at(i))) : text.at(i) != shape[i])
            return false;
    return true;
}

// A call recording's folder: "call_<stamp>", or "-<n>" after it when that was taken.
bool isCallFolder(const QByteArray &name)
{
    if (!name.startsWith("call_"))
        return false;
    const QByteArray rest = name.mid(5);
    if (isStamp(rest))
        return true;
    const qsizetype dash = 19;
    return rest.size() > dash + 1 && rest.size() <= dash + 5 && rest.at(dash) == '-' && isStamp(rest.left(dash))
        && std::all_of(rest.begin() + dash + 1, rest.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The local time a call folder's name ("call_<stamp>", perhaps "-<n>" after
// it) gives, ms since the epoch; 0 when it gives none.
qint64 folderStampMs(const QString &path)
{
    const QByteArray name = QFile::encodeName(path.section(QLatin1Char('/'), -1));
    if (!isCallFolder(name))
        return 0;
    const QDateTime when =
        QDateTime::fromString(QString::fromLatin1(name.mid(5, 19)), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    return when.isValid() ? when.toMSecsSinceEpoch() : 0;
}

bool isQuickFloopFolder(const QByteArray &name) { return name.startsWith("nimbo-") && isStamp(name.mid(6)); }

qint64 mtimeMs(const struct stat &st) { return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000; }

// Whether a file or folder was last changed before this run started: with one
// running copy, none of its writers has it. One stamped in the future does not
// wait for the clock to reach it.
bool fromBefore(const struct stat &st, const Settling &s)
{
    const qint64 ms = mtimeMs(st);
    return ms < s.startedMs || ms > QDateTime::currentMSecsSinceEpoch() + kFutureMarginMs;
}

// Whether the file `st` already stands under one of `names` (a kill between
// the link that named it and the unlink of its hidden name).
bool alreadyNamed(int dirFd, const struct stat &st, const QList<QByteArray> &names)
{
    for (const QByteArray &name : names) {
        struct stat other {};
        if (::fstatat(dirFd, name.constData(), &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_dev == st.st_dev
            && other.st_ino == st.st_ino)
            return true;
    }
    return false;
}

// A file of an open folder, opened without following a link, and kept only
// when it is a plain file: a name made a link to another of the user's files
// is never read (or trimmed) as a recording.
struct Opened {
    int fd = -1;
    struct stat st {};
    Opened(int dirFd, const char *name, int access = O_RDONLY)
    {
        fd = ::openat(dirFd, name, access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Opened()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    bool ok() const { return fd >= 0; }
};

QString pinnedPath(int fd) { return QStringLiteral("/proc/self/fd/") + QString::number(fd); }

// What a film holds: pictures, and a sound track.
struct FilmFacts {
    bool pictures = false;
    bool sound = false;
};

FilmFacts filmFacts(int fd)
{
    FilmFacts facts;
    AvInput input;
    QString error;
    if (fd < 0 || !input.open(pinnedPath(fd), AvInput::Kind::Film, &error))
        return facts;
    const int video = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (video < 0)
        return facts;
    facts.pictures = true;
    const int audio = input.firstStream(AVMEDIA_TYPE_AUDIO);
    facts.sound = audio >= 0 && (input.get()->streams[audio]->duration > 0 || input.get()->streams[audio]->nb_frames > 0);
    return facts;
}

FilmFacts filmFactsAt(int dirFd, const char *name)
{
    const Opened film(dirFd, name);
    return film.ok() ? filmFacts(film.fd) : FilmFacts();
}

// The notes the recovery keeps, in the program's own folder, of the films it
// made: a film standing with its sound is the recovery's own join of a
// folder's parts only when a note names that very file (its device and inode)
// and the name it took. Nothing in the recordings folder can prove it: anyone
// who can write there can make a film begin with the same pictures.
QString noteFile(const RecordingRecovery::Recovery *recovery, const QString &folder)
{
    if (!recovery || recovery->notes.isEmpty())
        return {};
    return recovery->notes + QLatin1Char('/')
         + QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256).toHex());
}

void noteMade(const RecordingRecovery::Recovery *recovery, const QString &folder, int dirFd, const char *made)
{
    const QString file = noteFile(recovery, folder);
    struct stat st {};
    if (file.isEmpty() || !PrivateDir::ensure(recovery->notes) || ::fstatat(dirFd, made, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    AtomicFile::write(file, QByteArray::number(quint64(st.st_dev)) + ' ' + QByteArray::number(quint64(st.st_ino)) + '\n',
                      0600);
}

// Which of `names` is the very film the note of `folder` names; else empty.
QByteArray notedFilm(const RecordingRecovery::Recovery *recovery, const QString &folder, int dirFd,
                     const QList<QByteArray> &names)
{
    const QString file = noteFile(recovery, folder);
    if (file.isEmpty())
        return {};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = f.read(kMaxNoteBytes).trimmed().split(' ');
    bool devOk = false, inoOk = false;
    const quint64 dev = fields.value(0).toULongLong(&devOk), ino = fields.value(1).toULongLong(&inoOk);
    if (fields.size() != 2 || !devOk || !inoOk)
        return {};
    for (const QByteArray &name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && quint64(st.st_dev) == dev && quint64(st.st_ino) == ino)
            return name;
    }
    return {};
}

// A join owed to the folder: its film kept silent, its sound beside it, for
// want of room. Noted beside the folder's note.
const QString kOwedJoin = QStringLiteral(".join");

bool isJoinOwed(const RecordingRecovery::Recovery *recovery, const QString &folder)
{
    const QString file = noteFile(recovery, folder);
    return !file.isEmpty() && QFileInfo(file + kOwedJoin).isFile();
}

void dropNote(const RecordingRecovery::Recovery *recovery, const QString &folder)
{
    const QString file = noteFile(recovery, folder);
    if (!file.isEmpty())
        QFile::remove(file);
}

// A film as the call film's writer makes it: an index with no samples (its
// "mvex" says fragments follow), then fragments ("moof" and its "mdat").
struct Fragments {
    bool fragmented = false;
    // An ordinary film instead, whole: the writer's film made one at the stop.
    bool plain = false;
    bool undecided = false;
    qint64 end = 0; // the end of the last whole fragment; 0 with none
};

Fragments fragmentsOf(int fd, qint64 size, const Settling &s)
{
    Fragments f;
    QHash<quint32, Mp4Boxes::TrackDefaults> trex;
    Mp4Boxes::Box box;
    Mp4Boxes::Fragment fragment;
    qint64 at = 0;
    for (int boxes = 0; Mp4Boxes::boxAt(fd, at, size, &box); ++boxes) {
        if (boxes >= kMaxBoxes || (boxes % kStopCheckEvery == 0 && s.stopped())) {
            f.undecided = true;
            return f;
        }
        if (boxes == 0 && box.type != "ftyp")
            return f;
        if (box.type == "moov" && !f.fragmented) {
            // Read whole, within the bound no index of the writer's comes near;
            // an ordinary film has one.
            if (box.size > Mp4Boxes::maxHeaderBox || f.plain) {
                f.plain = false;
                return f;
            }
            QByteArray moov(box.size, Qt::Uninitialized);
            QList<Mp4Boxes::Box> children;
            if (readAt(fd, moov.data(), box.size, box.at) != box.size
                || !Mp4Boxes::childrenOf(moov, box.header, box.size, &children))
                return f;
            const Mp4Boxes::Box *mvex = Mp4Boxes::find(children, "mvex");
            if (!mvex) {
                if (!Mp4Boxes::find(children, "trak"))
                    return f;
                f.plain = true;
            } else if (!Mp4Boxes::readTrackDefaults(moov, *mvex, &trex)) {
                return f;
            } else {
                f.fragmented = true;
            }
        } else if (box.type == "moof" && f.plain) {
            f.plain = false; // fragments of no declared track: no film its readers take
            return f;
        } else if (box.type == "moof" && f.fragmented) {
            // The fragments up to the first that is not whole: what a join keeps.
            if (!Mp4Boxes::wholeFragmentAt(fd, at, size, trex, &fragment))
                return f;
            f.end = fragment.end;
            at = fragment.end;
            continue;
        }
        at = box.end();
    }
    // Finished but not renamed: kept whole, its closing index (for seeking) too.
    if (at == size && f.end > 0)
        f.end = size;
    f.plain = f.plain && at == size;
    return f;
}

// The film-aligned sound the call's sound writer streams: a canonical 16-bit
// PCM WAV whose header is rewritten after each piece. Cut off, it may hold
// samples past its header's sizes and half a frame at its end: the header is
// set to cover every whole frame on disk and the rest is cut off. The frames
// it holds; -1 when it is no such sound or cannot be set.
qint64 settleSoundPart(int fd, qint64 size)
{
    char head[WavHeader::size];
    const std::optional<WavHeader::Format> format =
        WavHeader::read(head, readAt(fd, head, sizeof head, 0) == qint64(sizeof head) ? qint64(sizeof head) : 0);
    if (!format)
        return -1;
    const qint64 frames = WavHeader::dataBytes(*format, (size - WavHeader::size) / format->blockAlign())
                        / format->blockAlign();
    const qint64 bytes = frames * format->blockAlign();
    if (!WavHeader::setFrames(fd, *format, frames)
        || (WavHeader::size + bytes < size && ::ftruncate(fd, off_t(WavHeader::size + bytes)) != 0))
        return -1;
    return frames;
}

// Whether the hidden file `name` of the folder is there, plain, and from
// before this run.
bool leftFromBefore(int dirFd, const char *name, const Settling &s)
{
    struct stat st {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && fromBefore(st, s);
}

// Syncs the file `name` of the open folder to disk; false when it cannot be.
bool syncAt(int dirFd, const char *name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Sets the file `name`'s modification time to `ms` (ms since the epoch): a
// recovered recording is dated at the recording, not at its recovery.
void dateAt(int dirFd, const char *name, qint64 ms)
{
    if (ms <= 0)
        return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(ms / 1000);
    times[1].tv_nsec = long(ms % 1000) * 1000000;
    ::utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW);
}

bool regularAt(int dirFd, const char *name, struct stat *st = nullptr)
{
    struct stat own {};
    struct stat *into = st ? st : &own;
    return ::fstatat(dirFd, name, into, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(into->st_mode);
}

// A call recording cut off while it ran, or while its stop (or an earlier
// recovery) joined it: joined up to its last piece, see settleLeftoverParts().
// Every step leaves the folder in a state the next start goes on from: the
// join is written under a hidden name, synced, then renamed into place, and
// what it was made from goes only after that.
void recoverCutRecording(int dirFd, const QString &path, Settling &s)
{
    static const char filmPart[] = ".video_only.mp4.part";
    static const char soundPart[] = ".audio.wav.part";
    static const char encodedPart[] = ".audio.aac.part";
    static const char joinedPart[] = ".video.mp4.part";
    // Under a leftover's shape: a join cut off in turn is made again at the next start.
    static const char madePart[] = ".video.mp4.cutoff.part";
    static const char silentFilm[] = "video_only.mp4";
    static const char film[] = "video.mp4";
    static const char sound[] = "audio.wav";
    // The sound encoded for the film's join as it came: the join here encodes it anew.
    for (const char *stale : {encodedPart, madePart})
        if (leftFromBefore(dirFd, stale, s))
            ::unlinkat(dirFd, stale, 0);
    // A thumbnail cut off on its way (written whole under a hidden name first).
    std::vector<Entry> entries;
    readEntries(dirFd, entries);
    ::lseek(dirFd, 0, SEEK_SET);
    for (const Entry &e : entries)
        if (e.name.startsWith(".thumbnail.jpg.") && e.name.endsWith(".part") && leftFromBefore(dirFd, e.name.constData(), s))
            ::unlinkat(dirFd, e.name.constData(), 0);
    const bool filmLeft = leftFromBefore(dirFd, filmPart, s);
    const bool soundLeft = leftFromBefore(dirFd, soundPart, s);
    const bool silentLeft = leftFromBefore(dirFd, silentFilm, s);
    const bool joinLeft = leftFromBefore(dirFd, joinedPart, s);
    // A recovery before found no room to join the film with its sound.
    const bool joinOwed = isJoinOwed(s.recovery, path);
    if (!filmLeft && !soundLeft && !silentLeft && !joinLeft && !joinOwed)
        return;
    // The recording's time: when it started, as its folder's name says; else
    // when its writers last wrote, before anything here changes it.
    qint64 recordedMs = folderStampMs(path);
    if (recordedMs <= 0)
        for (const char *name : {filmPart, soundPart, silentFilm, joinedPart}) {
            struct stat st {};
            if (regularAt(dirFd, name, &st))
                recordedMs = std::max(recordedMs, mtimeMs(st));
        }
    const QString folder = path + QLatin1Char('/');
    const QList<QByteArray> filmNames = AtomicFile::numberedNames(QByteArray(film), 100);
    const QList<QByteArray> soundNames = AtomicFile::numberedNames(QByteArray(sound), 100);
    // Changed in place only when it is no other name's file as well; one
    // already under the name it was to take (a kill between the link and the
    // unlink of its claim) loses its hidden name.
    const auto ownFile = [dirFd](const Opened &part, const char *name, const QList<QByteArray> &names) {
        if (!part.ok() || part.st.st_nlink == 1)
            return part.ok();
        if (alreadyNamed(dirFd, part.st, names))
            ::unlinkat(dirFd, name, 0);
        return false;
    };
    // A hidden joined film is never taken as the recording, whatever it
    // holds: the join is made again from what it was made from, which goes
    // only after a join took its name.
    QByteArray pictures; // the film that gives the pictures, none without
    if (filmLeft) {
        const Opened part(dirFd, filmPart, O_RDWR);
        if (!ownFile(part, filmPart, filmNames))
            return;
        // Cut off as the stop made it an ordinary film: that finished first.
        Mp4Boxes::freeLeftFragments(part.fd, part.st.st_size, kMaxBoxes, s.stop);
        if (s.stopped())
            return;
        const Fragments fragments = fragmentsOf(part.fd, part.st.st_size, s);
        // Another shape of film is judged as any leftover is.
        if (fragments.undecided || (!fragments.fragmented && !fragments.plain))
            return;
        if (fragments.plain)
            pictures = filmPart;
        else if (fragments.end > 0 && (fragments.end == part.st.st_size || ::ftruncate(part.fd, fragments.end) == 0))
            pictures = filmPart;
        else
            ::unlinkat(dirFd, filmPart, 0); // not one picture plays
    } else if (silentLeft) {
        // The pictures had ended and were saved; the sound was still coming,
        // or its join was cut off, also as the Stop made it an ordinary film
        // in its own file: that is finished first, as it is for the part.
        const Opened silent(dirFd, silentFilm, O_RDWR);
        if (silent.ok() && silent.st.st_nlink == 1)
            Mp4Boxes::freeLeftFragments(silent.fd, silent.st.st_size, kMaxBoxes, s.stop);
        if (s.stopped())
            return;
        pictures = silentFilm;
    }
    // The film already in place: its facts tell what is left to do.
    const FilmFacts standing = regularAt(dirFd, film) ? filmFactsAt(dirFd, film) : FilmFacts();
    if (pictures.isEmpty() && joinLeft && standing.pictures && !standing.sound && regularAt(dirFd, sound))
        pictures = film; // a late sound's join into the film saved silent, cut off
    if (pictures.isEmpty() && joinOwed && standing.pictures && !standing.sound && regularAt(dirFd, sound))
        pictures = film; // the join a recovery before had no room for
    QByteArray soundFrom; // the sound to join, none without
    if (soundLeft) {
        const Opened part(dirFd, soundPart, O_RDWR);
        if (ownFile(part, soundPart, soundNames + filmNames)) {
            if (settleSoundPart(part.fd, part.st.st_size) > 0)
                soundFrom = soundPart;
            else
                ::unlinkat(dirFd, soundPart, 0);
        }
    } else if (!pictures.isEmpty() && regularAt(dirFd, sound)) {
        // Already renamed for a join that was cut off.
        soundFrom = sound;
    }
    // The join takes a while: a settling told to stop leaves it to the next start.
    if ((pictures.isEmpty() && soundFrom.isEmpty()) || s.stopped())
        return;
    const RecordingRecovery::Recovery *recovery = s.recovery;
    // Where a film made of this recording goes: in place of the film there
    // when that is the very film it was made from (a late sound's join), or
    // when there is none; else the first free name. Noted first, so that a
    // kill after the rename finds it proven the recovery's own.
    const auto place = [&](const char *made) -> QByteArray {
        noteMade(recovery, path, dirFd, made);
        struct stat st {};
        const bool free = ::fstatat(dirFd, film, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        if ((free || pictures == film) && ::renameat(dirFd, made, dirFd, film) == 0)
            return film;
        const int taken = AtomicFile::claimAt(dirFd, made, filmNames);
        return taken >= 0 ? filmNames.at(taken) : QByteArray();
    };
    QByteArray made;
    bool joinFailed = false;
    const QByteArray noted = pictures.isEmpty() || pictures == film ? QByteArray() : notedFilm(recovery, path, dirFd, filmNames);
    if (!noted.isEmpty()) {
        // Joined before: a kill came before what it was made from went.
        made = noted;
    } else if (!pictures.isEmpty() && recovery && recovery->join) {
        // With its sound, or alone: either way a plain film whose index says
        // how long it is, written whole before it takes a name.
        ::unlinkat(dirFd, madePart, 0);
        if (recovery->join(folder + QLatin1String(pictures),
                           soundFrom.isEmpty() ? QString() : folder + QLatin1String(soundFrom),
                           folder + QLatin1String(madePart))
            && syncAt(dirFd, madePart))
            made = place(madePart);
        ::unlinkat(dirFd, madePart, 0);
        joinFailed = made.isEmpty() && !soundFrom.isEmpty();
    }
    // A film gets its picture for the Library, written whole before it takes
    // its name, and before what the film was made from goes: a kill before it
    // is written leaves the parts that bring the next start back here.
    const auto giveThumbnail = [&] {
        if (!made.isEmpty() && !pictures.isEmpty() && recovery && recovery->thumbnail
            && !regularAt(dirFd, "thumbnail.jpg"))
            if (const std::optional<QByteArray> jpeg = recovery->thumbnail(folder + QFile::decodeName(made)))
                AtomicFile::write(folder + QStringLiteral("thumbnail.jpg"), *jpeg, AtomicFile::defaultMode);
    };
    if (!made.isEmpty()) {
        giveThumbnail();
        if (soundFrom == soundPart)
            AtomicFile::claimAt(dirFd, soundPart, soundNames);
        if (pictures != film && pictures != made)
            ::unlinkat(dirFd, pictures.constData(), 0);
        // The Stop's join (its sound already renamed for it), cut off or
        // killed before its rename, is made again here: its part is of no
        // more use. Beside anything else it is no part of ours to judge.
        if (joinLeft && soundFrom == sound) {
            const Opened part(dirFd, joinedPart);
            if (part.ok() && part.st.st_nlink == 1)
                ::unlinkat(dirFd, joinedPart, 0);
        }
        dropNote(recovery, path);
        if (joinOwed)
            QFile::remove(noteFile(recovery, path) + kOwedJoin);
    } else {
        if (pictures == filmPart) {
            // The pictures alone, as they were written: the film is what was recorded.
            const int taken = AtomicFile::claimAt(dirFd, filmPart, filmNames);
            if (taken >= 0)
                made = filmNames.at(taken);
        } else if (pictures == silentFilm && soundFrom.isEmpty()) {
            const int taken = AtomicFile::claimAt(dirFd, silentFilm, filmNames);
            if (taken >= 0)
                made = filmNames.at(taken);
        }
        if (soundFrom == soundPart) {
            // Beside a film, the sound it has; alone, the call's audio recording,
            // saved as an audio mode saves it.
            const bool alone = made.isEmpty() && pictures.isEmpty();
            const QList<QByteArray> &names = alone ? filmNames : soundNames;
            const int taken = AtomicFile::claimAt(dirFd, soundPart, names);
            if (taken >= 0 && alone)
                made = names.at(taken);
        }
        // No room for the join: the film as it was written, silent, its
        // sound beside it as the film's sound, and a note that the join is
        // owed, which a later start with room makes.
        if (joinFailed && made == film && regularAt(dirFd, sound) && recovery
            && RecordingRecovery::oweJoin(recovery->notes, path))
            s.recovery->soundBeside << folder + QFile::decodeName(made);
    }
    if (made.isEmpty())
        return;
    const QString recording = folder + QFile::decodeName(made);
    giveThumbnail();
    dateAt(dirFd, made.constData(), recordedMs);
    // The Library marks it as recovered.
    AtomicFile::write(folder + QFile::decodeName(RecordingRecovery::recoveredMarkName(made)), QByteArray(),
                      AtomicFile::defaultMode);
    s.kept << recording;
    if (s.recovery)
        s.recovery->recovered << recording;
}

// Settles the leftovers of the program's shapes in the open folder `dirFd`,
// whose path is `path`, on raw names throughout.
void settleFolder(int dirFd, const QString &path, int media, Settling &s)
{
    std::vector<Entry> entries;
    if (!readEntries(dirFd, entries))
        return;
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    for (const Entry &e : entries) {
        if (s.stopped())
            return;
        const QByteArray finalName = finalNameOf(e.name, media);
        if (finalName.isEmpty() || s.heldSounds.count(e.name))
            continue;
        const char *name = e.name.constData();
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !fromBefore(st, s))
            continue;
        const QList<QByteArray> names = AtomicFile::numberedNames(finalName, 100);
        if (st.st_nlink > 1 && alreadyNamed(dirFd, st, names)) {
            ::unlinkat(dirFd, name, 0);
            continue;
        }
        // A room's sound as it was written while it recorded, cut off: every
        // whole frame on disk is kept, its header set to them.
        const bool roomSound = media == kWav && finalName.startsWith("room_") && e.name == "." + finalName + ".part";
        const int fd = ::openat(dirFd, name, (roomSound ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat opened {};
        if (roomSound && st.st_nlink == 1 && ::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino
            && opened.st_dev == st.st_dev)
            settleSoundPart(fd, opened.st_size);
        Verdict verdict = Verdict::undecided;
        if (::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev)
            verdict = judge(fd, opened.st_size, s);
        // A call folder's films are the recovery's to make: a whole film
        // hidden under the film's name is never listed as the user's (what
        // the audio modes save there, WAV bytes, is).
        const bool hiddenFilm = verdict == Verdict::whole && (media & kMp4) && finalName == "video.mp4" && !isWav(fd);
        ::close(fd);
        if (verdict == Verdict::broken) {
            ::unlinkat(dirFd, name, 0);
        } else if (verdict == Verdict::whole) {
            if (hiddenFilm)
                continue;
            // With every name taken it stays as it is: nothing whole is removed.
            const int taken = AtomicFile::claimAt(dirFd, e.name, names);
            if (taken >= 0)
                s.kept << path + QLatin1Char('/') + QFile::decodeName(names.at(taken));
        }
    }
}

// Opens the folder `name` of the open folder `parentFd`, not through a link.
int openFolder(int parentFd, const char *name)
{
    return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The save folders of one kind in `parent` (call or quick floop folders):
// their leftovers settled, and each that a cut-off save left empty removed.
void settleSaveFolders(int rootFd, const QString &root, const char *parent, bool (*isSaveFolder)(const QByteArray &),
                       int media, Settling &s)
{
    const int parentFd = openFolder(rootFd, parent);
    if (parentFd < 0)
        return;
    std::vector<Entry> entries;
    readEntries(parentFd, entries);
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    const QString parentPath = root + QLatin1Char('/') + QLatin1String(parent);
    for (const Entry &e : entries) {
        if (s.stopped())
            break;
        if (!isSaveFolder(e.name))
            continue;
        struct stat st {};
        if (::fstatat(parentFd, e.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // Judged before its leftovers go, which changes it. A folder of this
        // run's (a save about to write) is younger; the saves never reuse an
        // older one.
        const bool old = fromBefore(st, s);
        const int fd = openFolder(parentFd, e.name.constData());
        if (fd < 0)
            continue;
        if (media & kMp4)
            recoverCutRecording(fd, parentPath + QLatin1Char('/') + QFile::decodeName(e.name), s);
        settleFolder(fd, parentPath + QLatin1Char('/') + QFile::decodeName(e.name), media, s);
        // A room film's mark is of use only while its film is cut off, or
        // while the sound it names waits in rooms/ for room to join it.
        const bool held = s.heldFor.count(e.name) > 0;
        if (!s.stopped() && !held && !regularAt(fd, ".video_only.mp4.part") && regularAt(fd, RoomSoundMark::fileName))
            ::unlinkat(fd, RoomSoundMark::fileName, 0);
        // A cut-off film recovered silent meanwhile takes its sound at a
        // later start with room, as one saved silent at its Stop does.
        const QString folderPath = parentPath + QLatin1Char('/') + QFile::decodeName(e.name);
        if (held && !s.stopped() && regularAt(fd, "video.mp4") && s.recovery && !isJoinOwed(s.recovery, folderPath))
            RecordingRecovery::oweJoin(s.recovery->notes, folderPath);
        ::close(fd);
        // Removes it only when empty.
        if (old && !s.stopped())
            ::unlinkat(parentFd, e.name.constData(), AT_REMOVEDIR);
    }
    ::close(parentFd);
}

// A room records its pictures as a call film does (a call folder's
// ".video_only.mp4.part"); its sound goes beside them, or, when the sound
// began before the film, stays in rooms/ (".room_<mode>_<stamp>.wav.part")
// and the film's folder holds a mark naming it. Cut off by the program's
// end, the two are one recording: the sound the mark names goes into the
// film's folder as the film's sound part, so the film's recovery joins them.
// No other sound is ever taken for a film: by its time alone, a room's sound
// (or anyone's WAV) would become another recording's. A film saved silent
// because its disk took no copy of that sound, its join owed, gets it beside
// it as its sound, for the join owed.
//
// Moved in one step on one file system; across two, copied to the new name
// (made new), synced with its folder, and only then removed: a kill on the
// way leaves the sound whole under one name at least. A settling told to
// stop stops the copy too (a long sound on a slow disk would hold a Quit):
// the sound stays where it was, its copy goes, and the next start moves it.
bool moveRoomSound(int roomsFd, const char *sound, const struct stat &soundSt, int folderFd, const char *to,
                   const Settling &s)
{
    if (::renameat2(roomsFd, sound, folderFd, to, RENAME_NOREPLACE) == 0) {
        ::fsync(folderFd);
        ::fsync(roomsFd);
        return true;
    }
    if (errno != EXDEV)
        return false;
    const Opened from(roomsFd, sound);
    // The very file judged, nothing put in its place since.
    if (!from.ok() || from.st.st_dev != soundSt.st_dev || from.st.st_ino != soundSt.st_ino || from.st.st_nlink != 1)
        return false;
    const int out = ::openat(folderFd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0)
        return false;
    bool copied = true;
    std::vector<char> slice(1 << 20);
    for (qint64 at = 0; copied;) {
        if (s.stopped()) {
            copied = false;
            break;
        }
        const qint64 n = PositionalIo::readAt(from.fd, slice.data(), qint64(slice.size()), at);
        if (n == 0)
            break;
        copied = n > 0 && PositionalIo::writeAt(out, slice.data(), n, at);
        at += std::max<qint64>(n, 0);
    }
    copied = copied && ::fsync(out) == 0;
    copied = ::close(out) == 0 && copied && ::fsync(folderFd) == 0;
    if (!copied) {
        ::unlinkat(folderFd, to, 0);
        return false;
    }
    ::unlinkat(roomsFd, sound, 0);
    ::fsync(roomsFd);
    return true;
}

void moveRoomSounds(int rootFd, const QString &root, int roomsFd, Settling &s)
{
    const int callsFd = openFolder(rootFd, "calls");
    if (callsFd < 0)
        return;
    std::vector<Entry> folders;
    readEntries(callsFd, folders);
    std::sort(folders.begin(), folders.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    for (const Entry &f : folders) {
        if (s.stopped())
            break;
        if (!isCallFolder(f.name))
            continue;
        const int fd = openFolder(callsFd, f.name.constData());
        if (fd < 0)
            continue;
        struct stat filmSt {};
        struct stat taken {};
        struct stat soundSt {};
        const QByteArray sound = RoomSoundMark::readAt(fd);
        const bool soundLeft = !sound.isEmpty() && regularAt(roomsFd, sound.constData(), &soundSt)
                            && soundSt.st_nlink == 1 && fromBefore(soundSt, s);
        const bool free = ::fstatat(fd, ".audio.wav.part", &taken, AT_SYMLINK_NOFOLLOW) != 0
                       && ::fstatat(fd, "audio.wav", &taken, AT_SYMLINK_NOFOLLOW) != 0;
        const QString folder = root + QStringLiteral("/calls/") + QFile::decodeName(f.name);
        bool moved = true;
        if (soundLeft && free && regularAt(fd, ".video_only.mp4.part", &filmSt) && fromBefore(filmSt, s))
            moved = moveRoomSound(roomsFd, sound.constData(), soundSt, fd, ".audio.wav.part", s);
        else if (soundLeft && free && regularAt(fd, "video.mp4", &filmSt) && fromBefore(filmSt, s)
                 && isJoinOwed(s.recovery, folder))
            moved = moveRoomSound(roomsFd, sound.constData(), soundSt, fd, "audio.wav", s);
        if (!moved) {
            // No room for it beside its film yet (its disk full): it stays
            // hidden in rooms/, still named by the film's mark, and a later
            // start with room moves and joins it. Nothing of it is lost.
            s.heldSounds.insert(sound);
            s.heldFor.insert(f.name);
            // A Quit that stopped the copy is no full disk: nothing to tell.
            if (s.recovery && !s.stopped())
                s.recovery->soundKeptApart << folder;
        }
        ::close(fd);
    }
    ::close(callsFd);
}

} // namespace

QString RecordingRecovery::keptApartText(const QString &folder)
{
    return QStringLiteral("The sound of the room recording ") + QFileInfo(folder).fileName()
         + QStringLiteral(" is kept in rooms/ until the disk has room to join it with its film: nothing is lost");
}

QString RecordingRecovery::recoveredText(const QString &path, bool soundBeside)
{
    const QString folder = QFileInfo(path).dir().dirName();
    return QStringLiteral("Recovered a recording cut off when Floop-Grip ended: ") + folder
         + (soundBeside ? QStringLiteral(" (no room on the disk to join its sound: the film is silent, its sound beside "
                                         "it as audio.wav, joined at the next start with room)")
                        : QString());
}

QByteArray RecordingRecovery::recoveredMarkName(const QByteArray &recording)
{
    return '.' + recording + ".recovered";
}

QString RecordingRecovery::notesFolder(const QString &applicationSupport)
{
    return applicationSupport + QStringLiteral("/ZoderIdez/recovery");
}

bool RecordingRecovery::oweJoin(const QString &notes, const QString &folder)
{
    Recovery recovery;
    recovery.notes = notes;
    const QString file = noteFile(&recovery, folder);
    return !file.isEmpty() && PrivateDir::ensure(notes) && AtomicFile::write(file + kOwedJoin, "join\n", 0600);
}

QStringList RecordingRecovery::settleLeftoverParts(const QString &root, const QDateTime &startedAt,
                                                  const std::atomic<bool> *stop, Recovery *recovery)
{
    Settling s{startedAt.toMSecsSinceEpoch(), stop, recovery, {}};
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return {};
    // Where the writers put their files: room sounds, call folders (a film,
    // the page's recording saved as "video.mp4", the sound), quick floop copies.
    if (const int rooms = openFolder(rootFd, "rooms"); rooms >= 0) {
        moveRoomSounds(rootFd, root, rooms, s);
        settleFolder(rooms, root + QStringLiteral("/rooms"), kWav, s);
        ::close(rooms);
    }
    settleSaveFolders(rootFd, root, "calls", isCallFolder, kWav | kMp4, s);
    settleSaveFolders(rootFd, root, "nimbo", isQuickFloopFolder, kWav, s);
    ::close(rootFd);
    return s.kept;
}
