#pragma once
#include "AudioInputDevice.h"
#include "AudioInputEngine.h"

#include <QList>
#include <functional>
#include <memory>

// Where the microphone monitor gets its devices and engines from. The real one
// speaks to the sound server through QtMultimedia; tests put in their own.
class AudioInputBackend {
public:
    virtual ~AudioInputBackend() = default;
    // Input devices (those with at least one input channel), in the system's order.
    virtual QList<AudioInputDevice> inputDevices() = 0;
    // The system's default input, 0 when there is none.
    virtual AudioDeviceID defaultInputDevice() = 0;
    // Whether any microphone can be opened at all.
    virtual bool hasDefaultCaptureDevice() = 0;
    virtual std::shared_ptr<AudioInputEngine> makeEngine() = 0;
    // Called on the main thread when devices come, go or the default changes.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};
