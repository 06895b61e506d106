#pragma once
#include <QByteArray>
#include <QtGlobal>
#include <optional>

// The 44-byte header of a 16-bit PCM WAV file, the one shape every writer of
// the program makes: "RIFF", "WAVE", a 16-byte "fmt " chunk and "data". The
// header states its sizes, which a writer sets again as the sound grows.
class WavHeader {
public:
    static constexpr int size = 44;
    static constexpr int bytesPerSample = 2;

    struct Format {
        int rate = 0;
        int channels = 0;
        int blockAlign() const { return channels * bytesPerSample; }
    };

    // The header of `frames` frames of 16-bit PCM at `rate`. Sizes past 4 GB
    // cannot be said in a WAV header: the largest is said, and readers take
    // the rest by the file's size.
    static QByteArray make(int rate, qint64 frames, int channels = 1);
    // The format the `available` bytes at `head` state, when they begin with
    // such a header; none for any other bytes.
    static std::optional<Format> read(const char *head, qint64 available);
    // Sets the sizes in the header of the open file `fd` (whose format is
    // `format`) to `frames` frames; false when they cannot be written.
    static bool setFrames(int fd, const Format &format, qint64 frames);
    // The data bytes a header for `frames` frames states.
    static quint32 dataBytes(const Format &format, qint64 frames);
};
