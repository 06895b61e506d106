// Video assembly: one still picture held over a recorded sound, as a portrait MP4.
#include "FloopUploader.h"

#include "AvAudioFifo.h"
#include "AvBackground.h"
#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvOutput.h"
#include "AvPacket.h"
#include "AvResampler.h"
#include "AvScaler.h"
#include "Log.h"

#include <QFile>
#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QThread>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace {
// Picture times are whole seconds; the encoder counts milliseconds so the last
// picture can be held to the audio's exact end.
constexpr AVRational kVideoTimeBase = {1, 1000};

// The audio side: decoder, conversion to the encoder's format, frames of the
// encoder's size.
struct AudioPipe {
    AvCodecContext decoder;
    AvCodecContext encoder;
    AVStream *stream = nullptr;
    std::unique_ptr<AvResampler> resampler;
    std::unique_ptr<AvAudioFifo> fifo;
    qint64 samplesWritten = 0;

    // Encodes whole encoder frames from the FIFO; with `all`, also the short rest.
    bool drain(AvOutput &out, bool all, QString *error)
    {
        const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
        while (fifo->size() >= frameSize || (all && fifo->size() > 0)) {
            AvFrame frame = fifo->read(frameSize, error);
            if (frame.isNull() || !error->isEmpty())
                return false;
            frame->pts = samplesWritten;
            samplesWritten += frame->nb_samples;
            if (!out.encode(encoder, stream, frame.get(), error))
                return false;
        }
        return true;
    }

    bool push(AvOutput &out, const AVFrame *decoded, QString *error)
    {
        AvFrame converted = resampler->convert(decoded, error);
        if (converted.isNull() || !error->isEmpty())
            return false;
        if (!fifo->write(converted.get(), error))
            return false;
        return drain(out, false, error);
    }
};
} // namespace

bool FloopUploader::createThumbnailVideo(const QString &outputPath)
{
    Q_UNUSED(outputPath);
    return false;
}

bool FloopUploader::createVideoFromAudio(const QList<TimedAudioBuffer> &buffers,
                                         const std::optional<QAudioFormat> &format, const QString &outputPath,
                                         const QImage &photoFrame, const std::optional<QString> &audioAssetPath)
{
    Q_UNUSED(buffers);
    Q_UNUSED(format);
    if (!audioAssetPath)
        return false;
    QStringList lines;
    const bool ok = muxToVideo(*audioAssetPath, outputPath, photoFrame, &lines);
    for (const QString &line : std::as_const(lines)) {
        if (QThread::currentThread() == thread())
            appendLog(line);
        else
            QMetaObject::invokeMethod(this, [this, line] { appendLog(line); }, Qt::QueuedConnection);
    }
    return ok;
}

QCoro::Task<bool> FloopUploader::createVideoFromAudioInBackground(QString outputPath, QImage photoFrame,
                                                                  QString audioAssetPath)
{
    QPointer<FloopUploader> self(this);
    // The worker gets copies only; its log lines come back with its result.
    auto work = [outputPath, photoFrame, audioAssetPath]() {
        QStringList lines;
        const bool ok = muxToVideo(audioAssetPath, outputPath, photoFrame, &lines);
        return std::pair{ok, lines};
    };
    QFuture<std::pair<bool, QStringList>> assembling = AvBackground::run(std::move(work));
    const std::pair<bool, QStringList> result = co_await assembling;
    if (self) {
        for (const QString &line : result.second)
            self->appendLog(line);
    }
    co_return result.first;
}

