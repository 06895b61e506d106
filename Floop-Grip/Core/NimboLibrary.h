#pragma once
#include "Recording.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>
#include <utility>

// The local recordings library over ~/Downloads/floop-grip: lists every
// recording there (scanned off the GUI thread), newest first, and deletes one
// after the user confirms. One shared instance serves the program.
class NimboLibrary : public QObject {
    Q_OBJECT
public:
    using Recording = ::Recording;

    // The process-wide instance (main thread); the first call starts a scan.
    static NimboLibrary &shared();
    // The recordings root, created when missing.
    static QString floopRoot();

    // A library over `root` (the shared one uses floopRoot()).
    explicit NimboLibrary(const QString &root = floopRoot(), QObject *parent = nullptr);

    const QList<Recording> &recordings() const { return m_recordings; }
    // Whether a scan has ended yet: before that, the list holds what the first
    // scan has found so far (an empty one says nothing).
    bool hasScanned() const { return m_scanned; }
    bool showDeleteConfirm() const { return m_showDeleteConfirm; }
    const std::optional<Recording> &pendingDelete() const { return m_pendingDelete; }
    QString root() const { return m_root; }
    QString nimboDir() const { return m_nimboDir; }

    // Starts a scan and returns at once; the result replaces `recordings` on the
    // main thread. Scans may overlap: the last begun wins.
    void loadRecordings();
    // Copies a finished recording into the agent folder and rescans.
    void saveRecording(const QUrl &from, double duration);

    // Lets go of a list on a worker thread: freeing the last copy of thousands
    // of rows takes tens of milliseconds, too long for the GUI thread.
    static void releaseOffThread(QList<Recording> rows);

    void requestDelete(const Recording &recording);
    void confirmDelete();
    void cancelDelete();
    void openInFinder();

signals:
    void recordingsChanged();
    void showDeleteConfirmChanged();
    // After every scan, also one whose root could not be listed.
    void scanFinished();

private:
    void setRecordings(const QList<Recording> &recordings);
    // A part of the first scan, while it runs.
    void addPart(quint64 scan, const QList<Recording> &part);
    void setShowDeleteConfirm(bool show);
    void removeFromDisk(const Recording &recording);

    QString m_root;
    QString m_nimboDir;
    QList<Recording> m_recordings;
    bool m_scanned = false;
    quint64 m_scans = 0;
    quint64 m_showsPartsOf = 0; // the running first scan whose parts are shown
    quint64 m_scansStarted = 0;
    quint64 m_appliedScan = 0; // the latest begun scan whose list is shown
    int m_scansRunning = 0;
    // Recordings deleted while scans ran, each with the number of scans started
    // by then: a scan that began before a delete may still list what it removed.
    QList<std::pair<quint64, QString>> m_deletedWhileScanning;
    QList<Recording> withoutDeletedSince(QList<Recording> list, quint64 scanStarted) const;
    bool m_showDeleteConfirm = false;
    std::optional<Recording> m_pendingDelete;
};
