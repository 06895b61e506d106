#pragma once
#include <QAudioFormat>
#include <QByteArray>
#include <QImage>
#include <QObject>

// The layout of the reel's sound as its source hands it on. A QAudioFormat in
// the signal would have every program that connects to it load Qt Multimedia
// (for the type's debug output), which the program loads only with the
// capture itself.
struct ReelSoundFormat {
    int sampleRate = 0;
    int channelCount = 0;
    QAudioFormat::SampleFormat sampleFormat = QAudioFormat::Unknown;

    static ReelSoundFormat of(const QAudioFormat &format)
    {
        return {format.sampleRate(), format.channelCount(), format.sampleFormat()};
    }
    QAudioFormat toAudioFormat() const
    {
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(channelCount);
        format.setSampleFormat(sampleFormat);
        return format;
    }
};

// Where the reel's pictures and sound come from. The recorder moves its source
// to a session thread of its own and calls configure(), start() and stop()
// there; the source emits what it captures from any thread it likes. Both
// timestamps are microseconds on one steady clock, so picture and sound line up.
class ReelCaptureSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Finds the devices once. A source without a camera can still configure.
    virtual void configure() = 0;
    // Starts capturing; false when there is nothing to show (no camera).
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // Whether audioData() will arrive while active (a microphone was found).
    virtual bool hasAudio() const = 0;

signals:
    void videoFrame(const QImage &frame, qint64 timestampUs);
    void audioData(const QByteArray &pcm, const ReelSoundFormat &format, qint64 timestampUs);
};
