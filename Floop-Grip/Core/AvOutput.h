#pragma once
#include <QString>

struct AVFormatContext;
struct AVFrame;
struct AVStream;
struct AVPacket;
struct AVRational;
class AvCodecContext;

// A muxer writing one file. Streams are added from opened encoders; frames go
// in through encode(), which writes every packet the encoder hands back. The
// destructor closes the file; one that never reached finish() is left as far as
// it was written.
class AvOutput {
public:
    AvOutput() = default;
    ~AvOutput();
    AvOutput(const AvOutput &) = delete;
    AvOutput &operator=(const AvOutput &) = delete;

    // Creates the file with the given container ("mp4", "mov"...).
    bool open(const QString &path, const char *format, QString *error);
    // The same into a file already open for writing (the output takes `fd`
    // and closes it), so nothing is opened again by its name.
    bool openFd(int fd, const char *format, QString *error);
    // Encoders must set AV_CODEC_FLAG_GLOBAL_HEADER when this is true.
    bool needsGlobalHeader() const;
    AVStream *addStream(const AvCodecContext &encoder, QString *error);
    bool writeHeader(QString *error);
    // Sends one frame (null: end of stream) and writes what comes out.
    // `lastDuration`, when positive, is given to the packet whose time is
    // `lastPts` (encoder time base) so a held picture lasts to the end.
    bool encode(AvCodecContext &encoder, AVStream *stream, const AVFrame *frame, QString *error,
                qint64 lastPts = -1, qint64 lastDuration = 0);
    // Writes a packet an encoder made elsewhere; its times are in `timeBase`.
    bool write(AVPacket *packet, AVRational timeBase, AVStream *stream, QString *error);
    // Writes the trailer and closes the file.
    bool finish(QString *error);
    AVFormatContext *get() const { return m_context; }

private:
    void close();
    AVFormatContext *m_context = nullptr;
    int m_fd = -1; // the file written through our own I/O, when openFd() made it
    bool m_customIo = false;
    bool m_headerWritten = false;
};
