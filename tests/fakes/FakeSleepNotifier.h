#pragma once
#include "PrivateDBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

// Speaks for login1 on a private system bus, so a test can announce sleep and
// wake. Header-only: only tests that link QtDBus include it.
class FakeSleepNotifier {
public:
    ~FakeSleepNotifier() { stop(); }

    // Starts the bus, makes it this process's system bus and takes login1's
    // name on it. Call before the first use of the system bus in this process.
    bool start(QString *error)
    {
        const QString address = m_bus.start(QStringLiteral("system"), error);
        if (address.isEmpty())
            return false;
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        QDBusConnection login1 = QDBusConnection::connectToBus(address, connectionName());
        if (!login1.isConnected() || !login1.registerService(QStringLiteral("org.freedesktop.login1"))) {
            *error = login1.lastError().message();
            return false;
        }
        return true;
    }

    // PrepareForSleep(true) before sleeping, (false) after waking.
    bool announce(bool sleeping)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        return QDBusConnection(connectionName()).send(signal);
    }

    void stop()
    {
        QDBusConnection::disconnectFromBus(connectionName());
        m_bus.stop();
    }

private:
    static QString connectionName() { return QStringLiteral("login1"); }
    PrivateDBus m_bus;
};
