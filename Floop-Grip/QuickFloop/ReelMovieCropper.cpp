/*
 * Re-encodes a movie's pictures at a fixed portrait size and rate while copying its sound packets,
 * and pulls out a first picture as an image or JPEG. Both jobs run on walkVideo, which reads
 * packets, decodes the chosen stream and hands pictures to a callback. In crop, take cuts and
 * scales each picture and holds it until the next one shows how many slots it fills. The output's
 * streams must exist before its header is written, and the encoder is drained before the file is
 * finished.
 */
#include "ReelMovieCropper.h"

#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvOutput.h"
#include "AvPacket.h"
#include "AvScaler.h"
#include "Log.h"

#include <QBuffer>
#include <QFile>
#include <cmath>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {
const QString kComponent = QStringLiteral("QuickFloopRecorder");

// A decoded picture as a 32-bit image of its own size.
QImage toImage(const AVFrame *frame)
{
    // Format_RGB32 lies in memory as blue, green, red, filler on little-endian machines, which
    // matches AV_PIX_FMT_BGRA below.
    QImage image(frame->width, frame->height, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    SwsContext *sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                     frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return {};
    uint8_t *dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    int dstStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
    const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    return rows > 0 ? image : QImage();
}

// Feeds every decoded picture of the first video stream to `take` (which may
// stop the walk by returning false) and hands other packets to `other`.
bool walkVideo(AvInput &input, int videoIndex, AvCodecContext &decoder,
               const std::function<bool(const AVFrame *)> &take,
               const std::function<bool(AvPacket &)> &other, QString *error)
{
    AvPacket packet;
    AvFrame decoded;
    bool going = true;
    // Takes out every picture that is ready, since one packet may yield none or several. EAGAIN
    // means the decoder wants more input and EOF that it is drained; both are normal ends.
    const auto receive = [&]() {
        while (going) {
            const int rc = avcodec_receive_frame(decoder.get(), decoded.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return true;
            if (rc < 0) {
                *error = AvError::text(rc);
                return false;
            }
            going = take(decoded.get());
            decoded.unref();
        }
        return true;
    };
    while (going) {
        const int rc = input.read(packet);
        if (rc == AVERROR_EOF)
            break;
        if (rc < 0) {
            *error = AvError::text(rc);
            return false;
        }
        if (packet->stream_index != videoIndex) {
            // A false from here ends the walk as a failure without setting *error, so crop looks
            // at its own writeError first.
            if (other && !other(packet))
                return false;
            packet.unref();
            continue;
        }
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        packet.unref();
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            *error = AvError::text(sent);
            return false;
        }
        if (!receive())
            return false;
    }
    // Stopping on request counts as success, and pictures still inside the decoder are dropped.
    // That is how firstFrame leaves after one picture, and why crop checks writeError separately.
    if (!going)
        return true;
    // A null packet starts draining: a decoder that reorders pictures still holds some at the end
    // of the file.
    avcodec_send_packet(decoder.get(), nullptr);
    return receive();
}

// Text for the log only. The matrix is nine 32-bit values; one that cannot be inverted gives NaN,
// shown as 0.
QString transformText(const AVStream *stream)
{
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t))
        return QStringLiteral("identity");
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    return QStringLiteral("rotate(%1)").arg(std::isnan(angle) ? 0.0 : angle);
}
} // namespace

// 1920x1080 gives a window 607.5 wide at x = 656.25. For 720x1600 the width is 900 and x is -90,
// so the window reaches past both sides.
QRectF ReelMovieCropper::cropWindow(const QSize &natural)
{
    const double h = natural.height();
    const double c = h * 0.5625;
    return QRectF((natural.width() - c) / 2.0, 0.0, c, h);
}

bool ReelMovieCropper::hasVideoTrack(const QString &path)
{
    AvInput input;
    QString error;
    return input.open(path, AvInput::Kind::Film, &error) && input.firstStream(AVMEDIA_TYPE_VIDEO) >= 0;
}

