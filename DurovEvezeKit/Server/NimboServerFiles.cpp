/*
 * Replaces an installed server folder with a bundled copy. The copy is staged in a sibling .new
 * folder, takes over the installed node_modules and the given .env, and is renamed into place
 * after the old folder has been renamed to .old. If a step fails after the dependencies have
 * moved, they are moved back before the staged copy is deleted. The tree helpers look for a link
 * before anything that would follow it.
 */
#include "NimboServerFiles.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
// QFileInfo::exists follows links, so a link whose target is gone does not exist for it; the
// second test makes such a link count as present.
bool present(const QString &path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool move(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = QStringLiteral("Could not move %1: %2").arg(QFileInfo(from).fileName(), systemError());
    return false;
}
} // namespace

bool NimboServerFiles::copyTree(const QString &from, const QString &to, QString *error)
{
    const QFileInfo info(from);
    if (info.isSymLink()) {
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlink(QFile::encodeName(from).constData(), target.data(), size_t(target.size()));
        // readlink adds no terminator and cuts a long target without an error, so a result that
        // fills all 4096 bytes may be incomplete and counts as a failure.
        if (n < 0 || n >= target.size()
            || ::symlink(QByteArray(target.constData(), int(n)).constData(), QFile::encodeName(to).constData()) != 0) {
            *error = QStringLiteral("Could not copy %1: %2").arg(info.fileName(), systemError());
            return false;
        }
        return true;
    }
    if (info.isDir()) {
        if (!QDir().mkdir(to)) {
            *error = QStringLiteral("Could not create the folder %1: %2").arg(QFileInfo(to).fileName(), systemError());
            return false;
        }
        const QStringList names =
            QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names) {
            if (!copyTree(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name, error))
                return false;
        }
        // Set only after the children are in: a mode without write permission, such as 0555, would
        // keep them from being created.
        QFile::setPermissions(to, info.permissions());
        return true;
    }
    if (!info.isFile()) {
        *error = QStringLiteral("Could not copy %1: not a regular file").arg(info.fileName());
        return false;
    }
    QFile src(from);
    if (!src.copy(to)) {
        *error = QStringLiteral("Could not copy %1: %2").arg(info.fileName(), src.errorString());
        return false;
    }
    QFile::setPermissions(to, info.permissions());
    return true;
}

bool NimboServerFiles::removeTree(const QString &path)
{
    const QFileInfo info(path);
    // isDir follows links, so a link to a folder has to be caught here; otherwise the branch below
    // would empty the folder it points to.
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        return QFile::remove(path);
    if (info.isDir())
        return QDir(path).removeRecursively(); // links inside are removed, not followed
    return true;
}

NimboServerFiles::Update NimboServerFiles::replace(const QString &bundledDir, const QString &serverDir,
                                                   const std::optional<QByteArray> &env)
{
    Update result;
    // Both are siblings of serverDir, so the swap is a rename within one parent folder. serverDir
    // must not end in a slash: "server/" would put the staged copy inside the installed folder, as
    // "server/.new".
    const QString staged = serverDir + QStringLiteral(".new");
    const QString previous = serverDir + QStringLiteral(".old");
    const QString deps = serverDir + QStringLiteral("/node_modules");
    const QString stagedDeps = staged + QStringLiteral("/node_modules");

    QDir().mkpath(QFileInfo(serverDir).absolutePath());
    removeTree(staged); // left over from an interrupted update
    if (!QFileInfo(bundledDir).isDir()) {
        result.error = QStringLiteral("The bundled server folder is missing");
        return result;
    }
    if (!copyTree(bundledDir, staged, &result.error)) {
        removeTree(staged);
        return result;
    }

    bool movedDeps = false;
    auto giveDepsBack = [&] {
        QString ignored;
        if (movedDeps)
            move(stagedDeps, deps, &ignored);
    };
    // The dependencies must leave the staged folder before it is removed, or they would be deleted
    // with it. The two flags are cleared because they describe a folder that no longer exists.
    auto abandon = [&](const QString &why) {
        giveDepsBack();
        removeTree(staged);
        result.error = why;
        result.dependenciesKept = false;
        result.envRestored = false;
        return result;
    };

    if (present(deps)) {
        removeTree(stagedDeps);
        QString why;
        if (!move(deps, stagedDeps, &why))
            return abandon(why);
        movedDeps = true;
        result.dependenciesKept = true;
    }
    if (env) {
        if (!AtomicFile::write(staged + QStringLiteral("/.env"), *env, 0600))
            return abandon(QStringLiteral("Could not write .env into the new server folder"));
        result.envRestored = true;
    }

    // A rename cannot replace a folder that still has entries, so an earlier .old has to go first.
    removeTree(previous);
    const bool hadServer = present(serverDir);
    QString why;
    if (hadServer && !move(serverDir, previous, &why))
        return abandon(why);
    if (!move(staged, serverDir, &why)) {
        QString ignored;
        // The old folder returns before abandon runs, because giveDepsBack moves node_modules to a
        // path inside serverDir.
        if (hadServer)
            move(previous, serverDir, &ignored);
        return abandon(why);
    }
    removeTree(previous);
    result.replaced = true;
    return result;
}
