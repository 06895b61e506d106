#pragma once

#include <QByteArray>
#include <optional>

// The sound a call page or a room page hands over, as a WAV file.
namespace PageWav {

// False for what holds no sound at all: no bytes, or a WAV whose data chunk
// has not one sample frame (the header alone, as a page whose audio starved
// sends). Bytes that are not a WAV file are taken to hold sound.
bool hasSamples(const QByteArray &bytes);

// How long the sound of a PCM WAV file lasts, in milliseconds; none for bytes
// that are not a WAV file this can read.
std::optional<qint64> durationMs(const QByteArray &bytes);

} // namespace PageWav
