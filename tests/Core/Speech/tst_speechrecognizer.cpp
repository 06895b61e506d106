#include "SpeechRecognizer.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Recognises speech that espeak-ng says into a WAV file, through the packaged
// English model.
class TestSpeechRecognizer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void transcribesSpokenWav_data();
    void transcribesSpokenWav();
    void wordTimesSpanPauses();
    void decodesTo16kMono();
    void failsOnNonAudio();
    void missingModelIsReported();

private:
    QString speak(const QString &text, const QString &name);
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
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return path;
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

QTEST_GUILESS_MAIN(TestSpeechRecognizer)
#include "tst_speechrecognizer.moc"
