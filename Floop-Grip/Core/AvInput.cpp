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

// The demuxers each kind may be read with, by their FFmpeg names (a name
// matches a demuxer that lists it, "mov" the one of "mov,mp4,m4a,3gp,3g2,mj2").
const char *allowedFormats(AvInput::Kind kind)
{
    switch (kind) {
    case AvInput::Kind::Wav: return "wav";
    case AvInput::Kind::Film: return "mov";
    case AvInput::Kind::Recording: return "wav,mov,matroska";
    case AvInput::Kind::EncodedSound: return "aac";
    }
    return "wav";
}
} // namespace

bool AvInput::open(const QString &path, Kind kind, QString *error, Probe probe)
{
    AvError::quietLibraries();
    avformat_close_input(&m_context);
    // The "file:" prefix keeps a name such as "x:y.wav" from selecting a protocol.
    const QByteArray url = "file:" + QFile::encodeName(path);
    // A WAV is not guessed at: bytes that merely look like something else
    // (a playlist, a manifest) are no WAV and fail here.
    const AVInputFormat *forced = kind == Kind::Wav            ? av_find_input_format("wav")
                                : kind == Kind::EncodedSound ? av_find_input_format("aac")
                                                             : nullptr;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "format_whitelist", allowedFormats(kind), 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avformat_open_input(&m_context, url.constData(), forced, &options);
    av_dict_free(&options);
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
