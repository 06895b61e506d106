/*
 * Runs NimboLibrary and RecordingScanner against real files written below the recordings root and
 * checks the list, the signals and what is left on disk. A typical test writes files with touch,
 * constructs a library, which starts its first scan by itself, waits in scanned for the scan to
 * end, then looks up entries by path with find. Files must exist before the scan that is to list
 * them; later ones need loadRecordings and another wait. Results reach the test through the event
 * loop, so nothing changes in the list while a test merely runs or sleeps. Two tests are
 * table-driven, with paths in their rows relative to the root or to the home folder.
 */
#include "NimboLibrary.h"
#include "Paths.h"
#include "RecordingScanner.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <dirent.h>

namespace {
// Writes a file and creates its parent folders first, so a test can name a deep path directly. An
// existing file is truncated, which lets a test replace a transcript. A failed open marks the test
// as failed and leaves only this function.
void touch(const QString &path, const QByteArray &bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Looks a recording up by id, which is the full path of its media file. The pointer refers into
// the list passed in, so it holds only while that list lives and is not changed; copy the
// recording if it must outlast a delete or a rescan.
const Recording *find(const QList<Recording> &list, const QString &path)
{
    for (const Recording &r : list)
        if (r.id == path)
            return &r;
    return nullptr;
}

QStringList ids(const QList<Recording> &list)
{
    QStringList out;
    for (const Recording &r : list)
        out.append(r.id);
    return out;
}

// Raw directory order, which the scan keeps for equal dates.
QStringList listingOrder(const QString &dir)
{
    QStringList out;
    if (DIR *d = opendir(QFile::encodeName(dir).constData())) {
        // The entries "." and ".." come along too. They do no harm, because callers only compare
        // the positions of two names.
        while (const dirent *e = readdir(d))
            out.append(QFile::decodeName(e->d_name));
        closedir(d);
    }
    return out;
}

// Waits up to five seconds for the running scan to end and returns false on a timeout. The spy
// sees only signals sent after it is made, so call this right after the constructor or
// loadRecordings, before anything else runs the event loop.
bool scanned(NimboLibrary &library)
{
    QSignalSpy done(&library, &NimboLibrary::scanFinished);
    return done.wait(5000);
}
} // namespace

// Qt Test calls init before and cleanup after each test function, and for table-driven tests
// around each row. The _data functions run once, ahead of init for their rows, so m_root cannot be
// relied on there; this is why the rows hold relative paths.
class TestLibrary : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void titlesAndFiles_data();
    void titlesAndFiles();
    void newestFirstAndStable();
    void missingRootCreatedAndUnreadableRootKeepsList();
    void scanLeavesGlobalPoolFree();
    void largeFolderArrivesInBatches();
    void transcript();
    void deleteConfirmation();
    void deleteRules_data();
    void deleteRules();

private:
    // Held by pointer so that each test can drop the old home and get a new one; files left by one
    // row cannot show up in the next.
    std::unique_ptr<TestHome> m_home;
    QString m_root;
};

void TestLibrary::init()
{
    // The home has to be in place before the path is asked for: m_root is used as a folder below
    // QDir::homePath().
    m_home = std::make_unique<TestHome>();
    m_root = Paths::recordings();
}

void TestLibrary::cleanup() { m_home.reset(); }

