#include "RecordingScanner.h"

#include "AtomicFile.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "PositionalIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

extern "C" {
#include <libavformat/avformat.h>
}

const QString RecordingScanner::callPrefix = QStringLiteral("\U0001F4DE Call \u2014 ");
const QString RecordingScanner::roomPrefix = QStringLiteral("\U0001F465 Room \u2014 ");
const QString RecordingScanner::agentPrefix = QStringLiteral("\U0001F916 Nimbo \u2014 ");
const QString RecordingScanner::motifPrefix = QStringLiteral("\U0001F41F ");

namespace {
// The recording scan lists tens of thousands of entries: it works on directory
// descriptors and d_type so that most entries need no stat call, and builds the
// records of independent folders on several threads.

struct Entry {
    QByteArray name;
    unsigned char type;
};

// The record getdents64 fills (the C library declares none).
struct linux_dirent64 {
    quint64 d_ino;
    qint64 d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

enum class Kind { Missing, File, Folder };

// Whether an entry exists (following links) and is a folder.
Kind kindOf(int dirFd, const Entry &e)
{
    if (e.type == DT_DIR)
        return Kind::Folder;
    if (e.type != DT_LNK && e.type != DT_UNKNOWN)
        return Kind::File;
    struct stat st {};
    if (::fstatat(dirFd, e.name.constData(), &st, 0) != 0)
        return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

// Lists a folder's entries straight from getdents64 into `entries`: one read
// usually holds a whole recordings folder, so a folder costs an open, two reads
// and a close.
bool readEntries(int fd, std::vector<Entry> &entries)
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
            at += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            entries.push_back({QByteArray(name), d->d_type});
        }
    }
}

bool isMediaName(const QByteArray &name);

// A listed folder: its entries and which of the companion files it holds.
struct Folder {
    QString path;
    QString name;
    std::vector<Entry> entries;
    bool hasJpg = false, hasPng = false, hasTranscript = false;
    // A call folder's film and its sound: the two are one recording.
    bool hasFilm = false, hasSound = false;

    bool isCallFilmFolder() const { return hasFilm && name.startsWith(QLatin1String("call_")); }
    // Media files listed as recordings of their own: all but a call film's sound.
    bool lists(const QByteArray &entryName) const
    {
        return isMediaName(entryName) && !(entryName == "audio.wav" && isCallFilmFolder());
    }

