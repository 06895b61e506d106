#include "AudioRecorder.h"
#include "FakeAudioBackend.h"
#include "Settings.h"
#include "TestHome.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <cmath>

namespace {
AudioPcmBuffer block(qint64 frames, int channels, float value, double rate = 48000)
{
    AudioPcmBuffer b;
    b.format = {rate, channels, AudioTapFormat::CommonFormat::Float32, false};
    b.frameLength = frames;
    b.channels.assign(size_t(channels), std::vector<float>(size_t(frames), value));
    return b;
}

AudioRecorder::Timing fastTiming()
{
    AudioRecorder::Timing t;
    t.healthCheckMs = 40;
    t.stallMs = 250;
    t.noMicRetryMs = 40;
    t.micNotReadyRetryMs = 40;
    t.wakeDelayMs = 60;
    t.waveformMs = 10;
    return t;
}
} // namespace

class TestAudioRecorder : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void deviceListAndSelection();
    void idleCallsDoNothing();
    void handOverAndResume();
    void threeOrMoreChannelsTappedAsTwo();
    void formatChangeEmptiesBuffers();
    void rollingBufferTrimmedAtThreeHundredSeconds();
    void levelThresholdAndThrottle();
    void waveformBuckets();
    void waveformKeepsMovingAfterCap();
    void restartAfterStall();
    void engineErrorIsNotRetried();
    void uncopyableBlocksAreDropped();
    void noMicrophoneAndRetry();
    void micNotReadyRetries();
    void sleepAndWake();

private:
    // A monitor recording on a fresh engine.
    void startRecording();

    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<AudioRecorder> m_recorder;
};

void TestAudioRecorder::init()
{
    m_home = std::make_unique<TestHome>();
    m_backend = std::make_shared<FakeAudioBackend>();
    m_backend->devices = {{11, QStringLiteral("Desk Mic")}, {22, QStringLiteral("USB Headset")}};
    m_backend->defaultId = 22;
    m_backend->setFormat(0, {48000, 1});
    m_recorder = std::make_unique<AudioRecorder>(m_backend, fastTiming());
}

void TestAudioRecorder::cleanup()
{
    m_recorder.reset();
    m_backend.reset();
    m_home.reset();
}

void TestAudioRecorder::startRecording()
{
    const int before = m_backend->engineCount();
    m_recorder->startRecording();
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 3000);
    QCOMPARE(m_backend->engineCount(), before + 1);
}

void TestAudioRecorder::deviceListAndSelection()
{
    QVERIFY(m_recorder->availableDevices().isEmpty());
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Starting..."));

    // Nothing chosen: the system default is taken.
    m_recorder->refreshDevices();
    QCOMPARE(m_recorder->availableDevices(), m_backend->devices);
    QCOMPARE(m_recorder->selectedDeviceID(), AudioDeviceID(22));

    // Choosing while idle changes the selection and the setting only.
    m_recorder->selectDevice(11);
    QCOMPARE(m_recorder->selectedDeviceID(), AudioDeviceID(11));
    QCOMPARE(Settings::integer(AudioRecorder::selectedDeviceKey), 11);
    QCOMPARE(m_backend->engineCount(), 0);

    // A listed choice survives a refresh.
    m_recorder->refreshDevices();
    QCOMPARE(m_recorder->selectedDeviceID(), AudioDeviceID(11));

    startRecording();
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Desk Mic (48000Hz)"));
    QCOMPARE(m_backend->lastEngine()->device, AudioDeviceID(11));
    QCOMPARE(m_backend->lastEngine()->bufferSize(), AudioRecorder::tapBufferSize);
    m_recorder->startRecording(); // already recording: no second engine
    QTest::qWait(50);
    QCOMPARE(m_backend->engineCount(), 1);

    // Choosing while recording moves the engine.
    m_recorder->selectDevice(22);
    QVERIFY(!m_backend->engines.first()->running());
    QTRY_COMPARE_WITH_TIMEOUT(m_backend->engineCount(), 2, 3000);
    QTRY_COMPARE(m_recorder->statusMessage(), QStringLiteral("USB Headset (48000Hz)"));
    QCOMPARE(Settings::integer(AudioRecorder::selectedDeviceKey), 22);

    // The chosen device goes away: a configuration change refreshes and falls
    // back to the default input. (A slow health check keeps restarts out of this.)
    m_recorder->stopRecording();
    AudioRecorder::Timing slowCheck = fastTiming();
    slowCheck.healthCheckMs = 60000;
    m_recorder = std::make_unique<AudioRecorder>(m_backend, slowCheck);
    m_recorder->refreshDevices();
    m_recorder->selectDevice(22);
    m_recorder->startMonitoring();
    {
        QMutexLocker lock(&m_backend->mutex);
        m_backend->devices = {{11, QStringLiteral("Desk Mic")}};
        m_backend->defaultId = 11;
    }
    QVERIFY(m_backend->configChanged);
    m_backend->configChanged();
    QTRY_COMPARE(m_recorder->selectedDeviceID(), AudioDeviceID(11));
    QCOMPARE(m_recorder->availableDevices().size(), 1);

    // A start whose choice is not listed names the default.
    m_recorder->selectDevice(99);
    startRecording();
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Default (48000Hz)"));
}

