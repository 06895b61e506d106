/*
 * Runs a dbus-daemon on a configuration written into the object's temporary folder and hands back
 * the address it prints. start() writes the file, launches the process and waits for its first
 * line of output; stop() ends the process, and the destructor goes through it too.
 */
#include "PrivateDBus.h"

#include "HelperProcess.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

PrivateDBus::~PrivateDBus() { stop(); }

QString PrivateDBus::executable() { return QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")); }

QString PrivateDBus::start(const QString &busType, QString *error)
{
    const QString daemon = executable();
    if (daemon.isEmpty()) {
        *error = QStringLiteral("dbus-daemon is not installed");
        return {};
    }
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) {
        *error = f.errorString();
        return {};
    }
    f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>" + busType.toUtf8() + "</type><listen>unix:path="
            + QFile::encodeName(m_dir.filePath(QStringLiteral("bus")))
            + "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    f.close();
    HelperProcess::dieWithTest(m_bus);
    // With --nofork the daemon stays the direct child of m_bus, so state() follows the bus itself;
    // --print-address puts the address on standard output, where readLine() below finds it.
    m_bus.start(daemon, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                         QStringLiteral("--print-address")});
    if (!m_bus.waitForStarted(5000)) {
        *error = m_bus.errorString();
        return {};
    }
    // An exit settles the wait as well as a line does, so a daemon that refuses its configuration
    // is reported at once with its own error output, not after 5 s.
    const bool settled =
        QTest::qWaitFor([this] { return m_bus.canReadLine() || m_bus.state() == QProcess::NotRunning; }, 5000);
    const QString address = QString::fromUtf8(m_bus.readLine()).trimmed();
    if (address.isEmpty())
        *error = settled ? QString::fromLocal8Bit(m_bus.readAllStandardError())
                         : QStringLiteral("dbus-daemon printed no address");
    return address;
}

void PrivateDBus::stop() { HelperProcess::end(m_bus); }