bool ReelMovieCropper::crop(const QString &inputPath, const QString &outputPath, QString *error)
{
    // Also removes a file that was at outputPath before the call, even if the input never opened.
    const auto fail = [&](const QString &why) {
        *error = why;
        QFile::remove(outputPath);
        return false;
    };
    AvInput input;
    if (!input.open(inputPath, AvInput::Kind::Film, error))
        return fail(*error);
    const int videoIndex = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (videoIndex < 0)
        return fail(QStringLiteral("no video track"));
    AVStream *inVideo = input.get()->streams[videoIndex];
    const int w = inVideo->codecpar->width;
    const int h = inVideo->codecpar->height;
    Log::line(kComponent, QStringLiteral("Crop: natural=%1x%2 transform=%3").arg(w).arg(h).arg(transformText(inVideo)));
    if (w <= 0 || h <= 0)
        return fail(QStringLiteral("the picture has no size"));
    const QRectF window = cropWindow(QSize(w, h));
    const QRect cut(int(std::lround(window.x())), 0, int(std::lround(window.width())), h);

    AvCodecContext decoder = AvCodecContext::openDecoder(inVideo->codecpar, error);
    if (decoder.isNull())
        return fail(*error);

    AvOutput out;
    if (!out.open(outputPath, "mp4", error))
        return fail(*error);
    AvCodecContext video = AvCodecContext::encoder("libx264", error);
    if (video.isNull())
        return fail(*error);
    video->width = outputWidth;
    video->height = outputHeight;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame slot, so a picture's pts is simply its slot number.
    video->time_base = AVRational{1, outputFrameRate};
    video->framerate = AVRational{outputFrameRate, 1};
    av_opt_set(video->priv_data, "preset", "veryfast", 0);
    av_opt_set(video->priv_data, "crf", "23", 0);
    // MP4 keeps the codec headers once in the file header; the flag has to be set before the
    // encoder opens.
    if (out.needsGlobalHeader())
        video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!video.open(error))
        return fail(*error);
    AVStream *outVideo = out.addStream(video, error);
    if (!outVideo)
        return fail(*error);

    // The sound goes across packet by packet: it is already AAC.
    const int audioIndex = input.firstStream(AVMEDIA_TYPE_AUDIO);
    AVStream *outAudio = nullptr;
    if (audioIndex >= 0) {
        outAudio = avformat_new_stream(out.get(), nullptr);
        if (!outAudio || avcodec_parameters_copy(outAudio->codecpar, input.get()->streams[audioIndex]->codecpar) < 0)
            return fail(QStringLiteral("cannot carry the sound over"));
        // The source container's tag may not be valid in MP4; zero lets the muxer choose.
        outAudio->codecpar->codec_tag = 0;
        outAudio->time_base = input.get()->streams[audioIndex]->time_base;
    }
    if (!out.writeHeader(error))
        return fail(*error);

    // Constant 30 frames per second: each picture fills the slots up to the next one.
    qint64 nextSlot = 0;
    AvFrame held = AvFrame::none();
    QString writeError;
    // Writes the held picture into each free slot before untilSlot and keeps holding it. Pictures
    // at 0 s and 0.1 s map to slots 0 and 3, so the first is written at 0, 1 and 2. If the movie's
    // first picture starts late, nothing is held yet and nextSlot stays at 0, so that picture
    // later fills the slots before it too.
    const auto emitHeld = [&](qint64 untilSlot) {
        while (writeError.isEmpty() && !held.isNull() && nextSlot < untilSlot) {
            held->pts = nextSlot++;
            out.encode(video, outVideo, held.get(), &writeError);
        }
        return writeError.isEmpty();
    };
    const AVRational inBase = inVideo->time_base;
    const auto take = [&](const AVFrame *frame) {
        const qint64 pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
        const double seconds = pts == AV_NOPTS_VALUE ? double(nextSlot) / outputFrameRate : pts * av_q2d(inBase);
        // Not earlier than nextSlot, as used slots cannot be rewritten. Of two pictures that round
        // to the same slot only the later one remains, since emitHeld writes nothing between them.
        const qint64 slot = std::max<qint64>(std::llround(seconds * outputFrameRate), nextSlot);
        if (!emitHeld(slot))
            return false;
        const QImage image = toImage(frame);
        if (image.isNull()) {
            writeError = QStringLiteral("cannot read a picture");
            return false;
        }
        // copy fills the part of the cut that lies outside the picture with black, which covers
        // the negative x of a tall picture.
        AvFrame scaled = AvScaler::fromImage(image.copy(cut), AV_PIX_FMT_YUV420P, outputWidth, outputHeight,
                                             &writeError);
        if (scaled.isNull())
            return false;
        held = std::move(scaled);
        return true;
    };
    const auto other = [&](AvPacket &packet) {
        if (!outAudio || packet->stream_index != audioIndex)
            return true;
        // Writing the header may change the output stream's time base, so it is read here and not
        // assumed equal to the input's.
        av_packet_rescale_ts(packet.get(), input.get()->streams[audioIndex]->time_base, outAudio->time_base);
        packet->stream_index = outAudio->index;
        packet->pos = -1;
        // Takes over the packet's data and leaves it blank, so the unref in walkVideo does no
        // harm.
        const int rc = av_interleaved_write_frame(out.get(), packet.get());
        if (rc < 0)
            writeError = AvError::text(rc);
        return rc >= 0;
    };
    QString readError;
    if (!walkVideo(input, videoIndex, decoder, take, other, &readError))
        return fail(!writeError.isEmpty() ? writeError : readError);
    if (!writeError.isEmpty())
        return fail(writeError);
    if (held.isNull())
        return fail(QStringLiteral("the movie has no pictures"));
    // No later picture comes to push the last one out, so it gets its slot here.
    emitHeld(nextSlot + 1);
    // The last picture keeps its one slot, so the length is frames / 30.
    if (writeError.isEmpty())
        out.encode(video, outVideo, nullptr, &writeError, nextSlot - 1, 1);
    if (writeError.isEmpty())
        out.finish(&writeError);
    if (!writeError.isEmpty())
        return fail(writeError);
    return true;
}

QImage ReelMovieCropper::firstFrame(const QString &path, const QSize &maxSize)
{
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return {};
    const int videoIndex = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (videoIndex < 0)
        return {};
    AvCodecContext decoder = AvCodecContext::openDecoder(input.get()->streams[videoIndex]->codecpar, &error);
    if (decoder.isNull())
        return {};
    QImage first;
    walkVideo(input, videoIndex, decoder,
              [&](const AVFrame *frame) {
                  first = toImage(frame);
                  return false;
              },
              {}, &error);
    if (first.isNull())
        return {};
    // Only shrinks: 1920x1080 within 720x1280 becomes 720x405, and a smaller picture keeps its
    // size.
    if (first.width() > maxSize.width() || first.height() > maxSize.height())
        first = first.scaled(maxSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return first;
}

// firstFrame does not apply the portrait cut, so the JPEG has the shape of the movie passed in.
std::optional<QByteArray> ReelMovieCropper::firstFrameJpeg(const QString &path)
{
    const QImage image = firstFrame(path, QSize(outputWidth, outputHeight));
    if (image.isNull())
        return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPEG", 80) || jpeg.isEmpty())
        return std::nullopt;
    return jpeg;
}