void TestLibrary::titlesAndFiles_data()
{
    QTest::addColumn<QStringList>("files");   // created under the root
    QTest::addColumn<QString>("target");      // the file looked at
    QTest::addColumn<QString>("title");       // empty: not listed
    QTest::addColumn<QString>("folder");      // expected folderURL, relative; empty: none
    QTest::addColumn<QString>("thumbnail");   // expected thumbnailURL, relative; empty: none
    QTest::addColumn<bool>("transcript");

    // Expected titles are built from the scanner's own prefixes, so rewording a prefix does not
    // break the rows. The test body checks separately that the words Call, Room and Nimbo still
    // occur.
    const QString call = RecordingScanner::callPrefix;
    const QString room = RecordingScanner::roomPrefix;
    const QString agent = RecordingScanner::agentPrefix;
    const QString motif = RecordingScanner::motifPrefix;

    QTest::newRow("call folder") << QStringList{"calls/call_2026-01-01_10-00-00/video.mp4",
                                                "calls/call_2026-01-01_10-00-00/thumbnail.jpg"}
                                 << "calls/call_2026-01-01_10-00-00/video.mp4"
                                 << call + "call_2026-01-01_10-00-00" << "calls/call_2026-01-01_10-00-00"
                                 << "calls/call_2026-01-01_10-00-00/thumbnail.jpg" << false;
    // An empty title ends the test after the check that the target is missing, so the folder,
    // thumbnail and transcript values of such a row are not looked at.
    QTest::newRow("thumbnail itself not listed")
        << QStringList{"calls/call_1/video.mp4", "calls/call_1/thumbnail.jpg"} << "calls/call_1/thumbnail.jpg" << ""
        << "" << "" << false;
    // A call folder holding its film is one recording: its audio.wav is the film's sound.
    QTest::newRow("call film's sound not listed apart")
        << QStringList{"calls/call_2/video.mp4", "calls/call_2/audio.wav", "calls/call_2/thumbnail.jpg"}
        << "calls/call_2/audio.wav" << "" << "" << "" << false;
    QTest::newRow("call film with its sound")
        << QStringList{"calls/call_2/video.mp4", "calls/call_2/audio.wav", "calls/call_2/thumbnail.jpg"}
        << "calls/call_2/video.mp4" << call + "call_2" << "calls/call_2" << "calls/call_2/thumbnail.jpg" << false;
    // The call rule goes by the folder's name and not only by the calls folder: call_4 lies
    // directly in the root and its sound is still left out.
    QTest::newRow("call_ folder in the root, its film's sound")
        << QStringList{"call_4/video.mp4", "call_4/audio.wav"} << "call_4/audio.wav" << "" << "" << "" << false;
    QTest::newRow("call folder with only its sound")
        << QStringList{"calls/call_3/audio.wav", "calls/call_3/thumbnail.jpg"} << "calls/call_3/audio.wav"
        << call + "call_3" << "calls/call_3" << "calls/call_3/thumbnail.jpg" << false;
    // Only call folders join film and sound. Here both would get the title of room_x, and the
    // sound stays an entry of its own.
    QTest::newRow("film and sound outside a call folder")
        << QStringList{"rooms/room_x/video.mp4", "rooms/room_x/audio.wav"} << "rooms/room_x/audio.wav"
        << room + "room_x" << "rooms/room_x" << "" << false;
    QTest::newRow("loose call file") << QStringList{"calls/clip.mov"} << "calls/clip.mov" << call + "clip" << ""
                                     << "" << false;
    // The file name alone is enough for a call title, wherever the file lies. There is no
    // folderURL, as misc is not a recording's own folder.
    QTest::newRow("call_ file elsewhere") << QStringList{"misc/call_7.wav"} << "misc/call_7.wav" << call + "call_7"
                                          << "" << "" << false;
    QTest::newRow("room file") << QStringList{"rooms/room_abc.wav"} << "rooms/room_abc.wav" << room + "room_abc" << ""
                               << "" << false;
    QTest::newRow("room folder, png thumbnail, transcript")
        << QStringList{"rooms/room_x/video.webm", "rooms/room_x/thumbnail.png", "rooms/room_x/transcript.txt"}
        << "rooms/room_x/video.webm" << room + "room_x" << "rooms/room_x" << "rooms/room_x/thumbnail.png" << true;
    // The thumbnail is found beside the film even though folder a gives no folderURL; the two are
    // decided apart.
    QTest::newRow("jpg thumbnail wins over png")
        << QStringList{"a/v.mp4", "a/thumbnail.png", "a/thumbnail.jpg"} << "a/v.mp4" << motif + "v" << ""
        << "a/thumbnail.jpg" << false;
    QTest::newRow("agent folder") << QStringList{"nimbo/nimbo-2026-01-01_10-00-00.wav"}
                                  << "nimbo/nimbo-2026-01-01_10-00-00.wav" << agent + "nimbo-2026-01-01_10-00-00"
                                  << "" << "" << false;
    QTest::newRow("any file in nimbo") << QStringList{"nimbo/take.m4a"} << "nimbo/take.m4a" << agent + "take" << ""
                                       << "" << false;
    // A nimbo- folder counts as the recording's folder, but the title comes from the file:
    // clip.mp4 gives "clip" behind the motif prefix, not the agent one.
    QTest::newRow("nimbo- folder") << QStringList{"nimbo/nimbo-run/clip.mp4", "nimbo/nimbo-run/transcript.txt"}
                                   << "nimbo/nimbo-run/clip.mp4" << motif + "clip" << "nimbo/nimbo-run" << "" << true;
    QTest::newRow("loose in root") << QStringList{"voice.m4a"} << "voice.m4a" << motif + "voice" << "" << "" << false;
    QTest::newRow("upper-case extension") << QStringList{"CLIP.MP4"} << "CLIP.MP4" << motif + "CLIP" << "" << ""
                                          << false;
    // Only the last suffix is cut off, and its case does not matter: a.b.Wav becomes a.b.
    QTest::newRow("dotted name") << QStringList{"a.b.Wav"} << "a.b.Wav" << motif + "a.b" << "" << "" << false;
    QTest::newRow("mp3 not listed") << QStringList{"song.mp3"} << "song.mp3" << "" << "" << "" << false;
    QTest::newRow("m4v not listed") << QStringList{"clip.m4v"} << "clip.m4v" << "" << "" << "" << false;
    // This row and the next fix the depth limit: a/b/two.wav is listed, a/b/c/three.wav is not.
    QTest::newRow("two folders down") << QStringList{"a/b/two.wav"} << "a/b/two.wav" << motif + "two" << "" << ""
                                      << false;
    QTest::newRow("three folders down") << QStringList{"a/b/c/three.wav"} << "a/b/c/three.wav" << "" << "" << ""
                                        << false;
}

