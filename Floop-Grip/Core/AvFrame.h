#pragma once
#include <cstddef>

struct AVFrame;
struct AVChannelLayout;

// An AVFrame that frees itself (and the buffers it owns).
class AvFrame {
public:
    AvFrame();
    ~AvFrame();
    AvFrame(AvFrame &&other) noexcept;
    AvFrame &operator=(AvFrame &&other) noexcept;
    AvFrame(const AvFrame &) = delete;
    AvFrame &operator=(const AvFrame &) = delete;

    // A frame with its own buffers; null on failure (out of memory, bad arguments).
    static AvFrame video(int pixelFormat, int width, int height);
    static AvFrame audio(int sampleFormat, const AVChannelLayout &layout, int sampleRate, int samples);
    // A frame holding nothing, for failures.
    static AvFrame none() { return AvFrame(nullptr); }

    AVFrame *get() const { return m_frame; }
    AVFrame *operator->() const { return m_frame; }
    bool isNull() const { return m_frame == nullptr; }
    void unref();

private:
    explicit AvFrame(std::nullptr_t) {}
    AVFrame *m_frame = nullptr;
};
