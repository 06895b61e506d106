#include "AudioRecorder.h"
#include "QtAudioInputBackend.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/prctl.h>

// Records from a private sound server whose only microphone is a 440 Hz sine
// source, through the real QtMultimedia backend.
class TestAudioCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void capturesSineSource();

private:
    void stopServer();
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/pa-XXXXXX")};
    QProcess m_server;
};

void TestAudioCapture::initTestCase()
{
    const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (pulseaudio.isEmpty())
        QSKIP("pulseaudio is not installed: the real capture path cannot be tried here");
    QVERIFY(m_runtime.isValid());
    const QString socket = m_runtime.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_runtime.path());
    env.insert(QStringLiteral("HOME"), m_runtime.path());
    m_server.setProcessEnvironment(env);
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    // The server dies with this process even when the test itself crashes.
    m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_server.start(pulseaudio,
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                    QStringLiteral("--log-target=stderr"), QStringLiteral("-L"), QStringLiteral("module-null-sink"),
                    QStringLiteral("-L"), QStringLiteral("module-sine-source rate=48000 frequency=440"),
                    QStringLiteral("-L"),
                    QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    QVERIFY2(m_server.waitForStarted(5000), qPrintable(m_server.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(socket) || m_server.state() == QProcess::NotRunning,
                              "the sound server did not open its socket", 10000);
    QVERIFY2(m_server.state() == QProcess::Running, m_server.readAll().constData());
    // Only now: the media integration reads this when it first connects.
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
}

void TestAudioCapture::stopServer()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(3000)) {
        m_server.kill();
        m_server.waitForFinished(3000);
    }
}

void TestAudioCapture::cleanupTestCase() { stopServer(); }

void TestAudioCapture::capturesSineSource()
{
    auto backend = std::make_shared<QtAudioInputBackend>();
    AudioRecorder::Timing timing;
    timing.waveformMs = 50;
    auto recorder = std::make_unique<AudioRecorder>(backend, timing);

    recorder->refreshDevices();
    const auto devices = recorder->availableDevices();
    QVERIFY2(!devices.isEmpty(), "no input device on the private sound server");
    QVERIFY(recorder->selectedDeviceID() != 0);
    QCOMPARE(recorder->selectedDeviceID(), backend->defaultInputDevice());
    // Numbers are stable: the same device gives the same number every time.
    QCOMPARE(backend->inputDevices(), devices);

    recorder->startRecording();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 10000);
    QVERIFY2(recorder->statusMessage().endsWith(QStringLiteral("(48000Hz)")),
             qPrintable(recorder->statusMessage()));

    // The sine source starts a little late; a 0.5 amplitude sine has a level near 0.35.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->currentLevel() > 0.2f, 15000);
    QVERIFY(recorder->currentLevel() < 0.5f);
    QVERIFY(recorder->totalFrameCount() >= AudioRecorder::tapBufferSize);
    QVERIFY(!recorder->waveformLevels().isEmpty());
    const auto buffers = recorder->getLastBuffers(0.05);
    QVERIFY(buffers && !buffers->isEmpty());
    QCOMPARE(buffers->last().buffer.frameLength, AudioRecorder::tapBufferSize);

    recorder->stopRecording();
    QCOMPARE(recorder->statusMessage(), QStringLiteral("Stopped"));
    const qint64 frames = recorder->totalFrameCount();
    QTest::qWait(300);
    QCOMPARE(recorder->totalFrameCount(), frames); // nothing arrives after the stop
    recorder.reset();
}

QTEST_GUILESS_MAIN(TestAudioCapture)
#include "tst_audiocapture.moc"