void TestLibrary::titlesAndFiles()
{
    QFETCH(QStringList, files);
    QFETCH(QString, target);
    QFETCH(QString, title);
    QFETCH(QString, folder);
    QFETCH(QString, thumbnail);
    QFETCH(bool, transcript);
    for (const QString &f : files)
        touch(m_root + QLatin1Char('/') + f, "text");

    NimboLibrary library(m_root);
    QVERIFY(scanned(library));
    const Recording *r = find(library.recordings(), m_root + QLatin1Char('/') + target);
    if (title.isEmpty()) {
        QVERIFY(!r);
        return;
    }
    // On failure the message shows the ids that were listed, which tells a wrong path from an
    // empty scan.
    QVERIFY2(r, qPrintable(ids(library.recordings()).join(QLatin1Char(' '))));
    QCOMPARE(r->filename, title);
    QCOMPARE(r->url, QUrl::fromLocalFile(r->id));
    QCOMPARE(r->duration, 0.0);
    // Turns a relative path from the row into the expected URL, and an empty one into an empty
    // optional, so "none" is compared as a missing value and not as a URL of the root.
    auto rel = [&](const QString &p) { return p.isEmpty() ? std::optional<QUrl>() : QUrl::fromLocalFile(m_root + '/' + p); };
    QCOMPARE(r->folderURL, rel(folder));
    QCOMPARE(r->thumbnailURL, rel(thumbnail));
    QCOMPARE(r->transcriptURL.has_value(), transcript);
    // The title check above uses the prefix constants on both sides and would pass with any text
    // in them. The file names in the rows have these words in lower case only, so a capitalised
    // match must come from the prefix.
    QVERIFY(title.contains(QLatin1String("Call")) || title.contains(QLatin1String("Room"))
            || title.contains(QLatin1String("Nimbo")) || title.startsWith(RecordingScanner::motifPrefix));
}

void TestLibrary::newestFirstAndStable()
{
    // Files made in quick succession often share a time stamp; those made after a
    // pause must come out ahead.
    for (int i = 0; i < 6; ++i)
        touch(m_root + QStringLiteral("/burst%1.wav").arg(i));
    // The pauses are meant to give later.wav and the film time stamps of their own, so that the
    // first two places are certain while the burst files may tie.
    QThread::msleep(30);
    touch(m_root + QStringLiteral("/later.wav"));
    QThread::msleep(30);
    touch(m_root + QStringLiteral("/calls/call_9/video.mp4"));

    NimboLibrary library(m_root);
    QVERIFY(scanned(library));
    const QList<Recording> &list = library.recordings();
    QCOMPARE(list.size(), 8);
    QCOMPARE(list.at(0).id, m_root + QStringLiteral("/calls/call_9/video.mp4"));
    QCOMPARE(list.at(1).id, m_root + QStringLiteral("/later.wav"));
    // Equal dates must keep the order in which the directory names its entries, so that order is
    // read here independently. It holds only names directly in the root, which is enough for the
    // burst files.
    const QStringList order = listingOrder(m_root);
    for (int i = 1; i < list.size(); ++i) {
        QVERIFY(list.at(i - 1).date >= list.at(i).date);
        if (list.at(i - 1).date == list.at(i).date)
            QVERIFY(order.indexOf(QFileInfo(list.at(i - 1).id).fileName())
                    < order.indexOf(QFileInfo(list.at(i).id).fileName()));
    }
    // Dated by the file, not by the scan.
    QVERIFY(list.last().date <= QFileInfo(list.last().id).lastModified().addMSecs(1));
    // The line above bounds the oldest date from one side; this one rules out a date far in the
    // past.
    QVERIFY(list.last().date.secsTo(QDateTime::currentDateTime()) < 60);
}

