#include "AudioRecorder.h"
#include "PrivatePulseAudio.h"
#include "QtAudioInputBackend.h"

#include <QTest>

// Records from a private sound server whose only microphone is a 440 Hz sine
// source, through the real QtMultimedia backend.
class TestAudioCapture : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void capturesSineSource();

private:
    PrivatePulseAudio m_server;
};

void TestAudioCapture::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the real capture path cannot be tried here");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
}

void TestAudioCapture::cleanupTestCase() { m_server.stop(); }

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
