#pragma once
#include "Recording.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Walks the recordings folder and builds one Recording per media file. Pure
// file-system work with no shared state, so it runs on any thread.
class RecordingScanner {
public:
    // Receives the records found so far in a part of the folder, newest first,
    // on the scanning thread.
    using Batch = std::function<void(QList<Recording> batch)>;
    // Media files in the root and up to two folders below it, newest first (ties
    // keep the listing order). None when the root itself cannot be listed.
    // Empty files (a save cut off at its start) are left out; files still being
    // written carry a ".part" name, which is no media name. With `onBatch` the
    // records are also handed over part by part as they are found, a small first
    // part first, so a large library can show before it is whole.
    static std::optional<QList<Recording>> scan(const QString &root, const Batch &onBatch = {});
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
