// The recent-recordings list as the running program keeps it: scans off the
// GUI thread, rescans only when the calls folder or what it lists changed.
#include "RecentRecordingList.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <memory>

namespace {
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

bool lists(const RecentRecordingList &list, const QString &path)
{
    const QList<RecentRecording> recent = list.recentRecordings();
    return std::any_of(recent.cbegin(), recent.cend(), [&](const RecentRecording &r) { return r.path == path; });
}
} // namespace

class TestRecentRecordings : public QObject {
    Q_OBJECT
private slots:
    void followsTheFolder();
    void unchangedFolderIsNotRescanned();
    void requestsDuringAScanAreServed();
    void resultAfterTheListDiedIsDropped();
};

// New recordings appear and deleted ones disappear, however they come: a call
// folder made first and its film written into it later, a loose file, a
// folder removed, a film removed from its folder.
void TestRecentRecordings::followsTheFolder()
{
    TestHome home;
    const QString calls = RecentRecordingList::callsDirectory();
    for (int i = 0; i < 12; ++i)
        writeBytes(calls + QStringLiteral("/call_old_%1/video.mp4").arg(i), "old");
    RecentRecordingList list(RecentRecordingList::Timing{20});
    list.startFolderMonitor();
    QTRY_COMPARE(list.recentRecordings().size(), RecentRecordingList::maxRecordings);

    // A call folder whose film is written in place, after the folder and the
    // film's name have been there a while (what was just changed is checked
    // again anyway: file times may miss a second change close to the first).
    const QString folder = RecentRecordingList::makeRecordingFolder();
    const QString film = folder + QStringLiteral("/video.mp4");
    writeBytes(film, "");
    QTest::qWait(3000);
    QVERIFY(!lists(list, film)); // an empty film is no recording
    {
        QFile f(film);
        QVERIFY(f.open(QIODevice::Append));
        f.write("a film");
    }
    QTRY_VERIFY(lists(list, film));
    QCOMPARE(list.recentRecordings().size(), RecentRecordingList::maxRecordings);

    const QString loose = calls + QStringLiteral("/late.m4a");
    writeBytes(loose, "a");
    QTRY_VERIFY(lists(list, loose));

    QVERIFY(QDir(folder).removeRecursively());
    QTRY_VERIFY(!lists(list, film));
    QVERIFY(lists(list, loose));

    const QString listed = list.recentRecordings().constLast().path;
    QVERIFY(listed.endsWith(QStringLiteral("/video.mp4")));
    QVERIFY(QFile::remove(listed));
    QTRY_VERIFY(!lists(list, listed));
    QCOMPARE(list.recentRecordings().size(), RecentRecordingList::maxRecordings);
}

// Checks that find nothing changed scan nothing and publish nothing.
void TestRecentRecordings::unchangedFolderIsNotRescanned()
{
    TestHome home;
    writeBytes(RecentRecordingList::callsDirectory() + QStringLiteral("/call_a/video.mp4"), "a");
    RecentRecordingList list(RecentRecordingList::Timing{10});
    int published = 0;
    QObject alive; // dies before the locals its connections capture
    connect(&list, &RecentRecordingList::recentRecordingsChanged, &alive, [&] { ++published; });
    list.startFolderMonitor();
    QTRY_VERIFY(published >= 1);
    // What was changed just now is rescanned until it has settled.
    QTest::qWait(3000);
    const int settled = published;
    QTest::qWait(500);
    QCOMPARE(published, settled);
}

// A scan asked for while one runs is made after it, so it sees what was
// written meanwhile; a folder that cannot be listed keeps the list.
void TestRecentRecordings::requestsDuringAScanAreServed()
{
    TestHome home;
    RecentRecordingList list;
    int published = 0;
    QObject alive; // dies before the locals its connections capture
    connect(&list, &RecentRecordingList::recentRecordingsChanged, &alive, [&] { ++published; });
    list.scanRecentRecordings();
    writeBytes(RecentRecordingList::callsDirectory() + QStringLiteral("/a.mp4"), "a");
    list.scanRecentRecordings();
    QTRY_VERIFY(!list.isScanning());
    QCOMPARE(list.recentRecordings().size(), 1);
    const int listed = published;
    QVERIFY(listed >= 1);

    QVERIFY(QDir(RecentRecordingList::callsDirectory()).removeRecursively());
    list.scanRecentRecordings();
    QTRY_VERIFY(!list.isScanning());
    QCOMPARE(list.recentRecordings().size(), 1);
    QCOMPARE(published, listed);
}

// The scan holds nothing of the list: a list gone before its scan is in
// leaves nothing behind to be called.
void TestRecentRecordings::resultAfterTheListDiedIsDropped()
{
    TestHome home;
    for (int i = 0; i < 200; ++i)
        writeBytes(RecentRecordingList::callsDirectory() + QStringLiteral("/call_%1/video.mp4").arg(i), "a");
    auto list = std::make_unique<RecentRecordingList>();
    list->scanRecentRecordings();
    list.reset();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QTest::qWait(50);
}

QTEST_MAIN(TestRecentRecordings)
#include "tst_recentrecordings.moc"
