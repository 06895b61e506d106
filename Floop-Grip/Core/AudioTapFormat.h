#pragma once

// The sample layout of one audio stream: what the input hardware offers, and what
// the microphone monitor taps.
struct AudioTapFormat {
    enum class CommonFormat { Other, Float32, Int16, Int32 };

    double sampleRate = 0;
    int channelCount = 0;
    CommonFormat commonFormat = CommonFormat::Float32;
    bool interleaved = false;

    bool usable() const { return sampleRate > 0 && channelCount > 0; }
    // Two formats match when rate, channel count and sample type agree.
    friend bool operator==(const AudioTapFormat &a, const AudioTapFormat &b)
    {
        return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount
            && a.commonFormat == b.commonFormat;
    }
    friend bool operator!=(const AudioTapFormat &a, const AudioTapFormat &b) { return !(a == b); }
};
