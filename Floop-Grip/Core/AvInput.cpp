#include "AvInput.h"

#include "AvError.h"
#include "AvPacket.h"

#include <QFile>

extern "C" {
#include <libavformat/avformat.h>
}

AvInput::~AvInput() { avformat_close_input(&m_context); }

bool AvInput::open(const QString &path, QString *error)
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
