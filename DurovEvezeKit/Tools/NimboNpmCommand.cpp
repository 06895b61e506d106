/*
 * Chooses how to run npm for a given node and turns that choice into a process spec. forNode looks
 * at the disk and stores the program, its leading arguments and the text for logs; spec then adds
 * the caller's arguments and environment. Only the last fallback sets a PATH prefix, and spec
 * searches for the program only when that prefix is set.
 */
#include "NimboNpmCommand.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
QString quoted(const QString &s) { return QLatin1Char('\'') + s + QLatin1Char('\''); }
} // namespace

NimboNpmCommand NimboNpmCommand::forNode(const QString &node, const QString &privateNodeDir)
{
    NimboNpmCommand c;
    const QString binDir = QFileInfo(node).absolutePath();
    const QString privateCli = privateNodeDir + QStringLiteral("/lib/node_modules/npm/bin/npm-cli.js");
    // For /opt/n/bin/node this gives /opt/n/lib/node_modules/npm/bin/npm-cli.js.
    const QString besideCli = QDir::cleanPath(binDir + QStringLiteral("/../lib/node_modules/npm/bin/npm-cli.js"));
    for (const QString &cli : {privateCli, besideCli}) {
        if (QFileInfo::exists(cli)) {
            c.m_program = node;
            c.m_arguments = {cli};
            c.m_shown = quoted(node) + QLatin1Char(' ') + quoted(cli);
            return c;
        }
    }
    const QString npm = binDir + QStringLiteral("/npm");
    if (QFileInfo::exists(npm)) {
        c.m_program = npm;
        c.m_shown = quoted(npm);
        return c;
    }
    c.m_program = QStringLiteral("npm");
    c.m_pathPrefix = binDir;
    c.m_shown = QStringLiteral("PATH=") + quoted(binDir) + QStringLiteral(":$PATH npm");
    return c;
}

ProcessSpec NimboNpmCommand::spec(const QStringList &npmArguments, QProcessEnvironment environment) const
{
    ProcessSpec s;
    s.program = m_program;
    s.arguments = m_arguments + npmArguments;
    if (!m_pathPrefix.isEmpty()) {
        const QString path = m_pathPrefix + QLatin1Char(':') + environment.value(QStringLiteral("PATH"));
        environment.insert(QStringLiteral("PATH"), path);
        // Searches the path just built, not this process's own PATH. If nothing is found, the bare
        // name npm stays as the program.
        const QString found = QStandardPaths::findExecutable(m_program, path.split(QLatin1Char(':'), Qt::SkipEmptyParts));
        if (!found.isEmpty())
            s.program = found;
    }
    s.environment = environment;
    return s;
}