void TestAudioRecorder::idleCallsDoNothing()
{
    QSignalSpy spy(m_recorder.get(), &AudioRecorder::changed);
    m_recorder->stopRecording();
    m_recorder->suspendForSpeech();
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Starting..."));
    QVERIFY(!m_recorder->wasRecordingBeforeSpeech);
    m_recorder->wasRecordingBeforeSpeech = true; // an earlier hand-over not yet resumed
    m_recorder->suspendForSpeech();
    QVERIFY(m_recorder->wasRecordingBeforeSpeech);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(m_backend->engineCount(), 0);
}

void TestAudioRecorder::handOverAndResume()
{
    m_recorder->refreshDevices();
    startRecording();
    const QString recordingStatus = m_recorder->statusMessage();
    auto first = m_backend->lastEngine();
    for (int i = 0; i < 3; ++i)
        QVERIFY(first->deliver(block(4096, 1, 0.2f)));

    m_recorder->suspendForSpeech();
    QVERIFY(m_recorder->wasRecordingBeforeSpeech);
    QVERIFY(!m_recorder->isRecording());
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Listening for speech..."));
    QCOMPARE(m_recorder->pausedStatusMessage(), recordingStatus);
    QVERIFY(!first->running());
    QVERIFY(!first->hasTap());
    QVERIFY(!first->deliver(block(4096, 1, 0.2f)));

    // The caller's half of the hand-over.
    m_recorder->resumeFromSpeech();
    QVERIFY(!m_recorder->wasRecordingBeforeSpeech);
    QTRY_VERIFY(m_recorder->isRecording());
    QCOMPARE(m_backend->engineCount(), 2);
    // Same format: the audio from before the hand-over is still there.
    QCOMPARE(m_recorder->totalFrameCount(), 3 * 4096);
    QVERIFY(m_backend->lastEngine()->deliver(block(4096, 1, 0.2f)));
    QCOMPARE(m_recorder->totalFrameCount(), 4 * 4096);
    const auto last = m_recorder->getLastBuffers(0.1);
    QVERIFY(last);
    QCOMPARE(last->size(), 2); // 4,800 frames need the two newest blocks
    QCOMPARE(last->last().time, 0);

    // Resuming without a hand-over starts nothing.
    m_recorder->resumeFromSpeech();
    QTest::qWait(30);
    QCOMPARE(m_backend->engineCount(), 2);
}

