/*
 * Encodes live pictures and PCM sound into a MOV file, with the first picture's timestamp as time
 * zero for both. That picture also fixes the size and opens the file, so sound arriving earlier is
 * dropped. Pictures are encoded at their own times; sound is resampled, queued in a FIFO and
 * encoded in frames of the encoder's size. The first error stops further writing and is reported
 * by finish, which must run once to complete the file. State has no lock, so calls must not
 * overlap.
 */
#include "ReelMovieWriter.h"

#include "AvAudioFifo.h"
#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvOutput.h"
#include "AvResampler.h"
#include "AvScaler.h"

#include <QFile>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace {
// Picture times are kept in microseconds as they come from the capture clock.
constexpr AVRational kVideoTimeBase = {1, 1000000};
// Serves as the last picture's length when the movie has only one.
constexpr qint64 kNominalFrameUs = 1000000 / ReelMovieWriter::nominalFrameRate;

// Maps to the packed, interleaved formats, which lets addAudio copy the bytes into one plane; for
// NONE it drops the buffer.
int sampleFormatOf(const QAudioFormat &format)
{
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8: return AV_SAMPLE_FMT_U8;
    case QAudioFormat::Int16: return AV_SAMPLE_FMT_S16;
    case QAudioFormat::Int32: return AV_SAMPLE_FMT_S32;
    case QAudioFormat::Float: return AV_SAMPLE_FMT_FLT;
    default: return AV_SAMPLE_FMT_NONE;
    }
}
} // namespace

struct ReelMovieWriter::State {
    bool withAudio = false;
    bool mirror = true;
    bool opened = false;
    bool finished = false;
    QString error; // the first failure; once set, nothing more is written
    AvOutput out;
    AvCodecContext video;
    AVStream *videoStream = nullptr;
    int width = 0;
    int height = 0;
    qint64 startUs = 0;
    // -1 lets the first picture, whose pts is 0, pass the rising-time check.
    qint64 lastPts = -1;
    qint64 lastFrameGapUs = kNominalFrameUs;
    int frames = 0;

    AvCodecContext audio;
    AVStream *audioStream = nullptr;
    std::unique_ptr<AvResampler> resampler;
    std::unique_ptr<AvAudioFifo> fifo;
    int audioChannels = 1;
    qint64 samplesWritten = 0; // also the next audio pts
    // Set once the first usable sound has been lined up with startUs; later buffers simply follow
    // on, timed by their sample count.
    bool audioStarted = false;

    // Encodes whole frames from the FIFO and, with all set, the short remainder. With a frame size
    // of 1024 and 2500 samples queued, two frames go out at pts 0 and 1024, and 452 samples wait
    // for more sound or for finish. The remainder may only go last, as the AAC encoder accepts a
    // short frame just at the end.
    bool drainAudio(bool all)
    {
        const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
        while (error.isEmpty() && (fifo->size() >= frameSize || (all && fifo->size() > 0))) {
            AvFrame frame = fifo->read(frameSize, &error);
            if (frame.isNull() || !error.isEmpty())
                return false;
            frame->pts = samplesWritten;
            samplesWritten += frame->nb_samples;
            if (!out.encode(audio, audioStream, frame.get(), &error))
                return false;
        }
        return error.isEmpty();
    }
};

ReelMovieWriter::ReelMovieWriter(const QString &path, bool withAudio, bool mirror)
    : m_path(path), m_state(std::make_unique<State>())
{
    m_state->withAudio = withAudio;
    m_state->mirror = mirror;
    AvError::quietLibraries();
}

// Defined here because deleting m_state needs the complete State.
ReelMovieWriter::~ReelMovieWriter() = default;

int ReelMovieWriter::framesWritten() const
{
    return m_state->frames;
}

