#include "RecentRecordingList.h"

#include "Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <ctime>
#include <sys/stat.h>
#include <utility>

namespace {
const QStringList &recognisedExtensions()
{
    static const QStringList extensions{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"),
                                        QStringLiteral("webm"), QStringLiteral("m4a"), QStringLiteral("wav"),
                                        QStringLiteral("mp3")};
    return extensions;
}

// The file's creation time where the file system keeps one, else its
// modification time, as the recordings library dates its files.
QDateTime creationDate(const QFileInfo &file)
{
    const QDateTime born = file.birthTime();
    if (born.isValid())
        return born;
    const QDateTime modified = file.lastModified();
    if (modified.isValid())
        return modified;
    return RecentRecording::distantPast();
}

RecentRecording recordFor(const QString &filePath, const QString &filename, const std::optional<QString> &thumbnail)
{
    const QFileInfo file(filePath);
    const qint64 bytes = file.exists() ? file.size() : 0;
    RecentRecording record;
    record.id = filePath;
    record.path = filePath;
    record.filename = filename;
    record.date = file.exists() ? creationDate(file) : RecentRecording::distantPast();
    record.sizeMB = QString::asprintf("%.1f", double(bytes) / 1000000.0);
    record.thumbnailPath = thumbnail;
    return record;
}

std::optional<QString> existing(const QString &path)
{
    return QFileInfo::exists(path) ? std::optional<QString>(path) : std::nullopt;
}

// Entries that are no recording yet but may become one without the calls
// folder changing (a film written into its folder in place): at most this many
// of the newest are watched.
constexpr int maxPendingWatched = 32;

// One path's state: identity, size, modification and change times. Any write
// to a file or any entry added to or removed from a folder changes it.
// File times have the kernel's coarse clock: a second change within one tick
// of it may leave them as they were. So a state whose change time is this
// recent is `unsettled`, and is not trusted to tell a later change.
constexpr int unsettledSeconds = 2;

QByteArray stateOf(const QString &path, bool *unsettled)
{
    QByteArray line = QFile::encodeName(path);
    struct stat st {};
    if (::stat(line.constData(), &st) != 0)
        return line + "|-\n";
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (st.st_ctim.tv_sec >= now.tv_sec - unsettledSeconds || st.st_mtim.tv_sec >= now.tv_sec - unsettledSeconds)
        *unsettled = true;
    line += '|' + QByteArray::number(qulonglong(st.st_dev)) + '|' + QByteArray::number(qulonglong(st.st_ino)) + '|'
        + QByteArray::number(qlonglong(st.st_size)) + '|' + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + '|' + QByteArray::number(qlonglong(st.st_ctim.tv_sec))
        + '.' + QByteArray::number(qlonglong(st.st_ctim.tv_nsec)) + '\n';
    return line;
}

QByteArray signatureOf(const QStringList &paths, bool *unsettled)
{
    QByteArray signature;
    for (const QString &path : paths)
        signature += stateOf(path, unsettled);
    return signature;
}

struct FolderScan {
    QList<RecentRecording> records;
    // The paths a later change would show in: the listed recordings (and their
    // folders), and the newest entries that are no recording yet.
    QStringList watched;
};

struct Pending {
    QDateTime modified;
    QStringList paths;
};

std::optional<FolderScan> scanFolder(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists() || !QFileInfo(folder).isReadable())
        return std::nullopt;
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort);

    FolderScan found;
    QList<RecentRecording> &records = found.records;
    QList<Pending> pending;
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            // An empty film is a save cut off at its start, not a recording.
            const QString video = entry.filePath() + QStringLiteral("/video.mp4");
            if (QFileInfo(video).size() <= 0) {
                pending.append(Pending{entry.lastModified(), {entry.filePath(), video}});
                continue;
            }
            records.append(recordFor(video, entry.fileName(), existing(entry.filePath() + QStringLiteral("/thumbnail.jpg"))));
            continue;
        }
        const QString name = entry.fileName();
        const QString extension = entry.suffix().toLower();
        if (!recognisedExtensions().contains(extension))
            continue;
        if (name.contains(QLatin1String("_video.")) || name.contains(QLatin1String("_thumb."))
            || name.startsWith(QLatin1Char('_')))
            continue;
        if (entry.size() == 0) {
            pending.append(Pending{entry.lastModified(), {entry.filePath()}});
            continue;
        }
        const QString path = entry.filePath();
        const QString stem = path.left(path.size() - entry.suffix().size() - 1);
        records.append(recordFor(path, name, existing(stem + QStringLiteral("_thumb.jpg"))));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const RecentRecording &a, const RecentRecording &b) { return a.date > b.date; });
    if (records.size() > RecentRecordingList::maxRecordings)
        records.resize(RecentRecordingList::maxRecordings);

    for (const RecentRecording &record : std::as_const(records)) {
        found.watched << record.path;
        if (record.path.endsWith(QLatin1String("/video.mp4")))
            found.watched << QFileInfo(record.path).path();
    }
    // An entry older than the last listed recording would not make the list
    // even with a film; the rest are watched, newest first.
    const bool full = records.size() >= RecentRecordingList::maxRecordings;
    const QDateTime oldestListed = full ? records.last().date : QDateTime();
    std::sort(pending.begin(), pending.end(), [](const Pending &a, const Pending &b) { return a.modified > b.modified; });
    int watchedPending = 0;
    for (const Pending &entry : std::as_const(pending)) {
        if (watchedPending >= maxPendingWatched || (full && entry.modified.isValid() && entry.modified < oldestListed))
            break;
        found.watched << entry.paths;
        ++watchedPending;
    }
    return found;
}

