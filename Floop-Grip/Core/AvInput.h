#pragma once
#include <QString>

struct AVFormatContext;
class AvPacket;

// A demuxer on a media file that closes itself.
class AvInput {
public:
    AvInput() = default;
    ~AvInput();
    AvInput(const AvInput &) = delete;
    AvInput &operator=(const AvInput &) = delete;

    // What a file is read as. Anything else is refused, and only local files
    // are read: a playlist, a manifest or a script among a program's media
    // would otherwise lead the reader on to other files, of any kind and place.
    enum class Kind {
        Wav,       // a WAV file, read as one whatever its bytes look like
        Film,      // MP4 / QuickTime, as the program's film and reel writers make
        Recording, // any recording the library lists: WAV, MP4 / QuickTime / M4A, WebM / Matroska
        EncodedSound, // AAC in ADTS frames, as the program encodes a page's sound while it records
    };
    // How much `open` reads before it returns.
    enum class Probe {
        Always,          // reads ahead until every stream is described
        UnlessPcmWav,    // not for a PCM WAV whose header gives its format and length
    };
    // Opens the file (always as a local file, whatever the name looks like) as
    // the kind given and reads its stream information.
    bool open(const QString &path, Kind kind, QString *error, Probe probe = Probe::Always);
    AVFormatContext *get() const { return m_context; }

    // Length in seconds: the container's, else the longest stream's; 0 when unknown.
    double durationSeconds() const;
    // Index of the first stream of the given AVMediaType, or -1.
    int firstStream(int mediaType) const;
    // The next packet; AVERROR_EOF at the end, another negative code on failure.
    int read(AvPacket &packet);

private:
    AVFormatContext *m_context = nullptr;
};