void TestLibrary::missingRootCreatedAndUnreadableRootKeepsList()
{
    QVERIFY(!QFileInfo::exists(m_root));
    const QString root = NimboLibrary::floopRoot();
    QCOMPARE(root, QDir::homePath() + QStringLiteral("/Downloads/floop-grip"));
    QVERIFY(QFileInfo(root).isDir());
    // floopRoot has just created the folder. It is removed again so that the checks below show the
    // constructor making both the root and its nimbo folder.
    QDir(root).removeRecursively();

    NimboLibrary library(root);
    QVERIFY(QFileInfo(root + QStringLiteral("/nimbo")).isDir());
    QVERIFY(scanned(library));
    QVERIFY(library.recordings().isEmpty());

    touch(root + QStringLiteral("/nimbo/a.wav"));
    // a.wav was written after the first scan had ended, so it takes a new scan to list it.
    library.loadRecordings();
    QVERIFY(scanned(library));
    QCOMPARE(library.recordings().size(), 1);

    // The root turns into something that cannot be listed: the list stays.
    QVERIFY(QDir(QDir::homePath()).rename(QStringLiteral("Downloads/floop-grip"), QStringLiteral("moved")));
    // The path now names a plain file, so it exists but has no entries to read.
    touch(root, "not a folder");
    QSignalSpy changed(&library, &NimboLibrary::recordingsChanged);
    library.loadRecordings();
    // scanFinished still comes when the root cannot be listed, so waiting for it does not hang;
    // only recordingsChanged stays away.
    QVERIFY(scanned(library));
    QCOMPARE(changed.size(), 0);
    QCOMPARE(library.recordings().size(), 1);
}

// Qt paints large areas in slices on the global pool and waits for them on the
// GUI thread: a scan queued there holds every repaint until it ends, and one
// queued behind busy work does not start at all.
void TestLibrary::scanLeavesGlobalPoolFree()
{
    touch(m_root + QStringLiteral("/nimbo/a.wav"));
    QThreadPool *global = QThreadPool::globalInstance();
    QSemaphore held;
    // Frees the blocked workers on every way out, including an early return from a failed check.
    // It is declared after the semaphore and so destroyed before it, and it waits for the pool
    // because the tasks still refer to that semaphore.
    struct Release {
        QSemaphore &held;
        QThreadPool *pool;
        int count;
        ~Release()
        {
            held.release(count);
            pool->waitForDone();
        }
    } release{held, global, global->maxThreadCount()};
    // One blocked task for each thread the pool may have leaves none free, so a scan queued on the
    // global pool could not start and the wait below would run out.
    for (int i = 0; i < release.count; ++i)
        global->start([&held] { held.acquire(); });

    NimboLibrary library(m_root);
    QSignalSpy done(&library, &NimboLibrary::scanFinished);
    QVERIFY(done.wait(30000));
    QCOMPARE(library.recordings().size(), 1);
}

