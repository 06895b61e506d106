/*
 * Frees the memory of large byte arrays and strings early, and decodes long Base64 text slice by
 * slice, so that no temporary Latin-1 copy of the whole text is needed.
 */
#include "LargeBuffer.h"

#include <algorithm>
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
    // Rounds inward to whole pages, because madvise drops entire pages and the partial ones at
    // either end may hold other data. With 4096-byte pages, a start of 5000 becomes 8192 and an
    // end of 20000 becomes 16384.
    quintptr from = (quintptr(data) + page - 1) & ~(page - 1);
    const quintptr to = (quintptr(data) + quintptr(bytes)) & ~(page - 1);
    for (; from < to; from += sliceBytes)
        madvise(reinterpret_cast<void *>(from), std::min(sliceBytes, to - from), MADV_DONTNEED);
}
} // namespace

void LargeBuffer::release(QByteArray &bytes)
{
    // Dropped pages lose their contents, so this is done only when no other QByteArray shares the
    // data.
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

std::optional<QByteArray> LargeBuffer::decodeBase64(QStringView text)
{
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    for (qsizetype at = 0; at < text.size(); at += decodeSliceChars) {
        const QStringView slice = text.mid(at, decodeSliceChars);
        const bool last = at + decodeSliceChars >= text.size();
        // Padding inside the text ends it early; decoded whole, it would fail.
        if (!last && slice.contains(QLatin1Char('=')))
            return std::nullopt;
        const QByteArray::FromBase64Result r =
            QByteArray::fromBase64Encoding(slice.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return std::nullopt;
        out += r.decoded;
    }
    // Empty text skips the loop and gives an empty array, not nullopt.
    return out;
}
