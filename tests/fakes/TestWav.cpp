#include "TestWav.h"

#include <QtEndian>
#include <cmath>

QByteArray wavFile(const QByteArray &pcm, int rate, int channels)
{
    QByteArray wav;
    const auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    const auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    u32(quint32(36 + pcm.size()));
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(quint16(channels));
    u32(quint32(rate));
    u32(quint32(rate * channels * 2));
    u16(quint16(channels * 2));
    u16(16);
    wav.append("data");
    u32(quint32(pcm.size()));
    return wav + pcm;
}

QByteArray toneWav(double seconds, int rate)
{
    const int samples = int(seconds * rate);
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(8000 * std::sin(2 * M_PI * 440 * i / rate)), pcm.data() + 2 * i);
    return wavFile(pcm, rate);
}

QByteArray silentWav(double seconds, int rate)
{
    return wavFile(QByteArray(int(seconds * rate) * 2, '\0'), rate);
}

QByteArray stretchesWav(const QList<double> &stretches, int rate)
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