void TestAudioRecorder::threeOrMoreChannelsTappedAsTwo()
{
    m_backend->setFormat(0, {44100, 4, AudioTapFormat::CommonFormat::Float32, false});
    startRecording();
    auto engine = m_backend->lastEngine();
    const AudioTapFormat tap = engine->tapFormat();
    QCOMPARE(tap.channelCount, 2);
    QCOMPARE(tap.sampleRate, 44100.0);
    QVERIFY(tap.commonFormat == AudioTapFormat::CommonFormat::Float32);
    QVERIFY(!tap.interleaved);
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Default (44100Hz)")); // nothing listed yet

    // A four-channel block is kept as its first two channels.
    QVERIFY(engine->deliver(block(1024, 4, 0.3f, 44100)));
    const auto kept = m_recorder->getLastBuffers(1);
    QVERIFY(kept && kept->size() == 1);
    QCOMPARE(int(kept->first().buffer.channels.size()), 2);
    QCOMPARE(kept->first().buffer.format.channelCount, 2);

    // One or two channels are tapped as the hardware offers them.
    QCOMPARE(AudioRecorder::tapFormatFor({16000, 1}).channelCount, 1);
    QCOMPARE(AudioRecorder::tapFormatFor({16000, 2}).channelCount, 2);
    QCOMPARE(AudioRecorder::tapFormatFor({96000, 8}).channelCount, 2);
}

void TestAudioRecorder::formatChangeEmptiesBuffers()
{
    startRecording();
    for (int i = 0; i < 20; ++i)
        QVERIFY(m_backend->lastEngine()->deliver(block(4096, 1, 0.5f)));
    QTRY_VERIFY(!m_recorder->waveformLevels().isEmpty());
    QTRY_COMPARE(m_recorder->bufferDurationSeconds(), 1);
    m_recorder->stopRecording();
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Stopped"));
    QCOMPARE(m_recorder->totalFrameCount(), 20 * 4096); // a stop keeps the buffer

    m_backend->setFormat(0, {44100, 1});
    startRecording();
    QCOMPARE(m_recorder->totalFrameCount(), 0);
    QCOMPARE(m_recorder->rawLevelCount(), 0);
    QVERIFY(m_recorder->waveformLevels().isEmpty());
    QCOMPARE(m_recorder->bufferDurationSeconds(), 0);
    QCOMPARE(m_recorder->inputFormat()->sampleRate, 44100.0);

    // Levels arriving after the reset are published again.
    for (int i = 0; i < 3; ++i)
        QVERIFY(m_backend->lastEngine()->deliver(block(4096, 1, 0.25f, 44100)));
    QTRY_COMPARE(m_recorder->waveformLevels().size(), 3);
}

void TestAudioRecorder::rollingBufferTrimmedAtThreeHundredSeconds()
{
    // 1,000 Hz keeps the test small: the limit is 300,000 frames.
    m_backend->setFormat(0, {1000, 1});
    startRecording();
    auto engine = m_backend->lastEngine();
    // The blocks come from another thread while the main thread publishes.
    QThread *audio = QThread::create([engine] {
        for (int i = 0; i < 100; ++i)
            engine->deliver(block(4096, 1, 0.1f, 1000));
    });
    audio->start();
    QTRY_VERIFY_WITH_TIMEOUT(audio->isFinished(), 5000);
    delete audio;
    const qint64 total = m_recorder->totalFrameCount();
    QVERIFY2(total <= 300000 && total > 300000 - 4096, qPrintable(QString::number(total)));
    QCOMPARE(total, qint64(m_recorder->bufferCount()) * 4096);
    QTRY_COMPARE(m_recorder->bufferDurationSeconds(), int(total / 1000));
    QCOMPARE(m_recorder->rawLevelCount(), 100);
}