    // Lists the folder `name` of the folder open at `parentFd` (AT_FDCWD with
    // `path` itself for a first folder); `keepFd` receives the open descriptor
    // instead of closing it.
    bool list(int *keepFd = nullptr, int parentFd = AT_FDCWD, const QByteArray &rawName = QByteArray())
    {
        const QByteArray where = parentFd == AT_FDCWD ? QFile::encodeName(path) : rawName;
        const int fd = ::openat(parentFd, where.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        if (!readEntries(fd, entries)) {
            ::close(fd);
            return false;
        }
        for (const Entry &e : entries) {
            const char *n = e.name.constData();
            if (std::strcmp(n, "video.mp4") == 0) {
                // Only a film that is listed takes its sound in: an empty one is none.
                struct stat st {};
                hasFilm = ::fstatat(fd, n, &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
                continue;
            }
            if (n[0] != 't' && n[0] != 'a')
                continue;
            bool *flag = std::strcmp(n, "thumbnail.jpg") == 0   ? &hasJpg
                : std::strcmp(n, "thumbnail.png") == 0          ? &hasPng
                : std::strcmp(n, "transcript.txt") == 0         ? &hasTranscript
                : std::strcmp(n, "audio.wav") == 0              ? &hasSound
                                                                : nullptr;
            if (flag)
                *flag = kindOf(fd, e) != Kind::Missing;
        }
        if (keepFd)
            *keepFd = fd;
        else
            ::close(fd);
        return true;
    }
};

// Compared on the raw name: only ASCII extensions can match.
bool isMediaName(const QByteArray &name)
{
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0 || name.size() - dot - 1 > 4 || name.size() - dot - 1 < 3)
        return false;
    char ext[5] = {0, 0, 0, 0, 0};
    for (qsizetype i = dot + 1, j = 0; i < name.size(); ++i, ++j)
        ext[j] = char(std::tolower(static_cast<unsigned char>(name.at(i))));
    return std::strcmp(ext, "wav") == 0 || std::strcmp(ext, "m4a") == 0 || std::strcmp(ext, "mp4") == 0
        || std::strcmp(ext, "mov") == 0 || std::strcmp(ext, "webm") == 0;
}

struct Found {
    qint64 sortKey; // milliseconds since the epoch, as the record's date
    Recording recording;
    bool empty = false; // an empty file is no recording (a save cut off at its start)
};

// Creation time where the file system records one, else the modification time,
// else the moment of the scan; in a call's own folder (`earlierWins`) the
// modification time where it is the earlier (a recording recovered at a later
// start is dated back to when it was recorded). The same call tells whether
// the file is empty.
qint64 fileTimeMs(int dirFd, const char *name, qint64 scanMs, bool *empty, bool earlierWins)
{
    struct statx stx {};
    if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME | STATX_SIZE, &stx) != 0)
        return scanMs;
    *empty = (stx.stx_mask & STATX_SIZE) && stx.stx_size == 0;
    const qint64 modified = qint64(stx.stx_mtime.tv_sec) * 1000 + stx.stx_mtime.tv_nsec / 1000000;
    if (stx.stx_mask & STATX_BTIME) {
        const qint64 born = qint64(stx.stx_btime.tv_sec) * 1000 + stx.stx_btime.tv_nsec / 1000000;
        return earlierWins && (stx.stx_mask & STATX_MTIME) ? std::min(born, modified) : born;
    }
    if (stx.stx_mask & STATX_MTIME)
        return modified;
    return scanMs;
}

QString baseName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

bool hasFolderPrefix(const QString &name)
{
    return name.startsWith(QLatin1String("call_")) || name.startsWith(QLatin1String("room_"))
        || name.startsWith(QLatin1String("nimbo-"));
}

QUrl fileUrl(const QString &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setPath(path, QUrl::DecodedMode);
    return url;
}

// What every media file of one folder shares, built once per folder.
struct Shared {
    std::optional<QUrl> folderURL, thumbnailURL, transcriptURL, filmSoundURL;

    explicit Shared(const Folder &folder)
    {
        if (hasFolderPrefix(folder.name))
            folderURL = fileUrl(folder.path);
        if (folder.hasJpg)
            thumbnailURL = fileUrl(folder.path + QStringLiteral("/thumbnail.jpg"));
        else if (folder.hasPng)
            thumbnailURL = fileUrl(folder.path + QStringLiteral("/thumbnail.png"));
        if (folder.hasTranscript)
            transcriptURL = fileUrl(folder.path + QStringLiteral("/transcript.txt"));
        if (folder.isCallFilmFolder() && folder.hasSound)
            filmSoundURL = fileUrl(folder.path + QStringLiteral("/audio.wav"));
    }
};

Found build(const Folder &folder, const Shared &shared, int dirFd, const QByteArray &rawName, qint64 scanMs)
{
    bool empty = false;
    const qint64 ms = dirFd >= 0 ? fileTimeMs(dirFd, rawName.constData(), scanMs, &empty,
                                              folder.name.startsWith(QLatin1String("call_")))
                                 : scanMs;
    const QString fileName = QFile::decodeName(rawName);
    Recording r;
    r.id = folder.path + QLatin1Char('/') + fileName;
    r.url = fileUrl(r.id);
    r.folderURL = shared.folderURL;
    r.thumbnailURL = shared.thumbnailURL;
    r.transcriptURL = shared.transcriptURL;
    if (rawName == "video.mp4")
        r.soundURL = shared.filmSoundURL;
    r.date = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    r.duration = 0;
    r.filename = RecordingScanner::displayTitle(folder.name, baseName(fileName));
    return {ms, std::move(r), empty};
}

