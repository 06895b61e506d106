#include "PageWav.h"
#include "TestWav.h"

#include <QTest>
#include <QtEndian>
#include <cmath>

namespace {
constexpr int kRate = 48000;

QByteArray recording(const QList<double> &stretches) { return stretchesWav(stretches, kRate); }
} // namespace

// Sound the engine never got to the page shows as stretches of exact zeros
// past the first sound.
class TestSoundGaps : public QObject {
    Q_OBJECT
private slots:
    void stretches_data()
    {
        QTest::addColumn<QByteArray>("wav");
        QTest::addColumn<double>("leading");
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("longest");
        QTest::newRow("whole") << recording({6}) << 0.0 << 0 << 0.0;
        QTest::newRow("the microphone's delay at the start") << recording({-3.2, 6}) << 3.2 << 0 << 0.0;
        // What a microphone handing over 2 s at a time left in a page's
        // recording: 0.87 s lost every 1.96 s.
        QTest::newRow("pieces of 2 s")
            << recording({-2.6, 1.2, -0.87, 1.09, -0.87, 1.09, -0.87, 1.09}) << 2.6 << 3 << 0.87;
        QTest::newRow("sound lost up to the end") << recording({1, -0.6, 1, -0.6}) << 0.0 << 2 << 0.6;
        // Shorter than the stretch asked for: a quiet microphone's zero crossings.
        QTest::newRow("short stretches") << recording({1, -0.05, 1, -0.05, 1}) << 0.0 << 0 << 0.0;
        QTest::newRow("nothing but zeros") << silentWav(5) << 5.0 << 0 << 0.0;
        QTest::newRow("header alone") << wavFile({}, kRate) << 0.0 << 0 << 0.0;
        QTest::newRow("not a WAV") << QByteArray(20000, '\0') << 0.0 << 0 << 0.0;
    }
    void stretches()
    {
        QFETCH(QByteArray, wav);
        QFETCH(double, leading);
        QFETCH(int, count);
        QFETCH(double, longest);
        const PageWav::Dropouts d = PageWav::dropouts(wav, 0.1);
        QVERIFY2(std::abs(d.leading - leading) < 0.001, qPrintable(QString::number(d.leading)));
        QCOMPARE(d.count, count);
        QCOMPARE(d.stretches.size(), count);
        QVERIFY2(std::abs(d.longest - longest) < 0.001, qPrintable(QString::number(d.longest)));
    }

    // What the panel says "the sound has gaps" for: sound lost, not the
    // user's mute (the page says when it muted, in ms of its recording) nor a
    // microphone's pieces settling in at the start.
    void gaps_data()
    {
        QTest::addColumn<QByteArray>("wav");
        QTest::addColumn<QVariant>("mutes"); // as the page hands them over
        QTest::addColumn<bool>("gaps");
        const auto spans = [](const QList<QPair<int, int>> &list) {
            QVariantList out;
            for (const auto &[from, to] : list)
                out << QVariant(QVariantList{double(from), double(to)});
            return QVariant(out);
        };
        QTest::newRow("a steady source") << recording({10}) << QVariant() << false;
        // Muted twice: the zeros come a little after the page muted.
        QTest::newRow("muted twice") << recording({2, -3, 2, -1.5, 1.5}) << spans({{1950, 4900}, {6900, 8350}})
                                     << false;
        QTest::newRow("muted up to the stop") << recording({4, -3}) << spans({{3900, 7000}}) << false;
        QTest::newRow("muted before the start") << recording({-2, 4}) << spans({{0, 1900}}) << false;
        // A microphone in 3 s pieces: its first sound 3 s in, then the
        // engine's first buffers late once or twice as the pieces settle in.
        QTest::newRow("a microphone in 3 s pieces")
            << recording({-3.1, 2.9, -0.55, 0.25, -0.5, 15}) << QVariant() << false;
        QTest::newRow("a real gap of 0.56 s") << recording({4, -0.56, 5.44}) << QVariant() << true;
        QTest::newRow("a gap away from a mute") << recording({2, -3, 3, -0.6, 2}) << spans({{1950, 4900}}) << true;
        QTest::newRow("one late buffer") << recording({-3, 4, -0.27, 5}) << QVariant() << false;
        QTest::newRow("sound lost every 2 s piece")
            << recording({-2.6, 1.2, -0.87, 1.09, -0.87, 1.09, -0.87, 1.09}) << QVariant() << true;
        // A mute the page did not say (an older page) is silence like any other.
        QTest::newRow("a mute not said") << recording({2, -3, 2}) << QVariant() << true;
        QTest::newRow("spans that are not pairs of numbers")
            << recording({2, -3, 2}) << QVariant(QVariantList{QStringLiteral("x"), QVariantList{1.0},
                                                              QVariantList{QStringLiteral("0"), 9000.0}})
            << true;
    }
    void gaps()
    {
        QFETCH(QByteArray, wav);
        QFETCH(QVariant, mutes);
        QFETCH(bool, gaps);
        QCOMPARE(PageWav::hasGaps(wav, PageWav::mutedSpans(mutes)), gaps);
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
