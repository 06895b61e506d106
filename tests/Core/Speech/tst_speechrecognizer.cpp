#include "SpeechRecognizer.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstring>

// Recognises speech that espeak-ng says into a WAV file, through the packaged
// English model. A faint noise floor (about 30 dB below the speech) is mixed in,
// as any microphone has one: around pure digital silence the recogniser does far
// worse on synthetic speech than on a real recording.
class TestSpeechRecognizer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void transcribesSpokenWav_data();
    void transcribesSpokenWav();
    void wordTimesSpanPauses();
    void piecesSharedOutKeepOrderAndTimes();
    void workersOnlyWhereTheyGain_data();
    void workersOnlyWhereTheyGain();
    void piecesCutAtPausesOverNoise_data();
    void piecesCutAtPausesOverNoise();
    void quietLeadInKeepsWordTimes();
    void decodesTo16kMono();
    void failsOnNonAudio();
    void missingModelIsReported();
    void transcriberFailureIsReported_data();
    void transcriberFailureIsReported();

private:
    QString speak(const QString &text, const QString &name);
    static bool addNoiseFloor(const QString &wav);
    static bool withQuietAround(const QString &wav, const QString &out, double seconds);
    QTemporaryDir m_dir;
    QString m_espeak;
};

void TestSpeechRecognizer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (!SpeechRecognizer().isAvailable())
        QSKIP("the pocketsphinx en-us model is not installed");
}

QString TestSpeechRecognizer::speak(const QString &text, const QString &name)
{
    if (m_espeak.isEmpty())
        return {};
    const QString path = m_dir.filePath(name);
    QProcess p;
    p.start(m_espeak, {QStringLiteral("-m"), QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"),
                       QStringLiteral("140"), QStringLiteral("-w"), path, text});
    if (!p.waitForFinished(20000) || p.exitCode() != 0 || !addNoiseFloor(path))
        return {};
    return path;
}

// White noise 30 dB below the speech's level, from a fixed seed; the speech is
// espeak-ng's 16-bit mono WAV with its 44-byte header.
bool TestSpeechRecognizer::addNoiseFloor(const QString &wav)
{
    QFile f(wav);
    if (!f.open(QIODevice::ReadWrite) || f.size() <= 44)
        return false;
    QByteArray bytes = f.readAll();
    auto *samples = reinterpret_cast<qint16 *>(bytes.data() + 44);
    const qsizetype count = (bytes.size() - 44) / 2;
    double power = 0;
    qsizetype voiced = 0;
    for (qsizetype i = 0; i < count; ++i)
        if (samples[i] != 0) {
            power += double(samples[i]) * samples[i];
            ++voiced;
        }
    const double noiseRms = std::sqrt(power / double(std::max<qsizetype>(voiced, 1))) / std::pow(10.0, 30.0 / 20.0);
    QRandomGenerator noise(11);
    for (qsizetype i = 0; i < count; ++i) {
        const double n = (noise.generateDouble() * 2 - 1) * noiseRms * std::sqrt(3.0);
        samples[i] = qint16(std::clamp(std::lround(samples[i] + n), -32768L, 32767L));
    }
    return f.seek(0) && f.write(bytes) == bytes.size();
}