// A piece of work in scan order: a run of media files of a folder already
// listed, or a second-level folder whose every entry is taken as it is.
struct Unit {
    std::shared_ptr<const Folder> folder;
    int folderFd = -1; // the folder's open descriptor, for files of a listed folder
    std::vector<int> files;
    QString subPath, subName;
    int parentFd = -1; // the open folder holding a second-level folder
    QByteArray subRaw;
};

constexpr size_t kRunLength = 256;
constexpr size_t kMaxOpenFolders = 256;
// With a batch receiver the folder is planned and run in rounds of this many
// pieces of work, doubling up to the last size, each handed over when done.
constexpr size_t kFirstRound = 16;
constexpr size_t kLastRound = 1024;

std::vector<Found> runUnit(const Unit &unit, qint64 scanMs)
{
    std::vector<Found> out;
    if (!unit.subPath.isEmpty()) {
        Folder folder{unit.subPath, unit.subName, {}};
        int fd = -1;
        if (!folder.list(&fd, unit.parentFd, unit.subRaw))
            return out;
        out.reserve(folder.entries.size());
        std::optional<Shared> shared;
        for (const Entry &e : folder.entries)
            if (folder.lists(e.name)) {
                if (!shared)
                    shared.emplace(folder);
                if (Found f = build(folder, *shared, fd, e.name, scanMs); !f.empty)
                    out.push_back(std::move(f));
            }
        ::close(fd);
        return out;
    }
    out.reserve(unit.files.size());
    const Shared shared(*unit.folder);
    const int fd = unit.folderFd >= 0
        ? unit.folderFd
        : ::open(QFile::encodeName(unit.folder->path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i : unit.files)
        if (Found f = build(*unit.folder, shared, fd, unit.folder->entries[size_t(i)].name, scanMs); !f.empty)
            out.push_back(std::move(f));
    if (fd >= 0 && fd != unit.folderFd)
        ::close(fd);
    return out;
}

// The CPUs this process may run on (taskset and cgroup limits included).
size_t usableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

class Plan {
public:
    void file(const std::shared_ptr<const Folder> &folder, int folderFd, int index)
    {
        if (m_units.empty() || m_units.back().folder != folder || m_units.back().files.size() >= kRunLength)
            m_units.push_back({folder, folderFd, {}, {}, {}, -1, {}});
        m_units.back().files.push_back(index);
    }
    void subFolder(int parentFd, const QString &path, const QString &name, const QByteArray &raw)
    {
        m_units.push_back({nullptr, -1, {}, path, name, parentFd, raw});
    }

    bool empty() const { return m_units.empty(); }
    size_t size() const { return m_units.size(); }

    // Runs the units on a few threads and joins their results in scan order.
    std::vector<Found> run(qint64 scanMs) const
    {
        std::vector<std::vector<Found>> results(m_units.size());
        const size_t threads = std::min<size_t>({usableCpus(), 8, (m_units.size() + 15) / 16});
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i = next++; i < m_units.size(); i = next++)
                results[i] = runUnit(m_units[i], scanMs);
        };
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
        for (std::thread &t : pool)
            t.join();
        size_t total = 0;
        for (const auto &r : results)
            total += r.size();
        std::vector<Found> all;
        all.reserve(total);
        for (auto &r : results)
            std::move(r.begin(), r.end(), std::back_inserter(all));
        return all;
    }

private:
    std::vector<Unit> m_units;
};
} // namespace

bool RecordingScanner::isMediaExtension(const QString &ext)
{
    return ext == QLatin1String("wav") || ext == QLatin1String("m4a") || ext == QLatin1String("mp4")
        || ext == QLatin1String("mov") || ext == QLatin1String("webm");
}

QString RecordingScanner::displayTitle(const QString &parent, const QString &base)
{
    if (parent.startsWith(QLatin1String("call_")))
        return callPrefix + parent;
    if (parent == QLatin1String("calls") || base.startsWith(QLatin1String("call_")))
        return callPrefix + base;
    if (parent.startsWith(QLatin1String("room_")))
        return roomPrefix + parent;
    if (parent == QLatin1String("rooms") || base.startsWith(QLatin1String("room_")))
        return roomPrefix + base;
    if (parent == QLatin1String("nimbo") || base.startsWith(QLatin1String("nimbo")))
        return agentPrefix + base;
    return motifPrefix + base;
}