bool FloopUploader::muxToVideo(const QString &audioPath, const QString &outputPath, const QImage &photoFrame,
                               QStringList *lines)
{
    const auto log = [lines](const QString &message) {
        Log::line(QStringLiteral("FloopUploader"), message);
        if (lines)
            lines->append(message);
    };
    QString error;
    AvInput input;
    const bool opened = input.open(audioPath, &error);
    const double duration = opened ? input.durationSeconds() : 0.0;
    log(QStringLiteral("Audio duration: ") + QString::asprintf("%.1f", duration) + QStringLiteral("s"));
    if (!(duration > 0) || !std::isfinite(duration)) {
        log(QStringLiteral("Invalid audio duration"));
        return false;
    }
    const int audioIndex = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (audioIndex < 0) {
        log(QStringLiteral("No audio track in temp file"));
        return false;
    }

    AudioPipe audio;
    audio.decoder = AvCodecContext::openDecoder(input.get()->streams[audioIndex]->codecpar, &error);
    if (audio.decoder.isNull()) {
        log(QStringLiteral("Can't create asset reader"));
        return false;
    }

    QFile::remove(outputPath);
    AvOutput out;
    if (!out.open(outputPath, "mp4", &error)) {
        log(QStringLiteral("Can't create asset writer"));
        return false;
    }

    // Encoders and streams; a failure here is the writer's, reported at once.
    const auto writerFailed = [&log](const QString &reason) {
        log(QStringLiteral("Writer failed: ") + (reason.isEmpty() ? QStringLiteral("unknown") : reason));
        return false;
    };
    AvCodecContext video = AvCodecContext::encoder("libx264", &error);
    if (video.isNull())
        return writerFailed(error);
    video->width = videoWidth;
    video->height = videoHeight;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->time_base = kVideoTimeBase;
    video->framerate = AVRational{1, 1};
    // Two pictures in all: encoder threads would only cost memory and start-up.
    video->thread_count = 1;
    if (out.needsGlobalHeader())
        video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!video.open(&error))
        return writerFailed(error);

    audio.encoder = AvCodecContext::encoder("aac", &error);
    if (audio.encoder.isNull())
        return writerFailed(error);
    audio.encoder->sample_rate = audioSampleRate;
    audio.encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&audio.encoder->ch_layout, audioChannels);
    audio.encoder->bit_rate = audioBitRate;
    audio.encoder->time_base = AVRational{1, audioSampleRate};
    if (out.needsGlobalHeader())
        audio.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The fast coder takes about half the time of the default two-loop search at
    // this rate, and voice comes back from it as close to the recording.
    AVDictionary *audioOptions = nullptr;
    av_dict_set(&audioOptions, "aac_coder", "fast", 0);
    const bool audioOpened = audio.encoder.open(&error, &audioOptions);
    av_dict_free(&audioOptions);
    if (!audioOpened)
        return writerFailed(error);
    audio.resampler = std::make_unique<AvResampler>(AV_SAMPLE_FMT_FLTP, audioSampleRate, audioChannels);
    audio.fifo = std::make_unique<AvAudioFifo>(AV_SAMPLE_FMT_FLTP, audioSampleRate, audioChannels);

    AVStream *videoStream = out.addStream(video, &error);
    if (!videoStream)
        return writerFailed(error);
    audio.stream = out.addStream(audio.encoder, &error);
    if (!audio.stream)
        return writerFailed(error);
    if (!out.writeHeader(&error))
        return writerFailed(error);
    log(QStringLiteral("Writer + Reader started"));
    log(QStringLiteral("Writing video frames..."));

    // The caller's picture, else black; the same picture at 0 s and at the last
    // whole second. Audio under one second has only the first: a second picture
    // at the same time would be rejected by the muxer.
    QString writeError;
    QImage picture = photoFrame;
    if (picture.isNull()) {
        picture = QImage(videoWidth, videoHeight, QImage::Format_ARGB32);
        if (!picture.isNull())
            picture.fill(0u);
    }
    const qint64 lastSecond = qint64(std::trunc(duration));
    const qint64 endMs = qint64(std::llround(duration * 1000.0));
    QString pictureError;
    AvFrame frame = picture.isNull() ? AvFrame::none()
                                     : AvScaler::fromImage(picture, AV_PIX_FMT_YUV420P, videoWidth, videoHeight,
                                                           &pictureError);
    if (!frame.isNull()) {
        const qint64 lastPts = lastSecond > 0 ? lastSecond * 1000 : 0;
        const qint64 lastDuration = std::max<qint64>(endMs - lastPts, 1);
        frame->pts = 0;
        bool ok = out.encode(video, videoStream, frame.get(), &writeError, lastPts, lastDuration);
        if (ok && lastSecond > 0) {
            frame->pts = lastPts;
            ok = out.encode(video, videoStream, frame.get(), &writeError, lastPts, lastDuration);
        }
        if (ok)
            out.encode(video, videoStream, nullptr, &writeError, lastPts, lastDuration);
    } else {
        out.encode(video, videoStream, nullptr, &writeError);
    }
    log(QStringLiteral("Video frames done"));

    // The audio, decoded and re-encoded buffer by buffer; a reader that stops
    // early ends the copy and the file is finished with what it has.
    qint64 buffersAppended = 0;
    AvPacket packet;
    bool readerFinished = false;
    AvFrame decoded;
    const auto takeDecoded = [&]() {
        while (writeError.isEmpty()) {
            const int rc = avcodec_receive_frame(audio.decoder.get(), decoded.get());
            if (rc < 0)
                return rc;
            ++buffersAppended;
            audio.push(out, decoded.get(), &writeError);
            decoded.unref();
        }
        return 0;
    };
    while (writeError.isEmpty() && !readerFinished) {
        const int rc = input.read(packet);
        if (rc < 0) {
            readerFinished = true;
            avcodec_send_packet(audio.decoder.get(), nullptr);
            takeDecoded();
            break;
        }
        if (packet->stream_index != audioIndex)
            continue;
        if (avcodec_send_packet(audio.decoder.get(), packet.get()) < 0) {
            readerFinished = true;
            break;
        }
        takeDecoded();
    }
    if (writeError.isEmpty()) {
        AvFrame rest = audio.resampler->convert(nullptr, &writeError);
        if (!rest.isNull() && writeError.isEmpty() && audio.fifo->write(rest.get(), &writeError))
            audio.drain(out, true, &writeError);
    }
    if (writeError.isEmpty())
        out.encode(audio.encoder, audio.stream, nullptr, &writeError);
    log(QStringLiteral("Audio done: ") + QString::number(buffersAppended) + QStringLiteral(" samples"));

    if (!writeError.isEmpty() || !out.finish(&writeError))
        return writerFailed(writeError);
    const QFileInfo written(outputPath);
    const qint64 size = written.exists() ? written.size() : 0;
    log(QStringLiteral("MP4 created: ") + written.fileName() + QStringLiteral(" (") + QString::number(size / 1024)
        + QStringLiteral("KB)"));
    return true;
}
