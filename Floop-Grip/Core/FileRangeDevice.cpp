/*
 * Presents one slice of a file as a whole random-access device: open checks that the file covers
 * the slice, then each read maps a slice position to a file position.
 */
#include "FileRangeDevice.h"

FileRangeDevice::FileRangeDevice(const QString &path, qint64 offset, qint64 length, QObject *parent)
    : QIODevice(parent), m_file(path), m_offset(offset), m_length(length)
{
}

bool FileRangeDevice::open(OpenMode mode)
{
    if ((mode & WriteOnly) || m_offset < 0 || m_length < 0)
        return false;
    if (!m_file.open(QIODevice::ReadOnly))
        return false;
    if (m_file.size() < m_offset + m_length) {
        m_file.close();
        return false;
    }
    return QIODevice::open(mode | Unbuffered);
}

void FileRangeDevice::close()
{
    m_file.close();
    QIODevice::close();
}

bool FileRangeDevice::seek(qint64 pos)
{
    if (pos < 0 || pos > m_length)
        return false;
    return QIODevice::seek(pos);
}

qint64 FileRangeDevice::readData(char *data, qint64 maxSize)
{
    // With offset 500, length 100 and position 30, the read starts at file byte 530 and returns at
    // most 70 bytes.
    const qint64 left = m_length - pos();
    if (left <= 0)
        return 0;
    if (!m_file.seek(m_offset + pos()))
        return -1;
    return m_file.read(data, std::min(maxSize, left));
}

#include "moc_FileRangeDevice.cpp"
