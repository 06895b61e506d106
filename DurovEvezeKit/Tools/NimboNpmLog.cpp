#include "NimboNpmLog.h"

#include <QRegularExpression>

namespace {
const QString lead = QStringLiteral("A complete log of this run can be found in:");
}

NimboNpmLog NimboNpmLog::find(const QString &text)
{
    // npm's prefix of every line ("npm ERR!", "npm error") may stand before the
    // lead and before a file name on the next line.
    static const QRegularExpression named(
        QStringLiteral("^[^\\n]*?") + QRegularExpression::escape(lead)
            + QStringLiteral("[ \\t]*(?:\\n[ \\t]*(?:npm (?:ERR!|error|verbose))?)?[ \\t]*(\\S[^\\n]*?)[ \\t]*(?:\\n|$)"),
        QRegularExpression::MultilineOption);
    NimboNpmLog log;
    log.rest = text;
    QRegularExpressionMatch match;
    for (auto it = named.globalMatch(text); it.hasNext();)
        match = it.next(); // npm's last word on it
    if (!match.hasMatch())
        return log;
    const QString path = match.captured(1);
    if (!path.startsWith(QLatin1Char('/')) || path.endsWith(QChar(0x2026)))
        return log;
    log.path = path;
    log.rest = text.left(match.capturedStart()) + text.mid(match.capturedEnd());
    return log;
}

QString NimboNpmLog::line(const QString &path) { return QStringLiteral("npm ERR! ") + lead + QLatin1Char(' ') + path; }
