#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

// One saved call recording found in the calls folder.
struct RecentRecording {
    QString id;       // the recording file's full path
    QString path;     // full path of the recording file
    QString filename; // the folder's name for a recording folder, else the file's name
    QDateTime date;   // when the file was made; distantPast() when unknown
    QString sizeMB;   // bytes / 1,000,000 as "%.1f"
    std::optional<QString> thumbnailPath;

    bool operator==(const RecentRecording &other) const = default;

    // The date of a recording whose date cannot be read: it sorts last.
    static QDateTime distantPast();
};
