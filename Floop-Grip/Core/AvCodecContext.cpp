/*
 * Owns one FFmpeg codec context and makes it in one of two ways. A decoder comes back already
 * opened; an encoder comes back configurable and waits for open(). Moves hand the pointer over and
 * leave the source null, so each context has one owner.
 */
#include "AvCodecContext.h"

#include "AvError.h"

#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

AvCodecContext::~AvCodecContext() { avcodec_free_context(&m_context); }

AvCodecContext::AvCodecContext(AvCodecContext &&other) noexcept
    : m_context(std::exchange(other.m_context, nullptr))
{
}

AvCodecContext &AvCodecContext::operator=(AvCodecContext &&other) noexcept
{
    if (this != &other) {
        avcodec_free_context(&m_context);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

AvCodecContext AvCodecContext::openDecoder(const AVCodecParameters *parameters, QString *error)
{
    AvCodecContext c;
    const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        *error = QStringLiteral("no decoder for %1").arg(QString::fromUtf8(avcodec_get_name(parameters->codec_id)));
        return c;
    }
    c.m_context = avcodec_alloc_context3(codec);
    if (!c.m_context) {
        *error = AvError::text(AVERROR(ENOMEM));
        return c;
    }
    int rc = avcodec_parameters_to_context(c.m_context, parameters);
    if (rc >= 0)
        rc = avcodec_open2(c.m_context, codec, nullptr);
    if (rc < 0) {
        *error = AvError::text(rc);
        // Freeing also nulls the pointer, so a decoder that failed to open is returned as null,
        // never half set up.
        avcodec_free_context(&c.m_context);
    }
    return c;
}

AvCodecContext AvCodecContext::encoder(const char *name, QString *error)
{
    AvCodecContext c;
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        *error = QStringLiteral("encoder %1 not available").arg(QString::fromLatin1(name));
        return c;
    }
    c.m_context = avcodec_alloc_context3(codec);
    if (!c.m_context)
        *error = AvError::text(AVERROR(ENOMEM));
    return c;
}

bool AvCodecContext::open(QString *error, AVDictionary **options)
{
    if (!m_context)
        return false;
    // The codec was stored in the context when encoder() allocated it. On failure the context is
    // kept, so callers must go by the return value, not isNull().
    const int rc = avcodec_open2(m_context, m_context->codec, options);
    if (rc < 0) {
        *error = AvError::text(rc);
        return false;
    }
    return true;
}
