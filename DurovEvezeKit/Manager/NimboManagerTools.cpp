// Child processes and the agent's tools: Node.js, the agent command, FFmpeg.
#include "NimboManager.h"

#include "Paths.h"
#include "ProcessRunner.h"
#include "Text.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {
QString localNode() { return NimboManager::nimboDir() + QStringLiteral("/node/bin/node"); }
QString localClaude() { return NimboManager::nimboDir() + QStringLiteral("/node/bin/claude"); }
QString localFFmpeg() { return NimboManager::nimboDir() + QStringLiteral("/ffmpeg/ffmpeg"); }
bool exists(const QString &path) { return QFileInfo::exists(path); }
} // namespace

QProcessEnvironment NimboManager::processEnvironment() const
{
    // Starts from the whole inherited environment and changes only PATH. PATH is searched left to
    // right, so a tool in nimboDir()/node/bin wins over one in m_locations.systemPath, and that
    // over the inherited folders.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList path;
    path << nimboDir() + QStringLiteral("/node/bin") << m_locations.systemPath;
    // An empty component would mean "the current folder": never search there.
    const QStringList inherited = env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    path << inherited;
    env.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));
    return env;
}

NimboManager::CommandResult NimboManager::runCheck(const QString &executable, const QStringList &args,
                                                   int timeoutMs) const
{
    ProcessSpec spec;
    spec.program = executable;
    spec.arguments = args;
    spec.environment = processEnvironment();
    spec.timeoutMs = timeoutMs;
    const ProcessResult r = ProcessRunner::run(spec);
    if (!r.started)
        return {false, r.errorString};
    // Output that isn't valid UTF-8 becomes an empty string while success is kept, so a caller
    // that needs the text must test it too.
    return {r.succeeded(), Text::decodeUtf8Strict(r.output).value_or(QString())};
}

// Runs the words of a command directly, with no shell: quotes, wildcards and pipes in an argument
// reach the program as plain text.
NimboManager::CommandResult NimboManager::shellSync(const QStringList &command, int timeoutMs) const
{
    if (command.isEmpty())
        return {false, QStringLiteral("No command given")};
    QString program = command.first();
    // A bare name is looked up in the same PATH the child will get, so {"node", "--version"} finds
    // the local copy first. A name with a slash goes to runCheck unchanged.
    if (!program.contains(QLatin1Char('/'))) {
        const QStringList dirs =
            processEnvironment().value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        const QString found = QStandardPaths::findExecutable(program, dirs);
        if (found.isEmpty())
            return {false, program + QStringLiteral(": command not found")};
        program = found;
    }
    return runCheck(program, command.mid(1), timeoutMs);
}

// Tries the local copy, then the fixed candidates in order, then PATH. The final fallback is the
// local path that was just found missing, so a caller must check the result before relying on it.
QString NimboManager::resolveNodeBin() const
{
    if (exists(localNode()))
        return localNode();
    for (const QString &candidate : m_locations.nodeCandidates) {
        if (exists(candidate))
            return candidate;
    }
    const CommandResult which = runCheck(QStringLiteral("/usr/bin/env"), {QStringLiteral("which"), QStringLiteral("node")});
    if (which.success) {
        const QString path = which.output.trimmed();
        if (!path.isEmpty() && exists(path))
            return path;
    }
    return localNode();
}

QString NimboManager::findNodeBin() const
{
    return exists(localNode()) ? localNode() : resolveNodeBin();
}

QString NimboManager::resolveClaudeBin() const
{
    if (exists(localClaude()))
        return localClaude();
    const CommandResult which =
        runCheck(QStringLiteral("/usr/bin/env"), {QStringLiteral("which"), QStringLiteral("claude")});
    // which exits with zero only when it found the program; trimming removes the newline after the
    // path.
    if (which.success)
        return which.output.trimmed();
    return localClaude();
}

QString NimboManager::resolveFFmpegBin() const
{
    if (exists(localFFmpeg()))
        return localFFmpeg();
    const CommandResult which =
        runCheck(QStringLiteral("/usr/bin/env"), {QStringLiteral("which"), QStringLiteral("ffmpeg")});
    if (which.success)
        return which.output.trimmed();
    return localFFmpeg();
}

bool NimboManager::isNodeVersionOk(const QString &versionText)
{
    // Only the prefix counts: v20.11.0 and v22.3.0 pass, v18.19.0 and v30.0.0 don't.
    return versionText.trimmed().startsWith(QLatin1String("v2"));
}

bool NimboManager::hasNode() const
{
    auto versionOk = [this](const QString &node) {
        const CommandResult r = runCheck(node, {QStringLiteral("--version")});
        return r.success && isNodeVersionOk(r.output);
    };
    if (exists(localNode()) && versionOk(localNode()))
        return true;
    const QString resolved = resolveNodeBin();
    // The local path comes back either because that copy exists and has just failed the version
    // test, or because no other node was found. Both mean no.
    if (resolved == localNode())
        return false;
    return exists(resolved) && versionOk(resolved);
}

// Counts only the copy under nimboDir(), although resolveClaudeBin can also return one from PATH.
bool NimboManager::hasClaude() const { return exists(localClaude()); }

bool NimboManager::hasFFmpeg() const
{
    if (exists(localFFmpeg()))
        return true;
    return runCheck(QStringLiteral("/usr/bin/env"), {QStringLiteral("which"), QStringLiteral("ffmpeg")}).success;
}

bool NimboManager::needsChromiumMigration() const
{
    bool ok = false;
    QFile f(launchAgentPath(QLatin1String(chromeLabel)));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const auto text = Text::decodeUtf8Strict(f.readAll());
    ok = text.has_value();
    // A plist that is missing, unreadable or not UTF-8 needs no migration; neither does one that
    // mentions both browsers.
    return ok && text->contains(QLatin1String("Google Chrome")) && !text->contains(QLatin1String("Chromium"));
}
