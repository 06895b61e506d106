#pragma once
#include "ReelCaptureSource.h"

#include <QAudioFormat>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QtEndian>
#include <atomic>
#include <cmath>

// A capture source the test drives: "camera" and "microphone" are switches, and
// pictures and sound go in through pushFrame()/pushAudio() from the test thread.
class FakeReelSource : public ReelCaptureSource {
    Q_OBJECT
public:
    explicit FakeReelSource(bool camera = true, bool microphone = true) : m_camera(camera), m_microphone(microphone) {}

    void configure() override { ++configureCount; }
    bool start() override
    {
        if (!m_camera)
            return false;
        ++startCount;
        m_active = true;
        return true;
    }
    void stop() override
    {
        ++stopCount;
        m_active = false;
    }
    bool isActive() const override { return m_active; }
    bool hasAudio() const override { return m_microphone; }

    void pushFrame(const QImage &frame, qint64 us) { emit videoFrame(frame, us); }
    void pushAudio(const QByteArray &pcm, const QAudioFormat &format, qint64 us) { emit audioData(pcm, ReelSoundFormat::of(format), us); }

    std::atomic<int> configureCount{0};
    std::atomic<int> startCount{0};
    std::atomic<int> stopCount{0};

private:
    bool m_camera;
    bool m_microphone;
    std::atomic<bool> m_active{false};
};

namespace ReelTest {
// A picture split into a left and a right colour (which side is which shows mirroring).
inline QImage splitFrame(int w, int h, QColor left, QColor right)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, w / 2, h, left);
    p.fillRect(w / 2, 0, w - w / 2, h, right);
    return image;
}

inline QAudioFormat monoInt16(int rate = 48000)
{
    QAudioFormat f;
    f.setSampleRate(rate);
    f.setChannelCount(1);
    f.setSampleFormat(QAudioFormat::Int16);
    return f;
}

// `ms` milliseconds of a 440 Hz tone.
inline QByteArray tone(int ms, int rate = 48000)
{
    const int n = rate * ms / 1000;
    QByteArray pcm(n * 2, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        qToLittleEndian<qint16>(qint16(8000 * std::sin(2 * M_PI * 440 * i / rate)), pcm.data() + 2 * i);
    return pcm;
}

// Feeds `frames` pictures at 30 per second and matching sound, starting at `startUs`.
inline void feed(FakeReelSource &source, int frames, const QImage &picture, qint64 startUs = 1000000,
                 bool withSound = true)
{
    const qint64 step = 1000000 / 30;
    for (int i = 0; i < frames; ++i) {
        source.pushFrame(picture, startUs + i * step);
        if (withSound)
            source.pushAudio(tone(33), monoInt16(), startUs + i * step);
    }
}
} // namespace ReelTest