// A library of thousands arrives in batches while it is scanned: the first
// ones long before the last, together the whole list, each newest first; the
// library shows them before its scan has ended and the finished list replaces
// them.
void TestLibrary::largeFolderArrivesInBatches()
{
    const int count = 2000;
    for (int i = 0; i < count; ++i)
        touch(m_root + QStringLiteral("/calls/call_%1/video.mp4").arg(i, 4, 10, QLatin1Char('0')));
    touch(m_root + QStringLiteral("/quick.wav"));

    QList<QList<Recording>> batches;
    // Calls the scanner directly, without the library, to see the batches themselves. The whole
    // list is returned as well, so the two can be compared.
    const std::optional<QList<Recording>> all =
        RecordingScanner::scan(m_root, [&](QList<Recording> batch) { batches.append(std::move(batch)); });
    QVERIFY(all);
    QCOMPARE(all->size(), count + 1);
    QVERIFY2(batches.size() > 1, qPrintable(QString::number(batches.size())));
    // With 2000 films the first batch must hold fewer than 500, so a scan that gathers nearly
    // everything before its first delivery fails.
    QVERIFY2(batches.first().size() < count / 4, qPrintable(QString::number(batches.first().size())));
    QStringList delivered;
    for (const QList<Recording> &batch : std::as_const(batches)) {
        for (qsizetype i = 1; i < batch.size(); ++i)
            QVERIFY(batch.at(i - 1).date >= batch.at(i).date);
        delivered += ids(batch);
    }
    // Order is promised within a batch but not from one batch to the next, so both id lists are
    // sorted before comparing. A recording missing or delivered twice still shows up as a
    // difference.
    delivered.sort();
    QStringList whole = ids(*all);
    whole.sort();
    QCOMPARE(delivered, whole);
    // Without a receiver the scan is the same.
    QCOMPARE(ids(*RecordingScanner::scan(m_root)), ids(*all));

    NimboLibrary library(m_root);
    QList<qsizetype> sizesBeforeTheEnd;
    bool finished = false;
    QObject alive; // dies before the locals its connections capture
    connect(&library, &NimboLibrary::recordingsChanged, &alive, [&] {
        // hasScanned is still false while the first scan delivers its batches, so this records
        // only the partial lists and skips the change that brings the finished one.
        if (!library.hasScanned()) {
            QVERIFY(!finished);
            sizesBeforeTheEnd.append(library.recordings().size());
            const QList<Recording> &list = library.recordings();
            for (qsizetype i = 1; i < list.size(); ++i)
                QVERIFY(list.at(i - 1).date >= list.at(i).date);
        }
    });
    QVERIFY(scanned(library));
    finished = true;
    // The first partial list must be neither empty nor complete: between 1 and 1999 recordings.
    QVERIFY2(!sizesBeforeTheEnd.isEmpty() && sizesBeforeTheEnd.first() > 0 && sizesBeforeTheEnd.first() < count,
             qPrintable(QString::number(sizesBeforeTheEnd.size())));
    // Unsorted on purpose: after its scan the library must hold the same order as a direct scan,
    // not just the same entries.
    QCOMPARE(ids(library.recordings()), ids(*all));
    // A rescan shows the list it has until the new one is whole.
    QSignalSpy changed(&library, &NimboLibrary::recordingsChanged);
    library.loadRecordings();
    QVERIFY(scanned(library));
    // One change means the new list came in a single step; batches shown during a rescan would
    // raise the count.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(library.recordings().size(), count + 1);
}

void TestLibrary::transcript()
{
    touch(m_root + QStringLiteral("/nimbo/nimbo-1/a.wav"));
    touch(m_root + QStringLiteral("/nimbo/nimbo-1/transcript.txt"), "bonjour \xc3\xa0 tous");
    touch(m_root + QStringLiteral("/nimbo/nimbo-2/b.wav"));
    // The byte 0xff cannot occur in UTF-8. Such a transcript must read as none at all, not as text
    // with replacement characters, whereas the first file holds a valid two-byte letter.
    touch(m_root + QStringLiteral("/nimbo/nimbo-2/transcript.txt"), "bad \xff bytes");
    touch(m_root + QStringLiteral("/nimbo/c.wav"));
    NimboLibrary library(m_root);
    QVERIFY(scanned(library));
    const auto &list = library.recordings();
    QCOMPARE(find(list, m_root + QStringLiteral("/nimbo/nimbo-1/a.wav"))->transcript(),
             std::optional<QString>(QStringLiteral("bonjour \u00e0 tous")));
    QCOMPARE(find(list, m_root + QStringLiteral("/nimbo/nimbo-2/b.wav"))->transcript(), std::nullopt);
    QCOMPARE(find(list, m_root + QStringLiteral("/nimbo/c.wav"))->transcript(), std::nullopt);
    // Read afresh each time.
    touch(m_root + QStringLiteral("/nimbo/nimbo-1/transcript.txt"), "changed");
    // No scan has run since the file was rewritten, and the same list entry returns the new text.
    QCOMPARE(find(list, m_root + QStringLiteral("/nimbo/nimbo-1/a.wav"))->transcript(),
             std::optional<QString>(QStringLiteral("changed")));
}

