#pragma once
#include <QByteArray>
#include <QFile>

// Whether a shared object whose file name contains `name` is mapped into this
// process (loaded, or still held by a handle).
inline bool isMapped(const QByteArray &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}
