/*
 * Builds the text of a setup failure once, in the constructor: a prefix chosen by kind, then the
 * message, so npmFailed with "E404" reads "npm install failed: E404".
 */
#include "NimboSetupError.h"

NimboSetupError::NimboSetupError(Kind kind, const QString &message)
    : m_kind(kind), m_message(message), m_what(errorDescription().toUtf8())
{
}

QString NimboSetupError::errorDescription() const
{
    switch (m_kind) {
    case Kind::cloneFailed:
        return QStringLiteral("Failed to clone DurovEveze: ") + m_message;
    case Kind::npmFailed:
        return QStringLiteral("npm install failed: ") + m_message;
    case Kind::plistFailed:
        return QStringLiteral("LaunchAgent install failed: ") + m_message;
    }
    return m_message;
}
