#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A message bus daemon of the test's own, open to every name and message. It
// dies with the test process even when the test crashes.
class PrivateDBus {
public:
    ~PrivateDBus();
    // Empty when dbus-daemon is not installed.
    static QString executable();
    // busType is "system" or "session". Returns the bus address, or an empty
    // string with a reason in *error when the daemon does not come up.
    QString start(const QString &busType, QString *error);
    void stop();
    // The folder holding the bus's socket and configuration.
    QString directory() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
};
