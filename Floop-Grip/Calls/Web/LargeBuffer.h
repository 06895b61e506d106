#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

class QThreadPool;

// Handling of buffers of hundreds of megabytes (a long recording's text) on
// worker threads without holding up the GUI thread. Unmapping such a buffer
// in one call holds the process's memory map long enough to stall the GUI
// thread (about 60 ms for 460 MB); giving its pages back a slice at a time
// first keeps each hold short.
class LargeBuffer {
public:
    // Buffers smaller than this are simply dropped.
    static constexpr qsizetype minimumBytes = qsizetype(32) << 20;

    // Empties `bytes`; when nothing else shares its memory, that memory goes
    // back to the system a slice at a time first.
    static void release(QByteArray &bytes);
    static void release(QString &text);
    // Lets go of `bytes` without the calling thread doing the freeing: a large
    // buffer goes to `pool` and is released there (what still shares it stays
    // intact); a small one is simply dropped here.
    static void releaseOn(QThreadPool *pool, QByteArray &&bytes);
    static void releaseOn(QThreadPool *pool, std::optional<QByteArray> &&bytes);
    // Strict standard Base64 (no line breaks or spaces; '=' only at the end),
    // decoded a slice at a time rather than through a whole Latin-1 copy.
    static std::optional<QByteArray> decodeBase64(QStringView text);
    // The same for the text's raw bytes (ASCII), read in place.
    static std::optional<QByteArray> decodeBase64(QByteArrayView text);
    // The same, decoded into the text's own memory (the bytes never run ahead
    // of the text still to be read): no second buffer of hundreds of megabytes
    // is faulted in, and what the shorter result leaves over goes back, its
    // reservation too where that moves nothing. The text is used up either way.
    static std::optional<QByteArray> decodeBase64InPlace(QByteArray &&text);
};
