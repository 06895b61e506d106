#include "PageWav.h"
#include "TestWav.h"

#include <QTest>
#include <QtEndian>
#include <cmath>

namespace {
constexpr int kRate = 48000;

// A page's recording described as stretches: a positive length is the tone
// for that many seconds, a negative one that many seconds of zeros.
QByteArray recording(const QList<double> &stretches, int rate = kRate)
{
    QByteArray pcm;
    qint64 n = 0;
    for (const double s : stretches) {
        const qint64 frames = qint64(std::abs(s) * rate);
        for (qint64 i = 0; i < frames; ++i, ++n) {
            char b[2];
            qToLittleEndian<qint16>(s > 0 ? qint16(8000 * std::sin(2 * M_PI * 440 * double(n) / rate)) : qint16(0), b);
            pcm.append(b, 2);
        }
    }
    return wavFile(pcm, rate);
}
} // namespace

// Sound the engine never got to the page shows as stretches of exact zeros
// past the first sound; the panel says the sound has gaps when they recur.
class TestSoundGaps : public QObject {
    Q_OBJECT
private slots:
    void stretches_data()
    {
        QTest::addColumn<QByteArray>("wav");
        QTest::addColumn<double>("leading");
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("longest");
        QTest::addColumn<bool>("gaps");
        QTest::newRow("whole") << recording({6}) << 0.0 << 0 << 0.0 << false;
        QTest::newRow("the microphone's delay at the start")
            << recording({-3.2, 6}) << 3.2 << 0 << 0.0 << false;
        // What a microphone handing over 2 s at a time left in a page's
        // recording: 0.87 s lost every 1.96 s.
        QTest::newRow("pieces of 2 s")
            << recording({-2.6, 1.2, -0.87, 1.09, -0.87, 1.09, -0.87, 1.09}) << 2.6 << 3 << 0.87 << true;
        QTest::newRow("sound lost up to the end") << recording({1, -0.6, 1, -0.6}) << 0.0 << 2 << 0.6 << true;
        QTest::newRow("muted once") << recording({2, -3, 2}) << 0.0 << 1 << 3.0 << false;
        QTest::newRow("one late buffer") << recording({-3, 4, -0.27, 5}) << 3.0 << 1 << 0.27 << false;
        // Shorter than the stretch asked for: a quiet microphone's zero crossings.
        QTest::newRow("short stretches") << recording({1, -0.05, 1, -0.05, 1}) << 0.0 << 0 << 0.0 << false;
        QTest::newRow("nothing but zeros") << silentWav(5) << 5.0 << 0 << 0.0 << false;
        QTest::newRow("header alone") << wavFile({}, kRate) << 0.0 << 0 << 0.0 << false;
        QTest::newRow("not a WAV") << QByteArray(20000, '\0') << 0.0 << 0 << 0.0 << false;
    }
    void stretches()
    {
        QFETCH(QByteArray, wav);
        QFETCH(double, leading);
        QFETCH(int, count);
        QFETCH(double, longest);
        QFETCH(bool, gaps);
        const PageWav::Dropouts d = PageWav::dropouts(wav, 0.1);
        QVERIFY2(std::abs(d.leading - leading) < 0.001, qPrintable(QString::number(d.leading)));
        QCOMPARE(d.count, count);
        QVERIFY2(std::abs(d.longest - longest) < 0.001, qPrintable(QString::number(d.longest)));
        QCOMPARE(PageWav::hasGaps(wav), gaps);
    }

    // Every channel must be silent: a stereo recording whose one side keeps
    // its sound lost none; the length counts frames, not samples.
    void stereo()
    {
        const qint64 frames = 2 * kRate;
        QByteArray oneSide(int(frames * 4), '\0');
        QByteArray bothSides(int(frames * 4), '\0');
        for (qint64 i = 0; i < frames; ++i) {
            const qint16 v = qint16(8000 * std::sin(2 * M_PI * 440 * double(i) / kRate));
            qToLittleEndian<qint16>(v, oneSide.data() + 4 * i + 2);
            if (i < kRate / 2 || i >= kRate) {
                qToLittleEndian<qint16>(v, bothSides.data() + 4 * i);
                qToLittleEndian<qint16>(v, bothSides.data() + 4 * i + 2);
            }
        }
        const PageWav::Dropouts kept = PageWav::dropouts(wavFile(oneSide, kRate, 2), 0.1);
        QCOMPARE(kept.count, 0);
        QVERIFY(std::abs(kept.seconds - 2.0) < 0.001);
        const PageWav::Dropouts lost = PageWav::dropouts(wavFile(bothSides, kRate, 2), 0.1);
        QCOMPARE(lost.count, 1);
        QVERIFY(std::abs(lost.longest - 0.5) < 0.001);
    }
};

QTEST_GUILESS_MAIN(TestSoundGaps)
#include "tst_sound_gaps.moc"
