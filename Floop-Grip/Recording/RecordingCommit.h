#pragma once
#include "RecordingOutcome.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The last step of a recording written as it came: its hidden part is synced
// and takes its name. A step that fails leaves the part where it lies, whole
// as far as the disk took it: the start-up recovery of the next start makes
// the recording of it. The part is never removed here, whatever failed.
class RecordingCommit {
public:
    // The calls that fail when the disk does (an I/O error, or a network file
    // system's ENOSPC that only shows at write-back); a test puts failing
    // ones in. Each returns 0, or -1 with errno set.
    struct FileCalls {
        std::function<int(int fd)> sync;
        std::function<int(const char *from, const char *to)> rename;
    };
    static FileCalls systemCalls();

    struct Result {
        std::optional<QString> path; // the recording's name, when it took it
        QString keptPart;            // else the part, where it was left (empty: none of ours)
        QString error;               // why not
    };
    // Syncs `part` and renames it to `path`, over what stands there.
    static Result commit(const QString &part, const QString &path, const FileCalls &calls = systemCalls());
    // Syncs `part` and moves it to the first of `names` that is free, never
    // over a file.
    static Result claim(const QString &part, const QStringList &names, const FileCalls &calls = systemCalls());

    // A recording left as its part, as the call panel and the room page say it.
    static RecordingOutcome keptOutcome(const Result &result);

private:
    static bool sync(const QString &part, const FileCalls &calls, Result &result);
};