namespace {
bool newerFirst(const Found &a, const Found &b) { return a.sortKey > b.sortKey; }

QList<Recording> recordsOf(std::vector<Found> &found)
{
    QList<Recording> out;
    out.reserve(qsizetype(found.size()));
    for (Found &f : found)
        out.append(std::move(f.recording));
    return out;
}
} // namespace

std::optional<QList<Recording>> RecordingScanner::scan(const QString &root, const Batch &onBatch)
{
    const qint64 scanMs = QDateTime::currentMSecsSinceEpoch();
    auto top = std::make_shared<Folder>();
    top->path = root;
    top->name = root.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    int topFd = -1;
    if (!top->list(&topFd))
        return std::nullopt;

    // Every media path is met once by construction, so no seen-set is needed.
    // The listed folders stay open while the plan runs: files and folders in
    // them are reached relative to their descriptors.
    std::vector<Found> found;
    Plan plan;
    std::vector<int> open{topFd};
    // Runs what is planned so far; its records join the others in scan order.
    auto runRound = [&] {
        if (plan.empty())
            return;
        std::vector<Found> round = plan.run(scanMs);
        if (onBatch && !round.empty()) {
            std::vector<Found> batch = round;
            std::stable_sort(batch.begin(), batch.end(), newerFirst);
            onBatch(recordsOf(batch));
        }
        std::move(round.begin(), round.end(), std::back_inserter(found));
        plan = Plan();
    };
    // Without a receiver the whole folder is one round.
    size_t round = kFirstRound;
    auto roundDone = [&] {
        if (onBatch && plan.size() >= round) {
            runRound();
            round = std::min(round * 2, kLastRound);
        }
    };
    for (size_t i = 0; i < top->entries.size(); ++i) {
        roundDone();
        const Entry &e = top->entries[i];
        const Kind kind = kindOf(topFd, e);
        if (kind == Kind::File) {
            if (top->lists(e.name))
                plan.file(top, topFd, int(i));
            continue;
        }
        if (kind != Kind::Folder)
            continue;
        auto level1 = std::make_shared<Folder>();
        level1->name = QFile::decodeName(e.name);
        level1->path = top->path + QLatin1Char('/') + level1->name;
        int level1Fd = -1;
        if (!level1->list(&level1Fd, topFd, e.name))
            continue;
        // Within the descriptor limit's reach, keep it; past that, the work of
        // this folder reaches it by path.
        const bool keep = open.size() < kMaxOpenFolders;
        if (keep)
            open.push_back(level1Fd);
        for (size_t j = 0; j < level1->entries.size(); ++j) {
            roundDone();
            const Entry &e1 = level1->entries[j];
            const Kind kind1 = kindOf(level1Fd, e1);
            if (kind1 == Kind::File) {
                if (level1->lists(e1.name))
                    plan.file(level1, keep ? level1Fd : -1, int(j));
            } else if (kind1 == Kind::Folder) {
                const QString name2 = QFile::decodeName(e1.name);
                plan.subFolder(keep ? level1Fd : AT_FDCWD, level1->path + QLatin1Char('/') + name2, name2, e1.name);
            }
        }
        if (!keep)
            ::close(level1Fd);
    }
    runRound();
    for (int fd : open)
        ::close(fd);
    std::stable_sort(found.begin(), found.end(), newerFirst);
    return recordsOf(found);
}

Recording RecordingScanner::makeRecording(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    Folder folder;
    folder.path = slash > 0 ? path.left(slash) : QStringLiteral("/");
    folder.name = folder.path.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
    int fd = -1;
    folder.list(&fd);
    Found f = build(folder, Shared(folder), fd, QFile::encodeName(path.mid(slash + 1)),
                    QDateTime::currentMSecsSinceEpoch());
    if (fd >= 0)
        ::close(fd);
    return std::move(f.recording);
}

namespace {
quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}

quint64 be(const char *p, int bytes)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | u[i];
    return v;
}

