#include "PageWav.h"

#include "RegularFile.h"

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

DropoutScan::DropoutScan(int channels, int rate, double minSeconds)
    : m_channels(channels), m_rate(rate), m_minFrames(std::max<qint64>(1, qint64(minSeconds * rate)))
{
}

void DropoutScan::feed(const char *data, qint64 frames)
{
    for (qint64 i = 0; i < frames; ++i, ++m_frame) {
        bool silent = true;
        for (int c = 0; c < m_channels && silent; ++c)
            silent = qFromLittleEndian<qint16>(data + 2 * (i * m_channels + c)) == 0;
        if (!m_heard) {
            if (silent)
                continue;
            m_heard = true;
            m_out.leading = double(m_frame) / m_rate;
        }
        if (silent) {
            if (m_runStart < 0)
                m_runStart = m_frame;
        } else {
            endRun(m_frame);
        }
    }
}

Dropouts DropoutScan::finish()
{
    m_out.seconds = double(m_frame) / m_rate;
    if (!m_heard)
        m_out.leading = m_out.seconds;
    else
        endRun(m_frame);
    return m_out;
}

void DropoutScan::endRun(qint64 end)
{
    if (m_runStart >= 0 && end - m_runStart >= m_minFrames) {
        const double length = double(end - m_runStart) / m_rate;
        ++m_out.count;
        m_out.stretches.append({double(m_runStart) / m_rate, length});
        m_out.total += length;
        m_out.longest = std::max(m_out.longest, length);
    }
    m_runStart = -1;
}

namespace {
// Whether zeros' stretches are sound lost rather than the user's mutes or
// the microphone's start-up.
bool judgeGaps(const Dropouts &d, const Spans &muted);
} // namespace

Dropouts dropouts(const QByteArray &wav, double minSeconds)
{
    const Samples s = pcm16(wav);
    if (!s.data || s.frames == 0)
        return Dropouts();
    DropoutScan scan(s.channels, s.rate, minSeconds);
    scan.feed(s.data, s.frames);
    return scan.finish();
}

Dropouts dropoutsOfFile(const QString &path, double minSeconds)
{
    RegularFile file;
    if (!file.open(path))
        return Dropouts();
    // The header, then the samples a slice at a time.
    constexpr qint64 headBytes = 4096;
    QByteArray head(int(std::min(headBytes, file.size())), '\0');
    if (file.readAt(head.data(), head.size(), 0) != head.size())
        return Dropouts();
    const Layout wav = layout(head);
    if (!wav.data || wav.format != 1 || wav.bits != 16 || wav.channels < 1 || wav.rate == 0 || wav.rate > 1000000)
        return Dropouts();
    const qint64 offset = wav.data - head.constData();
    const quint32 declared = qFromLittleEndian<quint32>(wav.data - 4);
    const qint64 body = file.size() - offset;
    const qint64 dataBytes = declared == 0 || declared == 0xFFFFFFFF ? body : std::min<qint64>(declared, body);
    const qint64 frameBytes = 2 * wav.channels;
    const qint64 frames = dataBytes / frameBytes;
    if (frames == 0)
        return Dropouts();
    DropoutScan scan(wav.channels, int(wav.rate), minSeconds);
    const qint64 sliceFrames = (1 << 20) / frameBytes;
    QByteArray slice(int(sliceFrames * frameBytes), '\0');
    for (qint64 at = 0; at < frames;) {
        const qint64 count = std::min(sliceFrames, frames - at);
        const qint64 got = file.readAt(slice.data(), count * frameBytes, offset + at * frameBytes);
        if (got <= 0)
            break;
        scan.feed(slice.constData(), got / frameBytes);
        at += got / frameBytes;
    }
    return scan.finish();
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
    return judgeGaps(dropouts(wav, gapSeconds), muted);
}

bool fileHasGaps(const QString &path, const Spans &muted)
{
    return judgeGaps(dropoutsOfFile(path, gapSeconds), muted);
}

bool hasGaps(const Dropouts &found, const Spans &muted)
{
    return judgeGaps(found, muted);
}

namespace {
bool judgeGaps(const Dropouts &d, const Spans &muted)
{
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

} // namespace

} // namespace PageWav
