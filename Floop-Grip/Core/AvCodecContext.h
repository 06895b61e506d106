#pragma once
#include <QString>

struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;

// An AVCodecContext that frees itself, with the few ways we make one.
class AvCodecContext {
public:
    AvCodecContext() = default;
    ~AvCodecContext();
    AvCodecContext(AvCodecContext &&other) noexcept;
    AvCodecContext &operator=(AvCodecContext &&other) noexcept;
    AvCodecContext(const AvCodecContext &) = delete;
    AvCodecContext &operator=(const AvCodecContext &) = delete;

    // An opened decoder for a stream's parameters; null with *error set on failure.
    static AvCodecContext openDecoder(const AVCodecParameters *parameters, QString *error);
    // An encoder found by name (e.g. "libx264", "aac"), not yet opened: the caller
    // fills in its settings and calls open().
    static AvCodecContext encoder(const char *name, QString *error);
    bool open(QString *error, AVDictionary **options = nullptr);

    AVCodecContext *get() const { return m_context; }
    AVCodecContext *operator->() const { return m_context; }
    bool isNull() const { return m_context == nullptr; }

private:
    AVCodecContext *m_context = nullptr;
};