void TestAudioRecorder::levelThresholdAndThrottle()
{
    startRecording();
    auto engine = m_backend->lastEngine();

    QCOMPARE(AudioRecorder::computeRMS(block(100, 1, -0.5f)), 0.5f);
    QCOMPARE(AudioRecorder::computeRMS(block(0, 1, 0.5f)), 0.0f);
    AudioPcmBuffer wave = block(4, 2, 0);
    wave.channels[0] = {0.3f, -0.3f, 0.4f, -0.4f}; // only the first channel counts
    wave.channels[1] = {1, 1, 1, 1};
    QCOMPARE(AudioRecorder::computeRMS(wave), float(std::sqrt((0.09 + 0.09 + 0.16 + 0.16) / 4)));

    QVERIFY(engine->deliver(block(4096, 1, 0.5f)));
    QTRY_COMPARE(m_recorder->currentLevel(), 0.5f);
    QVERIFY(engine->deliver(block(4096, 1, 0.504f))); // a change of 0.005 or less does not move it
    QTest::qWait(60);
    QCOMPARE(m_recorder->currentLevel(), 0.5f);
    QVERIFY(engine->deliver(block(4096, 1, 0.004f))); // below the threshold: stored as silence
    QTRY_COMPARE(m_recorder->currentLevel(), 0.0f);
    // The waveform was filled once when empty and waits for 12 new levels.
    QCOMPARE(m_recorder->waveformLevels(), QList<float>{0.5f});
    for (int i = 0; i < 9; ++i) // 11 new since the last publication
        QVERIFY(engine->deliver(block(4096, 1, 0.25f)));
    QTest::qWait(60);
    QCOMPARE(m_recorder->waveformLevels(), QList<float>{0.5f});
    QVERIFY(engine->deliver(block(4096, 1, 0.25f)));
    QTRY_COMPARE(m_recorder->waveformLevels().size(), 13);
    QCOMPARE(m_recorder->waveformLevels().mid(0, 4), (QList<float>{0.5f, 0.504f, 0.0f, 0.25f}));
}

void TestAudioRecorder::waveformBuckets()
{
    QList<float> short_;
    for (int i = 0; i < 299; ++i)
        short_.append(float(i));
    QCOMPARE(AudioRecorder::waveformPoints(short_), short_);

    QList<float> full;
    for (int i = 0; i < 1080; ++i)
        full.append(float(i));
    const QList<float> points = AudioRecorder::waveformPoints(full);
    QCOMPARE(points.size(), 300);
    // Bucket i covers floor(3.6 i) up to floor(3.6 (i + 1)): its maximum is the last index.
    QCOMPARE(points[0], 2.0f);
    QCOMPARE(points[1], 6.0f);
    QCOMPARE(points[2], 9.0f);
    QCOMPARE(points[4], 17.0f);
    QCOMPARE(points[299], 1079.0f);
    // The largest level of a bucket wins wherever it sits.
    full[3] = 5000;
    QCOMPARE(AudioRecorder::waveformPoints(full)[1], 5000.0f);
}

void TestAudioRecorder::waveformKeepsMovingAfterCap()
{
    startRecording();
    auto engine = m_backend->lastEngine();
    for (int i = 0; i < 1100; ++i)
        QVERIFY(engine->deliver(block(16, 1, 0.1f)));
    QCOMPARE(m_recorder->rawLevelCount(), AudioRecorder::maxRawLevels);
    QTRY_COMPARE(m_recorder->waveformLevels().size(), 300);
    QTRY_COMPARE(m_recorder->waveformLevels().last(), 0.1f);

    // The list is full and stays at 1,080 entries; new levels still reach the waveform.
    for (int i = 0; i < 24; ++i)
        QVERIFY(engine->deliver(block(16, 1, 0.9f)));
    QCOMPARE(m_recorder->rawLevelCount(), AudioRecorder::maxRawLevels);
    QTRY_COMPARE(m_recorder->waveformLevels().last(), 0.9f);
    QTRY_COMPARE(m_recorder->currentLevel(), 0.9f);
}

void TestAudioRecorder::restartAfterStall()
{
    m_recorder->startMonitoring();
    startRecording();
    auto first = m_backend->lastEngine();
    QVERIFY(first->deliver(block(4096, 1, 0.2f)));
    QStringList statuses;
    QObject alive; // dies before the locals its connections capture
    connect(m_recorder.get(), &AudioRecorder::changed, &alive,
            [&] { statuses.append(m_recorder->statusMessage()); });

    // No block for longer than the stall limit: the health check starts a new engine.
    QTRY_VERIFY_WITH_TIMEOUT(m_backend->engineCount() >= 2, 3000);
    QVERIFY(statuses.contains(QStringLiteral("Engine stalled, restarting...")));
    QVERIFY(!first->running());
    // Feed whichever engine runs; once blocks flow the monitor is left alone.
    for (int i = 0; i < 10; ++i) {
        m_backend->lastEngine()->deliver(block(256, 1, 0.2f));
        QTest::qWait(40);
    }
    QVERIFY(m_recorder->isRecording());
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("USB Headset (48000Hz)"));
    const int engines = m_backend->engineCount();
    for (int i = 0; i < 10; ++i) {
        m_backend->lastEngine()->deliver(block(256, 1, 0.2f));
        QTest::qWait(40);
    }
    QCOMPARE(m_backend->engineCount(), engines);
}

