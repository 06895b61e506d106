#pragma once
#include "RecentRecording.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

// The newest call recordings on disk, rebuilt by scans of the calls folder: at
// launch, every few seconds by the folder monitor and after each saved recording.
class RecentRecordingList : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<RecentRecording> recentRecordings READ recentRecordings NOTIFY recentRecordingsChanged)

public:
    struct Timing {
        int monitorIntervalMs = 3000;
    };
    static constexpr int maxRecordings = 10;

    explicit RecentRecordingList(QObject *parent = nullptr);
    explicit RecentRecordingList(Timing timing, QObject *parent = nullptr);

    QList<RecentRecording> recentRecordings() const { return m_recentRecordings; }

    // ~/Downloads/floop-grip/calls, computed on each use and never created here.
    static QString callsDirectory();
    // Makes the folder of a new recording, call_<local time to the second> in
    // the calls folder; a second recording in the same second gets its own
    // (call_<time>-2, -3, ...), so no recording writes over another. Returns
    // the folder's path (the plain name when it could not be made).
    static QString makeRecordingFolder();
    // The qualifying recordings of `folder`, newest first, at most ten; none
    // when the folder cannot be listed. Empty files and files still being
    // written (hidden ".part" names) are no recordings.
    static std::optional<QList<RecentRecording>> scan(const QString &folder);

    // Replaces the list with a fresh scan; a folder that cannot be listed
    // leaves the list as it was. Every successful scan publishes.
    void scanRecentRecordings();
    // Rescans on a repeating timer for the life of this object.
    void startFolderMonitor();

signals:
    void recentRecordingsChanged();

private:
    Timing m_timing;
    QList<RecentRecording> m_recentRecordings;
    QTimer *m_monitor = nullptr;
};
