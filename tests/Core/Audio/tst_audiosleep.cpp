#include "AudioRecorder.h"
#include "FakeAudioBackend.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/prctl.h>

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
    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
};

void TestAudioSleep::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        QSKIP("dbus-daemon is not installed: no private system bus to test with");
    const QString config = m_dir.filePath(QStringLiteral("system.conf"));
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path=" + QFile::encodeName(m_dir.filePath("bus"))
            + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    f.close();
    m_bus.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_bus.start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                         QStringLiteral("--print-address")});
    QVERIFY(m_bus.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine() || m_bus.state() == QProcess::NotRunning, 5000);
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    QVERIFY2(!m_address.isEmpty(), m_bus.readAllStandardError().constData());
    // Before the first use of the system bus in this process.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toUtf8());

    QDBusConnection login1 = QDBusConnection::connectToBus(m_address, QStringLiteral("login1"));
    QVERIFY(login1.isConnected());
    QVERIFY(login1.registerService(QStringLiteral("org.freedesktop.login1")));
}

void TestAudioSleep::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("login1"));
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        if (!m_bus.waitForFinished(3000))
            m_bus.kill();
        m_bus.waitForFinished(3000);
    }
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
