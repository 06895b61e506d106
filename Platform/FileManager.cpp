/*
 * Asks the session bus's file manager service to show a file selected in its folder, and opens
 * just the folder when that service is not running or its reply is an error.
 */
#include "FileManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

bool FileManager::revealFile(const QString &path)
{
    const QFileInfo info(path);
    const QUrl folder = QUrl::fromLocalFile(info.absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
        return QDesktopServices::openUrl(folder);
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                       service, QStringLiteral("ShowItems"));
    // The arguments must match the method's D-Bus signature: an array of URI strings, then one
    // string.
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
    // Asked without waiting; a refusal falls back to opening the folder.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    // The reply arrives through the event loop after this function has returned, so the folder is
    // captured by value.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError())
            QDesktopServices::openUrl(folder);
        // The watcher has no parent, so it must free itself, and only later because its own signal
        // is still being delivered.
        w->deleteLater();
    });
    // Means only that the call was issued; a later error reply never reaches the caller.
    return true;
}
