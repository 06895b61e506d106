// The one WAV header every writer of the program makes and the recovery reads
// back: what it states, what it refuses, and that no bytes make its reader
// misbehave.
#include "WavHeader.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

class TestWavHeader : public QObject {
    Q_OBJECT
private slots:
    void madeHeaderReadsBack_data();
    void madeHeaderReadsBack();
    void otherBytesAreNoHeader_data();
    void otherBytesAreNoHeader();
    void anyBytesAreReadSafely();
    void sizesAreSetInPlace();
};

void TestWavHeader::madeHeaderReadsBack_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<qint64>("frames");
    QTest::addColumn<quint32>("data"); // the data size stated
    QTest::newRow("empty") << 48000 << 1 << qint64(0) << quint32(0);
    QTest::newRow("a second, mono") << 48000 << 1 << qint64(48000) << quint32(96000);
    QTest::newRow("stereo") << 44100 << 2 << qint64(10) << quint32(40);
    // Past 4 GB the largest whole number of frames is said.
    QTest::newRow("past 4 GB, mono") << 48000 << 1 << qint64(3) * 1000 * 1000 * 1000 << quint32(4294967258u);
    QTest::newRow("past 4 GB, stereo") << 48000 << 2 << qint64(3) * 1000 * 1000 * 1000 << quint32(4294967256u);
}

void TestWavHeader::madeHeaderReadsBack()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(qint64, frames);
    QFETCH(quint32, data);
    const QByteArray h = WavHeader::make(rate, frames, channels);
    QCOMPARE(h.size(), WavHeader::size);
    QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 40), data);
    QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 4), data + 36);
    QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 28), quint32(rate * channels * 2));
    const std::optional<WavHeader::Format> format = WavHeader::read(h.constData(), h.size());
    QVERIFY(format);
    QCOMPARE(format->rate, rate);
    QCOMPARE(format->channels, channels);
    QVERIFY(!WavHeader::read(h.constData(), h.size() - 1));
}

void TestWavHeader::otherBytesAreNoHeader_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<QByteArray>("bytes"); // written over a good header at `at`
    QTest::newRow("not RIFF") << 0 << QByteArray("RIFX");
    QTest::newRow("not WAVE") << 8 << QByteArray("AVI ");
    QTest::newRow("a longer fmt chunk") << 16 << QByteArray("\x12\0\0\0", 4);
    QTest::newRow("float samples") << 20 << QByteArray("\x03\0", 2);
    QTest::newRow("no channels") << 22 << QByteArray("\0\0", 2);
    QTest::newRow("a thousand channels") << 22 << QByteArray("\xe8\x03", 2);
    QTest::newRow("no rate") << 24 << QByteArray("\0\0\0\0", 4);
    QTest::newRow("a block of another size") << 32 << QByteArray("\x04\0", 2);
    QTest::newRow("8-bit samples") << 34 << QByteArray("\x08\0", 2);
    QTest::newRow("another chunk before the data") << 36 << QByteArray("LIST");
}

void TestWavHeader::otherBytesAreNoHeader()
{
    QFETCH(int, at);
    QFETCH(QByteArray, bytes);
    QByteArray h = WavHeader::make(48000, 100);
    h.replace(at, bytes.size(), bytes);
    QVERIFY(!WavHeader::read(h.constData(), h.size()));
}

// Read from files anyone may have put in the recordings folder: whatever they
// hold, the reader looks at its 44 bytes and no further, and what it accepts
// is a format a writer can make.
void TestWavHeader::anyBytesAreReadSafely()
{
    QRandomGenerator random(71);
    const QByteArray good = WavHeader::make(48000, 1000);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        QByteArray h = good;
        // Some of a good header changed, or nothing of one.
        const int changes = i % 2 ? 1 + int(random.bounded(4)) : WavHeader::size;
        for (int c = 0; c < changes; ++c)
            h[int(random.bounded(WavHeader::size))] = char(random.bounded(256));
        const std::optional<WavHeader::Format> format = WavHeader::read(h.constData(), h.size());
        if (!format)
            continue;
        ++accepted;
        QVERIFY(format->rate > 0 && format->channels > 0 && format->blockAlign() == format->channels * 2);
        QVERIFY(WavHeader::dataBytes(*format, qint64(1) << 40) % quint32(format->blockAlign()) == 0);
    }
    QVERIFY(accepted > 0);
    QVERIFY(!WavHeader::read(nullptr, 44));
}

void TestWavHeader::sizesAreSetInPlace()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("sound.wav")));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const QByteArray h = WavHeader::make(48000, 0, 2);
    QCOMPARE(::write(fd, h.constData(), size_t(h.size())), ssize_t(h.size()));
    QVERIFY(WavHeader::setFrames(fd, {48000, 2}, 25));
    ::close(fd);
    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), WavHeader::make(48000, 25, 2));
}

QTEST_GUILESS_MAIN(TestWavHeader)
#include "tst_wav_header.moc"
