#pragma once
#include "AudioInputDevice.h"
#include "AudioPcmBuffer.h"
#include "AudioTapFormat.h"

#include <QString>
#include <functional>
#include <optional>

// One run of the audio input: pick a device, read its format, tap it, start it.
// A fresh engine is made for every start; an engine is not restarted.
class AudioInputEngine {
public:
    // Called on the engine's own thread for every block; `time` counts frames
    // since the start.
    using Tap = std::function<void(const AudioPcmBuffer &buffer, qint64 time)>;

    virtual ~AudioInputEngine() = default;
    // Records from `id` instead of the default input; false when it is not there.
    virtual bool setCurrentDevice(AudioDeviceID id) = 0;
    // The hardware format of the input; not usable when there is no input.
    virtual AudioTapFormat inputFormat() = 0;
    virtual void installTap(int bufferSize, const AudioTapFormat &format, Tap tap) = 0;
    virtual void removeTap() = 0;
    // Starts delivering blocks to the tap; the error text when it cannot.
    virtual std::optional<QString> start() = 0;
    virtual void stop() = 0;
};
