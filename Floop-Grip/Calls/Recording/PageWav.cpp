#include "PageWav.h"

#include <QtEndian>
#include <algorithm>

namespace PageWav {

bool hasSamples(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return true;
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    qint64 frameBytes = 1;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const qint64 declared = u32(at + 4);
        const qint64 body = bytes.size() - (at + 8);
        if (id == "fmt " && body >= 14)
            frameBytes = std::max<qint64>(1, qFromLittleEndian<quint16>(bytes.constData() + at + 20));
        // A chunk that runs past the end is no WAV this can read: taken as sound.
        if (id != "data" && declared > body)
            return true;
        if (id == "data") {
            // A writer that never learnt its length leaves 0 or all ones:
            // what follows the header is the sound then.
            const qint64 held = declared == 0 || declared == 0xFFFFFFFF ? body : std::min(declared, body);
            return held >= frameBytes;
        }
        at += 8 + declared + (declared & 1);
    }
    return false;
}

std::optional<qint64> durationMs(const QByteArray &bytes)
{
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return std::nullopt;
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    qint64 bytesPerSecond = 0;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const qint64 declared = u32(at + 4);
        const qint64 body = bytes.size() - (at + 8);
        if (id == "fmt " && body >= 12)
            bytesPerSecond = u32(at + 16);
        if (id == "data") {
            if (bytesPerSecond <= 0)
                return std::nullopt;
            const qint64 held = declared == 0 || declared == 0xFFFFFFFF ? body : std::min(declared, body);
            return held * 1000 / bytesPerSecond;
        }
        if (declared > body)
            return std::nullopt;
        at += 8 + declared + (declared & 1);
    }
    return std::nullopt;
}

} // namespace PageWav

namespace PageWav {

namespace {
// Where a 16-bit PCM WAV's samples are: their bytes, channel count and rate;
// none for anything else.
struct Samples {
    const char *data = nullptr;
    qint64 frames = 0;
    int channels = 0;
    int rate = 0;
};

Samples pcm16(const QByteArray &bytes)
{
    Samples out;
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return out;
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    int format = 0, channels = 0, bits = 0;
    quint32 rate = 0;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const qint64 declared = u32(at + 4);
        const qint64 body = bytes.size() - (at + 8);
        if (id == "fmt " && body >= 16) {
            format = u16(at + 8);
            channels = u16(at + 10);
            rate = u32(at + 12);
            bits = u16(at + 22);
        }
        if (id == "data") {
            if (format != 1 || bits != 16 || channels < 1 || rate == 0 || rate > 1000000)
                return out;
            const qint64 held = declared == 0 || declared == 0xFFFFFFFF ? body : std::min(declared, body);
            out.data = bytes.constData() + at + 8;
            out.channels = channels;
            out.frames = held / (2 * channels);
            out.rate = int(rate);
            return out;
        }
        at += 8 + declared + (declared & 1);
    }
    return out;
}
} // namespace

Dropouts dropouts(const QByteArray &wav, double minSeconds)
{
    Dropouts out;
    const Samples s = pcm16(wav);
    if (!s.data || s.frames == 0)
        return out;
    out.seconds = double(s.frames) / s.rate;
    const qint64 minFrames = std::max<qint64>(1, qint64(minSeconds * s.rate));
    const auto silent = [&](qint64 frame) {
        for (int c = 0; c < s.channels; ++c)
            if (qFromLittleEndian<qint16>(s.data + 2 * (frame * s.channels + c)) != 0)
                return false;
        return true;
    };
    qint64 frame = 0;
    while (frame < s.frames && silent(frame))
        ++frame;
    out.leading = double(frame) / s.rate;
    qint64 runStart = -1;
    const auto endRun = [&](qint64 end) {
        if (runStart >= 0 && end - runStart >= minFrames) {
            const double length = double(end - runStart) / s.rate;
            ++out.count;
            out.total += length;
            out.longest = std::max(out.longest, length);
        }
        runStart = -1;
    };
    for (; frame < s.frames; ++frame) {
        if (silent(frame)) {
            if (runStart < 0)
                runStart = frame;
        } else {
            endRun(frame);
        }
    }
    endRun(s.frames);
    return out;
}

bool hasGaps(const QByteArray &wav)
{
    return dropouts(wav, gapSeconds).count >= 2;
}

} // namespace PageWav
