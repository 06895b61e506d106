#include "PageWav.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>

namespace PageWav {

namespace {
// Where a WAV file's format and sound are. A writer that never learnt the
// sound's length leaves 0 or all ones there: what follows the header is the
// sound then.
struct Layout {
    bool wav = false;  // RIFF/WAVE
    bool cut = false;  // a chunk before the sound runs past the end
    const char *data = nullptr;  // the sound, when a data chunk was found
    qint64 dataBytes = 0;
    int format = 0;
    int channels = 0;
    int blockAlign = 0;
    int bits = 0;
    quint32 rate = 0;
    quint32 bytesPerSecond = 0;
};

Layout layout(const QByteArray &bytes)
{
    Layout out;
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return out;
    out.wav = true;
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const qint64 declared = u32(at + 4);
        const qint64 body = bytes.size() - (at + 8);
        if (id == "fmt ") {
            // Each field only where the chunk holds it.
            if (body >= 4) {
                out.format = u16(at + 8);
                out.channels = u16(at + 10);
            }
            if (body >= 12) {
                out.rate = u32(at + 12);
                out.bytesPerSecond = u32(at + 16);
            }
            if (body >= 14)
                out.blockAlign = u16(at + 20);
            if (body >= 16)
                out.bits = u16(at + 22);
        }
        if (id == "data") {
            out.data = bytes.constData() + at + 8;
            out.dataBytes = declared == 0 || declared == 0xFFFFFFFF ? body : std::min(declared, body);
            return out;
        }
        if (declared > body) {
            out.cut = true;
            return out;
        }
        at += 8 + declared + (declared & 1);
    }
    return out;
}
} // namespace

bool hasSamples(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return false;
    const Layout wav = layout(bytes);
    // Bytes that are no WAV this can read are taken as sound.
    if (!wav.wav || wav.cut)
        return true;
    return wav.data && wav.dataBytes >= std::max(1, wav.blockAlign);
}

std::optional<qint64> durationMs(const QByteArray &bytes)
{
    // As long as the samples there are play at their rate: the header's byte
    // rate is only a figure, and a reader plays the samples whatever it says.
    const Layout wav = layout(bytes);
    const bool plainSamples = wav.format == 1 || wav.format == 3 || wav.format == 0xFFFE;
    const int sampleBytes = (wav.bits + 7) / 8;
    if (!wav.data || !plainSamples || wav.channels < 1 || sampleBytes < 1 || wav.rate == 0)
        return std::nullopt;
    const qint64 frames = wav.dataBytes / (qint64(wav.channels) * sampleBytes);
    return frames * 1000 / wav.rate;
}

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
    const Layout wav = layout(bytes);
    if (!wav.data || wav.format != 1 || wav.bits != 16 || wav.channels < 1 || wav.rate == 0 || wav.rate > 1000000)
        return out;
    out.data = wav.data;
    out.channels = wav.channels;
    out.frames = wav.dataBytes / (2 * wav.channels);
    out.rate = int(wav.rate);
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
            out.stretches.append({double(runStart) / s.rate, length});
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

Spans mutedSpans(const QVariant &pageValue)
{
    Spans spans;
    if (pageValue.typeId() != QMetaType::QVariantList)
        return spans;
    const auto number = [](const QVariant &v, double *out) {
        const int type = v.typeId();
        if (type != QMetaType::Double && type != QMetaType::LongLong && type != QMetaType::Int)
            return false;
        *out = v.toDouble();
        return std::isfinite(*out);
    };
    for (const QVariant &item : pageValue.toList()) {
        const QVariantList pair = item.toList();
        double from = 0;
        double to = 0;
        if (item.typeId() != QMetaType::QVariantList || pair.size() != 2 || !number(pair[0], &from)
            || !number(pair[1], &to) || to < from)
            continue;
        spans.append({from / 1000.0, to / 1000.0});
    }
    return spans;
}

bool hasGaps(const QByteArray &wav, const Spans &muted)
{
    const Dropouts d = dropouts(wav, gapSeconds);
    // Half a second either side of a mute: the page's clock and its sound's.
    constexpr double margin = 0.5;
    // The next piece after the first is due one microphone delay after the
    // first sound; a late buffer or two around it is the start-up.
    constexpr double startUpSlack = 1.0;
    const double startUpEnd = 2 * d.leading + startUpSlack;
    // The times the mutes cover, widened by their margins, merged into
    // stretches in order: the zeros' stretches (in order too) are then
    // matched against them in one pass, however many of either there are.
    Spans covered;
    covered.reserve(muted.size());
    for (const auto &[from, to] : muted)
        covered.append({from - margin, to + d.leading + margin});
    std::sort(covered.begin(), covered.end());
    qsizetype merged = 0;
    for (qsizetype i = 0; i < covered.size(); ++i) {
        if (merged > 0 && covered[i].first <= covered[merged - 1].second)
            covered[merged - 1].second = std::max(covered[merged - 1].second, covered[i].second);
        else
            covered[merged++] = covered[i];
    }
    covered.resize(merged);
    qsizetype next = 0;
    for (const auto &[start, length] : d.stretches) {
        if (start < startUpEnd)
            continue;
        // Merged stretches that end before this one begins cover none of the later ones either.
        while (next < covered.size() && covered[next].second <= start)
            ++next;
        const bool mute = next < covered.size() && covered[next].first < start + length;
        if (!mute)
            return true;
    }
    return false;
}

} // namespace PageWav
