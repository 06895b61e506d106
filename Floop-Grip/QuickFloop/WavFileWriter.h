#pragma once
#include "AudioPcmBuffer.h"

#include <QFile>
#include <QMutex>
#include <QString>
#include <memory>

// A 16-bit mono PCM WAVE file written block by block from the audio thread.
// Blocks of several channels are mixed down to one. The header's sizes are set
// when the file is closed (or the writer destroyed).
class WavFileWriter {
public:
    ~WavFileWriter();
    // The file is created (replacing any old one) and its header written; null
    // with *error set when that fails.
    static std::shared_ptr<WavFileWriter> create(const QString &path, int sampleRate, QString *error);

    // Safe from any thread; false when the block could not be written.
    bool write(const AudioPcmBuffer &buffer);
    void close();
    qint64 frameCount() const;

private:
    WavFileWriter() = default;
    bool writeHeader(qint64 frames);

    mutable QMutex m_lock;
    QFile m_file;
    int m_sampleRate = 0;
    qint64 m_frames = 0;
    bool m_closed = false;
};
