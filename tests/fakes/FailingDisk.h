#pragma once
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A small ext4 file system, on a loop device over a file of the test's own,
// mounted at `where` for the test's life: a disk that can fail at once, every
// write and every new file after that answering EIO (as a disk pulled out
// does), while it still has room. Needs root and mkfs.ext4.
class FailingDisk {
public:
    FailingDisk(const QString &where, int megabytes);
    ~FailingDisk();
    FailingDisk(const FailingDisk &) = delete;
    FailingDisk &operator=(const FailingDisk &) = delete;

    bool mounted() const { return m_mounted; }
    // Why it could not be mounted.
    QString error() const { return m_error; }
    // From now on the disk answers every write with EIO (what was written
    // before is kept on it).
    bool fail();
    // The disk comes back (unmounted and mounted again), with what it held
    // when it failed.
    bool comeBack();

private:
    bool mount();
    void unmount();

    QByteArray m_where;
    QTemporaryDir m_dir;
    QString m_image;
    int m_loop = -1;
    QByteArray m_device;
    bool m_mounted = false;
    QString m_error;
};