// Runs off the GUI thread. Unless forced, the folder is scanned only when a
// watched path changed since `signature` was taken (an empty one: always).
RecentRecordingList::Outcome scanIfChanged(const QString &folder, const QStringList &watched, const QByteArray &signature,
                                          bool forced)
{
    RecentRecordingList::Outcome outcome;
    bool unsettled = false;
    // The folder's own state is taken before it is listed, so a change made
    // during the listing is seen by the next check.
    const QByteArray folderState = stateOf(folder, &unsettled);
    if (!forced && !signature.isEmpty() && folderState + signatureOf(watched, &unsettled) == signature)
        return outcome;
    outcome.scanned = true;
    unsettled = false;
    const QByteArray folderNow = stateOf(folder, &unsettled);
    std::optional<FolderScan> found = scanFolder(folder);
    outcome.watched = found ? found->watched : QStringList();
    outcome.signature = folderNow + signatureOf(outcome.watched, &unsettled);
    if (found)
        outcome.records = std::move(found->records);
    // Something changed just now: the next check scans again, whatever it finds.
    if (unsettled)
        outcome.signature.clear();
    return outcome;
}
} // namespace

RecentRecordingList::RecentRecordingList(QObject *parent)
    : RecentRecordingList(Timing{}, parent)
{
}

RecentRecordingList::RecentRecordingList(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
}

QString RecentRecordingList::callsDirectory()
{
    return Paths::recordings() + QStringLiteral("/calls");
}

QString RecentRecordingList::makeRecordingFolder()
{
    const QString parent = callsDirectory();
    QDir().mkpath(parent);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    const QString base = parent + QStringLiteral("/call_") + stamp;
    // mkdir fails on an existing folder, so two recordings never share one.
    QString folder = base;
    for (int n = 2; n <= 1000; ++n) {
        if (QDir().mkdir(folder))
            return folder;
        if (!QFileInfo::exists(folder))
            break; // not a name clash: the calls folder cannot be written
        folder = base + QLatin1Char('-') + QString::number(n);
    }
    return base;
}

std::optional<QList<RecentRecording>> RecentRecordingList::scan(const QString &folder)
{
    std::optional<FolderScan> found = scanFolder(folder);
    if (!found)
        return std::nullopt;
    return found->records;
}

void RecentRecordingList::scanRecentRecordings()
{
    run(true);
}

void RecentRecordingList::startFolderMonitor()
{
    if (m_monitor)
        return;
    m_monitor = new QTimer(this);
    m_monitor->setInterval(m_timing.monitorIntervalMs);
    connect(m_monitor, &QTimer::timeout, this, [this] { run(false); });
    m_monitor->start();
}

void RecentRecordingList::run(bool forced)
{
    if (m_running) {
        // A check that finds the running scan's result unchanged is no loss;
        // a requested scan must still see what was written since it started.
        m_forcedWaiting = m_forcedWaiting || forced;
        return;
    }
    m_running = true;
    // The worker holds copies only; the watcher dies with this list, and a
    // result that comes after is dropped with it.
    auto *watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_running = false;
        take(watcher->result());
        if (std::exchange(m_forcedWaiting, false))
            run(true);
    });
    watcher->setFuture(QtConcurrent::run(scanIfChanged, callsDirectory(), m_watched, m_signature, forced));
}

void RecentRecordingList::take(const Outcome &outcome)
{
    if (!outcome.scanned)
        return;
    m_watched = outcome.watched;
    m_signature = outcome.signature;
    if (!outcome.records)
        return;
    m_recentRecordings = *outcome.records;
    emit recentRecordingsChanged();
}