// Runs from addVideo on the first picture, with s.error as the error target, so a failure here is
// final. Streams are added before the header, and opened is set only after it is written.
bool ReelMovieWriter::openWith(const QImage &first, QString *error)
{
    State &s = *m_state;
    // 4:2:0 colour covers 2x2 pixel blocks, so both sides must be even: 1281x721 becomes 1280x720.
    s.width = first.width() & ~1;
    s.height = first.height() & ~1;
    if (s.width < 2 || s.height < 2) {
        *error = QStringLiteral("picture too small");
        return false;
    }
    QFile::remove(m_path);
    if (!s.out.open(m_path, "mov", error))
        return false;

    s.video = AvCodecContext::encoder("libx264", error);
    if (s.video.isNull())
        return false;
    s.video->width = s.width;
    s.video->height = s.height;
    s.video->pix_fmt = AV_PIX_FMT_YUV420P;
    s.video->time_base = kVideoTimeBase;
    s.video->framerate = AVRational{nominalFrameRate, 1};
    s.video->gop_size = nominalFrameRate * 2;
    // Live capture: keep up with the camera rather than squeeze every byte.
    av_opt_set(s.video->priv_data, "preset", "veryfast", 0);
    av_opt_set(s.video->priv_data, "crf", "20", 0);
    if (s.out.needsGlobalHeader())
        s.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!s.video.open(error))
        return false;
    s.videoStream = s.out.addStream(s.video, error);
    if (!s.videoStream)
        return false;

    if (s.withAudio) {
        s.audio = AvCodecContext::encoder("aac", error);
        if (s.audio.isNull())
            return false;
        s.audio->sample_rate = audioSampleRate;
        // The AAC encoder takes planar float, so the resampler and FIFO below are set to the same
        // format, rate and channels.
        s.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&s.audio->ch_layout, s.audioChannels);
        s.audio->bit_rate = audioBitRate;
        s.audio->time_base = AVRational{1, audioSampleRate};
        if (s.out.needsGlobalHeader())
            s.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (!s.audio.open(error))
            return false;
        s.audioStream = s.out.addStream(s.audio, error);
        if (!s.audioStream)
            return false;
        s.resampler = std::make_unique<AvResampler>(AV_SAMPLE_FMT_FLTP, audioSampleRate, s.audioChannels);
        s.fifo = std::make_unique<AvAudioFifo>(AV_SAMPLE_FMT_FLTP, audioSampleRate, s.audioChannels);
    }
    if (!s.out.writeHeader(error))
        return false;
    s.opened = true;
    return true;
}

void ReelMovieWriter::addVideo(const QImage &frame, qint64 timestampUs)
{
    State &s = *m_state;
    if (s.finished || !s.error.isEmpty() || frame.isNull())
        return;
    if (!s.opened) {
        s.startUs = timestampUs;
        if (!openWith(frame, &s.error)) {
            // A failed state is known only by its non-empty error, so a failure without text gets
            // some.
            if (s.error.isEmpty())
                s.error = QStringLiteral("cannot start the movie");
            return;
        }
    }
    const qint64 pts = timestampUs - s.startUs;
    if (pts <= s.lastPts)
        return; // the encoder needs rising times; a stale frame is dropped
    const QImage picture = s.mirror ? frame.mirrored(true, false) : frame;
    AvFrame converted = AvScaler::fromImage(picture, AV_PIX_FMT_YUV420P, s.width, s.height, &s.error);
    if (converted.isNull())
        return;
    converted->pts = pts;
    // Kept for finish, which uses it as the last picture's length: pts 0 and then 33333 give 33333
    // us.
    if (s.lastPts >= 0)
        s.lastFrameGapUs = pts - s.lastPts;
    s.lastPts = pts;
    if (s.out.encode(s.video, s.videoStream, converted.get(), &s.error))
        ++s.frames;
}

