#pragma once
#include "AvFrame.h"

#include <QString>

struct SwrContext;
struct AVFrame;

// Converts decoded audio to one sample format, rate and channel layout.
// Configured from the first input frame, so a decoder's output can be fed in
// as it comes.
class AvResampler {
public:
    AvResampler(int sampleFormat, int sampleRate, int channels);
    ~AvResampler();
    AvResampler(const AvResampler &) = delete;
    AvResampler &operator=(const AvResampler &) = delete;

    // The converted samples of `input` (null: whatever is still buffered).
    // A null frame with *error set on failure; a frame of 0 samples is normal.
    AvFrame convert(const AVFrame *input, QString *error);

private:
    bool configure(const AVFrame *input, QString *error);
    SwrContext *m_context = nullptr;
    int m_format;
    int m_rate;
    int m_channels;
};
