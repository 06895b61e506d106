#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <utility>
#include <optional>

// The sound a call page or a room page hands over, as a WAV file.
namespace PageWav {

// Stretches of a recording, in seconds from its first sample.
using Spans = QList<std::pair<double, double>>;

// False for what holds no sound at all: no bytes, or a WAV whose data chunk
// has not one sample frame (the header alone, as a page whose audio starved
// sends). Bytes that are not a WAV file are taken to hold sound.
bool hasSamples(const QByteArray &bytes);

// How long the sound of a PCM WAV file lasts, in milliseconds, by the samples
// it holds; none for bytes that are not a WAV file of plain samples.
std::optional<qint64> durationMs(const QByteArray &bytes);
// Where a page's recording holds nothing at all. The engine fills a page's
// recording with zeros wherever the microphone's sound has not reached the
// page in time, and drops sound that comes in larger pieces than it can hold
// (a microphone that hands its sound over seconds at a time), while a real
// microphone's quietest sound still moves a sample or two. So stretches of
// exact zeros after the first sound are sound that was lost.
struct Dropouts {
    // The recording's length and the zeros before its first sound (the
    // microphone's own delay, not sound lost), in seconds.
    double seconds = 0;
    double leading = 0;
    // The stretches of zeros of at least the length asked for after the first
    // sound, up to the end: how many, the longest and all of them together.
    int count = 0;
    double longest = 0;
    double total = 0;
    // Each of them: where it begins and how long it lasts.
    Spans stretches;
};
// 16-bit PCM WAV only (what the pages send); anything else has none.
Dropouts dropouts(const QByteArray &wav, double minSeconds = 0.1);

// Where the page had its microphone muted, as it says in its hand-over: a list
// of [from, to] pairs in milliseconds of its recording. Anything else, none.
Spans mutedSpans(const QVariant &pageValue);

// Whether the sound has gaps a listener hears as sound lost: a stretch of
// gapSeconds or more past the first sound. Not a gap: the user's mute (the
// zeros may show up to the microphone's own delay after the page muted it),
// and the engine's start-up, where a microphone that hands its sound over in
// pieces leaves a late buffer or two (within its own delay after its first
// sound).
constexpr double gapSeconds = 0.5;
bool hasGaps(const QByteArray &wav, const Spans &muted = {});
// The same for the WAV file at `path`, read a slice at a time, so a
// recording of hours is never held whole; a file that cannot be read as a
// 16-bit PCM WAV has none.
Dropouts dropoutsOfFile(const QString &path, double minSeconds = 0.1);
bool fileHasGaps(const QString &path, const Spans &muted = {});
// The same for stretches found already (with gapSeconds as their least length).
bool hasGaps(const Dropouts &found, const Spans &muted = {});

// Zeros' stretches found as the samples go by, a slice at a time: a writer
// that hands every sample over in order has them when it ends, and the
// sound need not be read again.
class DropoutScan {
public:
    DropoutScan(int channels, int rate, double minSeconds);
    // `frames` frames of 16-bit little-endian samples.
    void feed(const char *data, qint64 frames);
    Dropouts finish();

private:
    void endRun(qint64 end);

    int m_channels;
    int m_rate;
    qint64 m_minFrames;
    qint64 m_frame = 0;
    qint64 m_runStart = -1;
    bool m_heard = false;
    Dropouts m_out;
};

} // namespace PageWav
