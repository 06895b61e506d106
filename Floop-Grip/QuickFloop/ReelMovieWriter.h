#pragma once
#include <QAudioFormat>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <memory>

// Writes captured pictures and sound into a QuickTime movie (H.264 and AAC).
// The file is created with the first picture, whose size (rounded down to even
// numbers) the whole movie keeps; sound before the first picture is dropped.
// Pictures are mirrored left to right when asked, so the movie looks like the
// user's mirror image. Not thread-safe: one thread feeds it and finishes it.
class ReelMovieWriter {
public:
    static constexpr int audioSampleRate = 48000;
    static constexpr qint64 audioBitRate = 128000;
    static constexpr int nominalFrameRate = 30;

    ReelMovieWriter(const QString &path, bool withAudio, bool mirror);
    ~ReelMovieWriter();
    ReelMovieWriter(const ReelMovieWriter &) = delete;
    ReelMovieWriter &operator=(const ReelMovieWriter &) = delete;

    void addVideo(const QImage &frame, qint64 timestampUs);
    void addAudio(const QByteArray &pcm, const QAudioFormat &format, qint64 timestampUs);
    // Flushes the encoders and closes the file. False (and *error) when no
    // picture ever arrived or anything failed on the way; later frames are ignored.
    bool finish(QString *error);

    QString path() const { return m_path; }
    int framesWritten() const;

private:
    struct State;
    bool openWith(const QImage &first, QString *error);
    QString m_path;
    std::unique_ptr<State> m_state;
};
