/*
 * Evens out audio block sizes with FFmpeg's sample FIFO: write() appends frames of any length and
 * read() cuts new frames from the front. If the FIFO could not be allocated, size() is 0 and
 * write() reports out of memory.
 */
#include "AvAudioFifo.h"

#include "AvError.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

AvAudioFifo::AvAudioFifo(int sampleFormat, int sampleRate, int channels)
    : m_fifo(av_audio_fifo_alloc(AVSampleFormat(sampleFormat), channels, 1024)),
      m_format(sampleFormat), m_rate(sampleRate), m_channels(channels)
{
}

AvAudioFifo::~AvAudioFifo()
{
    if (m_fifo)
        av_audio_fifo_free(m_fifo);
}

bool AvAudioFifo::write(const AVFrame *frame, QString *error)
{
    if (!m_fifo) {
        *error = AvError::text(AVERROR(ENOMEM));
        return false;
    }
    if (frame->nb_samples <= 0)
        return true;
    const int rc = av_audio_fifo_write(m_fifo, reinterpret_cast<void **>(frame->extended_data), frame->nb_samples);
    if (rc < 0) {
        *error = AvError::text(rc);
        return false;
    }
    return true;
}

int AvAudioFifo::size() const { return m_fifo ? av_audio_fifo_size(m_fifo) : 0; }

// With 1500 samples queued, two reads of 1024 return 1024 and then 476.
AvFrame AvAudioFifo::read(int samples, QString *error)
{
    samples = std::min(samples, size());
    AVChannelLayout layout {};
    av_channel_layout_default(&layout, m_channels);
    // Room for at least one sample is allocated, so an empty queue gives a valid frame with
    // nb_samples 0, while a null frame means that allocation failed.
    AvFrame frame = AvFrame::audio(m_format, layout, m_rate, std::max(samples, 1));
    av_channel_layout_uninit(&layout);
    if (frame.isNull()) {
        *error = AvError::text(AVERROR(ENOMEM));
        return frame;
    }
    const int got = samples > 0 ? av_audio_fifo_read(m_fifo, reinterpret_cast<void **>(frame->data), samples) : 0;
    if (got < 0) {
        *error = AvError::text(got);
        frame->nb_samples = 0;
        return frame;
    }
    frame->nb_samples = got;
    return frame;
}
