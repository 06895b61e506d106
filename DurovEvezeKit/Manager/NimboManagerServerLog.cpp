// The agent server's log: clearing it on the server and reading the tail of
// the standard-output file its launch agent writes.
#include "NimboManager.h"

#include "Paths.h"
#include "PrivateDir.h"
#include "Text.h"

#include <QFile>
#include <QFileInfo>

void NimboManager::clearLogs()
{
    // Sent and forgotten: nothing waits for the reply.
    [](NimboServerClient client) -> QCoro::Task<> { co_await client.clearLogs(); }(serverClient());
}

QString NimboManager::serverLogPath() const
{
    // Where launchdLogDir() has the jobs write, found without making a folder:
    // the log is only read here.
    const QString shared = m_locations.sharedLogDir;
    QString folder = shared;
    if (!PrivateDir::isOwn(shared) && (QFileInfo(shared).exists() || QFileInfo(shared).isSymLink()))
        folder = Paths::privateTemp() + QStringLiteral("/duroveveze-logs"); // a shared name taken by someone else
    return folder + QStringLiteral("/launchd.out.log");
}

QStringList NimboManager::tailLogs(int lines) const
{
    QFile file(serverLogPath());
    if (lines < 0 || !file.open(QIODevice::ReadOnly))
        return {};
    const auto text = Text::decodeUtf8Strict(file.readAll());
    if (!text)
        return {};
    const QStringList pieces = text->split(QLatin1Char('\n'));
    return pieces.mid(qMax<qsizetype>(0, pieces.size() - lines));
}
