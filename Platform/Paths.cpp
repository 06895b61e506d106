/*
 * Works out the program's folders and helper programs afresh at each call, so a changed
 * environment variable takes effect on the next one. Resources and helpers share one order of
 * choice: the environment, then the running binary's folder, then the build tree. That last step
 * depends on the location of the executable and on a check of who can alter the tree. The
 * temporary and runtime folders are also created when asked for, through PrivateDir, while the
 * other folders are only named and may not exist.
 */
#include "Paths.h"
#include "PrivateDir.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// An unset variable and one set to nothing both come back empty, so callers need only isEmpty() to
// move on to their default.
QString envPath(const char *name)
{
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? QString() : QString::fromLocal8Bit(v);
}
} // namespace

QString Paths::home() { return QDir::homePath(); }

QString Paths::applicationSupport()
{
    const QString xdg = envPath("XDG_DATA_HOME");
    return xdg.isEmpty() ? home() + QStringLiteral("/.local/share") : xdg;
}

QString Paths::recordings() { return home() + QStringLiteral("/Downloads/floop-grip"); }
QString Paths::nimboDir() { return home() + QStringLiteral("/.nimbo"); }
QString Paths::durovevezeDir() { return home() + QStringLiteral("/.duroveveze"); }
QString Paths::launchAgentsDir() { return home() + QStringLiteral("/Library/LaunchAgents"); }

QString Paths::privateTemp()
{
    // The user id keeps users apart in a shared folder: with /tmp and id 1000 the name is
    // /tmp/floop-grip-1000.
    const QString shared = QDir::tempPath() + QStringLiteral("/floop-grip-") + QString::number(getuid());
    if (PrivateDir::ensure(shared))
        return shared;
    // Someone else owns (or planted a link at) the shared name: stay in our own data folder.
    const QString fallback = applicationSupport() + QStringLiteral("/ZoderIdez/tmp");
    PrivateDir::ensure(fallback);
    return fallback;
}

QString Paths::runtimeDir()
{
    const QString xdg = envPath("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) {
        const QString dir = xdg + QStringLiteral("/floop-grip");
        if (PrivateDir::ensure(dir))
            return dir;
    }
    const QString dir = privateTemp() + QStringLiteral("/run");
    PrivateDir::ensure(dir);
    return dir;
}

QString Paths::appFolder()
{
    // applicationDirPath() needs the application object; before there is one, the link in /proc
    // leads to the executable, and canonicalPath() gives its folder.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString Paths::resources()
{
    const QString env = envPath("FG_RESOURCES_DIR");
    if (!env.isEmpty())
        return env;
    const QString bundled = appFolder() + QStringLiteral("/resources");
    if (QFileInfo(bundled).isDir())
        return bundled;
#ifdef FG_SOURCE_RESOURCES
    if (runsFromBuildTree() && isOwnTree(QStringLiteral(FG_SOURCE_RESOURCES)))
        return QStringLiteral(FG_SOURCE_RESOURCES);
#endif
    // Returned even when no such folder exists, so callers get a path and never an empty string.
    return bundled;
}

QString Paths::applicationsDir()
{
    const QString configured = Settings::string(QStringLiteral("zoderidez_applications_dir"));
    return configured.isEmpty() ? home() + QStringLiteral("/Applications") : configured;
}

// Only a build tree's binaries know where that tree's helpers are.
#ifndef FG_LAUNCHCTL_BUILD_PATH
#define FG_LAUNCHCTL_BUILD_PATH nullptr
#endif
#ifndef FG_TRANSCRIBER_BUILD_PATH
#define FG_TRANSCRIBER_BUILD_PATH nullptr
#endif

QString Paths::launchctlTool()
{
    return helperTool("FG_LAUNCHCTL", QStringLiteral("launchctl"), FG_LAUNCHCTL_BUILD_PATH);
}

QString Paths::transcriberTool()
{
    return helperTool("FG_TRANSCRIBER", QStringLiteral("transcriber"), FG_TRANSCRIBER_BUILD_PATH);
}

QString Paths::helperTool(const char *envName, const QString &name, const char *buildTreePath)
{
    const QString env = envPath(envName);
    if (!env.isEmpty())
        return env;
    const QString bundled = appFolder() + u'/' + name;
    if (QFileInfo(bundled).isExecutable())
        return bundled;
    // The path is null unless the build defined it, which skips this step; the result below then
    // names a file that may not exist.
    if (buildTreePath && runsFromBuildTree())
        return QString::fromUtf8(buildTreePath);
    return bundled;
}

bool Paths::runsFromBuildTree()
{
#ifdef FG_BUILD_TREE
    return runsFromTree(QStringLiteral(FG_BUILD_TREE), QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
#else
    return false;
#endif
}

// The added slash makes the match end at a folder name: /src/build must not accept
// /src/build2/app. cleanPath() drops a trailing slash first, so there is just one.
bool Paths::runsFromTree(const QString &tree, const QString &binary)
{
    // The tree has no link on its way, so its path is its canonical one.
    return isOwnTree(tree) && binary.startsWith(QDir::cleanPath(tree) + QLatin1Char('/'));
}

bool Paths::isOwnTree(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    const QByteArray full = QFile::encodeName(QDir::cleanPath(path));
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    qsizetype end = 0;
    do {
        // Each round checks a prefix one folder longer: /home/u/b is tested as /home, /home/u and
        // /home/u/b. The last round finds no further slash, takes the full path and ends the loop.
        end = full.indexOf('/', end + 1);
        const QByteArray folder = end < 0 ? full : full.left(std::max<qsizetype>(end, 1));
        struct stat st {};
        // lstat() describes a link itself, so a link fails the folder test even if it points to a
        // folder.
        if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        if (st.st_uid != user && st.st_uid != 0)
            return false;
        // A shared folder with its sticky bit (/tmp) lets no one else replace
        // what is in it; a group folder counts as the user's only when the
        // group is the user's own (a private group).
        const bool sticky = st.st_mode & S_ISVTX;
        // Mode 1777 passes through its sticky bit and 0777 fails; 0775 passes only if the folder's
        // group is the process's effective group.
        if (!sticky && ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != group)))
            return false;
    } while (end >= 0);
    return true;
}
