#pragma once
#include "Recording.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// Walks the recordings folder and builds one Recording per media file. Pure
// file-system work with no shared state, so it runs on any thread.
class RecordingScanner {
public:
    // Media files in the root and up to two folders below it, newest first (ties
    // keep the listing order). None when the root itself cannot be listed.
    // Empty files (a save cut off at its start) are left out; files still being
    // written carry a ".part" name, which is no media name.
    static std::optional<QList<Recording>> scan(const QString &root);
    // One record for a media file path, reading the folder beside it.
    static Recording makeRecording(const QString &path);
    // The display title for base name `base` in a folder named `parent`.
    static QString displayTitle(const QString &parent, const QString &base);
    static bool isMediaExtension(const QString &lowerCaseExtension);

    static const QString callPrefix;
    static const QString roomPrefix;
    static const QString agentPrefix;
    static const QString motifPrefix;
};
