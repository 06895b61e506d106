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
    // The whole file; none on a read error (`error` says why).
    std::optional<QByteArray> readAll(QString *error = nullptr);

    // Opens `path` as open() does and reads it whole.
    static std::optional<QByteArray> read(const QString &path, QString *error = nullptr);

private:
    int m_fd = -1;
    qint64 m_size = 0;
};