void TestLibrary::deleteConfirmation()
{
    touch(m_root + QStringLiteral("/a.wav"));
    touch(m_root + QStringLiteral("/b.wav"));
    NimboLibrary library(m_root);
    QVERIFY(scanned(library));
    QCOMPARE(library.recordings().size(), 2);
    // Copies, not pointers into the list: a and b are used after deletes and rescans have changed
    // it.
    const Recording a = *find(library.recordings(), m_root + QStringLiteral("/a.wav"));
    const Recording b = *find(library.recordings(), m_root + QStringLiteral("/b.wav"));

    QSignalSpy confirm(&library, &NimboLibrary::showDeleteConfirmChanged);
    library.confirmDelete(); // nothing pending
    QCOMPARE(confirm.size(), 0);
    QCOMPARE(library.recordings().size(), 2);

    library.requestDelete(a);
    library.requestDelete(b); // replaces the pending one
    QVERIFY(library.showDeleteConfirm());
    QCOMPARE(library.pendingDelete()->id, b.id);
    library.cancelDelete();
    QVERIFY(!library.showDeleteConfirm());
    QVERIFY(!library.pendingDelete());
    QVERIFY(QFile::exists(b.id));

    // A file already gone still leaves the list.
    QFile::remove(a.id);
    library.requestDelete(a);
    library.confirmDelete();
    QCOMPARE(ids(library.recordings()), QStringList{b.id});
    QVERIFY(!library.showDeleteConfirm());
    QVERIFY(!library.pendingDelete());

    // A scan that listed the folder before a delete and answers after it does
    // not bring the deleted recording back; what else it found stays.
    const QString c = m_root + QStringLiteral("/c.wav");
    touch(c);
    // The spy is made before the scan starts and serves for both waits below; each wait needs a
    // further signal and is not satisfied by one already counted.
    QSignalSpy finished(&library, &NimboLibrary::scanFinished);
    library.loadRecordings();
    // Sleeping does not run the event loop, so the result cannot be taken in before the delete
    // below. Waiting with a spy here would let it in and the case would not be tested.
    QThread::msleep(1500); // the scan lists meanwhile; its answer waits for this thread
    library.requestDelete(b);
    library.confirmDelete();
    QVERIFY(!QFile::exists(b.id));
    QVERIFY(finished.wait(30000));
    // c was written after the first scan, so its presence proves that the late answer was used and
    // only b was taken out of it.
    QCOMPARE(ids(library.recordings()), QStringList{c});
    library.loadRecordings();
    QVERIFY(finished.wait(30000));
    // A scan begun after the delete agrees with the filtered list.
    QCOMPARE(ids(library.recordings()), QStringList{c});
}

