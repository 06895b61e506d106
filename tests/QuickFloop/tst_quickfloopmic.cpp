/*
 * Takes a quick floop from start to saved file with a real sound server and only the keyboard
 * faked, then reads the WAV back. The server has to run before QuickFloop opens the microphone, so
 * it is started before the test and stopped after it. Because the input is a known tone, length,
 * loudness and pitch can be checked from the samples.
 */
#include "Paths.h"
#include "PrivatePulseAudio.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <QtEndian>

// Records a quick floop through QtMultimedia from a private sound server whose
// only microphone is a 440 Hz sine source.
class TestQuickFloopMic : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void recordsTheMicrophoneToWav();

private:
    PrivatePulseAudio m_server;
};

void TestQuickFloopMic::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the real microphone path cannot be tried here");
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
}

void TestQuickFloopMic::cleanupTestCase() { m_server.stop(); }

void TestQuickFloopMic::recordsTheMicrophoneToWav()
{
    // A null audio backend makes QuickFloop use its real one.
    QuickFloop qf(std::make_shared<FakeKeyboardHook>(), nullptr);
    qf.activateNimbo();
    QCOMPARE(qf.phase(), QuickFloop::Phase::recording);
    const QString temp = *qf.outputURL();
    QVERIFY(temp.startsWith(Paths::privateTemp() + QStringLiteral("/quickfloop_")));
    // Long enough for the sine source to be running for a while.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(temp).size() > 44 + 48000 * 2, 15000);
    qf.hud()->panel()->findChild<QPushButton *>(QStringLiteral("sendButton"))->click();
    QCOMPARE(qf.phase(), QuickFloop::Phase::idle); // no uploader

    // The finished recording sits in a folder of its own, and folder and file share one name.
    const QDir nimbo(Paths::recordings() + QStringLiteral("/nimbo"));
    const QStringList folders = nimbo.entryList({QStringLiteral("nimbo-*")}, QDir::Dirs);
    QCOMPARE(folders.size(), 1);
    QFile wav(nimbo.filePath(folders.first() + QLatin1Char('/') + folders.first() + QStringLiteral(".wav")));
    QVERIFY(wav.open(QIODevice::ReadOnly));
    const QByteArray bytes = wav.readAll();
    QCOMPARE(bytes.left(4), QByteArray("RIFF"));
    // Offsets in the 44-byte WAV header: channel count at 22, sample rate at 24, size of the
    // sample data at 40.
    QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 22), quint16(1));
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 24), quint32(48000));
    const quint32 dataBytes = qFromLittleEndian<quint32>(bytes.constData() + 40);
    QCOMPARE(qint64(dataBytes), qint64(bytes.size() - 44));

    // The last half second: a loud 440 Hz tone (zero crossings twice per period).
    const int frames = 24000;
    // The wait above asked for more than 48000 two-byte samples, a full second, so half a second
    // is there to read.
    QVERIFY(int(dataBytes / 2) > frames);
    const char *end = bytes.constData() + bytes.size();
    int peak = 0, crossings = 0;
    qint16 previous = qFromLittleEndian<qint16>(end - 2 * frames);
    for (int i = 1; i < frames; ++i) {
        // With i at 1 this is the second sample of the stretch, and at 23999 the last one in the
        // file.
        const qint16 v = qFromLittleEndian<qint16>(end - 2 * (frames - i));
        // Widened to int first, because -32768 has no positive counterpart in 16 bits.
        peak = std::max(peak, std::abs(int(v)));
        if ((previous < 0) != (v < 0))
            ++crossings;
        previous = v;
    }
    QVERIFY2(peak > 8000, qPrintable(QString::number(peak)));
    // 440 periods a second for half a second, with two crossings each, give 440; counts from 411
    // to 469 pass.
    QVERIFY2(std::abs(crossings - 440) < 30, qPrintable(QString::number(crossings)));
}

QTEST_MAIN(TestQuickFloopMic)
#include "tst_quickfloopmic.moc"
