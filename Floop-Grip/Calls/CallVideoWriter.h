#pragma once
#include <QImage>
#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Writes window pictures as a portrait H.264 MP4 on a thread of its own, so the
// GUI thread only hands pictures over. Each picture is drawn to fill the frame
// (centred, cut at the sides or top and bottom) on black. Frame times are
// frame number / 24 s.
class CallVideoWriter {
public:
    static constexpr int width = 1080;
    static constexpr int height = 1920;
    static constexpr int framesPerSecond = 24;
    static constexpr long long bitRate = 4000000;
    static constexpr int keyFrameInterval = 24;
    // Pictures waiting for the encoder beyond this make the writer "not ready":
    // a slow encoder then drops capture ticks instead of piling up pictures.
    static constexpr int maxPendingFrames = 3;

    CallVideoWriter();
    ~CallVideoWriter();
    CallVideoWriter(const CallVideoWriter &) = delete;
    CallVideoWriter &operator=(const CallVideoWriter &) = delete;

    // Creates the file and the encoder and starts the writing thread.
    bool open(const QString &path, QString *error);
    bool isReadyForMoreMediaData() const;
    // Queues one picture as frame `frameNumber`; the result of the append is
    // not reported.
    void append(const QImage &picture, long long frameNumber);
    // Encodes what is queued, closes the file and stops the thread. Blocks:
    // call it off the GUI thread. True when the file was finished cleanly.
    bool finish();

    // `picture` scaled to fill width x height, centred, over black.
    static QImage fillFrame(const QImage &picture);

private:
    struct Encoder;
    struct Pending {
        QImage picture;
        long long frameNumber = 0;
    };
    void run();

    std::unique_ptr<Encoder> m_encoder;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_queue;
    bool m_closing = false;
    bool m_finished = false;
    bool m_ok = true;
};
