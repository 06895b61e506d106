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
