#pragma once
#include "AudioTapFormat.h"

#include <QtGlobal>
#include <vector>

// One block of audio as 32-bit float samples, one vector per channel.
struct AudioPcmBuffer {
    AudioTapFormat format;
    qint64 frameLength = 0;
    std::vector<std::vector<float>> channels;

    // True when every channel of the format holds frameLength float samples.
    bool hasFloatChannelData() const
    {
        if (format.commonFormat != AudioTapFormat::CommonFormat::Float32 || format.channelCount <= 0
            || int(channels.size()) < format.channelCount)
            return false;
        for (int c = 0; c < format.channelCount; ++c)
            if (qint64(channels[size_t(c)].size()) < frameLength)
                return false;
        return true;
    }
};
