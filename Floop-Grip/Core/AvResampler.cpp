/*
 * Converts sound frames to one fixed sample format, rate and channel count. The first input frame
 * given to convert() sets up the converter, which then serves the frames after it, so they should
 * share that format. A null input drains the samples still held inside.
 */
#include "AvResampler.h"

#include "AvError.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

AvResampler::AvResampler(int sampleFormat, int sampleRate, int channels)
    : m_format(sampleFormat), m_rate(sampleRate), m_channels(channels)
{
}

AvResampler::~AvResampler() { swr_free(&m_context); }

bool AvResampler::configure(const AVFrame *input, QString *error)
{
    AVChannelLayout in {};
    // Files often leave the channel order open; the usual layout for the count is meant.
    if (input->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || input->ch_layout.nb_channels == 0)
        av_channel_layout_default(&in, std::max(1, input->ch_layout.nb_channels));
    else
        av_channel_layout_copy(&in, &input->ch_layout);
    AVChannelLayout out {};
    av_channel_layout_default(&out, m_channels);
    int rc = swr_alloc_set_opts2(&m_context, &out, AVSampleFormat(m_format), m_rate, &in,
                                 AVSampleFormat(input->format), input->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (rc >= 0)
        rc = swr_init(m_context);
    if (rc < 0) {
        *error = AvError::text(rc);
        // Leaves the pointer null, so the next convert() with a frame tries the setup again.
        swr_free(&m_context);
        return false;
    }
    return true;
}

AvFrame AvResampler::convert(const AVFrame *input, QString *error)
{
    if (!m_context && input && !configure(input, error))
        return AvFrame::none();
    AVChannelLayout out {};
    av_channel_layout_default(&out, m_channels);
    const int inSamples = input ? input->nb_samples : 0;
    // An upper bound that includes samples held from earlier calls; 1024 samples going from 44100
    // to 48000 Hz make about 1115.
    const int capacity = m_context ? swr_get_out_samples(m_context, inSamples) : 0;
    // At least one sample is asked for, because a frame buffer cannot be allocated for none.
    AvFrame frame = AvFrame::audio(m_format, out, m_rate, std::max(capacity, 1));
    av_channel_layout_uninit(&out);
    if (frame.isNull()) {
        *error = AvError::text(AVERROR(ENOMEM));
        return frame;
    }
    if (!m_context || capacity <= 0) {
        // No output is not an error: the caller gets a valid frame with zero samples, while a null
        // frame means failure.
        frame->nb_samples = 0;
        return frame;
    }
    const int got = swr_convert(m_context, frame->data, capacity,
                                input ? const_cast<const uint8_t **>(input->extended_data) : nullptr, inSamples);
    if (got < 0) {
        *error = AvError::text(got);
        return AvFrame::none();
    }
    // The converter may produce less than the capacity, so the count is cut to what was really
    // written.
    frame->nb_samples = got;
    return frame;
}
