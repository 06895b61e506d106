#include "AvInput.h"

#include "AvError.h"
#include "AvPacket.h"

#include <QFile>

extern "C" {
#include <libavformat/avformat.h>
}

AvInput::~AvInput() { avformat_close_input(&m_context); }

namespace {
// A WAV of plain samples says all there is in its header: reading ahead to
// describe it decodes seconds of sound for nothing, over ten milliseconds
// before anything else can start. Other WAVs, and one whose header leaves its
// length open (a recording cut short), are probed as usual.
bool describedByHeader(const AVFormatContext *context)
{
    if (!context->iformat || qstrcmp(context->iformat->name, "wav") != 0 || context->nb_streams != 1)
        return false;
    const AVStream *stream = context->streams[0];
    const AVCodecParameters *p = stream->codecpar;
    const bool plainSamples = p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id >= AV_CODEC_ID_FIRST_AUDIO
        && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    return plainSamples && p->sample_rate > 0 && p->ch_layout.nb_channels > 0 && stream->duration != AV_NOPTS_VALUE
        && stream->duration > 0;
}
} // namespace

bool AvInput::open(const QString &path, QString *error, Probe probe)
{
    AvError::quietLibraries();
    avformat_close_input(&m_context);
    // The "file:" prefix keeps a name such as "x:y.wav" from selecting a protocol.
    const QByteArray url = "file:" + QFile::encodeName(path);
    int rc = avformat_open_input(&m_context, url.constData(), nullptr, nullptr);
    if (rc < 0) {
        *error = AvError::text(rc);
        return false;
    }
    if (probe == Probe::UnlessPcmWav && describedByHeader(m_context))
        return true;
    rc = avformat_find_stream_info(m_context, nullptr);
    if (rc < 0) {
        *error = AvError::text(rc);
        avformat_close_input(&m_context);
        return false;
    }
    return true;
}

double AvInput::durationSeconds() const
{
    if (!m_context)
        return 0.0;
    if (m_context->duration != AV_NOPTS_VALUE && m_context->duration > 0)
        return double(m_context->duration) / AV_TIME_BASE;
    double longest = 0.0;
    for (unsigned i = 0; i < m_context->nb_streams; ++i) {
        const AVStream *s = m_context->streams[i];
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
            longest = std::max(longest, double(s->duration) * av_q2d(s->time_base));
    }
    return longest;
}

int AvInput::firstStream(int mediaType) const
{
    if (!m_context)
        return -1;
    for (unsigned i = 0; i < m_context->nb_streams; ++i)
        if (m_context->streams[i]->codecpar->codec_type == mediaType)
            return int(i);
    return -1;
}

int AvInput::read(AvPacket &packet)
{
    packet.unref();
    return av_read_frame(m_context, packet.get());
}
