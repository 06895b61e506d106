/*
 * Muxes encoded packets into one container file, reached either through FFmpeg's own file I/O or
 * through a descriptor handed over by the caller. The order is open() or openFd(), addStream() for
 * each encoder, writeHeader(), then encode() or write(), and last finish(). The private close()
 * releases whatever exists at any stage, so failed opens, finish() and the destructor all end
 * there. With a descriptor, FFmpeg holds the address of m_fd, which is one reason the object must
 * stay where it is.
 */
#include "AvOutput.h"

#include "AvCodecContext.h"
#include "AvError.h"
#include "AvPacket.h"

#include <QFile>
#include <utility>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

AvOutput::~AvOutput() { close(); }

namespace {
int writeToFd(void *opaque, uint8_t *buffer, int size)
{
    const int fd = *static_cast<int *>(opaque);
    int done = 0;
    // A write may take only part of the data: if 40000 of 65536 bytes go out, the next pass sends
    // the other 25536. A result of zero becomes an error, since retrying it could loop forever.
    while (done < size) {
        const ssize_t n = ::write(fd, buffer + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        done += int(n);
    }
    return done;
}

int64_t seekFd(void *opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int *>(opaque);
    // FFmpeg asks for the file size through the same callback; this must leave the position alone.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

constexpr int kIoBufferBytes = 1 << 16;
} // namespace

void AvOutput::close()
{
    if (m_context) {
        if (m_customIo && m_context->pb) {
            // finish() closes the descriptor itself and sets it to -1; flushing after that would
            // write to a closed file.
            if (m_fd >= 0)
                avio_flush(m_context->pb);
            // avio_context_free() does not free the buffer, and FFmpeg may have replaced the one
            // first given, so it is taken from the context.
            av_freep(&m_context->pb->buffer);
            avio_context_free(&m_context->pb);
        } else if (m_context->pb) {
            avio_closep(&m_context->pb);
        }
        avformat_free_context(m_context);
        m_context = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_customIo = false;
    m_headerWritten = false;
}

bool AvOutput::openFd(int fd, const char *format, QString *error)
{
    AvError::quietLibraries();
    close();
    if (fd < 0) {
        *error = AvError::text(AVERROR(EBADF));
        return false;
    }
    // From here the descriptor belongs to this object, so close() also closes it on the failure
    // paths below.
    m_fd = fd;
    int rc = avformat_alloc_output_context2(&m_context, nullptr, format, nullptr);
    if (rc < 0 || !m_context) {
        *error = AvError::text(rc < 0 ? rc : AVERROR_MUXER_NOT_FOUND);
        close();
        return false;
    }
    auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferBytes));
    m_context->pb = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 1, &m_fd, nullptr, writeToFd, seekFd) : nullptr;
    if (!m_context->pb) {
        av_free(buffer);
        *error = AvError::text(AVERROR(ENOMEM));
        close();
        return false;
    }
    m_context->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_customIo = true;
    return true;
}

bool AvOutput::open(const QString &path, const char *format, QString *error)
{
    AvError::quietLibraries();
    close();
    const QByteArray url = "file:" + QFile::encodeName(path);
    int rc = avformat_alloc_output_context2(&m_context, nullptr, format, url.constData());
    if (rc < 0 || !m_context) {
        *error = AvError::text(rc < 0 ? rc : AVERROR_MUXER_NOT_FOUND);
        return false;
    }
    rc = avio_open(&m_context->pb, url.constData(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        *error = AvError::text(rc);
        close();
        return false;
    }
    return true;
}

bool AvOutput::needsGlobalHeader() const
{
    return m_context && (m_context->oformat->flags & AVFMT_GLOBALHEADER);
}

AVStream *AvOutput::addStream(const AvCodecContext &encoder, QString *error)
{
    AVStream *stream = avformat_new_stream(m_context, nullptr);
    if (!stream) {
        *error = AvError::text(AVERROR(ENOMEM));
        return nullptr;
    }
    const int rc = avcodec_parameters_from_context(stream->codecpar, encoder.get());
    if (rc < 0) {
        *error = AvError::text(rc);
        return nullptr;
    }
    // Only a suggestion: the muxer may pick another time base in writeHeader(), which is why
    // write() rescales to the stream's own.
    stream->time_base = encoder->time_base;
    return stream;
}

bool AvOutput::writeHeader(QString *error)
{
    const int rc = avformat_write_header(m_context, nullptr);
    if (rc < 0) {
        *error = AvError::text(rc);
        return false;
    }
    m_headerWritten = true;
    return true;
}

bool AvOutput::encode(AvCodecContext &encoder, AVStream *stream, const AVFrame *frame, QString *error,
                      qint64 lastPts, qint64 lastDuration)
{
    int rc = avcodec_send_frame(encoder.get(), frame);
    if (rc < 0) {
        *error = AvError::text(rc);
        return false;
    }
    AvPacket packet;
    while (true) {
        rc = avcodec_receive_packet(encoder.get(), packet.get());
        // The encoder either wants another frame or, after a null frame, has been drained; both
        // are normal ends.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0) {
            *error = AvError::text(rc);
            return false;
        }
        // The comparison must come before write(), which converts the packet's times out of the
        // encoder's time base.
        if (lastDuration > 0 && packet->pts == lastPts)
            packet->duration = lastDuration;
        if (!write(packet.get(), encoder->time_base, stream, error))
            return false;
    }
}

bool AvOutput::write(AVPacket *packet, AVRational timeBase, AVStream *stream, QString *error)
{
    // For example, time 3 in units of 1/30 becomes 1536 in a stream counting 1/15360.
    av_packet_rescale_ts(packet, timeBase, stream->time_base);
    packet->stream_index = stream->index;
    const int rc = av_interleaved_write_frame(m_context, packet);
    if (rc < 0) {
        *error = AvError::text(rc);
        return false;
    }
    return true;
}

bool AvOutput::finish(QString *error)
{
    if (!m_context || !m_headerWritten) {
        *error = AvError::text(AVERROR(EINVAL));
        return false;
    }
    int rc = av_write_trailer(m_context);
    if (rc >= 0 && m_customIo && m_context->pb) {
        // Buffered bytes may fail only now, so the I/O error is read after the flush, and the
        // result of closing the descriptor counts as well.
        avio_flush(m_context->pb);
        rc = m_context->pb->error;
        if (rc >= 0 && ::close(std::exchange(m_fd, -1)) != 0)
            rc = AVERROR(EIO);
    } else if (rc >= 0 && m_context->pb) {
        rc = avio_closep(&m_context->pb);
    }
    if (rc < 0) {
        *error = AvError::text(rc);
        close();
        return false;
    }
    close();
    return true;
}
