#include "CallVideoWriter.h"

#include "AvCodecContext.h"
#include "AvError.h"
#include "AvFrame.h"
#include "AvOutput.h"
#include "AvPacket.h"
#include "FragmentedFilm.h"
#include "Mp4Boxes.h"
#include "WavHeader.h"
#include "PositionalIo.h"
#include "RegularFile.h"

#include <QFile>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {
// The part of a w x h picture that fills the frame when scaled to cover it,
// centred: the sides or the top and bottom are cut.
QRect coverCrop(int w, int h)
{
    // Compare w/h with width/height in integers to keep the crop exact.
    const long long lhs = (long long)w * CallVideoWriter::height;
    const long long rhs = (long long)h * CallVideoWriter::width;
    if (lhs > rhs) { // wider: cut the sides
        const int cw = std::max(1, int((long long)h * CallVideoWriter::width / CallVideoWriter::height));
        return QRect((w - cw) / 2, 0, cw, h);
    }
    const int ch = std::max(1, int((long long)w * CallVideoWriter::height / CallVideoWriter::width));
    return QRect(0, (h - ch) / 2, w, ch);
}
} // namespace

// Free space on the film's disk below which no room is left for the sound
// between the pictures.
constexpr qint64 soundRoomDiskMargin = 64 * 1024 * 1024;

struct CallVideoWriter::Encoder {
    AvOutput output;
    AvCodecContext codec;
    AVStream *stream = nullptr;
    // One frame and one scaler for the whole film: the picture size stays the
    // same while a window is filmed, so both are made again only when it changes.
    AvFrame frame;
    SwsContext *scaler = nullptr;
    QSize scalerSource;
    QImage::Format scalerFormat = QImage::Format_Invalid;
    QRect crop;
    // The newest packet waits for the next one: its duration is the gap up to
    // it, or for the last packet the time up to the end of the film.
    AvPacket held;
    bool holding = false;
    bool ready = false; // the encoder is set up and the header written
    // Where the room after the last fragment written begins, while nothing
    // was written after it (-1: none).
    int64_t soundRoomAt = -1;
    int fd = -1; // the film's file, which the output writes
    // The page's sound (16-bit mono WAV), written beside the film while it
    // records, and how much of it earlier rooms were made for.
    QByteArray soundPath;
    qint64 soundSeen = 0;
    long long lastPts = -1;

    ~Encoder() { sws_freeContext(scaler); }

