#pragma once
#include <QByteArray>
#include <QList>

// 16-bit PCM WAV files, as a call page or a room page hands its audio over.

// Wraps 16-bit little-endian samples (interleaved when stereo) in a WAV header.
QByteArray wavFile(const QByteArray &pcm, int rate, int channels = 1);

// A 440 Hz tone, mono.
QByteArray toneWav(double seconds, int rate = 48000);

// Silence, mono.
QByteArray silentWav(double seconds, int rate = 48000);

// A page's recording described as stretches: a positive length is a 440 Hz
// tone for that many seconds, a negative one that many seconds of exact zeros
// (sound that never reached the page, or a muted microphone).
QByteArray stretchesWav(const QList<double> &stretches, int rate = 48000);
