/*
 * Reads and edits a KEY=value text file under one process-wide mutex. An update takes the lock,
 * reads the text, changes the matching lines in memory and stores the whole file before letting
 * go, so no other caller here can write in between. The two text functions, withValue and tokenIn,
 * touch neither lock nor file.
 */
#include "NimboEnvFile.h"

#include "AtomicFile.h"
#include "Text.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace {
QMutex &envMutex()
{
    static QMutex m;
    return m;
}

// Expects the caller to hold envMutex, which is not recursive: updateValue would deadlock if it
// went through read() instead.
std::optional<QString> readLocked(const QString &path)
{
    bool ok = false;
    const QByteArray bytes = AtomicFile::read(path, &ok);
    if (!ok)
        return std::nullopt;
    return Text::decodeUtf8Strict(bytes);
}
} // namespace

bool NimboEnvFile::isValidValue(const QString &value)
{
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n'))
        && !value.contains(QChar(0));
}

NimboEnvFile::Result NimboEnvFile::write(const QString &path, const QString &text)
{
    QMutexLocker lock(&envMutex());
    return AtomicFile::write(path, text.toUtf8(), 0600) ? Result::written : Result::writeFailed;
}

std::optional<QString> NimboEnvFile::read(const QString &path)
{
    QMutexLocker lock(&envMutex());
    return readLocked(path);
}

QString NimboEnvFile::withValue(const QString &text, const QString &key, const QString &value)
{
    const QString active = key + QLatin1Char('=');
    const QString switchedOff = QStringLiteral("# ") + key + QLatin1Char('=');
    const QString replacement = key + QLatin1Char('=') + value;
    QStringList pieces = text.split(QLatin1Char('\n'));
    bool found = false;
    for (QString &piece : pieces) {
        const QString trimmed = Text::trimSpacesAndTabs(piece);
        // The '=' is part of the match, so PORT leaves PORTAL=1 alone. For PORT and 80, both
        // "PORT=1" and "  # PORT=2" become "PORT=80": the indentation goes, and every matching
        // line is rewritten.
        if (trimmed.startsWith(active) || trimmed.startsWith(switchedOff)) {
            piece = replacement;
            found = true;
        }
    }
    if (found)
        return pieces.join(QLatin1Char('\n'));
    return text + QLatin1Char('\n') + replacement + QLatin1Char('\n');
}

NimboEnvFile::Result NimboEnvFile::updateValue(const QString &path, const QString &key, const QString &value)
{
    // Checked before the file is touched; a line feed in the value would start a second entry.
    if (!isValidValue(value) || !isValidValue(key))
        return Result::refused;
    QMutexLocker lock(&envMutex());
    const auto text = readLocked(path);
    if (!text)
        return Result::missing;
    return AtomicFile::write(path, withValue(*text, key, value).toUtf8(), 0600) ? Result::written
                                                                              : Result::writeFailed;
}

std::optional<QString> NimboEnvFile::tokenIn(const QString &text)
{
    static const QString prefix = QStringLiteral("FLOOP_AUTH_TOKEN=");
    const QStringList pieces = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QString trimmed = Text::trimSpacesAndTabs(piece);
        if (!trimmed.startsWith(prefix))
            continue;
        const QString rest = trimmed.mid(prefix.size());
        // An empty value or one starting with '#' does not end the search; a later line may still
        // hold a token.
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('#')))
            return rest;
    }
    return std::nullopt;
}

std::optional<QString> NimboEnvFile::readToken(const QString &path)
{
    const auto text = read(path);
    if (!text)
        return std::nullopt;
    return tokenIn(*text);
}