// A leftover later than this after the settling's own clock was not written by
// this run: it is stamped in the future (a clock set back since).
constexpr qint64 kFutureMarginMs = 60000;
// No writer of ours makes more top-level boxes than this: a file with more is
// left for a later start rather than walked at length.
constexpr int kMaxBoxes = 100000;
constexpr int kStopCheckEvery = 4096;

enum class Verdict { whole, broken, undecided };

struct Settling {
    qint64 startedMs;
    const std::atomic<bool> *stop;
    RecordingScanner::Recovery *recovery;
    QStringList kept;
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
    qint64 at = 0;
    bool index = false;
    for (int boxes = 0; at < size; ++boxes) {
        if (boxes >= kMaxBoxes || (boxes % kStopCheckEvery == 0 && s.stopped()))
            return Verdict::undecided;
        if (at < bufferAt || at + 16 > bufferAt + buffered) {
            buffered = readAt(fd, buffer.get(), kBuffer, at);
            if (buffered < 0)
                return Verdict::undecided;
            bufferAt = at;
        }
        const char *head = buffer.get() + (at - bufferAt);
        const qint64 available = bufferAt + buffered - at;
        if (available < 8)
            return Verdict::broken;
        quint64 length = be(head, 4);
        if (length == 1) {
            if (available < 16)
                return Verdict::broken;
            length = be(head + 8, 8);
            if (length < 16)
                return Verdict::broken;
        }
        if (length < 8 || length > quint64(size - at))
            return Verdict::broken;
        index = index || std::memcmp(head + 4, "moov", 4) == 0;
        at += qint64(length);
    }
    return index && at == size ? Verdict::whole : Verdict::broken;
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

// What a film holds: pictures, a sound track, and its first picture's coded
// bytes (a join copies the pictures as they are, so a film joined from
// another begins with the same bytes; lengths cannot tell, as a fragmented
// film declares none).
struct FilmFacts {
    bool pictures = false;
    bool sound = false;
    QByteArray firstPicture;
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
    AvPacket packet;
    for (int packets = 0; packets < 64 && input.read(packet) >= 0; ++packets) {
        if (packet->stream_index == video && packet->size > 0) {
            facts.firstPicture = QByteArray(reinterpret_cast<const char *>(packet->data), packet->size);
            break;
        }
        packet.unref();
    }
    return facts;
}

FilmFacts filmFactsAt(int dirFd, const char *name)
{
    const Opened film(dirFd, name);
    return film.ok() ? filmFacts(film.fd) : FilmFacts();
}

// Whether the whole hidden film open at `partFd` is the call's film joined
// with its sound, the last step of a finish killed before its rename: it has
// a sound track, and the silent film it was made from stands as
// "video_only.mp4" or "video.mp4" (whichever are there are both silent and
// begin with its first picture). Anything else (another film, a sound, a
// link) is no such film.
bool isJoinedFilm(int dirFd, int partFd)
{
    const FilmFacts joined = filmFacts(partFd);
    if (!joined.pictures || !joined.sound || joined.firstPicture.isEmpty())
        return false;
    bool silentFilm = false;
    for (const char *name : {"video_only.mp4", "video.mp4"}) {
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        const FilmFacts silent = filmFactsAt(dirFd, name);
        if (!silent.pictures || silent.sound || silent.firstPicture != joined.firstPicture)
            return false;
        silentFilm = true;
    }
    return silentFilm;
}

// Reads the box header at `at`; false past the end or for a box that runs past it.
bool boxAt(int fd, qint64 at, qint64 end, QByteArray *type, qint64 *length)
{
    char head[16];
    const qint64 got = readAt(fd, head, sizeof head, at);
    if (got < 8)
        return false;
    quint64 n = be(head, 4);
    if (n == 1) {
        if (got < 16)
            return false;
        n = be(head + 8, 8);
        if (n < 16)
            return false;
    }
    if (n < 8 || n > quint64(end - at))
        return false;
    *type = QByteArray(head + 4, 4);
    *length = qint64(n);
    return true;
}

// A film as the call film's writer makes it: an index with no samples (its
// "mvex" says fragments follow), then fragments ("moof" and its "mdat").
struct Fragments {
    bool fragmented = false;
    bool undecided = false;
    qint64 end = 0; // the end of the last whole fragment; 0 with none
};

Fragments fragmentsOf(int fd, qint64 size, const Settling &s)
{
    Fragments f;
    QByteArray type;
    qint64 length = 0;
    bool fragment = false;
    qint64 at = 0;
    for (int boxes = 0; boxAt(fd, at, size, &type, &length); ++boxes, at += length) {
        if (boxes >= kMaxBoxes || (boxes % kStopCheckEvery == 0 && s.stopped())) {
            f.undecided = true;
            return f;
        }
        if (boxes == 0 && type != "ftyp")
            return f;
        if (type == "moov") {
            QByteArray child;
            qint64 childLength = 0;
            for (qint64 c = at + 8; boxAt(fd, c, at + length, &child, &childLength); c += childLength)
                f.fragmented = f.fragmented || child == "mvex";
            if (!f.fragmented)
                return f;
        } else if (type == "moof") {
            fragment = f.fragmented;
        } else if (type == "mdat" && fragment) {
            f.end = at + length;
            fragment = false;
        }
    }
    // Finished but not renamed: kept whole, its closing index (for seeking) too.
    if (at == size && f.end > 0)
        f.end = size;
    return f;
}

quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint16(u[0] | u[1] << 8);
}