// A copy of a 16-bit mono WAV (44-byte header) with `seconds` of faint noise
// before and after it.
bool TestSpeechRecognizer::withQuietAround(const QString &wav, const QString &out, double seconds)
{
    QFile in(wav);
    if (!in.open(QIODevice::ReadOnly) || in.size() <= 44)
        return false;
    QByteArray bytes = in.readAll();
    quint32 rate = 0;
    std::memcpy(&rate, bytes.constData() + 24, 4);
    QByteArray quiet(qsizetype(seconds * rate) * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(quiet.data());
    QRandomGenerator noise(13);
    for (qsizetype i = 0; i < quiet.size() / 2; ++i)
        samples[i] = qint16(noise.bounded(-40, 41));
    bytes = bytes.left(44) + quiet + bytes.mid(44) + quiet;
    const quint32 data = quint32(bytes.size() - 44), riff = data + 36;
    std::memcpy(bytes.data() + 4, &riff, 4);
    std::memcpy(bytes.data() + 40, &data, 4);
    QFile f(out);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

void TestSpeechRecognizer::transcribesSpokenWav_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expectedWords");
    // Synthetic speech is hard for a general model: the rows hold words it
    // reliably finds in these sentences.
    QTest::newRow("short sentence") << QStringLiteral("hello world") << QStringList{QStringLiteral("world")};
    QTest::newRow("request") << QStringLiteral("i would like a cup of coffee")
                             << QStringList{QStringLiteral("would"), QStringLiteral("like")};
}

void TestSpeechRecognizer::transcribesSpokenWav()
{
    if (m_espeak.isEmpty())
        QSKIP("espeak-ng is not installed: no speech to recognise");
    QFETCH(QString, text);
    QFETCH(QStringList, expectedWords);
    const QString wav = speak(text, QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_') + ".wav");
    QVERIFY(!wav.isEmpty());

    QString error;
    const auto result = SpeechRecognizer().recognizeFile(wav, &error);
    QVERIFY2(result, qPrintable(error));
    for (const QString &w : expectedWords)
        QVERIFY2(result->transcript.split(' ').contains(w), qPrintable(result->transcript));
    // One segment per word, in order, inside the audio.
    QCOMPARE(result->segments.size(), result->transcript.split(' ', Qt::SkipEmptyParts).size());
    double last = -1;
    for (const auto &s : result->segments) {
        QVERIFY(s.timestamp >= last);
        QVERIFY(s.duration > 0);
        QVERIFY(!s.text.contains('(') && !s.text.startsWith('<'));
        last = s.timestamp;
    }
}

void TestSpeechRecognizer::wordTimesSpanPauses()
{
    if (m_espeak.isEmpty())
        QSKIP("espeak-ng is not installed: no speech to recognise");
    // Two sentences with a long pause: recognised as two utterances, the second
    // one's words timed from the start of the file.
    const QString wav = speak(QStringLiteral("<speak>i would like a cup of coffee <break time=\"3000ms\"/> "
                                             "i would like a cup of coffee</speak>"),
                              QStringLiteral("pause.wav"));
    QVERIFY(!wav.isEmpty());
    QString error;
    const auto result = SpeechRecognizer().recognizeFile(wav, &error);
    QVERIFY2(result, qPrintable(error));
    QList<double> likes;
    for (const auto &s : result->segments)
        if (s.text == QStringLiteral("like"))
            likes << s.timestamp;
    QVERIFY2(likes.size() == 2, qPrintable(result->transcript));
    QVERIFY2(likes[1] - likes[0] > 3.0, qPrintable(QStringLiteral("%1 %2").arg(likes[0]).arg(likes[1])));
    const double length = double(QFileInfo(wav).size() - 44) / 2 / 22050;
    QVERIFY2(likes[1] < length, qPrintable(QStringLiteral("%1 %2 %3").arg(likes[0]).arg(likes[1]).arg(length)));
}

void TestSpeechRecognizer::piecesSharedOutKeepOrderAndTimes()
{
    if (m_espeak.isEmpty())
        QSKIP("espeak-ng is not installed: no speech to recognise");
    // Four sentences cut into four pieces at their pauses: one decoder takes
    // them in turn, three workers share them out (each taking the longest piece
    // left). Both give the same words in the file's order at the same place in
    // the file: a piece's words do not depend on which worker took it, nor on
    // what it heard before.
    const QString sentence = QStringLiteral("i would like a cup of coffee");
    const QString pause = QStringLiteral(" <break time=\"2000ms\"/> ");
    const QString wav = speak(QStringLiteral("<speak>") + sentence + pause + sentence + pause + sentence + pause
                                  + sentence + QStringLiteral("</speak>"),
                              QStringLiteral("four.wav"));
    QVERIFY(!wav.isEmpty());
    const auto likes = [](const SpeechRecognizer::Result &r) {
        QList<double> at;
        for (const auto &s : r.segments)
            if (s.text == QStringLiteral("like"))
                at << s.timestamp;
        return at;
    };
    QString error;
    const auto alone = SpeechRecognizer({}, 1).recognizeFile(wav, &error);
    QVERIFY2(alone, qPrintable(error));
    const auto shared = SpeechRecognizer({}, 3).recognizeFile(wav, &error);
    QVERIFY2(shared, qPrintable(error));
    const QList<double> one = likes(*alone), three = likes(*shared);
    QVERIFY2(one.size() == 4, qPrintable(alone->transcript));
    QVERIFY2(three.size() == 4, qPrintable(shared->transcript));
    for (int i = 1; i < 4; ++i)
        QVERIFY(three[i] - three[i - 1] > 2.0);
    QCOMPARE(shared->transcript, alone->transcript);
    QCOMPARE(shared->segments.size(), alone->segments.size());
    for (qsizetype i = 0; i < shared->segments.size(); ++i) {
        QCOMPARE(shared->segments[i].text, alone->segments[i].text);
        QCOMPARE(shared->segments[i].timestamp, alone->segments[i].timestamp);
        QCOMPARE(shared->segments[i].duration, alone->segments[i].duration);
    }
    double last = -1;
    for (const auto &s : shared->segments) {
        QVERIFY(s.timestamp >= last);
        last = s.timestamp;
    }
    QCOMPARE(shared->transcript.split(' ', Qt::SkipEmptyParts).size(), shared->segments.size());
}

// Each worker builds its own search before it decodes: a short recording is
// done sooner by one than by two building side by side on a 2-core machine.
void TestSpeechRecognizer::workersOnlyWhereTheyGain_data()
{
    QTest::addColumn<int>("cpus");
    QTest::addColumn<double>("voicedSeconds");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("workers");
    QTest::newRow("10 s on 2 cores") << 2 << 10.0 << 6 << 1;
    QTest::newRow("60 s on 2 cores") << 2 << 60.0 << 30 << 2;
    QTest::newRow("60 s on 8 cores") << 8 << 60.0 << 30 << 5;
    QTest::newRow("20 s on 2 cores") << 2 << 20.0 << 12 << 1;
    QTest::newRow("one piece") << 8 << 60.0 << 1 << 1;
    QTest::newRow("one core") << 1 << 600.0 << 200 << 1;
    QTest::newRow("nothing voiced") << 4 << 0.0 << 0 << 1;
}

void TestSpeechRecognizer::workersOnlyWhereTheyGain()
{
    QFETCH(int, cpus);
    QFETCH(double, voicedSeconds);
    QFETCH(int, pieces);
    QFETCH(int, workers);
    QCOMPARE(SpeechRecognizer::workersFor(cpus, voicedSeconds, size_t(pieces)), workers);
}

// Speech-like bursts (a voiced tone whose loudness rises and falls like
// syllables, about -16 dBFS) with pauses of 600 ms, over a steady noise floor as
// a microphone in a room has: the recording is cut at every pause and the pauses
// are left out, whatever the floor, as long as the speech stands well above it.
// A stretch of speech without a pause stays whole.
void TestSpeechRecognizer::piecesCutAtPausesOverNoise_data()
{
    QTest::addColumn<double>("noiseRms");
    QTest::addColumn<int>("bursts");
    QTest::addColumn<double>("burstSeconds");
    QTest::newRow("no noise") << 0.0 << 4 << 1.5;
    QTest::newRow("floor at -50 dBFS") << 100.0 << 4 << 1.5;
    QTest::newRow("floor at -40 dBFS") << 330.0 << 4 << 1.5;
    QTest::newRow("floor at -34 dBFS (18 dB below the speech)") << 650.0 << 4 << 1.5;
    QTest::newRow("no pause over a -34 dBFS floor") << 650.0 << 1 << 6.0;
}

void TestSpeechRecognizer::piecesCutAtPausesOverNoise()
{
    QFETCH(double, noiseRms);
    QFETCH(int, bursts);
    QFETCH(double, burstSeconds);
    constexpr int rate = SpeechRecognizer::sampleRate;
    const auto at = [](double seconds) { return size_t(std::llround(seconds * rate)); };
    const double lead = 0.5, pause = 0.6;
    const size_t total = at(lead * 2 + bursts * burstSeconds + (bursts - 1) * pause);
    std::vector<qint16> samples(total);
    QRandomGenerator noise(7);
    // Uniform noise of RMS r spans +-r*sqrt(3).
    const double spread = noiseRms * std::sqrt(3.0);
    for (size_t i = 0; i < total; ++i)
        samples[i] = qint16(std::lround((noise.generateDouble() * 2 - 1) * spread));
    QList<QPair<size_t, size_t>> spoken;
    for (int b = 0; b < bursts; ++b) {
        const size_t from = at(lead + b * (burstSeconds + pause)), to = from + at(burstSeconds);
        for (size_t i = from; i < to; ++i) {
            const double t = double(i - from) / rate;
            const double envelope = 0.3 + 0.7 * std::abs(std::sin(2 * M_PI * 3 * t));
            const double voice = std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t)
                + 0.3 * std::sin(2 * M_PI * 720 * t);
            samples[i] = qint16(std::clamp(samples[i] + 7000 * envelope * voice, -32768.0, 32767.0));
        }
        spoken.append({from, to});
    }
    const auto pieces = SpeechRecognizer::pieces(samples);
    QCOMPARE(int(pieces.size()), bursts);
    for (int b = 0; b < bursts; ++b) {
        const auto [from, to] = pieces[size_t(b)];
        // Each piece holds its burst and at most a little of the quiet around it.
        QVERIFY2(from <= spoken[b].first && to >= spoken[b].second,
                 qPrintable(QStringLiteral("burst %1 cut short: %2-%3").arg(b).arg(from).arg(to)));
        QVERIFY2(spoken[b].first - from <= at(0.25) && to - spoken[b].second <= at(0.25),
                 qPrintable(QStringLiteral("piece %1 holds its pauses: %2-%3").arg(b).arg(from).arg(to)));
    }
}

void TestSpeechRecognizer::quietLeadInKeepsWordTimes()
{
    if (m_espeak.isEmpty())
        QSKIP("espeak-ng is not installed: no speech to recognise");
    // The quiet before and after speech is not decoded: the words after a long
    // quiet lead-in are found at the same place in the speech, moved by exactly
    // the lead-in's length.
    const QString plain = speak(QStringLiteral("i would like a cup of coffee"), QStringLiteral("plain.wav"));
    QVERIFY(!plain.isEmpty());
    const double leadIn = 2.5;
    const QString late = m_dir.filePath(QStringLiteral("late.wav"));
    QVERIFY(withQuietAround(plain, late, leadIn));
    QString error;
    const auto early = SpeechRecognizer({}, 1).recognizeFile(plain, &error);
    QVERIFY2(early, qPrintable(error));
    const auto delayed = SpeechRecognizer({}, 1).recognizeFile(late, &error);
    QVERIFY2(delayed, qPrintable(error));
    const auto timeOf = [](const SpeechRecognizer::Result &r, const QString &word) {
        for (const auto &s : r.segments)
            if (s.text == word)
                return s.timestamp;
        return -1.0;
    };
    for (const QString &word : {QStringLiteral("would"), QStringLiteral("like")}) {
        const double a = timeOf(*early, word), b = timeOf(*delayed, word);
        QVERIFY2(a >= 0 && b >= 0, qPrintable(early->transcript + QStringLiteral(" / ") + delayed->transcript));
        QVERIFY2(std::abs(b - a - leadIn) <= 0.05, qPrintable(QStringLiteral("%1: %2 %3").arg(word).arg(a).arg(b)));
    }
}

void TestSpeechRecognizer::decodesTo16kMono()
{
    if (m_espeak.isEmpty())
        QSKIP("espeak-ng is not installed");
    const QString wav = speak(QStringLiteral("testing"), QStringLiteral("rate.wav"));
    QVERIFY(!wav.isEmpty());
    // espeak-ng writes 22050 Hz mono 16-bit: the header is 44 bytes.
    const qint64 sourceFrames = (QFileInfo(wav).size() - 44) / 2;
    QString error;
    const auto samples = SpeechRecognizer::decodeTo16kMono(wav, &error);
    QVERIFY2(!samples.empty(), qPrintable(error));
    const double expected = double(sourceFrames) * 16000.0 / 22050.0;
    QVERIFY2(std::abs(double(samples.size()) - expected) < 400, qPrintable(QString::number(samples.size())));
}

void TestSpeechRecognizer::failsOnNonAudio()
{
    const QString path = m_dir.filePath(QStringLiteral("not-audio.wav"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("this is not a wave file at all");
    f.close();
    QString error;
    QVERIFY(!SpeechRecognizer().recognizeFile(path, &error));
    QVERIFY(!error.isEmpty());
    error.clear();
    QVERIFY(!SpeechRecognizer().recognizeFile(m_dir.filePath(QStringLiteral("missing.wav")), &error));
    QVERIFY(!error.isEmpty());
}

void TestSpeechRecognizer::missingModelIsReported()
{
    const SpeechRecognizer r(m_dir.filePath(QStringLiteral("no-model")));
    QVERIFY(!r.isAvailable());
    QString error;
    QVERIFY(!r.recognizeFile(m_dir.filePath(QStringLiteral("x.wav")), &error));
    QVERIFY(error.contains(QStringLiteral("model")));
}

void TestSpeechRecognizer::transcriberFailureIsReported_data()
{
    QTest::addColumn<QByteArray>("script"); // empty: no transcriber at all
    QTest::addColumn<QString>("expected");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("the transcriber is missing: ");
    QTest::newRow("crashes") << QByteArray("kill -SEGV $$\n") << QStringLiteral("the transcriber stopped unexpectedly");
    QTest::newRow("fails") << QByteArray("echo 'the recording holds no audio' >&2\nexit 1\n")
                           << QStringLiteral("the recording holds no audio");
    QTest::newRow("fails silently") << QByteArray("exit 3\n") << QStringLiteral("the transcriber failed (exit code 3)");
    QTest::newRow("garbled answer") << QByteArray("echo '{\"transcript\": '\n")
                                    << QStringLiteral("the transcriber's answer could not be read");
    QTest::newRow("hangs") << QByteArray("exec sleep 60\n") << QStringLiteral("the transcriber did not finish within");
}

// Whatever becomes of the helper, recognition fails with a reason and the
// recording is left as it was.
void TestSpeechRecognizer::transcriberFailureIsReported()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, expected);
    const QString wav = m_dir.filePath(QStringLiteral("kept.wav"));
    {
        QFile f(wav);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4000, 'x'));
    }
    const QString tool = m_dir.filePath(QStringLiteral("tool-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    if (!script.isEmpty()) {
        QFile f(tool);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + script);
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    SpeechRecognizer recognizer;
    recognizer.setTranscriber(tool);
    recognizer.setTiming({300, 0});
    QString error;
    QVERIFY(!recognizer.recognizeFile(wav, &error));
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    QCOMPARE(QFileInfo(wav).size(), 4000);
}

QTEST_GUILESS_MAIN(TestSpeechRecognizer)
#include "tst_speechrecognizer.moc"
