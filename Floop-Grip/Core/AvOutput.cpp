#include "AvOutput.h"

#include "AvCodecContext.h"
#include "AvError.h"
#include "AvPacket.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

AvOutput::~AvOutput() { close(); }

void AvOutput::close()
{
    if (!m_context)
        return;
    if (m_context->pb)
        avio_closep(&m_context->pb);
    avformat_free_context(m_context);
    m_context = nullptr;
    m_headerWritten = false;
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
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0) {
            *error = AvError::text(rc);
            return false;
        }
        if (lastDuration > 0 && packet->pts == lastPts)
            packet->duration = lastDuration;
        if (!write(packet.get(), encoder->time_base, stream, error))
            return false;
    }
}

bool AvOutput::write(AVPacket *packet, AVRational timeBase, AVStream *stream, QString *error)
{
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
    if (rc >= 0 && m_context->pb)
        rc = avio_closep(&m_context->pb);
    if (rc < 0) {
        *error = AvError::text(rc);
        close();
        return false;
    }
    close();
    return true;
}
