#include "CallRecordingController.h"
#include "FakeCallPage.h"
#include "Paths.h"
#include "RecentRecordingList.h"
#include "SfuRoomManager.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QtTest>
#include <memory>

namespace {
constexpr int kRate = 48000;

CallRecordingController::Timing fastTiming()
{
    CallRecordingController::Timing t;
    t.recordingTickMs = 20;
    t.finishDelayMs = 50;
    t.audioWaitMs = 50;
    return t;
}

// Seconds of sound in a saved WAV (16-bit mono).
double wavSeconds(const QString &path) { return double(QFileInfo(path).size() - 44) / (2.0 * kRate); }
} // namespace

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
        CallRecordingController call(fastTiming());
        FakeCallPage page;
        SfuRoomManager roomModel;
        roomModel.jsStopRecording = [] {};
        const auto piece = [&](qint64 second) {
            const QByteArray samples = beepSamples(second * kRate, kRate);
            if (room)
                roomModel.handleSfuEvent(QStringLiteral("recordingSound"),
                                         QJsonObject{{QStringLiteral("at"), second * kRate},
                                                     {QStringLiteral("rate"), kRate},
                                                     {QStringLiteral("data"), QString::fromLatin1(samples.toBase64())}});
            else
                call.handleRecordingSound(page.soundPiece(second * kRate, samples), page.page);
        };
        if (room) {
            roomModel.createRoom(SfuRoomMode::voice);
            roomModel.handleSfuEvent(QStringLiteral("recordingStarted"), {});
        } else {
            call.startRecording(RecordingMode::audioOnly, nullptr, page.hooks());
        }
        for (qint64 s = 0; s < 3; ++s)
            piece(s);
        // Written before the disk fills.
        QTest::qWait(500);
        if (room)
            roomModel.stopRecording();
        else
            call.stopRecording(nullptr, page.hooks());
        QVERIFY(SmallDisk::fill(Paths::recordings() + QStringLiteral("/filler")));
        piece(3);
        if (room) {
            roomModel.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("streamed"), true}});
            QTRY_VERIFY_WITH_TIMEOUT(!roomModel.isRecordingPending(), 20000);
        } else {
            call.handleRecordingComplete(page.handOverStreamed(4 * kRate), page.page);
            QTRY_VERIFY_WITH_TIMEOUT(!call.isFinishing(), 20000);
        }
        const RecordingOutcome outcome = room ? roomModel.postOutcome() : call.recordingOutcome();
        const QString said = room ? roomModel.postStatus() : call.recordingStatus();
        const QString saved = (room ? roomModel.savedRecordingPath() : call.savedRecordingPath()).value_or(QString());
        qInfo("%s: %s; %s", room ? "room" : "call", qPrintable(said), qPrintable(saved));
        QCOMPARE(outcome.kind, RecordingOutcome::Kind::diskFull);
        QCOMPARE(outcome.severity(), RecordingOutcome::Severity::failure);
        QVERIFY2(QFileInfo(saved).isFile(), qPrintable(saved));
        const double onDisk = wavSeconds(saved);
        QVERIFY2(std::abs(onDisk - outcome.keptUntilMs / 1000.0) <= 0.5,
                 qPrintable(QString::asprintf("kept until %lld ms, %.2f s on disk", outcome.keptUntilMs, onDisk)));
        QVERIFY(onDisk >= 2.5 && onDisk < 4);
    }

private:
    std::unique_ptr<TestHome> m_home;
};

QTEST_MAIN(TestLatePiece)
#include "tst_late_piece.moc"
