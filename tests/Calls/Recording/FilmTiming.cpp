#include "FilmTiming.h"

#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"

#include <algorithm>
#include <cmath>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace FilmTiming {

void decode(const QString &path, AVMediaType type, const std::function<void(const AVFrame *, const AVStream *)> &take)
{
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return;
    const int index = input.firstStream(type);
    if (index < 0)
        return;
    const AVStream *stream = input.get()->streams[index];
    AvCodecContext decoder = AvCodecContext::openDecoder(stream->codecpar, &error);
    if (decoder.isNull())
        return;
    AvPacket packet;
    AvFrame frame;
    const auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            take(frame.get(), stream);
            frame.unref();
        }
    };
    while (input.read(packet) >= 0) {
        if (packet->stream_index != index)
            continue;
        avcodec_send_packet(decoder.get(), packet.get());
        drain();
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
}

QList<double> flashOnsets(const QString &path, double *firstDark, double *lastPicture, QList<double> *darkBefore)
{
    QList<double> onsets;
    bool white = true;
    bool opening = true;
    double previous = 0;
    decode(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame *frame, const AVStream *stream) {
        const int luma = frame->data[0][(frame->height / 2) * frame->linesize[0] + frame->width / 2];
        const double time = double(frame->best_effort_timestamp) * av_q2d(stream->time_base);
        const bool now = luma >= 128;
        if (lastPicture)
            *lastPicture = time;
        if (!now && opening) {
            opening = false;
            if (firstDark)
                *firstDark = time;
        }
        if (now && !white) {
            onsets << time;
            // Never more than a picture's length before: a film that skipped
            // pictures cannot say where in the stretch a flash began.
            if (darkBefore)
                *darkBefore << std::max(previous, time - 1 / av_q2d(stream->avg_frame_rate));
        }
        white = now;
        previous = time;
    });
    return onsets;
}

QList<double> beepOnsets(const QString &path, double level)
{
    QList<double> onsets;
    int window = 0;
    int inWindow = 0;
    double sum = 0;
    qint64 windows = 0;
    qint64 quietSince = 0;
    bool loud = false;
    decode(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame *frame, const AVStream *) {
        if (frame->format != AV_SAMPLE_FMT_FLTP)
            return;
        // Mean loudness over 5 ms windows.
        window = frame->sample_rate / 200;
        const float *samples = reinterpret_cast<const float *>(frame->extended_data[0]);
        for (int i = 0; i < frame->nb_samples; ++i) {
            sum += std::abs(samples[i]);
            if (++inWindow < window)
                continue;
            const bool now = sum / window > level;
            if (now && !loud && windows - quietSince >= 60)
                onsets << double(windows) / 200.0;
            if (!now && loud)
                quietSince = windows;
            loud = now;
            ++windows;
            sum = 0;
            inWindow = 0;
        }
    });
    return onsets;
}

namespace {
constexpr double kUnfilmedEndSeconds = 0.2;
} // namespace

QString beepsOffFlashes(const QString &film, double beepLevel, int minBeeps, double toleranceSeconds)
{
    double firstDark = 0;
    double lastPicture = 0;
    QList<double> darkBefore;
    const QList<double> flashes = flashOnsets(film, &firstDark, &lastPicture, &darkBefore);
    QList<double> beeps = beepOnsets(film, beepLevel);
    // The sound can run past the pictures, and a flash in the film's last
    // moments may not have been filmed before the stop.
    beeps.removeIf([firstDark, lastPicture](double beep) {
        return beep < firstDark || beep > lastPicture - kUnfilmedEndSeconds;
    });
    QString found = QStringLiteral("flashes at");
    for (const double f : flashes)
        found += QStringLiteral(" %1").arg(f, 0, 'f', 3);
    found += QStringLiteral("; beeps at");
    for (const double b : beeps)
        found += QStringLiteral(" %1").arg(b, 0, 'f', 3);
    qInfo("%s", qPrintable(found));
    if (beeps.size() < minBeeps)
        return found + QStringLiteral("; fewer than %1 beeps").arg(minBeeps);
    // A loaded machine can draw one flash late, which says nothing of where
    // the sound lies: one beep may come before its flash by any amount, or
    // after it by up to twice the tolerance; every other must meet it, so
    // sound laid off by a constant still fails.
    // A flash is seen only in the next picture the film took: it came on
    // between that picture and the one before (1/24 s apart), and a beep is
    // judged against the nearest moment of that stretch.
    const auto offFlash = [&](double beep, qsizetype i) {
        return beep < darkBefore[i] ? darkBefore[i] - beep : std::max(0.0, beep - flashes[i]);
    };
    bool missedOnce = false;
    for (const double beep : beeps) {
        if (flashes.isEmpty())
            return found + QStringLiteral("; no flash");
        qsizetype nearest = 0;
        for (qsizetype i = 1; i < flashes.size(); ++i) {
            if (offFlash(beep, i) < offFlash(beep, nearest))
                nearest = i;
        }
        const double off = offFlash(beep, nearest);
        if (off <= toleranceSeconds)
            continue;
        const bool flashLate = flashes[nearest] > beep;
        if ((!flashLate && off > 2 * toleranceSeconds) || missedOnce)
            return found + QStringLiteral("; the beep at %1 s is %2 ms from its flash")
                               .arg(beep, 0, 'f', 3)
                               .arg((beep - flashes[nearest]) * 1000, 0, 'f', 0);
        missedOnce = true;
    }
    return {};
}

} // namespace FilmTiming
