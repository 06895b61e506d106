#pragma once
#include "AvFrame.h"

#include <QString>

struct AVAudioFifo;
struct AVFrame;

// Collects converted audio so an encoder gets frames of exactly its frame size.
class AvAudioFifo {
public:
    AvAudioFifo(int sampleFormat, int sampleRate, int channels);
    ~AvAudioFifo();
    AvAudioFifo(const AvAudioFifo &) = delete;
    AvAudioFifo &operator=(const AvAudioFifo &) = delete;

    bool write(const AVFrame *frame, QString *error);
    int size() const;
    // Up to `samples` samples from the front (fewer when fewer are there).
    AvFrame read(int samples, QString *error);

private:
    AVAudioFifo *m_fifo = nullptr;
    int m_format;
    int m_rate;
    int m_channels;
};