    bool convert(const QImage &picture)
    {
        QImage source = picture;
        // QImage's 32-bit formats are BGRA bytes on little-endian machines:
        // swscale reads them as they are; anything else is converted first.
        if (source.format() != QImage::Format_RGB32 && source.format() != QImage::Format_ARGB32
            && source.format() != QImage::Format_ARGB32_Premultiplied)
            source = source.convertToFormat(QImage::Format_RGB32);
        if (!scaler || scalerSource != source.size() || scalerFormat != source.format()) {
            sws_freeContext(scaler);
            crop = coverCrop(source.width(), source.height());
            scaler = sws_getContext(crop.width(), crop.height(), AV_PIX_FMT_RGB32, width, height, AV_PIX_FMT_YUV420P,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
            scalerSource = source.size();
            scalerFormat = source.format();
            if (!scaler)
                return false;
        }
        if (av_frame_make_writable(frame.get()) < 0)
            return false;
        const uint8_t *src[4] = {source.constBits() + crop.y() * source.bytesPerLine() + crop.x() * 4, nullptr,
                                 nullptr, nullptr};
        const int stride[4] = {int(source.bytesPerLine()), 0, 0, 0};
        return sws_scale(scaler, src, stride, 0, crop.height(), frame->data, frame->linesize) > 0;
    }

    bool write(AVPacket *packet)
    {
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        AVIOContext *io = output.get()->pb;
        const int64_t before = avio_tell(io);
        if (av_interleaved_write_frame(output.get(), packet) < 0)
            return false;
        // The muxer holds a fragment's samples until the next keyframe, then
        // writes it whole: the file grew by exactly one fragment.
        if (avio_tell(io) == before)
            return true;
        soundRoomAt = -1;
        return leaveSoundRoom(io);
    }

    // Room after a picture fragment for the page's sound that came while it
    // was (see FragmentedFilm), which the stop lays there: so the kept film
    // has each second's sound beside its pictures. Sized to what that sound
    // becomes once encoded (told by whether it is silence), so that little
    // of it is left empty in the kept film; none when no sound came. Only
    // its header is written; the seek past its body leaves a hole.
    bool leaveSoundRoom(AVIOContext *io)
    {
        const qint64 sound = soundCame();
        if (sound <= 0)
            return true;
        const qint64 size = std::min(sound, FragmentedFilm::soundRoomMost) + FragmentedFilm::soundRoomHeader;
        // On a disk near full the pictures go on without room between them:
        // a fragment after a hole takes pages of its own, where one beside
        // the last fits the bytes the disk still has; the sound then follows
        // the pictures, as it could not fill the room anyway.
        struct statvfs disk {};
        if (::fstatvfs(fd, &disk) != 0 || qint64(disk.f_bavail) * qint64(disk.f_frsize) < soundRoomDiskMargin)
            return true;
        const int64_t at = avio_tell(io);
        soundRoomAt = at;
        const QByteArray header = Mp4Boxes::freeHeader(size);
        avio_write(io, reinterpret_cast<const unsigned char *>(header.constData()), int(header.size()));
        return avio_seek(io, at + size, SEEK_SET) >= 0 && io->error >= 0;
    }

    // The bytes the page's sound that came since the last look takes in
    // the film once encoded: loud, at the encoder's rate; silence (nothing
    // but zeros in a block of samples) at the little it takes.
    qint64 soundCame()
    {
        if (soundPath.isEmpty())
            return 0;
        const int sound = ::open(soundPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (sound < 0)
            return 0;
        struct stat st {};
        char head[WavHeader::size];
        std::optional<WavHeader::Format> format;
        qint64 estimate = 0;
        if (::fstat(sound, &st) == 0 && S_ISREG(st.st_mode)
            && PositionalIo::readAt(sound, head, WavHeader::size, 0) == WavHeader::size)
            format = WavHeader::read(head, WavHeader::size);
        if (format && format->rate > 0 && format->channels > 0) {
            const qint64 perSecond = qint64(format->rate) * format->blockAlign();
            const qint64 end = st.st_size - (st.st_size - WavHeader::size) % format->blockAlign();
            const qint64 from =
                std::max<qint64>({soundSeen, WavHeader::size, end - CallVideoWriter::soundLookMostSeconds * perSecond});
            soundSeen = std::max(soundSeen, end);
            if (end > from) {
                QByteArray samples(end - from, Qt::Uninitialized);
                const qint64 got = std::max<qint64>(0, PositionalIo::readAt(sound, samples.data(), samples.size(), from));
                qint64 loud = 0, quiet = 0;
                // About an encoded frame's samples at a time.
                const qsizetype block = 1024 * format->blockAlign();
                for (qsizetype at = 0; at < got; at += block) {
                    const qsizetype n = std::min<qsizetype>(block, got - at);
                    const bool silent = std::all_of(samples.constData() + at, samples.constData() + at + n,
                                                    [](char c) { return c == 0; });
                    (silent ? quiet : loud) += n;
                }
                estimate = (loud * CallVideoWriter::loudSoundBytesPerSecond
                            + quiet * CallVideoWriter::silentSoundBytesPerSecond)
                         / perSecond;
            }
        }
        ::close(sound);
        return estimate;
    }

    // Hands the held packet to the file now that its successor is known.
    bool put(AvPacket &packet)
    {
        if (holding) {
            held->duration = std::max<int64_t>(1, packet->dts - held->dts);
            if (!write(held.get()))
                return false;
        }
        held = std::move(packet);
        holding = true;
        return true;
    }

    // Sends one frame (null: end of stream) and takes what comes out.
    bool encode(const AVFrame *input)
    {
        if (avcodec_send_frame(codec.get(), input) < 0)
            return false;
        for (;;) {
            AvPacket packet;
            const int rc = avcodec_receive_packet(codec.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return true;
            if (rc < 0 || !put(packet))
                return false;
        }
    }

    bool close(long long endPts, QString *error)
    {
        bool ok = encode(nullptr);
        if (holding) {
            held->duration = std::max<int64_t>(1, endPts - held->pts);
            ok = write(held.get()) && ok;
            holding = false;
        }
        // The last fragment, which the muxer writes as it closes, goes
        // where the room after the one before it was to be: that room's sound
        // follows the pictures' last all the same, and the fragment lands
        // beside what is written, in the disk's room that a full disk may
        // still have there rather than on a page of its own.
        if (soundRoomAt >= 0 && output.get() && output.get()->pb)
            ok = avio_seek(output.get()->pb, soundRoomAt, SEEK_SET) >= 0 && ok;
        soundRoomAt = -1;
        // A write the muxer could not make shows in its file's error.
        const AVIOContext *io = output.get() ? output.get()->pb : nullptr;
        const int ioError = io ? io->error : 0;
        const bool finished = output.finish(error);
        if (error->isEmpty() && ioError < 0)
            *error = AvError::text(ioError);
        return finished && ok;
    }
};

CallVideoWriter::CallVideoWriter() = default;

CallVideoWriter::CallVideoWriter(Pace pace)
    : m_pace(pace)
{
}

CallVideoWriter::~CallVideoWriter()
{
    finish();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CallVideoWriter::open(const QString &path, QString *error)
{
    if (!create(path, error))
        return false;
    startWriting();
    return true;
}

bool CallVideoWriter::create(const QString &path, QString *error)
{
    // The file is created here, new (never through a name that is there),
    // so a folder that cannot take it fails at once.
    const int fd = RegularFile::create(path, error);
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_path = path;
    m_open = true;
    return true;
}

void CallVideoWriter::startWriting()
{
    if (m_thread.joinable())
        return;
    // Everything FFmpeg does for the start (even the encoder's empty packet
    // and frame), loading its libraries on the first film of a run included,
    // takes a few hundred milliseconds on a busy machine: the writing thread
    // does it, and pictures wait in the queue.
    const int fd = std::exchange(m_fd, -1);
    m_thread = std::thread([this, fd] {
        auto encoder = std::make_unique<Encoder>();
        QString setUpError;
        encoder->fd = fd;
        encoder->soundPath = QFile::encodeName(m_soundPath);
        const bool opened = encoder->output.openFd(fd, "mp4", &setUpError);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_encoder = std::move(encoder);
        }
        if (!opened || !setUp(&setUpError)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ok = false;
        }
        run();
    });
}

bool CallVideoWriter::setUp(QString *error)
{
    Encoder &e = *m_encoder;
    e.codec = AvCodecContext::encoder("libx264", error);
    if (e.codec.isNull())
        return false;
    AvCodecContext &c = e.codec;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, framesPerSecond * ticksPerFrame};
    c->framerate = AVRational{framesPerSecond, 1};
    c->bit_rate = bitRate;
    c->gop_size = keyFrameInterval;
    c->max_b_frames = 0;
    c->thread_count = encoderThreads;
    av_opt_set(c->priv_data, "preset", encoderPreset, 0);
    av_opt_set(c->priv_data, "tune", encoderTune, 0);
    if (e.output.needsGlobalHeader())
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!c.open(error))
        return false;
    e.stream = e.output.addStream(c, error);
    if (!e.stream)
        return false;
    // Written as fragments, each from a keyframe (one a second) on, every
    // packet handed to the file as it comes: a film cut off by the program's
    // end plays up to its last whole fragment, which the next start keeps.
    AVFormatContext *format = e.output.get();
    av_opt_set(format->priv_data, "movflags", fragmentFlags, 0);
    format->flush_packets = 1;
    if (!e.output.writeHeader(error))
        return false;
    // Room after the index, so the sound joins the film in its own file
    // (see FragmentedFilm): the fragments that follow place their samples
    // from themselves, wherever they begin.
    // Only the room's header is written: the fragments after it leave the
    // body a hole in the file.
    const int64_t roomAt = avio_tell(format->pb);
    const qint64 roomSize = FragmentedFilm::indexRoomFor(e.fd, roomAt);
    const QByteArray room = Mp4Boxes::freeHeader(roomSize);
    avio_write(format->pb, reinterpret_cast<const unsigned char *>(room.constData()), int(room.size()));
    avio_seek(format->pb, roomAt + roomSize, SEEK_SET);
    avio_flush(format->pb);
    if (format->pb->error < 0) {
        *error = AvError::text(format->pb->error);
        return false;
    }
    e.frame = AvFrame::video(AV_PIX_FMT_YUV420P, width, height);
    if (e.frame.isNull()) {
        *error = AvError::text(AVERROR(ENOMEM));
        return false;
    }
    e.ready = true;
    return true;
}

bool CallVideoWriter::isReadyForMoreMediaData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open && !m_closing && int(m_queue.size()) < maxPendingFrames && m_queuedBytes < maxPendingBytes;
}

