#pragma once
#include "ProcessRunner.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// How npm is run next to a given node executable, tried in this order: the
// agent's own npm script run by that node, the npm script of that node's own
// installation, the npm beside that node, and else whatever npm the search path
// holds with that node's folder put in front of it. Never through a shell.
class NimboNpmCommand {
public:
    // `privateNodeDir` is the agent's own Node.js folder (~/.duroveveze/node).
    static NimboNpmCommand forNode(const QString &node, const QString &privateNodeDir);

    // The command as a person would type it (without the npm arguments), for logs.
    QString shown() const { return m_shown; }
    // The run of npm with `npmArguments` on top of `environment`.
    ProcessSpec spec(const QStringList &npmArguments, QProcessEnvironment environment) const;

private:
    QString m_program;
    QStringList m_arguments; // before the npm arguments
    QString m_shown;
    QString m_pathPrefix;    // put in front of PATH, when set
};
