#include "NimboLibrary.h"

#include "Paths.h"
#include "RecordingRecovery.h"
#include "RecordingScanner.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <iterator>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {
// Scans run on a pool of their own, not the global one: Qt paints large areas
// in slices on the global pool and waits for them on the GUI thread, so a scan
// of a second or more queued there (on two cores the pool has two threads)
// holds every repaint of the program until it ends.
QThreadPool *scanPool()
{
    static QThreadPool *const pool = [] {
        static QThreadPool owned;
        owned.setMaxThreadCount(2);
        // A scan still running at exit finishes while the application object
        // goes, before the static objects it uses are destroyed.
        qAddPostRoutine([] { owned.waitForDone(); });
        return &owned;
    }();
    return pool;
}
} // namespace

NimboLibrary &NimboLibrary::shared()
{
    static NimboLibrary *instance = new NimboLibrary();
    return *instance;
}

QString NimboLibrary::floopRoot()
{
    const QString root = Paths::recordings();
    QDir().mkpath(root);
    return root;
}

NimboLibrary::NimboLibrary(const QString &root, QObject *parent)
    : QObject(parent), m_root(root), m_nimboDir(root + QStringLiteral("/nimbo"))
{
    QDir().mkpath(m_nimboDir);
    loadRecordings();
}

void NimboLibrary::loadRecordings()
{
    using Result = std::optional<QList<Recording>>;
    auto *watcher = new QFutureWatcher<Result>(this);
    const quint64 started = ++m_scansStarted;
    ++m_scansRunning;
    connect(watcher, &QFutureWatcher<Result>::finished, this, [this, watcher, started] {
        const Result result = watcher->result();
        watcher->deleteLater();
        m_scanned = true;
        m_showsPartsOf = 0;
        // A scan begun earlier that answers later lists an older folder.
        if (result && started > m_appliedScan) {
            m_appliedScan = started;
            setRecordings(withoutDeletedSince(*result, started));
        }
        if (--m_scansRunning == 0)
            m_deletedWhileScanning.clear();
        emit scanFinished();
    });
    const QString root = m_root;
    // Until a first scan has ended nothing shows: that one hands its parts over
    // as it finds them, so a large library shows its first cards at once. Later
    // scans keep the list shown until theirs is whole.
    RecordingScanner::Batch onBatch;
    if (!m_scanned && m_showsPartsOf == 0) {
        const quint64 scan = m_showsPartsOf = ++m_scans;
        QPointer<NimboLibrary> self(this);
        onBatch = [self, scan](QList<Recording> batch) {
            // Posted to the application, which outlives any library: the
            // library itself may be gone by the time the part arrives.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, scan, batch = std::move(batch)] {
                    if (self)
                        self->addPart(scan, batch);
                },
                Qt::QueuedConnection);
        };
    }
    watcher->setFuture(QtConcurrent::run(scanPool(), [root, onBatch] {
        // The scan runs while the library tab opens: its threads (they inherit
        // this one's priority) give way to the GUI thread. Lowered on a thread
        // of its own, as a pool thread could not be raised back afterwards.
        Result result;
        std::thread scanner([&] {
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
            result = RecordingScanner::scan(root, onBatch);
        });
        scanner.join();
        return result;
    }));
}

void NimboLibrary::saveRecording(const QUrl &from, double)
{
    const QString source = from.toLocalFile();
    if (source.isEmpty() || !QFileInfo(source).isFile())
        return;
    QDir().mkpath(m_nimboDir);
    const QString target = m_nimboDir + QLatin1Char('/') + QFileInfo(source).fileName();
    if (QFileInfo(source).canonicalFilePath() != QFileInfo(target).canonicalFilePath() && !QFileInfo::exists(target))
        QFile::copy(source, target);
    loadRecordings();
}

void NimboLibrary::requestDelete(const Recording &recording)
{
    m_pendingDelete = recording;
    setShowDeleteConfirm(true);
}