// The film-aligned sound the call's sound writer streams: a canonical 16-bit
// PCM WAV whose header is rewritten after each piece. Cut off, it may hold
// samples past its header's sizes and half a frame at its end: the header is
// set to cover every whole frame on disk and the rest is cut off. The frames
// it holds; -1 when it is no such sound or cannot be set.
qint64 settleSoundPart(int fd, qint64 size)
{
    char head[44];
    if (readAt(fd, head, sizeof head, 0) != qint64(sizeof head) || std::memcmp(head, "RIFF", 4) != 0
        || std::memcmp(head + 8, "WAVEfmt ", 8) != 0 || std::memcmp(head + 36, "data", 4) != 0)
        return -1;
    const quint16 format = le16(head + 20), channels = le16(head + 22), blockAlign = le16(head + 32),
                  bits = le16(head + 34);
    if (format != 1 || channels == 0 || bits != 16 || blockAlign != channels * 2)
        return -1;
    const qint64 frames = std::min<qint64>((size - 44) / blockAlign, (0xffffffffLL - 36) / blockAlign);
    const qint64 bytes = frames * blockAlign;
    char sizes[8];
    const auto put = [](char *into, quint32 v) {
        for (int i = 0; i < 4; ++i)
            into[i] = char(v >> (8 * i));
    };
    put(sizes, quint32(36 + bytes));
    put(sizes + 4, quint32(bytes));
    if (::pwrite(fd, sizes, 4, 4) != 4 || ::pwrite(fd, sizes + 4, 4, 40) != 4
        || (44 + bytes < size && ::ftruncate(fd, off_t(44 + bytes)) != 0))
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
    if (!filmLeft && !soundLeft && !silentLeft && !joinLeft)
        return;
    // The recording's time: when its writers last wrote, before anything here changes it.
    qint64 recordedMs = 0;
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
    // A finished join that only its rename was missing takes its place in
    // the folder's settling; nothing is joined twice.
    if (joinLeft) {
        const Opened part(dirFd, joinedPart);
        if (part.ok() && part.st.st_nlink == 1 && judge(part.fd, part.st.st_size, s) == Verdict::whole
            && isJoinedFilm(dirFd, part.fd))
            return;
    }
    QByteArray pictures; // the film that gives the pictures, none without
    if (filmLeft) {
        const Opened part(dirFd, filmPart, O_RDWR);
        if (!ownFile(part, filmPart, filmNames))
            return;
        const Fragments fragments = fragmentsOf(part.fd, part.st.st_size, s);
        // Another shape of film is judged as any leftover is.
        if (fragments.undecided || !fragments.fragmented)
            return;
        if (fragments.end > 0 && (fragments.end == part.st.st_size || ::ftruncate(part.fd, fragments.end) == 0))
            pictures = filmPart;
        else
            ::unlinkat(dirFd, filmPart, 0); // not one picture plays
    } else if (silentLeft) {
        // The pictures had ended and were saved; the sound was still coming,
        // or its join was cut off.
        pictures = silentFilm;
    }
    // The film already in place: its facts tell what is left to do.
    const FilmFacts standing = regularAt(dirFd, film) ? filmFactsAt(dirFd, film) : FilmFacts();
    if (pictures.isEmpty() && joinLeft && standing.pictures && !standing.sound && regularAt(dirFd, sound))
        pictures = film; // a late sound's join into the film saved silent, cut off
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
    const RecordingScanner::Recovery *recovery = s.recovery;
    const FilmFacts source = pictures.isEmpty() ? FilmFacts() : filmFactsAt(dirFd, pictures.constData());
    // Where a film made of this recording goes: in place of the film there
    // when that is this recording's silent film (or there is none), else the
    // first free name.
    const auto place = [&](const char *made) -> QByteArray {
        struct stat st {};
        const bool free = ::fstatat(dirFd, film, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        const bool replaces = pictures == film
            || (S_ISREG(st.st_mode) && standing.pictures && !standing.sound && !source.firstPicture.isEmpty()
                && standing.firstPicture == source.firstPicture);
        if ((free || replaces) && ::renameat(dirFd, made, dirFd, film) == 0)
            return film;
        const int taken = AtomicFile::claimAt(dirFd, made, filmNames);
        return taken >= 0 ? filmNames.at(taken) : QByteArray();
    };
    QByteArray made;
    if (!pictures.isEmpty() && pictures != film && standing.sound && !source.firstPicture.isEmpty()
        && standing.firstPicture == source.firstPicture) {
        // Joined before: a kill came before what it was made from went.
        made = film;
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
    }
    if (made.isEmpty())
        return;
    const QString recording = folder + QFile::decodeName(made);
    giveThumbnail();
    dateAt(dirFd, made.constData(), recordedMs);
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
        if (finalName.isEmpty())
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
        const bool joinedFilm =
            verdict == Verdict::whole && (media & kMp4) && finalName == "video.mp4" && isJoinedFilm(dirFd, fd);
        ::close(fd);
        if (verdict == Verdict::broken) {
            ::unlinkat(dirFd, name, 0);
        } else if (verdict == Verdict::whole) {
            // A call folder's joined film killed before its rename takes the
            // silent film's place, as the rename would have, and the silent
            // film it was made from goes, as it would have. Any other whole
            // film there is kept beside what stands, under a name of its own.
            if (joinedFilm && ::renameat(dirFd, name, dirFd, finalName.constData()) == 0) {
                struct stat source {};
                if (::fstatat(dirFd, "video_only.mp4", &source, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(source.st_mode))
                    ::unlinkat(dirFd, "video_only.mp4", 0);
                const QString recording = path + QLatin1Char('/') + QFile::decodeName(finalName);
                s.kept << recording;
                // The stop that made it was cut off before it said so, and
                // perhaps before its thumbnail was written.
                if (s.recovery && s.recovery->thumbnail && !regularAt(dirFd, "thumbnail.jpg"))
                    if (const std::optional<QByteArray> jpeg = s.recovery->thumbnail(recording))
                        AtomicFile::write(path + QStringLiteral("/thumbnail.jpg"), *jpeg, AtomicFile::defaultMode);
                if (s.recovery)
                    s.recovery->recovered << recording;
                continue;
            }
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
        ::close(fd);
        // Removes it only when empty.
        if (old && !s.stopped())
            ::unlinkat(parentFd, e.name.constData(), AT_REMOVEDIR);
    }
    ::close(parentFd);
}

// The stamp of a name's "<stamp>" run at `at` as local time (ms since the
// epoch); 0 when it is none.
qint64 stampMs(const QByteArray &name, qsizetype at)
{
    const QByteArray text = name.mid(at, 19);
    if (!isStamp(text))
        return 0;
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    return when.isValid() ? when.toMSecsSinceEpoch() : 0;
}

// A room records its pictures as a call film does (a call folder's
// ".video_only.mp4.part") and its sound in rooms/ (".room_<mode>_<stamp>.wav.part",
// named when its first piece came). Cut off by the program's end, the two
// are one recording: the room's sound goes into the film's folder as the
// film's sound part, so the film's recovery joins them. A sound is taken
// for the film whose pictures were last written nearest to its own last
// write (within kRoomSoundSlackMs: both were written until the end) and
// that began no later than it.
void moveRoomSounds(int rootFd, int roomsFd, Settling &s)
{
    struct Sound {
        QByteArray name;
        qint64 stamp, written;
    };
    std::vector<Sound> sounds;
    std::vector<Entry> entries;
    readEntries(roomsFd, entries);
    // The folder is listed again by its settling.
    ::lseek(roomsFd, 0, SEEK_SET);
    for (const Entry &e : entries) {
        // ".room_" <mode> "_" <stamp> ".wav.part"
        if (!e.name.startsWith(".room_") || !e.name.endsWith(".wav.part") || e.name.size() < 6 + 1 + 20 + 9)
            continue;
        const qint64 stamp = stampMs(e.name, e.name.size() - 9 - 19);
        struct stat st {};
        if (stamp == 0 || !regularAt(roomsFd, e.name.constData(), &st) || st.st_nlink != 1 || !fromBefore(st, s))
            continue;
        sounds.push_back({e.name, stamp, mtimeMs(st)});
    }
    if (sounds.empty())
        return;
    const int callsFd = openFolder(rootFd, "calls");
    if (callsFd < 0)
        return;
    std::vector<Entry> folders;
    readEntries(callsFd, folders);
    std::sort(folders.begin(), folders.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    for (const Entry &f : folders) {
        if (sounds.empty() || s.stopped())
            break;
        if (!isCallFolder(f.name))
            continue;
        const int fd = openFolder(callsFd, f.name.constData());
        if (fd < 0)
            continue;
        struct stat filmSt {};
        struct stat taken {};
        const qint64 begun = stampMs(f.name, 5);
        if (begun > 0 && regularAt(fd, ".video_only.mp4.part", &filmSt) && fromBefore(filmSt, s)
            && ::fstatat(fd, ".audio.wav.part", &taken, AT_SYMLINK_NOFOLLOW) != 0) {
            const qint64 written = mtimeMs(filmSt);
            auto best = sounds.end();
            for (auto it = sounds.begin(); it != sounds.end(); ++it)
                if (it->stamp + 2000 >= begun && std::abs(it->written - written) <= RecordingScanner::kRoomSoundSlackMs
                    && (best == sounds.end() || std::abs(it->written - written) < std::abs(best->written - written)))
                    best = it;
            if (best != sounds.end()
                && ::renameat2(roomsFd, best->name.constData(), fd, ".audio.wav.part", RENAME_NOREPLACE) == 0)
                sounds.erase(best);
        }
        ::close(fd);
    }
    ::close(callsFd);
}
} // namespace

QString RecordingScanner::recoveredText(const QString &path)
{
    const QString folder = QFileInfo(path).dir().dirName();
    return QStringLiteral("Recovered a recording cut off when Floop-Grip ended: ") + folder;
}

QStringList RecordingScanner::settleLeftoverParts(const QString &root, const QDateTime &startedAt,
                                                  const std::atomic<bool> *stop, Recovery *recovery)
{
    Settling s{startedAt.toMSecsSinceEpoch(), stop, recovery, {}};
    const int rootFd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return {};
    // Where the writers put their files: room sounds, call folders (a film,
    // the page's recording saved as "video.mp4", the sound), quick floop copies.
    if (const int rooms = openFolder(rootFd, "rooms"); rooms >= 0) {
        moveRoomSounds(rootFd, rooms, s);
        settleFolder(rooms, root + QStringLiteral("/rooms"), kWav, s);
        ::close(rooms);
    }
    settleSaveFolders(rootFd, root, "calls", isCallFolder, kWav | kMp4, s);
    settleSaveFolders(rootFd, root, "nimbo", isQuickFloopFolder, kWav, s);
    ::close(rootFd);
    return s.kept;
}
