/*
 * Makes 16-bit WAV test sounds and judges a recording of the beeping one. The makers build raw
 * samples and wavFile() puts the header before them; beepSamples() gives bare samples for a live
 * feed. listenForBeeps() goes the other way: it finds the samples in a WAV, cuts them into loud
 * runs and checks the runs' lengths and spacing against one beep a second, for describe() to put
 * into words.
 */
#include "TestWav.h"

#include <QFileInfo>
#include <QtEndian>
#include <cmath>

QByteArray wavFile(const QByteArray &pcm, int rate, int channels)
{
    QByteArray wav;
    const auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); wav.append(b, 4); };
    const auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); wav.append(b, 2); };
    wav.append("RIFF");
    // The size counts what follows this field: 4 bytes of WAVE, 24 of the fmt chunk and 8 of the
    // data chunk's head make 36, plus the samples.
    u32(quint32(36 + pcm.size()));
    wav.append("WAVEfmt ");
    u32(16);
    u16(1);
    u16(quint16(channels));
    u32(quint32(rate));
    // Bytes per second, then bytes per frame: 48000 Hz mono gives 96000 and 2.
    u32(quint32(rate * channels * 2));
    u16(quint16(channels * 2));
    u16(16);
    wav.append("data");
    u32(quint32(pcm.size()));
    return wav + pcm;
}