void NimboLibrary::cancelDelete()
{
    m_pendingDelete.reset();
    setShowDeleteConfirm(false);
}

void NimboLibrary::confirmDelete()
{
    if (!m_pendingDelete)
        return;
    const Recording recording = *m_pendingDelete;
    removeFromDisk(recording);
    if (m_scansRunning > 0)
        m_deletedWhileScanning.append({m_scansStarted, recording.id});
    QList<Recording> rest;
    rest.reserve(m_recordings.size());
    for (const Recording &r : std::as_const(m_recordings))
        if (r.id != recording.id)
            rest.append(r);
    if (rest.size() != m_recordings.size())
        setRecordings(rest);
    m_pendingDelete.reset();
    setShowDeleteConfirm(false);
}

void NimboLibrary::removeFromDisk(const Recording &recording)
{
    const QFileInfo file(recording.id);
    const QString parentPath = file.absolutePath();
    const QString parentName = QFileInfo(parentPath).fileName();
    const bool staging = parentName.startsWith(QLatin1String("floopcall"))
        || parentName.startsWith(QLatin1String("flooproom"));
    if (staging) {
        const QFileInfo parent(parentPath);
        if (parent.isSymLink()) {
            // The link goes; whatever it points at stays.
            QFile::remove(parentPath);
            return;
        }
        const QString canonicalRoot = QFileInfo(m_root).canonicalFilePath();
        const QString canonicalParent = parent.canonicalFilePath();
        if (parent.isDir() && !canonicalRoot.isEmpty()
            && canonicalParent.startsWith(canonicalRoot + QLatin1Char('/'))) {
            QDir(parentPath).removeRecursively();
            return;
        }
        // A staging folder reached from outside the library: only the recording goes.
    }
    QFile::remove(recording.id);
    // The recovery's mark beside it would tell of a recording no longer there.
    if (recording.recovered)
        QFile::remove(parentPath + QLatin1Char('/') + QFile::decodeName(RecordingRecovery::recoveredMarkName(QFile::encodeName(file.fileName()))));
    // A call film's sound is part of the one recording: it goes with the film.
    if (recording.soundURL)
        QFile::remove(recording.soundURL->toLocalFile());
}

void NimboLibrary::openInFinder() { QDesktopServices::openUrl(QUrl::fromLocalFile(m_root)); }

void NimboLibrary::setRecordings(const QList<Recording> &recordings)
{
    QList<Recording> old = std::exchange(m_recordings, recordings);
    emit recordingsChanged();
    // The views have moved to the new list by now: the old one goes here.
    releaseOffThread(std::move(old));
}

QList<NimboLibrary::Recording> NimboLibrary::withoutDeletedSince(QList<Recording> list, quint64 scanStarted) const
{
    for (const auto &[scansAtDelete, id] : m_deletedWhileScanning)
        if (scansAtDelete >= scanStarted)
            list.removeIf([&id = id](const Recording &r) { return r.id == id; });
    return list;
}

void NimboLibrary::addPart(quint64 scan, const QList<Recording> &part)
{
    if (m_scanned || scan != m_showsPartsOf || part.isEmpty())
        return;
    // The first scan began before any delete.
    const QList<Recording> found = withoutDeletedSince(part, 0);
    // Both newest first: merged, the list stays newest first.
    QList<Recording> merged;
    merged.reserve(m_recordings.size() + found.size());
    std::merge(m_recordings.cbegin(), m_recordings.cend(), found.cbegin(), found.cend(), std::back_inserter(merged),
               [](const Recording &a, const Recording &b) { return a.date > b.date; });
    setRecordings(merged);
}

void NimboLibrary::releaseOffThread(QList<Recording> rows)
{
    if (rows.isEmpty())
        return;
    scanPool()->start([rows = std::move(rows)]() mutable { rows = QList<Recording>(); });
}

void NimboLibrary::setShowDeleteConfirm(bool show)
{
    m_showDeleteConfirm = show;
    emit showDeleteConfirmChanged();
}
