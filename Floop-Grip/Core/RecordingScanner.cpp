#include "RecordingScanner.h"

#include "FolderEntries.h"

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

using Entry = FolderEntries::Entry;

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

bool readFolder(int fd, std::vector<Entry> &entries) { return FolderEntries::read(fd, entries); }

bool isMediaName(const QByteArray &name);

// A listed folder: its entries and which of the companion files it holds.
struct Folder {
    QString path;
    QString name;
    std::vector<Entry> entries;
    bool hasJpg = false, hasPng = false, hasTranscript = false;
    // A call folder's film and its sound: the two are one recording.
    bool hasFilm = false, hasSound = false;
    // The marks the start-up recovery leaves beside what it made (".<name>.recovered").
    std::vector<QByteArray> recoveredMarks;

    bool isRecovered(const QByteArray &entryName) const
    {
        return !recoveredMarks.empty()
            && std::find(recoveredMarks.begin(), recoveredMarks.end(), '.' + entryName + ".recovered")
                   != recoveredMarks.end();
    }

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
        if (!readFolder(fd, entries)) {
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
            if (n[0] == '.' && e.name.endsWith(".recovered")) {
                recoveredMarks.push_back(e.name);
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
// start is dated back to when it started). The same call tells whether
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
    r.recovered = folder.isRecovered(rawName);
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
size_t cpusToScanWith()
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
        const size_t threads = std::min<size_t>({cpusToScanWith(), 8, (m_units.size() + 15) / 16});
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

