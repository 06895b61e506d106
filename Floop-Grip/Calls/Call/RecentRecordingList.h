#pragma once
#include "RecentRecording.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

// The newest call recordings on disk, rebuilt by scans of the calls folder: at
// launch, after each saved recording, and by the folder monitor whenever what
// it watches changed. Scans run off the GUI thread (a calls folder may hold
// thousands of recordings); their result is handed back to the list's thread.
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

    // Starts a fresh scan; when it is in, it replaces the list. A folder that
    // cannot be listed leaves the list as it was. Every successful scan
    // publishes. A request made while a scan runs is served by one more scan
    // after it.
    void scanRecentRecordings();
    // Checks on a repeating timer, for the life of this object, whether the
    // calls folder, a listed recording or a newer folder still without its
    // film changed (by their change times, sizes and identities), and rescans
    // only then.
    void startFolderMonitor();
    // Whether a scan or a check is running.
    bool isScanning() const { return m_running; }

signals:
    void recentRecordingsChanged();

public:
    // What a scan or a check found; public for the worker that makes it.
    struct Outcome {
        bool scanned = false;
        std::optional<QList<RecentRecording>> records;
        QStringList watched;
        QByteArray signature;
    };

private:
    void run(bool forced);
    void take(const Outcome &outcome);

    Timing m_timing;
    QList<RecentRecording> m_recentRecordings;
    QTimer *m_monitor = nullptr;
    bool m_running = false;
    bool m_forcedWaiting = false;
    // The paths whose state decides a rescan, and their state at the last scan.
    QStringList m_watched;
    QByteArray m_signature;
};
