/*
 * Owns an AVFrame and builds picture or sound frames with buffers allocated. A failed builder
 * returns a null frame, so callers check isNull() before use.
 */
#include "AvFrame.h"

#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

AvFrame::AvFrame() : m_frame(av_frame_alloc()) {}

AvFrame::~AvFrame() { av_frame_free(&m_frame); }

AvFrame::AvFrame(AvFrame &&other) noexcept : m_frame(std::exchange(other.m_frame, nullptr)) {}

AvFrame &AvFrame::operator=(AvFrame &&other) noexcept
{
    if (this != &other) {
        av_frame_free(&m_frame);
        m_frame = std::exchange(other.m_frame, nullptr);
    }
    return *this;
}

void AvFrame::unref()
{
    if (m_frame)
        av_frame_unref(m_frame);
}

AvFrame AvFrame::video(int pixelFormat, int width, int height)
{
    AvFrame f;
    if (f.isNull())
        return f;
    // The buffer size is worked out from these fields, so they must be set before
    // av_frame_get_buffer().
    f->format = pixelFormat;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return AvFrame(nullptr);
    return f;
}

AvFrame AvFrame::audio(int sampleFormat, const AVChannelLayout &layout, int sampleRate, int samples)
{
    AvFrame f;
    if (f.isNull())
        return f;
    f->format = sampleFormat;
    f->sample_rate = sampleRate;
    f->nb_samples = samples;
    // The layout is copied, so the caller may release its own as soon as this returns.
    if (av_channel_layout_copy(&f->ch_layout, &layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
        return AvFrame(nullptr);
    return f;
}
