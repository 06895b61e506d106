/*
 * Makes an ext4 file system in an image file, attaches it to a loop device, mounts it, and can
 * shut it down so that later writes fail. The constructor does the whole setup and gives up at the
 * first step that fails, leaving the reason in m_error and m_mounted false. m_loop stays open for
 * the object's life, which keeps the image attached while comeBack() unmounts the device and
 * mounts it again.
 */
#include "FailingDisk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {
// ext4's own "going down" request; not in every system's headers.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, quint32);
// Flush what was written, then fail everything after.
constexpr quint32 kShutdownAfterFlush = 0;

// Reads errno, so it has to be called before anything else can change it.
QString lastError(const char *what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

FailingDisk::FailingDisk(const QString &where, int megabytes)
    : m_where(QFile::encodeName(where))
{
    QDir().mkpath(where);
    if (::geteuid() != 0) {
        m_error = QStringLiteral("a loop device needs root");
        return;
    }
    m_image = m_dir.filePath(QStringLiteral("disk.img"));
    {
        QFile image(m_image);
        // resize() sets the length without writing data. The product is made in qint64 because
        // 2048 megabytes is 2147483648 bytes, one more than an int holds.
        if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(megabytes) * 1024 * 1024)) {
            m_error = QStringLiteral("cannot make the disk's image");
            return;
        }
    }
    QProcess mkfs;
    // -F makes mkfs.ext4 accept a plain file where it expects a block device.
    mkfs.start(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), m_image});
    if (!mkfs.waitForFinished(60000) || mkfs.exitStatus() != QProcess::NormalExit || mkfs.exitCode() != 0) {
        m_error = QStringLiteral("mkfs.ext4 failed: ") + QString::fromLocal8Bit(mkfs.readAllStandardError());
        return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = ::open(QFile::encodeName(m_image).constData(), O_RDWR | O_CLOEXEC);
    if (control < 0 || file < 0) {
        m_error = lastError("cannot open the loop control or the image");
    } else {
        // Another test may take the free device between the ask and the use.
        for (int attempt = 0; attempt < 20 && m_loop < 0; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                m_error = lastError("no free loop device");
                break;
            }
            const QByteArray device = "/dev/loop" + QByteArray::number(number);
            const int loop = ::open(device.constData(), O_RDWR | O_CLOEXEC);
            if (loop < 0)
                continue;
            loop_config config {};
            config.fd = quint32(file);
            // With autoclear the kernel detaches the image at the last close of the device, so
            // nothing is left behind even when the test process dies.
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            // Fails when another process configured the device first; the next attempt then asks
            // for a new number.
            if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
                m_loop = loop;
                m_device = device;
            } else
                ::close(loop);
        }
        if (m_loop < 0 && m_error.isEmpty())
            m_error = QStringLiteral("no loop device could be set up");
    }
    if (control >= 0)
        ::close(control);
    // The configured loop device holds its own reference to the image, so this descriptor is no
    // longer needed.
    if (file >= 0)
        ::close(file);
    if (m_loop >= 0)
        m_mounted = mount();
}

FailingDisk::~FailingDisk()
{
    unmount();
    // The device lets its image go once unmounted and closed.
    if (m_loop >= 0)
        ::close(m_loop);
}

bool FailingDisk::mount()
{
    if (::mount(m_device.constData(), m_where.constData(), "ext4", 0, nullptr) != 0) {
        m_error = lastError("cannot mount the disk");
        return false;
    }
    return true;
}

void FailingDisk::unmount()
{
    // A detaching unmount succeeds even while files are open on the disk; the kernel finishes it
    // when the last user is gone.
    if (m_mounted)
        ::umount2(m_where.constData(), MNT_DETACH);
    m_mounted = false;
}

bool FailingDisk::fail()
{
    const int dir = ::open(m_where.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    quint32 how = kShutdownAfterFlush;
    // The request acts on the whole file system that holds the directory. The descriptor is closed
    // right after, as an open one would make the plain unmount in comeBack() fail as busy.
    const bool done = ::ioctl(dir, kExt4Shutdown, &how) == 0;
    ::close(dir);
    return done;
}

bool FailingDisk::comeBack()
{
    if (!m_mounted)
        return false;
    // Not detached: the disk comes back only once nothing holds it.
    if (::umount2(m_where.constData(), 0) != 0) {
        m_error = lastError("cannot unmount the disk");
        return false;
    }
    // After a failed remount this is false, so the destructor does not unmount a second time.
    m_mounted = mount();
    return m_mounted;
}
