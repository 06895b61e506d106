/*
 * Converts float sound to 16-bit mono and appends it to the file behind a header. The header is
 * first written for zero frames to hold its place, then rewritten on closing with the counted
 * frames. One lock guards the file, the count and the closed flag.
 */
#include "WavFileWriter.h"

#include "WavHeader.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>

WavFileWriter::~WavFileWriter() { close(); }

std::shared_ptr<WavFileWriter> WavFileWriter::create(const QString &path, int sampleRate, QString *error)
{
    std::shared_ptr<WavFileWriter> writer(new WavFileWriter);
    writer->m_sampleRate = sampleRate;
    writer->m_file.setFileName(path);
    if (sampleRate <= 0) {
        *error = QStringLiteral("invalid sample rate");
        return nullptr;
    }
    if (!writer->m_file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !writer->writeHeader(0)) {
        *error = writer->m_file.errorString();
        // Marked closed so that the destructor does not try to rewrite the header.
        writer->m_closed = true;
        return nullptr;
    }
    return writer;
}

bool WavFileWriter::writeHeader(qint64 frames)
{
    const QByteArray h = WavHeader::make(m_sampleRate, frames);
    return m_file.seek(0) && m_file.write(h) == h.size();
}

bool WavFileWriter::write(const AudioPcmBuffer &buffer)
{
    if (!buffer.hasFloatChannelData() || buffer.frameLength <= 0)
        return false;
    const int channels = buffer.format.channelCount;
    QByteArray pcm(int(buffer.frameLength * 2), Qt::Uninitialized);
    char *out = pcm.data();
    for (qint64 i = 0; i < buffer.frameLength; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += buffer.channels[size_t(c)][size_t(i)];
        // The average of the channels is clamped so that the scaled value fits 16 bits: 1.5
        // becomes 32767, and 0.5 becomes 16384.
        const float v = std::clamp(sum / float(channels), -1.0f, 1.0f);
        qToLittleEndian(qint16(std::lround(v * 32767.0f)), out + i * 2);
    }
    // Taken only after the conversion, so other callers wait just for the file write.
    QMutexLocker lock(&m_lock);
    if (m_closed)
        return false;
    if (m_file.write(pcm) != pcm.size())
        return false;
    // Counted only after a full write, since the final header relies on this number.
    m_frames += buffer.frameLength;
    return true;
}

void WavFileWriter::close()
{
    QMutexLocker lock(&m_lock);
    if (m_closed)
        return;
    // Later writes are refused from here on, and a second close, such as the destructor's, does
    // nothing.
    m_closed = true;
    writeHeader(m_frames);
    m_file.close();
}

qint64 WavFileWriter::frameCount() const
{
    QMutexLocker lock(&m_lock);
    return m_frames;
}
