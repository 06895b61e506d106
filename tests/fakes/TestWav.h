#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// 16-bit PCM WAV files, as a call page or a room page hands its audio over.

// Wraps 16-bit little-endian samples (interleaved when stereo) in a WAV header.
QByteArray wavFile(const QByteArray &pcm, int rate, int channels = 1);

// Seconds of sound in a 16-bit mono WAV file on disk, by its size (its
// 44-byte header aside).
double wavFileSeconds(const QString &path, int rate = 48000);

// A 440 Hz tone, mono.
QByteArray toneWav(double seconds, int rate = 48000);

// Silence, mono.
QByteArray silentWav(double seconds, int rate = 48000);

// A page's recording described as stretches: a positive length is a 440 Hz
// tone for that many seconds, a negative one that many seconds of exact zeros
// (sound that never reached the page, or a muted microphone).
QByteArray stretchesWav(const QList<double> &stretches, int rate = 48000);

// A beeping microphone's sound, 16-bit little-endian mono: a quiet 440 Hz tone
// with a loud beep (beepMs long) at every whole second, the `count` samples
// from sample `first` on. A cut, lost or repeated piece of it shows as a beep
// of the wrong length, a missing one or one heard twice.
constexpr int beepMs = 100;
QByteArray beepSamples(qint64 first, int count, int rate = 48000);

// The beeps heard in a recording of that microphone (a 16-bit PCM WAV file,
// the first channel): every loud run clear of the recording's two ends.
struct Beeps {
    // Each run's start and length, in seconds.
    QList<double> starts;
    QList<double> lengths;
    // Runs not 90-110 ms long; runs that start within half a second of the
    // previous one (the same beep again); beeps not heard between two that
    // are whole seconds apart (+- 0.05 s); and the other runs that do not
    // start 1.00 s +- 0.05 s after the previous one (sound lost or moved).
    int cut = 0;
    int repeated = 0;
    int missing = 0;
    int offBeat = 0;
    // How many beeps the runs are, each counted once.
    int beeps() const { return int(starts.size()) - repeated; }
    bool whole() const { return !starts.isEmpty() && cut == 0 && repeated == 0 && missing == 0 && offBeat == 0; }
    // A line for the test's output: the counts and the first faults.
    QString describe() const;
};
// Not a WAV file of 16-bit samples: no runs at all.
Beeps listenForBeeps(const QByteArray &wav);