void TestLibrary::deleteRules_data()
{
    QTest::addColumn<QStringList>("files");   // under the home folder
    // The target is stored in the link as written and resolves from the folder holding the link:
    // ../../elsewhere in Downloads/floop-grip leads to elsewhere in the home folder.
    QTest::addColumn<QStringList>("links");   // "link=target" pairs, relative to the home folder
    QTest::addColumn<QString>("target");      // the recording deleted, relative to the home folder
    QTest::addColumn<QStringList>("gone");    // paths that must no longer exist (links are not followed)
    QTest::addColumn<QStringList>("kept");    // paths that must remain

    const QString r = QStringLiteral("Downloads/floop-grip/");
    QTest::newRow("media file in a call folder")
        << QStringList{r + "calls/call_1/video.mp4", r + "calls/call_1/thumbnail.jpg"} << QStringList()
        << r + "calls/call_1/video.mp4" << QStringList{r + "calls/call_1/video.mp4"}
        << QStringList{r + "calls/call_1/thumbnail.jpg"};
    QTest::newRow("call film takes its sound along")
        << QStringList{r + "calls/call_2/video.mp4", r + "calls/call_2/audio.wav", r + "calls/call_2/thumbnail.jpg"}
        << QStringList() << r + "calls/call_2/video.mp4"
        << QStringList{r + "calls/call_2/video.mp4", r + "calls/call_2/audio.wav"}
        << QStringList{r + "calls/call_2/thumbnail.jpg"};
    // The mark is the film's name with a dot before it and .recovered behind it. The mark of
    // video-2.mp4 belongs to another film and stays.
    QTest::newRow("a recovered film takes its mark along")
        << QStringList{r + "calls/call_4/video.mp4", r + "calls/call_4/.video.mp4.recovered",
                       r + "calls/call_4/.video-2.mp4.recovered"}
        << QStringList() << r + "calls/call_4/video.mp4"
        << QStringList{r + "calls/call_4/video.mp4", r + "calls/call_4/.video.mp4.recovered"}
        << QStringList{r + "calls/call_4/.video-2.mp4.recovered"};
    QTest::newRow("call folder's sound alone")
        << QStringList{r + "calls/call_3/audio.wav", r + "calls/call_3/thumbnail.jpg"} << QStringList()
        << r + "calls/call_3/audio.wav" << QStringList{r + "calls/call_3/audio.wav"}
        << QStringList{r + "calls/call_3/thumbnail.jpg"};
    QTest::newRow("film and sound outside a call folder")
        << QStringList{r + "a/video.mp4", r + "a/audio.wav"} << QStringList() << r + "a/video.mp4"
        << QStringList{r + "a/video.mp4"} << QStringList{r + "a/audio.wav"};
    QTest::newRow("staging folder goes whole")
        << QStringList{r + "floopcall_1/video.mp4", r + "floopcall_1/thumbnail.jpg", r + "other.wav"} << QStringList()
        << r + "floopcall_1/video.mp4" << QStringList{r + "floopcall_1"} << QStringList{r + "other.wav"};
    // Only the staging folder itself goes; its parent rooms stays, even though it is empty
    // afterwards.
    QTest::newRow("room staging folder one level down")
        << QStringList{r + "rooms/flooproom_2/video.mp4"} << QStringList() << r + "rooms/flooproom_2/video.mp4"
        << QStringList{r + "rooms/flooproom_2"} << QStringList{r + "rooms"};
    // Deleting removes the link and must not go through it: the film and the notes in the real
    // folder both stay.
    QTest::newRow("staging folder that is a link")
        << QStringList{"elsewhere/video.mp4", "elsewhere/notes.txt"} << QStringList{r + "floopcall_l=../../elsewhere"}
        << r + "floopcall_l/video.mp4" << QStringList{r + "floopcall_l"}
        << QStringList{"elsewhere/video.mp4", "elsewhere/notes.txt"};
    // The name is that of a staging folder, but calls is a link, so the folder really lies outside
    // the root. Only the film goes; the folder and the notes in it remain.
    QTest::newRow("staging folder outside the root")
        << QStringList{"elsewhere/floopcall_o/video.mp4", "elsewhere/floopcall_o/notes.txt"}
        << QStringList{r + "calls=../../elsewhere"} << r + "calls/floopcall_o/video.mp4"
        << QStringList{"elsewhere/floopcall_o/video.mp4"} << QStringList{"elsewhere/floopcall_o/notes.txt"};
}

void TestLibrary::deleteRules()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, links);
    QFETCH(QString, target);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, kept);
    const QString home = QDir::homePath() + QLatin1Char('/');
    // In the row whose staging folder is a link, no file is made below the root, so the root must
    // be created here or the link would have no folder to lie in.
    QDir().mkpath(m_root);
    for (const QString &f : files)
        touch(home + f);
    for (const QString &l : links) {
        const QStringList parts = l.split(QLatin1Char('='));
        QVERIFY(QFile::link(parts.at(1), home + parts.at(0)));
    }
    NimboLibrary library(m_root);
    QVERIFY(scanned(library));
    const Recording *r = find(library.recordings(), home + target);
    QVERIFY2(r, qPrintable(ids(library.recordings()).join(QLatin1Char(' '))));
    // Taken before the delete, since r points into a list that is about to shrink. A sound deleted
    // along with its call film was not listed, so the count drops by one there too.
    const int before = library.recordings().size();
    library.requestDelete(*r);
    library.confirmDelete();
    QCOMPARE(library.recordings().size(), before - 1);
    for (const QString &g : gone) {
        const QFileInfo info(home + g);
        // exists follows a link and is false for one whose target is missing, so isSymLink is
        // asked as well to catch a link left behind.
        QVERIFY2(!info.exists() && !info.isSymLink(), qPrintable(g));
    }
    for (const QString &k : kept)
        QVERIFY2(QFileInfo::exists(home + k), qPrintable(k));
}

// Supplies main with the application object whose event loop the waits need. The moc file is
// included below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestLibrary)
#include "tst_library.moc"
