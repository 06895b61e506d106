#include "RecordingScanner.h"

#include <QFile>
#include <QSet>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const QString RecordingScanner::callPrefix = QStringLiteral("\U0001F4DE Call \u2014 ");
const QString RecordingScanner::roomPrefix = QStringLiteral("\U0001F465 Room \u2014 ");
const QString RecordingScanner::agentPrefix = QStringLiteral("\U0001F916 Nimbo \u2014 ");
const QString RecordingScanner::motifPrefix = QStringLiteral("\U0001F41F ");

namespace {
// The recording scan lists tens of thousands of entries; it works on directory
// descriptors and d_type so that most entries need no stat call at all.
struct Entry {
    QByteArray name;
    unsigned char type;
};

class Folder {
public:
    Folder(QString path, QString name) : m_path(std::move(path)), m_name(std::move(name)) {}
    ~Folder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    bool list()
    {
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        const int dupFd = ::dup(m_fd);
        if (dupFd < 0)
            return false;
        DIR *dir = ::fdopendir(dupFd);
        if (!dir) {
            ::close(dupFd);
            return false;
        }
        while (const dirent *d = ::readdir(dir)) {
            if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0)))
                continue;
            m_entries.push_back({QByteArray(d->d_name), d->d_type});
        }
        ::closedir(dir);
        return true;
    }

    const std::vector<Entry> &entries() const { return m_entries; }
    const QString &path() const { return m_path; }
    const QString &name() const { return m_name; }
    int fd() const { return m_fd; }

    // Whether an entry exists (following links) and is a folder.
    enum class Kind { Missing, File, Folder };
    Kind kindOf(const Entry &e) const
    {
        if (e.type == DT_DIR)
            return Kind::Folder;
        if (e.type != DT_LNK && e.type != DT_UNKNOWN)
            return Kind::File;
        struct stat st {};
        if (::fstatat(m_fd, e.name.constData(), &st, 0) != 0)
            return Kind::Missing;
        return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
    }

    // Whether a name in this folder exists (following links), from the listing.
    bool has(const char *name)
    {
        if (!m_namesKnown) {
            for (const Entry &e : m_entries) {
                const int which = e.name == "thumbnail.jpg" ? 0 : e.name == "thumbnail.png" ? 1
                                                          : e.name == "transcript.txt" ? 2 : -1;
                if (which >= 0)
                    m_has[which] = kindOf(e) != Kind::Missing;
            }
            m_namesKnown = true;
        }
        const QByteArray n(name);
        return m_has[n == "thumbnail.jpg" ? 0 : n == "thumbnail.png" ? 1 : 2];
    }

private:
    QString m_path;
    QString m_name;
    int m_fd = -1;
    std::vector<Entry> m_entries;
    bool m_namesKnown = false;
    bool m_has[3] = {false, false, false};
};

struct Found {
    qint64 sortKey; // milliseconds since the epoch, as the record's date
    Recording recording;
};

// Creation time where the file system records one, else the modification time,
// else the moment of the scan.
qint64 fileTimeNs(int dirFd, const char *name, qint64 scanNs)
{
    struct statx stx {};
    if (::statx(dirFd, name, AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &stx) != 0)
        return scanNs;
    if (stx.stx_mask & STATX_BTIME)
        return qint64(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
    if (stx.stx_mask & STATX_MTIME)
        return qint64(stx.stx_mtime.tv_sec) * 1000000000 + stx.stx_mtime.tv_nsec;
    return scanNs;
}

QString lowerExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot + 1).toLower() : QString();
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

Recording build(Folder &folder, const QString &fileName, qint64 dateNs)
{
    Recording r;
    const QString path = folder.path() + QLatin1Char('/') + fileName;
    r.id = path;
    r.url = QUrl::fromLocalFile(path);
    if (hasFolderPrefix(folder.name()))
        r.folderURL = QUrl::fromLocalFile(folder.path());
    if (folder.has("thumbnail.jpg"))
        r.thumbnailURL = QUrl::fromLocalFile(folder.path() + QStringLiteral("/thumbnail.jpg"));
    else if (folder.has("thumbnail.png"))
        r.thumbnailURL = QUrl::fromLocalFile(folder.path() + QStringLiteral("/thumbnail.png"));
    if (folder.has("transcript.txt"))
        r.transcriptURL = QUrl::fromLocalFile(folder.path() + QStringLiteral("/transcript.txt"));
    r.date = QDateTime::fromMSecsSinceEpoch(dateNs / 1000000);
    r.duration = 0;
    r.filename = RecordingScanner::displayTitle(folder.name(), baseName(fileName));
    return r;
}

class Scan {
public:
    explicit Scan(qint64 scanNs) : m_scanNs(scanNs) {}

    void add(Folder &folder, const Entry &e)
    {
        const QString fileName = QFile::decodeName(e.name);
        if (!RecordingScanner::isMediaExtension(lowerExtension(fileName)))
            return;
        const QString path = folder.path() + QLatin1Char('/') + fileName;
        if (m_seen.contains(path))
            return;
        m_seen.insert(path);
        const qint64 ns = fileTimeNs(folder.fd(), e.name.constData(), m_scanNs);
        m_found.push_back({ns / 1000000, build(folder, fileName, ns)});
    }

    QList<Recording> sorted()
    {
        std::stable_sort(m_found.begin(), m_found.end(),
                         [](const Found &a, const Found &b) { return a.sortKey > b.sortKey; });
        QList<Recording> out;
        out.reserve(qsizetype(m_found.size()));
        for (Found &f : m_found)
            out.append(std::move(f.recording));
        return out;
    }

private:
    qint64 m_scanNs;
    QSet<QString> m_seen;
    std::vector<Found> m_found;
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

std::optional<QList<Recording>> RecordingScanner::scan(const QString &root)
{
    const qint64 scanNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    Scan scan(scanNs);
    Folder top(root, root.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty));
    if (!top.list())
        return std::nullopt;
    for (const Entry &e : top.entries()) {
        const auto kind = top.kindOf(e);
        if (kind == Folder::Kind::File) {
            scan.add(top, e);
        } else if (kind == Folder::Kind::Folder) {
            const QString name1 = QFile::decodeName(e.name);
            Folder level1(top.path() + QLatin1Char('/') + name1, name1);
            if (!level1.list())
                continue;
            for (const Entry &e1 : level1.entries()) {
                const auto kind1 = level1.kindOf(e1);
                if (kind1 == Folder::Kind::File) {
                    scan.add(level1, e1);
                } else if (kind1 == Folder::Kind::Folder) {
                    const QString name2 = QFile::decodeName(e1.name);
                    Folder level2(level1.path() + QLatin1Char('/') + name2, name2);
                    if (!level2.list())
                        continue;
                    // Nothing deeper is visited: every entry here is taken as it is.
                    for (const Entry &e2 : level2.entries())
                        scan.add(level2, e2);
                }
            }
        }
    }
    return scan.sorted();
}

Recording RecordingScanner::makeRecording(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString dirPath = slash > 0 ? path.left(slash) : QStringLiteral("/");
    const QString fileName = path.mid(slash + 1);
    Folder folder(dirPath, dirPath.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty));
    folder.list();
    const qint64 scanNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    const qint64 ns = folder.fd() >= 0 ? fileTimeNs(folder.fd(), QFile::encodeName(fileName).constData(), scanNs)
                                       : scanNs;
    return build(folder, fileName, ns);
}
