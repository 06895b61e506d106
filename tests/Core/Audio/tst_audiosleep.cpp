/*
 * Takes an AudioRecorder with a fake audio backend through a sleep and a wake announced over
 * D-Bus, and checks that recording stops, the status follows and recording starts again.
 */
#include "AudioRecorder.h"
#include "FakeAudioBackend.h"
#include "FakeSleepNotifier.h"

#include <QDBusConnection>
#include <QTest>

// Sleep and wake notices arrive as login1's PrepareForSleep on the system bus;
// here a private bus stands in for it, and the test speaks for login1.
class TestAudioSleep : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void prepareForSleepStopsAndRestarts();

private:
    FakeSleepNotifier m_login1;
};

void TestAudioSleep::initTestCase()
{
    if (PrivateDBus::executable().isEmpty())
        QSKIP("dbus-daemon is not installed: no private system bus to test with");
    QString error;
    QVERIFY2(m_login1.start(&error), qPrintable(error));
}

void TestAudioSleep::cleanupTestCase() { m_login1.stop(); }

void TestAudioSleep::prepareForSleepStopsAndRestarts()
{
    auto backend = std::make_shared<FakeAudioBackend>();
    AudioRecorder::Timing timing;
    // A short delay lets the restart fall well inside the five seconds that QTRY_VERIFY waits by
    // default.
    timing.wakeDelayMs = 50;
    AudioRecorder recorder(backend, timing);
    recorder.startMonitoring();
    QVERIFY(QDBusConnection::systemBus().isConnected());

    recorder.startRecording();
    QTRY_VERIFY(recorder.isRecording());
    QVERIFY(m_login1.announce(true));
    QTRY_COMPARE(recorder.statusMessage(), QStringLiteral("Sleeping..."));
    QVERIFY(!recorder.isRecording());
    QVERIFY(!backend->lastEngine()->running());

    QVERIFY(m_login1.announce(false));
    QTRY_VERIFY(recorder.isRecording());
    // One engine comes from the first start and one from the wake, so 2 means the stopped engine
    // was replaced and the wake led to a single restart.
    QCOMPARE(backend->engineCount(), 2);
}

QTEST_GUILESS_MAIN(TestAudioSleep)
#include "tst_audiosleep.moc"
