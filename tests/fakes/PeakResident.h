#pragma once
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QtGlobal>

// The peak resident memory (VmHWM) of this process, for tests that show a
// file is worked a slice at a time rather than held whole.
namespace PeakResident {
// Starts the peak afresh from what the process holds now, so that earlier
// tests' peaks do not hide this one's.
inline void reset()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// The peak so far, in bytes; -1 when it cannot be read.
inline qint64 bytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}
} // namespace PeakResident
