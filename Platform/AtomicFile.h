#pragma once
#include <QByteArray>
#include <QString>

// Whole-file replacement: readers see the old file or the new one, never a mix.
class AtomicFile {
public:
    // Writes data to a temporary file beside path that already has `mode` before
    // any byte goes in, then renames it over path. Returns false on any failure,
    // leaving the old file as it was.
    static bool write(const QString &path, const QByteArray &data, int mode = 0644);
    // Reads a whole file; nullopt-like empty result with ok=false when unreadable.
    static QByteArray read(const QString &path, bool *ok = nullptr);
};
