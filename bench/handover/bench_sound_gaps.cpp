// Finding the gaps in a page's sound, as the hand-over does on a worker: a
// recording with 10,000 stretches of lost sound against a million mutes the
// page says, each stretch covered by one mute near the end of the list (the
// worst order for a search that goes through the mutes for every stretch).
// Prints the median and the worst of 5 rounds; exits non-zero when the worst
// misses the goal. Then the stop's share: the gap check of an hour's sound as
// the call's writer lays it (48 kHz mono), read back from its file.
#include "PageSoundWriter.h"
#include "PageWav.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
constexpr int kRate = 1000;
constexpr int kStretches = 10000;
constexpr int kMutes = 1000000;
constexpr qint64 kGoalMs = 1000;

// 0.1 s of sound, then 0.6 s of zeros, kStretches times, at kRate.
QByteArray recording()
{
    const int sound = kRate / 10;
    const int lost = kRate * 6 / 10;
    const qint64 frames = qint64(kStretches) * (sound + lost) + sound;
    QByteArray wav = PageSoundWriter::wavHeader(kRate, frames);
    wav.resize(wav.size() + frames * 2, '\0');
    char *samples = wav.data() + 44;
    for (qint64 f = 0; f < frames; ++f)
        if (f % (sound + lost) < sound)
            qToLittleEndian<qint16>(qint16(f % 2 ? 3000 : -3000), samples + 2 * f);
    return wav;
}

// Mutes far past the recording's end first, then one over each stretch.
PageWav::Spans mutes()
{
    PageWav::Spans spans;
    spans.reserve(kMutes);
    const double end = kStretches * 0.7 + 10;
    for (int i = 0; i < kMutes - kStretches; ++i)
        spans.append({end + i * 0.01, end + i * 0.01 + 0.005});
    for (int i = 0; i < kStretches; ++i) {
        const double from = 0.1 + i * 0.7;
        spans.append({from, from + 0.6});
    }
    return spans;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray wav = recording();
    const PageWav::Spans muted = mutes();
    std::vector<qint64> rounds;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        const bool gaps = PageWav::hasGaps(wav, muted);
        rounds.push_back(clock.elapsed());
        if (gaps) {
            std::printf("wrong answer: every stretch is muted, yet gaps were found\n");
            return 2;
        }
    }
    std::sort(rounds.begin(), rounds.end());
    {
        constexpr int rate = 48000;
        constexpr qint64 frames = qint64(3600) * rate;
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("hour.wav")));
        if (!dir.isValid() || !file.open(QIODevice::WriteOnly))
            return 2;
        file.write(PageSoundWriter::wavHeader(rate, frames));
        QByteArray block(rate * 2, '\0');
        for (int f = 0; f < rate; ++f)
            qToLittleEndian<qint16>(qint16(f % 2 ? 3000 : -3000), block.data() + 2 * f);
        for (qint64 second = 0; second < frames / rate; ++second)
            if (file.write(block) != block.size())
                return 2;
        file.close();
        std::vector<qint64> reads;
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer clock;
            clock.start();
            if (PageWav::fileHasGaps(file.fileName(), {})) {
                std::printf("wrong answer: an hour of sound without a gap has gaps\n");
                return 2;
            }
            reads.push_back(clock.elapsed());
        }
        std::sort(reads.begin(), reads.end());
        std::printf("gap check of an hour's sound file (%lld MB) at the stop: median %lld ms, worst %lld ms\n",
                    static_cast<long long>((44 + frames * 2) / 1000000), static_cast<long long>(reads[1]),
                    static_cast<long long>(reads.back()));
    }
    std::printf("gap finding, %d stretches against %d mutes: median %lld ms, worst %lld ms (goal %lld ms)\n",
                kStretches, kMutes, static_cast<long long>(rounds[2]), static_cast<long long>(rounds.back()),
                static_cast<long long>(kGoalMs));
    return rounds.back() <= kGoalMs ? 0 : 1;
}