void CallVideoWriter::append(const QImage &picture, long long frameNumber)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open || m_closing)
            return;
        m_queue.push_back(Pending{picture, frameNumber});
        m_queuedBytes += picture.sizeInBytes();
    }
    m_wake.notify_one();
}

QString CallVideoWriter::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

long long CallVideoWriter::framesWritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framesWritten;
}

bool CallVideoWriter::finish()
{
    return finishAfter(-1);
}

bool CallVideoWriter::finishAfter(qint64 filmMs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finished)
            return m_ok;
        m_closing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
    if (!m_encoder || !m_encoder->ready) {
        m_encoder.reset();
        return m_ok = false;
    }
    const long long lastEnd = m_encoder->lastPts < 0 ? 0 : m_encoder->lastPts * ticksPerFrame + ticksPerFrame;
    const long long end = filmMs < 0 ? lastEnd
                                     : std::max<long long>(m_encoder->lastPts * ticksPerFrame + 1,
                                                           (filmMs * framesPerSecond * ticksPerFrame + 500) / 1000);
    QString error;
    const bool ok = m_encoder->close(end, &error) && m_ok;
    if (!ok && m_error.isEmpty())
        m_error = error;
    m_encoder.reset();
    return m_ok = ok;
}

void CallVideoWriter::run()
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        Pending next;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return; // closing and nothing left
            next = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= next.picture.sizeInBytes();
        }
        const Clock::time_point began = Clock::now();
        Encoder &e = *m_encoder;
        const long long pts = e.lastPts < 0 ? 0 : next.frameNumber;
        if (!m_ok || pts <= e.lastPts || next.picture.isNull() || !e.convert(next.picture))
            continue;
        next.picture = QImage(); // the window picture is not needed any more
        e.frame->pts = pts * ticksPerFrame;
        const bool encoded = e.encode(e.frame.get());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (encoded)
                ++m_framesWritten;
            else
                m_ok = false;
        }
        if (encoded)
            e.lastPts = pts;
        if (m_pace.minFrameMs > 0)
            std::this_thread::sleep_until(began + std::chrono::milliseconds(m_pace.minFrameMs));
    }
}

QImage CallVideoWriter::fillFrame(const QImage &picture)
{
    QImage frame(width, height, QImage::Format_ARGB32);
    frame.fill(Qt::black);
    if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0)
        return frame;
    const double scale = std::max(double(width) / picture.width(), double(height) / picture.height());
    const double w = picture.width() * scale;
    const double h = picture.height() * scale;
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF((width - w) / 2.0, (height - h) / 2.0, w, h), picture);
    return frame;
}
