#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// Whole-file replacement: readers see the old file or the new one, never a mix.
// A file on its way is hidden, under a name with the extension ".part", so a
// crash or power cut leaves at most such a stray behind, never a broken file
// under the real name.
class AtomicFile {
public:
    // The mode a freshly created file gets: 0666 less the process's umask.
    static constexpr int defaultMode = -1;

    // Writes data to a temporary file beside path that already has `mode` before
    // any byte goes in, syncs it, then renames it over path. Returns false on any
    // failure (`error` says why), leaving the old file as it was.
    static bool write(const QString &path, const QByteArray &data, int mode = 0644, QString *error = nullptr);
    // The same, but never replaces a file: the finished file takes the first of
    // `names` that is free. The name taken, or none.
    static std::optional<QString> writeNew(const QStringList &names, const QByteArray &data,
                                           int mode = defaultMode, QString *error = nullptr);
    // Copies the file `from` whole to the first of `names` that is free, by way
    // of a hidden temporary file beside it, as writeNew does.
    static std::optional<QString> copyNew(const QString &from, const QStringList &names, QString *error = nullptr);
    // Moves the finished file `finished` to the first of `names` that is free,
    // never over a file. The name taken, or none (the file stays where it was).
    static std::optional<QString> claim(const QString &finished, const QStringList &names, QString *error = nullptr);
    // The same on raw names, relative to the open folder `dirFd` (or AT_FDCWD):
    // the index in `names` of the name taken, or -1 with errno set (EEXIST when
    // every name is taken).
    static int claimAt(int dirFd, const QByteArray &finished, const QList<QByteArray> &names);
    // `path`, then the same name with "-2", "-3", ... up to "-<last>" before its extension.
    static QStringList numberedNames(const QString &path, int last = 99);
    static QList<QByteArray> numberedNames(const QByteArray &path, int last = 99);
    // The name a file that becomes `path` is written under until it is whole.
    static QString partName(const QString &path);
    // Syncs the finished file `part` and renames it to `path` (replacing it).
    static bool commit(const QString &part, const QString &path);
    // Reads a whole file; nullopt-like empty result with ok=false when unreadable.
    static QByteArray read(const QString &path, bool *ok = nullptr);

private:
    static std::optional<QString> claimOrDrop(const QByteArray &tmp, const QStringList &names, QString *error);
};
