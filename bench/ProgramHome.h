#pragma once
// A home of its own for one run of the program in a benchmark: no server, no
// sound server and no session bus answer, on the X server given.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

namespace {
// A HOME, XDG folders and runtime folder under `root`; a returning user has
// finished the first-run window, and with `pageLately` has had a call page on
// this machine a day ago.
QProcessEnvironment benchEnvironment(const QString &root, const QString &display, bool returningUser,
                                     bool pageLately = false)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QDir dir(root);
    for (const char *d : {"home", "config/FloopGrip", "data", "cache", "runtime", "tmp"})
        QDir().mkpath(dir.filePath(QString::fromLatin1(d)));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (returningUser) {
        QFile settings(dir.filePath(QStringLiteral("config/FloopGrip/Floop-Grip.ini")));
        if (settings.open(QIODevice::WriteOnly))
            settings.write("[General]\nzoderidez_onboarding_complete=true\n"
                           + (pageLately ? "webPageHeldOnThisMachine=true\nwebPageLastHeldAt="
                                               + QByteArray::number(QDateTime::currentSecsSinceEpoch() - 86400) + "\n"
                                         : QByteArray()));
    }
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    // No server answers (a refused loopback port), no sound server, no session bus.
    for (const char *name : {"FG_PLATFORM_API_URL", "FG_PLATFORM_WEB_URL", "FG_CHAT_SOCKET_URL", "FG_PROGRAM_WEB_URL",
                             "FG_SIGNALLING_URL", "FG_AUTH_URL", "FG_TELEGRAM_API_URL", "FG_AGENT_SERVER_URL",
                             "FG_DEVTOOLS_URL"})
        env.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:1"));
    env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("no-sound")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")));
    // The X server users have, not the offscreen platform (which draws nothing
    // on a screen and skips the server round trips a first window costs).
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

} // namespace