void ReelMovieWriter::addAudio(const QByteArray &pcm, const QAudioFormat &format, qint64 timestampUs)
{
    State &s = *m_state;
    if (!s.withAudio || !s.opened || s.finished || !s.error.isEmpty() || pcm.isEmpty())
        return;
    const int sampleFormat = sampleFormatOf(format);
    const int channels = format.channelCount();
    const int bytesPerFrame = format.bytesPerFrame();
    if (sampleFormat == AV_SAMPLE_FMT_NONE || channels < 1 || bytesPerFrame < 1 || format.sampleRate() < 1)
        return;
    int samples = int(pcm.size() / bytesPerFrame);
    const char *data = pcm.constData();
    if (!s.audioStarted) {
        // Sound that began before the first picture is cut to the picture's
        // start; sound that began after it starts at its own time (the gap is
        // filled with silence).
        const qint64 offsetUs = timestampUs - s.startUs;
        // At 48000 Hz, sound 50000 us early loses its first 2400 sample frames. A buffer that ends
        // before the picture starts is dropped whole, and the next one is lined up instead, as
        // audioStarted is still false.
        if (offsetUs < 0) {
            const qint64 skip = (-offsetUs) * format.sampleRate() / 1000000;
            if (skip >= samples)
                return;
            samples -= int(skip);
            data += skip * bytesPerFrame;
        } else if (offsetUs > 0) {
            // Silence up to where the sound begins, so it stays in step with the pictures.
            const int silent = int(offsetUs * audioSampleRate / 1000000);
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, s.audioChannels);
            // Counted at the output rate, since the silence goes straight into the FIFO past the
            // resampler.
            AvFrame quiet = AvFrame::audio(AV_SAMPLE_FMT_FLTP, outLayout, audioSampleRate, silent);
            av_channel_layout_uninit(&outLayout);
            if (!quiet.isNull() && silent > 0) {
                av_samples_set_silence(quiet->data, 0, silent, s.audioChannels, AV_SAMPLE_FMT_FLTP);
                s.fifo->write(quiet.get(), &s.error);
            }
        }
        s.audioStarted = true;
    }
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    AvFrame input = AvFrame::audio(sampleFormat, layout, format.sampleRate(), samples);
    av_channel_layout_uninit(&layout);
    if (input.isNull()) {
        s.error = QStringLiteral("out of memory");
        return;
    }
    std::memcpy(input->data[0], data, size_t(samples) * size_t(bytesPerFrame));
    AvFrame converted = s.resampler->convert(input.get(), &s.error);
    if (converted.isNull() || !s.error.isEmpty())
        return;
    // The resampler may keep samples back, so an empty result is no error.
    if (converted->nb_samples > 0 && !s.fifo->write(converted.get(), &s.error))
        return;
    s.drainAudio(false);
}

bool ReelMovieWriter::finish(QString *error)
{
    State &s = *m_state;
    if (s.finished) {
        *error = QStringLiteral("already finished");
        return false;
    }
    // Set before the work begins, so a second call is refused even when this one fails.
    s.finished = true;
    if (!s.opened && s.error.isEmpty())
        s.error = QStringLiteral("no picture was captured");
    if (s.opened && s.error.isEmpty()) {
        // The last picture lasts as long as the gap before it did.
        s.out.encode(s.video, s.videoStream, nullptr, &s.error, s.lastPts, std::max<qint64>(s.lastFrameGapUs, 1));
    }
    // Follows the sound's path: samples left in the resampler, then the FIFO with its short last
    // frame, then the encoder. Skipping a stage would lose the end of the sound.
    if (s.opened && s.error.isEmpty() && s.withAudio) {
        AvFrame rest = s.resampler->convert(nullptr, &s.error);
        if (!rest.isNull() && s.error.isEmpty() && rest->nb_samples > 0)
            s.fifo->write(rest.get(), &s.error);
        if (s.error.isEmpty() && s.drainAudio(true))
            s.out.encode(s.audio, s.audioStream, nullptr, &s.error);
    }
    // The container is completed only after the encoders are drained, and not after an error.
    if (s.opened && s.error.isEmpty())
        s.out.finish(&s.error);
    *error = s.error;
    return s.error.isEmpty();
}