double wavFileSeconds(const QString &path, int rate)
{
    // Holds for mono 16-bit files with the 44-byte header wavFile() writes: 96044 bytes at 48000
    // Hz are 1 s.
    return double(QFileInfo(path).size() - 44) / (2.0 * rate);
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

// A positive stretch is a tone of that many seconds, a negative one silence: {0.5, -0.25} at 48000
// Hz gives 24000 tone samples and 12000 zeros.
QByteArray stretchesWav(const QList<double> &stretches, int rate)
{
    QByteArray pcm;
    // Counts on through silence, so a later tone has the phase it would have had without the gap.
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

namespace {
// Far apart, so that neither a page's resampling nor its gain control moves
// one across the threshold.
constexpr int quietAmplitude = 600;
// With the mark at 5000, a quiet sample of 600 would have to grow more than eightfold to pass for
// loud, and this peak to fall below a third to pass for quiet.
constexpr int loudAmplitude = 16000;
constexpr int loudThreshold = 5000;
} // namespace

// The result depends on the sample's number alone, so pieces made one after another join without a
// seam: (0, 480) and then (480, 480) equal (0, 960).
QByteArray beepSamples(qint64 first, int count, int rate)
{
    QByteArray pcm(qsizetype(count) * 2, Qt::Uninitialized);
    const qint64 beepSamples = qint64(rate) * beepMs / 1000;
    for (int i = 0; i < count; ++i) {
        const qint64 n = first + i;
        // The loud part opens each second: at 48000 Hz, samples 0, 48000 and 96000 each begin a
        // beep.
        const int amplitude = n % rate < beepSamples ? loudAmplitude : quietAmplitude;
        // The phase from the sample's place within its second keeps it exact
        // over hours of samples.
        const double phase = 2 * M_PI * 440 * double(n % rate) / rate;
        qToLittleEndian<qint16>(qint16(amplitude * std::sin(phase)), pcm.data() + 2 * i);
    }
    return pcm;
}

// Returns an empty result for anything but a RIFF/WAVE file with 16-bit samples. Of several
// channels, the first is the one listened to.
Beeps listenForBeeps(const QByteArray &wav)
{
    Beeps heard;
    if (wav.size() < 12 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE")
        return heard;
    int rate = 0, channels = 0, bits = 0;
    const char *samples = nullptr;
    qint64 frames = 0;
    for (qsizetype at = 12; at + 8 <= wav.size();) {
        const QByteArray id = wav.mid(at, 4);
        const qint64 size = qFromLittleEndian<quint32>(wav.constData() + at + 4);
        const qint64 body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= wav.size()) {
            channels = qFromLittleEndian<quint16>(wav.constData() + body + 2);
            rate = int(qFromLittleEndian<quint32>(wav.constData() + body + 4));
            bits = qFromLittleEndian<quint16>(wav.constData() + body + 14);
        } else if (id == "data") {
            // The fmt chunk must have come before, since the frame count needs its channels. A
            // size larger than the bytes present is cut to them, so a recording whose header was
            // not completed can still be heard.
            samples = wav.constData() + body;
            if (channels > 0)
                frames = (std::min<qint64>(size, wav.size() - body)) / (2 * channels);
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at = body + size + (size & 1);
    }
    if (!samples || rate <= 0 || channels <= 0 || bits != 16)
        return heard;
    // Loud or not by the millisecond: the loudest sample of each (at 440 Hz a
    // millisecond holds nearly half a wave).
    const qint64 window = std::max(1, rate / 1000);
    // At 48000 Hz a window is 48 frames; a last incomplete window is left out.
    const qint64 windows = frames / window;
    const auto loudAt = [&](qint64 w) {
        int peak = 0;
        for (qint64 i = w * window; i < (w + 1) * window; ++i)
            peak = std::max(peak, std::abs(int(qFromLittleEndian<qint16>(samples + 2 * channels * i))));
        return peak >= loudThreshold;
    };
    for (qint64 w = 0; w < windows;) {
        if (!loudAt(w)) {
            ++w;
            continue;
        }
        // The engine's sound processing may dip a beep below the mark for
        // a millisecond; a piece of sound lost or repeated is longer.
        qint64 end = w;
        // Bridges a single quiet window when the next is loud. Loud, loud, quiet, loud, quiet,
        // quiet gives one run of four windows.
        while (end < windows && (loudAt(end) || (end + 1 < windows && loudAt(end + 1))))
            ++end;
        // A run the recording's start or end cuts says nothing of the beep.
        if (w > 0 && end < windows) {
            heard.starts << double(w * window) / rate;
            heard.lengths << double((end - w) * window) / rate;
        }
        w = end;
    }
    // A repeat is measured from the beep it repeats, and so is the next beep.
    double beat = -1;
    // Starts at 0.1, 0.4, 1.1 and 3.1 s give one repeat (0.4, which leaves beat at 0.1), then a
    // beep in time, then one missing before 3.1.
    for (qsizetype i = 0; i < heard.starts.size(); ++i) {
        const double length = heard.lengths[i];
        // Up to 10 ms either way is accepted; a run can count both as cut and as repeated.
        if (length < (beepMs - 10) / 1000.0 || length > (beepMs + 10) / 1000.0)
            ++heard.cut;
        const double after = heard.starts[i] - beat;
        if (beat >= 0 && after < 0.5) {
            ++heard.repeated;
            continue;
        }
        // More than 50 ms from a whole second is off the beat. Such a run adds nothing to missing,
        // yet the next one is measured from it.
        const double beats = std::round(after);
        if (beat >= 0 && (beats < 1 || std::abs(after - beats) > 0.05))
            ++heard.offBeat;
        else if (beat >= 0)
            heard.missing += int(beats) - 1;
        beat = heard.starts[i];
    }
    return heard;
}

QString Beeps::describe() const
{
    QString s = QStringLiteral("%1 loud runs for %2 beeps, %3 cut, %4 repeated, %5 missing, %6 off the beat")
                    .arg(starts.size())
                    .arg(beeps())
                    .arg(cut)
                    .arg(repeated)
                    .arg(missing)
                    .arg(offBeat);
    QStringList runs;
    // Lists the first 12 runs at most, to keep a failure message readable.
    for (qsizetype i = 0; i < starts.size() && i < 12; ++i)
        runs << QStringLiteral("%1 s: %2 ms").arg(starts[i], 0, 'f', 3).arg(qRound(lengths[i] * 1000));
    if (!runs.isEmpty())
        s += QStringLiteral(" (") + runs.join(QStringLiteral(", ")) + (starts.size() > 12 ? QStringLiteral(", ...)") : QStringLiteral(")"));
    return s;
}
