#include "AudioRecorder.h"
#include "FakeAudioBackend.h"
#include "PrivateDBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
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
    void announce(bool sleeping);
    PrivateDBus m_bus;
    QString m_address;
};

void TestAudioSleep::initTestCase()
{
    if (PrivateDBus::executable().isEmpty())
        QSKIP("dbus-daemon is not installed: no private system bus to test with");
    QString error;
    m_address = m_bus.start(QStringLiteral("system"), &error);
    QVERIFY2(!m_address.isEmpty(), qPrintable(error));
    // Before the first use of the system bus in this process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());

    QDBusConnection login1 = QDBusConnection::connectToBus(m_address, QStringLiteral("login1"));
    QVERIFY(login1.isConnected());
    QVERIFY(login1.registerService(QStringLiteral("org.freedesktop.login1")));
}

void TestAudioSleep::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("login1"));
    m_bus.stop();
}

void TestAudioSleep::announce(bool sleeping)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    QVERIFY(QDBusConnection(QStringLiteral("login1")).send(signal));
}

void TestAudioSleep::prepareForSleepStopsAndRestarts()
{
    auto backend = std::make_shared<FakeAudioBackend>();
    AudioRecorder::Timing timing;
    timing.wakeDelayMs = 50;
    AudioRecorder recorder(backend, timing);
    recorder.startMonitoring();
    QVERIFY(QDBusConnection::systemBus().isConnected());

    recorder.startRecording();
    QTRY_VERIFY(recorder.isRecording());
    announce(true);
    QTRY_COMPARE(recorder.statusMessage(), QStringLiteral("Sleeping..."));
    QVERIFY(!recorder.isRecording());
    QVERIFY(!backend->lastEngine()->running());

    announce(false);
    QTRY_VERIFY(recorder.isRecording());
    QCOMPARE(backend->engineCount(), 2);
}

QTEST_GUILESS_MAIN(TestAudioSleep)
#include "tst_audiosleep.moc"
