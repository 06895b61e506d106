#include "FakeRecordingPage.h"
#include "Paths.h"
#include "RecentRecordingList.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>
#include <memory>

// The page hands its last piece over after the Stop, and the disk takes it
// no more: the call and the room both end in the same outcome, a full disk
// and the time kept (the sound on disk), not a recording saved as if whole.
class TestLatePiece : public QObject {
    Q_OBJECT
private slots:
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void aPieceFailingAfterTheStopIsSaid_data()
    {
        QTest::addColumn<bool>("room");
        QTest::newRow("call") << false;
        QTest::newRow("room") << true;
    }
    void aPieceFailingAfterTheStopIsSaid()
    {
        QFETCH(bool, room);
        QVERIFY(QDir().mkpath(Paths::recordings()));
        SmallDisk disk(Paths::recordings(), 2);
        if (!disk.mounted())
            QSKIP("mounting the small disk the recording fills needs root");
        QVERIFY(QDir().mkpath(RecentRecordingList::callsDirectory()));
        QVERIFY(QDir().mkpath(Paths::recordings() + QStringLiteral("/rooms")));
        FakeRecordingPage a(room);
        a.start();
        for (qint64 s = 0; s < 3; ++s)
            a.second(s);
        // Written before the disk fills.
        QTest::qWait(500);
        a.stop();
        QVERIFY(SmallDisk::fill(Paths::recordings() + QStringLiteral("/filler")));
        a.second(3);
        a.handOver(4 * FakeRecordingPage::rate);
        if (room)
            QTRY_VERIFY_WITH_TIMEOUT(!a.roomModel.isRecordingPending(), 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!a.call.isFinishing(), 20000);
        const RecordingOutcome outcome = a.outcome();
        const QString saved = a.saved();
        qInfo("%s: %s; %s", room ? "room" : "call", qPrintable(a.said()), qPrintable(saved));
        QCOMPARE(outcome.kind, RecordingOutcome::Kind::diskFull);
        QCOMPARE(outcome.severity(), RecordingOutcome::Severity::failure);
        QVERIFY2(QFileInfo(saved).isFile(), qPrintable(saved));
        const double onDisk = wavFileSeconds(saved);
        QVERIFY2(std::abs(onDisk - outcome.keptUntilMs / 1000.0) <= 0.5,
                 qPrintable(QString::asprintf("kept until %lld ms, %.2f s on disk", outcome.keptUntilMs, onDisk)));
        QVERIFY(onDisk >= 2.5 && onDisk < 4);
    }

private:
    std::unique_ptr<TestHome> m_home;
};

QTEST_MAIN(TestLatePiece)
#include "tst_late_piece.moc"
