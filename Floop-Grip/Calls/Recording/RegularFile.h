#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

// A file opened for reading only when it is a plain file. What a recording
// folder's name leads to is judged on the opened file itself, so a name
// swapped for a link to a device, a FIFO or a folder between a look and the
// open is refused all the same: a device never ends, and a FIFO without a
// writer would hold the reader for good.
class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    // Opens `path` for reading; false when it cannot be opened or is no plain
    // file (`error` says which).
    bool open(const QString &path, QString *error = nullptr);
    bool isOpen() const { return m_fd >= 0; }
    qint64 size() const { return m_size; }
    // A name for this very file while it is open, whatever `path` names by
    // now: for readers that take a name rather than an open file.
    QString pinnedPath() const;
    // Up to `size` bytes from `offset` into `into`: how many were read (0 at
    // the end), -1 on a read error.
    qint64 readAt(char *into, qint64 size, qint64 offset) const;
    // The whole file; none on a read error (`error` says why).
    std::optional<QByteArray> readAll(QString *error = nullptr);

    // Copies this file, a slice at a time, into `to`, made new as create()
    // makes it; false on any failure (`error` says why, `notOwn` whether `to`
    // was refused for what is there, which is then left as it is).
    bool copyTo(const QString &to, QString *error = nullptr, bool *notOwn = nullptr) const;
    // Opens `path` as open() does and reads it whole.
    static std::optional<QByteArray> read(const QString &path, QString *error = nullptr);

    // What a recording writes is its own: `path` is created new for writing
    // (never a name that is there, be it a link, a FIFO, a device or a file)
    // in a folder that is no link and, when the program made it (see
    // noteMadeFolder), is still the folder it made. The open descriptor, which
    // the caller closes, or -1: `error` says why, and `notOwn` whether it was
    // refused for what is there rather than failed (a full disk, no folder).
    static int create(const QString &path, QString *error = nullptr, bool *notOwn = nullptr);
    // Creates `path` as create() does and writes `bytes` into it.
    static bool createWith(const QString &path, const QByteArray &bytes, QString *error = nullptr,
                           bool *notOwn = nullptr);
    // The program made `folder` just now: files are created in it, and its
    // recording's files renamed, only while that name still leads to it.
    static void noteMadeFolder(const QString &folder);
    // Whether `folder` is still the folder the program made (a folder it did
    // not note is judged only on being no link); `error` says why not.
    static bool isMadeFolder(const QString &folder, QString *error = nullptr);

private:
    int m_fd = -1;
    qint64 m_size = 0;
};
