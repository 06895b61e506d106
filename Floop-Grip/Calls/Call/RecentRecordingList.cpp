#include "RecentRecordingList.h"

#include "Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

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
    const QDir dir(folder);
    if (!dir.exists() || !QFileInfo(folder).isReadable())
        return std::nullopt;
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort);

    QList<RecentRecording> records;
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            // An empty film is a save cut off at its start, not a recording.
            const QString video = entry.filePath() + QStringLiteral("/video.mp4");
            if (QFileInfo(video).size() <= 0)
                continue;
            records.append(recordFor(video, entry.fileName(), existing(entry.filePath() + QStringLiteral("/thumbnail.jpg"))));
            continue;
        }
        const QString name = entry.fileName();
        const QString extension = entry.suffix().toLower();
        if (!recognisedExtensions().contains(extension) || entry.size() == 0)
            continue;
        if (name.contains(QLatin1String("_video.")) || name.contains(QLatin1String("_thumb."))
            || name.startsWith(QLatin1Char('_')))
            continue;
        const QString path = entry.filePath();
        const QString stem = path.left(path.size() - entry.suffix().size() - 1);
        records.append(recordFor(path, name, existing(stem + QStringLiteral("_thumb.jpg"))));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const RecentRecording &a, const RecentRecording &b) { return a.date > b.date; });
    if (records.size() > maxRecordings)
        records.resize(maxRecordings);
    return records;
}

void RecentRecordingList::scanRecentRecordings()
{
    std::optional<QList<RecentRecording>> found = scan(callsDirectory());
    if (!found)
        return;
    m_recentRecordings = *found;
    emit recentRecordingsChanged();
}

void RecentRecordingList::startFolderMonitor()
{
    if (m_monitor)
        return;
    m_monitor = new QTimer(this);
    m_monitor->setInterval(m_timing.monitorIntervalMs);
    connect(m_monitor, &QTimer::timeout, this, &RecentRecordingList::scanRecentRecordings);
    m_monitor->start();
}
