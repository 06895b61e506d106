#pragma once
#include <QImage>
#include <QString>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Writes window pictures as a portrait H.264 MP4 on a thread of its own, so the
// GUI thread only hands pictures over. Each picture is scaled to fill the frame
// (centred, cut at the sides or top and bottom). Frame times are given by the
// caller in 1/24 s steps and may leave gaps: a picture lasts until the next
// one, the last one until the end time given to finish().
class CallVideoWriter {
public:
    static constexpr int width = 1080;
    static constexpr int height = 1920;
    static constexpr int framesPerSecond = 24;
    static constexpr long long bitRate = 4000000;
    static constexpr int keyFrameInterval = 24;
    // Film times are kept in tenths of a frame, so the film can end at the
    // time it was stopped rather than at a whole frame.
    static constexpr int ticksPerFrame = 10;
    // Pictures waiting for the encoder beyond this (half a second, or this many
    // bytes of pictures) make the writer "not ready": a passing hiccup of a busy
    // machine is absorbed, a slow encoder drops capture ticks instead of
    // piling up pictures.
    static constexpr int maxPendingFrames = 12;
    static constexpr qsizetype maxPendingBytes = 32 * 1024 * 1024;
    // Encoder threads: enough to keep up at 24 fps on a two-core machine
    // without crowding out the GUI thread on it.
    static constexpr int encoderThreads = 2;
    // Frames arrive in real time and a window changes little between them: a
    // fast preset keeps up with the clock at a fraction of a core, and no
    // look-ahead means no frames held inside the encoder.
    static constexpr const char *encoderPreset = "superfast";
    static constexpr const char *encoderTune = "zerolatency";
    // The film is a fragmented MP4: an empty index first, then a fragment
    // per keyframe interval, so whatever was written before a kill plays.
    static constexpr const char *fragmentFlags = "frag_keyframe+empty_moov+default_base_moof";

    struct Pace {
        // The least time one frame takes (0: as fast as the encoder goes).
        // Tests raise it to act out a machine too busy to keep up.
        int minFrameMs = 0;
    };

    CallVideoWriter();
    explicit CallVideoWriter(Pace pace);
    ~CallVideoWriter();
    CallVideoWriter(const CallVideoWriter &) = delete;
    CallVideoWriter &operator=(const CallVideoWriter &) = delete;

    // Creates the file and starts the writing thread, which opens it for
    // FFmpeg and sets up the encoder (a failure there shows in finish()):
    // nothing of FFmpeg runs on the caller's thread.
    bool open(const QString &path, QString *error);
    // open() in two steps: create() makes the file (a folder that cannot take
    // it fails at once) and from then on pictures are taken and queued;
    // startWriting() starts the writing thread. Starting a thread can wait (for
    // the program loader, or for a core on a busy machine), so a caller that
    // must not wait calls startWriting() on a thread of its own.
    bool create(const QString &path, QString *error);
    void startWriting();
    // The page's sound file (a 16-bit mono WAV) that grows beside the film
    // as it records (before startWriting()): room is left between the
    // pictures for what the sound written while they were takes once encoded.
    void followSound(const QString &soundPath) { m_soundPath = soundPath; }
    // What a second of the page's sound takes in the film once encoded
    // (PageSoundWriter's AAC, a little over its bit rate for the samples'
    // sizes), loud or silent, and the most sound looked at for one room.
    static constexpr qint64 loudSoundBytesPerSecond = 24800;
    static constexpr qint64 silentSoundBytesPerSecond = 1024;
    static constexpr qint64 soundLookMostSeconds = 30;
    bool isReadyForMoreMediaData() const;
    // Queues one picture shown from frame time `frameNumber` on (1/24 s steps).
    // Times must grow; a picture at or before the last one is dropped. The
    // first picture is shown from the start of the film. The result of the
    // append is not reported.
    void append(const QImage &picture, long long frameNumber);
    // Encodes what is queued, closes the file and stops the thread. Blocks:
    // call it off the GUI thread. True when the file was finished cleanly.
    // The film ends one frame after its last picture.
    bool finish();
    // The same, but the film lasts `filmMs`: the last picture stays on until
    // then (or ends there when it was taken in the film's last frame).
    bool finishAfter(qint64 filmMs);
    // Frames written to the film so far.
    long long framesWritten() const;
    // Why the film could not be written or finished ("" while it could).
    QString error() const;

    // `picture` scaled to fill width x height, centred, over black.
    static QImage fillFrame(const QImage &picture);

private:
    struct Encoder;
    struct Pending {
        QImage picture;
        long long frameNumber = 0;
    };
    bool setUp(QString *error);
    void run();

    Pace m_pace;
    // Made by the writing thread: even an empty one calls into FFmpeg.
    std::unique_ptr<Encoder> m_encoder;
    bool m_open = false; // the file was created: pictures are taken
    QString m_path;
    QString m_soundPath;
    int m_fd = -1; // the file created, until the writing thread takes it
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Pending> m_queue;
    qsizetype m_queuedBytes = 0;
    long long m_framesWritten = 0;
    bool m_closing = false;
    bool m_finished = false;
    bool m_ok = true;
    QString m_error;
};
