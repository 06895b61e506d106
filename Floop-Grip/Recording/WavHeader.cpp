#include "WavHeader.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace {
// The largest data size a header can state with its RIFF size still in range.
constexpr qint64 kLargestData = 0xFFFFFFFFLL - 36;
// What a 16-bit PCM sound can be: any rate a sound card or page gives, up to
// eight channels.
constexpr int kHighestRate = 768000;
constexpr int kMostChannels = 8;
} // namespace

quint32 WavHeader::dataBytes(const Format &format, qint64 frames)
{
    const qint64 align = format.blockAlign();
    if (frames <= 0 || align <= 0)
        return 0;
    // Whole frames only, so a reader never meets half a frame at the end.
    return quint32(std::min<qint64>(frames, kLargestData / align) * align);
}

QByteArray WavHeader::make(int rate, qint64 frames, int channels)
{
    const Format format{rate, channels};
    const quint32 data = dataBytes(format, frames);
    QByteArray h(size, '\0');
    char *p = h.data();
    std::memcpy(p, "RIFF", 4);
    qToLittleEndian<quint32>(36 + data, p + 4);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, p + 16);
    qToLittleEndian<quint16>(1, p + 20); // linear PCM
    qToLittleEndian<quint16>(quint16(channels), p + 22);
    qToLittleEndian<quint32>(quint32(rate), p + 24);
    qToLittleEndian<quint32>(quint32(rate) * quint32(format.blockAlign()), p + 28);
    qToLittleEndian<quint16>(quint16(format.blockAlign()), p + 32);
    qToLittleEndian<quint16>(quint16(bytesPerSample * 8), p + 34);
    std::memcpy(p + 36, "data", 4);
    qToLittleEndian<quint32>(data, p + 40);
    return h;
}

std::optional<WavHeader::Format> WavHeader::read(const char *head, qint64 available)
{
    if (!head || available < size || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVEfmt ", 8) != 0
        || qFromLittleEndian<quint32>(head + 16) != 16 || std::memcmp(head + 36, "data", 4) != 0)
        return std::nullopt;
    const quint16 pcm = qFromLittleEndian<quint16>(head + 20);
    const quint16 channels = qFromLittleEndian<quint16>(head + 22);
    const quint32 rate = qFromLittleEndian<quint32>(head + 24);
    const quint16 blockAlign = qFromLittleEndian<quint16>(head + 32);
    const quint16 bits = qFromLittleEndian<quint16>(head + 34);
    if (pcm != 1 || bits != bytesPerSample * 8 || channels == 0 || channels > kMostChannels || rate == 0
        || rate > kHighestRate || blockAlign != channels * bytesPerSample)
        return std::nullopt;
    return Format{int(rate), int(channels)};
}

bool WavHeader::setFrames(int fd, const Format &format, qint64 frames)
{
    const quint32 data = dataBytes(format, frames);
    char riff[4], chunk[4];
    qToLittleEndian<quint32>(36 + data, riff);
    qToLittleEndian<quint32>(data, chunk);
    return ::pwrite(fd, riff, 4, 4) == 4 && ::pwrite(fd, chunk, 4, 40) == 4;
}