void TestAudioRecorder::engineErrorIsNotRetried()
{
    m_recorder->startMonitoring();
    m_backend->startError = QStringLiteral("device busy");
    m_recorder->startRecording();
    QTRY_COMPARE(m_recorder->statusMessage(), QStringLiteral("Engine error: device busy"));
    QVERIFY(!m_recorder->isRecording());
    QTest::qWait(400); // well past the stall limit
    QCOMPARE(m_backend->engineCount(), 1);
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Engine error: device busy"));

    m_backend->startError.reset(); // a later start works
    m_recorder->startRecording();
    QTRY_VERIFY(m_recorder->isRecording());
}

void TestAudioRecorder::uncopyableBlocksAreDropped()
{
    startRecording();
    auto engine = m_backend->lastEngine();
    AudioPcmBuffer wrongType = block(4096, 1, 0.5f);
    wrongType.format.commonFormat = AudioTapFormat::CommonFormat::Int16;
    AudioPcmBuffer shortChannel = block(4096, 1, 0.5f);
    shortChannel.channels[0].resize(100);
    AudioPcmBuffer noChannels = block(4096, 1, 0.5f);
    noChannels.channels.clear();
    for (const auto &b : {wrongType, shortChannel, noChannels})
        QVERIFY(engine->deliver(b));
    QCOMPARE(m_recorder->totalFrameCount(), 0);
    QCOMPARE(m_recorder->rawLevelCount(), 0);
}

void TestAudioRecorder::noMicrophoneAndRetry()
{
    m_backend->setMicrophone(false);
    m_recorder->startRecording();
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("No microphone found"));
    m_recorder->startRecording(); // a second start does not add a second retry loop
    QTest::qWait(150);
    QCOMPARE(m_backend->engineCount(), 0);
    QVERIFY(!m_recorder->isRecording());

    m_backend->setMicrophone(true);
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 3000);
    QTest::qWait(150);
    QCOMPARE(m_backend->engineCount(), 1);
}

void TestAudioRecorder::micNotReadyRetries()
{
    m_backend->setFormat(0, {0, 1});
    m_recorder->startRecording();
    QTRY_COMPARE(m_recorder->statusMessage(), QStringLiteral("Mic not ready, retrying..."));
    QTRY_VERIFY(m_backend->engineCount() >= 2); // each retry meets the same format again
    QVERIFY(!m_recorder->isRecording());
    m_backend->setFormat(0, {16000, 1});
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), 3000);
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Default (16000Hz)"));
}

void TestAudioRecorder::sleepAndWake()
{
    // Asleep while idle: the wake does nothing.
    m_recorder->handleSleep();
    m_recorder->handleWake();
    QTest::qWait(150);
    QCOMPARE(m_backend->engineCount(), 0);
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Starting..."));

    startRecording();
    m_recorder->handleSleep();
    QVERIFY(!m_recorder->isRecording());
    QVERIFY(!m_backend->lastEngine()->running());
    QCOMPARE(m_recorder->statusMessage(), QStringLiteral("Sleeping..."));

    QStringList statuses;
    QObject alive; // dies before the locals its connections capture
    connect(m_recorder.get(), &AudioRecorder::changed, &alive,
            [&] { statuses.append(m_recorder->statusMessage()); });
    QElapsedTimer sinceWake;
    sinceWake.start();
    m_recorder->handleWake();
    QTRY_VERIFY(m_recorder->isRecording());
    QVERIFY(sinceWake.elapsed() >= fastTiming().wakeDelayMs); // not before the wake delay
    QCOMPARE(m_backend->engineCount(), 2);
    QVERIFY(statuses.contains(QStringLiteral("Waking up...")));
    QVERIFY(!m_recorder->availableDevices().isEmpty()); // the wake refreshed the list
}

QTEST_GUILESS_MAIN(TestAudioRecorder)
#include "tst_audiorecorder.moc"
