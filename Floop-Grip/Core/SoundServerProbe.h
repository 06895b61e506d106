#pragma once
#include <QString>
#include <cstdint>

// What the sound server the web engine records from says about itself and
// about its default microphone.
struct SoundServerInfo {
    // Whether a server answered at all.
    bool reachable = false;
    // Its own name: "pulseaudio", or PipeWire's Pulse server, whose name says
    // "PipeWire".
    QString serverName;
    // Whether it has a default source and, if so, that source's flags
    // (pa_source_flags_t).
    bool hasDefaultSource = false;
    std::uint32_t sourceFlags = 0;
};

namespace SoundServerProbe {
// Asks the sound server libpulse would connect to (PULSE_SERVER, else the
// user's), on a main loop of its own on the calling thread, giving up after
// `timeoutMs`; never starts a server. A server that does not answer in time
// counts as none.
SoundServerInfo ask(int timeoutMs);

// Whether the web engine's PulseAudio client can starve its audio thread on
// this server: only PulseAudio itself, recording from a source that hands its
// sound over in pieces it chooses itself (one without dynamic latency: a pipe,
// a fixed-latency device). PipeWire's Pulse server and dynamic-latency sources
// hand sound over in the small pieces the client asks for.
bool engineCanStarve(const SoundServerInfo &info);
} // namespace SoundServerProbe
