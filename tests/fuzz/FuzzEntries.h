#pragma once
#include <cstddef>
#include <cstdint>

// The ways bytes from outside reach the recording's readers, one entry each,
// shared by the fuzz targets (scripts/fuzz.sh) and the test that feeds them
// the inputs kept in corpus/. Each works in a folder of its own, made once a
// process, and returns 0.
namespace FuzzEntries {

// The bytes as a call film: joined in place with a short sound, or alone,
// whole or cut (the last byte chooses).
int join(const uint8_t *data, size_t size);
// The bytes as what a call cut off left: its film in fragments and its sound
// (a 32-bit little-endian length first: the film's share), settled as the
// next start settles them.
int recovery(const uint8_t *data, size_t size);
// The bytes as the sound a page hands over: a WAV held and read from a file,
// as the page's list of muted stretches, and as the pieces and holes of its
// recording handed to the sound's writer one by one.
int pageSound(const uint8_t *data, size_t size);

} // namespace FuzzEntries
