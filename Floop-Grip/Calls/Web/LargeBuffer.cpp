#include "LargeBuffer.h"

#include <QThreadPool>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <sys/mman.h>
#include <unistd.h>

namespace {
constexpr quintptr sliceBytes = quintptr(16) << 20;
// Base64 characters decoded at a time: whole groups of four.
constexpr qsizetype decodeSliceChars = qsizetype(4) << 20;

void giveBack(const void *data, qsizetype bytes)
{
    if (bytes < LargeBuffer::minimumBytes)
        return;
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    quintptr from = (quintptr(data) + page - 1) & ~(page - 1);
    const quintptr to = (quintptr(data) + quintptr(bytes)) & ~(page - 1);
    for (; from < to; from += sliceBytes)
        madvise(reinterpret_cast<void *>(from), std::min(sliceBytes, to - from), MADV_DONTNEED);
}
} // namespace

void LargeBuffer::release(QByteArray &bytes)
{
    if (bytes.isDetached())
        giveBack(bytes.constData(), bytes.size());
    bytes = QByteArray();
}

void LargeBuffer::release(QString &text)
{
    if (text.isDetached())
        giveBack(text.constData(), text.size() * qsizetype(sizeof(QChar)));
    text = QString();
}

void LargeBuffer::releaseOn(QThreadPool *pool, QByteArray &&bytes)
{
    QByteArray held = std::move(bytes);
    if (held.size() < minimumBytes)
        return;
    pool->start([buffer = std::move(held)]() mutable { release(buffer); });
}

void LargeBuffer::releaseOn(QThreadPool *pool, std::optional<QByteArray> &&bytes)
{
    std::optional<QByteArray> held = std::move(bytes);
    bytes.reset();
    if (held)
        releaseOn(pool, std::move(*held));
}

namespace {
// `latin1(slice)` gives a slice's characters as bytes for the decoder.
template <typename View, typename Latin1>
std::optional<QByteArray> decodeInSlices(View text, Latin1 latin1)
{
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    for (qsizetype at = 0; at < text.size(); at += decodeSliceChars) {
        const View slice = text.sliced(at, std::min(decodeSliceChars, text.size() - at));
        const bool last = at + decodeSliceChars >= text.size();
        // Padding inside the text ends it early; decoded whole, it would fail.
        bool padded = false;
        if constexpr (std::is_same_v<View, QStringView>)
            padded = slice.contains(QLatin1Char('='));
        else
            padded = slice.contains('=');
        if (!last && padded)
            return std::nullopt;
        const QByteArray::FromBase64Result r =
            QByteArray::fromBase64Encoding(latin1(slice), QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return std::nullopt;
        out += r.decoded;
    }
    return out;
}
} // namespace

std::optional<QByteArray> LargeBuffer::decodeBase64(QStringView text)
{
    return decodeInSlices(text, [](QStringView slice) { return slice.toLatin1(); });
}

std::optional<QByteArray> LargeBuffer::decodeBase64(QByteArrayView text)
{
    return decodeInSlices(text, [](QByteArrayView slice) {
        return QByteArray::fromRawData(slice.data(), slice.size());
    });
}

std::optional<QByteArray> LargeBuffer::decodeBase64InPlace(QByteArray &&text)
{
    QByteArray bytes = std::move(text);
    if (!bytes.isDetached()) {
        std::optional<QByteArray> out = decodeBase64(QByteArrayView(bytes));
        bytes = QByteArray();
        return out;
    }
    const qsizetype size = bytes.size();
    char *data = bytes.data();
    qsizetype written = 0;
    for (qsizetype at = 0; at < size; at += decodeSliceChars) {
        const qsizetype length = std::min(decodeSliceChars, size - at);
        const QByteArrayView slice(data + at, length);
        const bool last = at + decodeSliceChars >= size;
        if (!last && slice.contains('=')) {
            release(bytes);
            return std::nullopt;
        }
        const QByteArray::FromBase64Result r = QByteArray::fromBase64Encoding(
            QByteArray::fromRawData(slice.data(), slice.size()), QByteArray::AbortOnBase64DecodingErrors);
        if (!r) {
            release(bytes);
            return std::nullopt;
        }
        // Three bytes for every four characters: the write stays behind `at`.
        std::memmove(data + written, r.decoded.constData(), size_t(r.decoded.size()));
        written += r.decoded.size();
    }
    // The tail the text took and the result does not goes back now.
    giveBack(data + written, size - written);
    bytes.truncate(written);
    // The reservation shrinks where the block stays put (its tail is unmapped,
    // nothing is copied); a text that starts inside its block would be copied
    // whole, so it keeps its reservation.
    if (bytes.data_ptr().freeSpaceAtBegin() == 0)
        bytes.squeeze();
    return bytes;
}
