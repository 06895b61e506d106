// The prerequisite list, the agent command's version test and the move of the
// browser launch agent to the private Chromium.
#include "NimboManager.h"
#include "PrereqCheck.h"

#include <QFileInfo>
#include <exception>

namespace {
// Reports which pieces of the agent's setup are present, tests whether the agent command is newer
// than 2.1.49, and moves the browser launch agent to Chromium. Node.js and the agent command are
// looked up by name through env, while the browser and the server are judged by a file and a
// stored address. The migration keeps a fixed order of unload, install if needed, rewrite and
// load, and a step that throws does not stop the later ones.
QString envTool() { return QStringLiteral("/usr/bin/env"); }

PrereqCheck nodeCheck(const NimboManager::CommandResult &r)
{
    const QString text = r.output.trimmed();
    const bool passed = r.success && (text.startsWith(QLatin1String("v2")) || text.startsWith(QLatin1String("v3")));
    // A Node.js that runs but is too old fails the check and still shows its version, so the user
    // sees what was found.
    return {QStringLiteral("Node.js 20+"), passed, r.success ? text : QStringLiteral("Not found")};
}

QString migratingLine() { return QStringLiteral("Migrating from Chrome to Chromium..."); }
QString migratedLine() { return QStringLiteral("Migration complete — now using Chromium"); }
} // namespace

QList<PrereqCheck> NimboManager::checkPrerequisites() const
{
    QList<PrereqCheck> checks;
    checks << nodeCheck(runCheck(envTool(), {QStringLiteral("node"), QStringLiteral("--version")}));

    const bool browser = QFileInfo::exists(chromiumBinary());
    checks << PrereqCheck{QStringLiteral("Nimbo Browser"), browser,
                          browser ? QStringLiteral("Chromium installed")
                                  : QStringLiteral("Not installed — will download on setup")};

    const CommandResult claude = runCheck(envTool(), {QStringLiteral("which"), QStringLiteral("claude")});
    checks << PrereqCheck{QStringLiteral("Claude CLI"), claude.success,
                          claude.success ? claude.output.trimmed() : QStringLiteral("Not found")};

    const bool bundled = bundledServerURL.has_value();
    checks << PrereqCheck{QStringLiteral("Nimbo Server"), bundled,
                          bundled ? QStringLiteral("Bundled") : QStringLiteral("Missing from app")};
    return checks;
}

bool NimboManager::claudeSupportsbare() const
{
    const CommandResult r = runCheck(resolveClaudeBin(), {QStringLiteral("--version")});
    if (!r.success)
        return false;
    // Only the first word counts: "2.1.50 (something)" is cut to "2.1.50" before it is split at
    // the dots.
    const QString version = r.output.trimmed().section(QLatin1Char(' '), 0, 0);
    QList<int> numbers;
    for (const QString &piece : version.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = piece.toInt(&ok, 10);
        // A piece that is no whole number is dropped, and fewer than three numbers left means no
        // support.
        if (ok)
            numbers << n;
    }
    if (numbers.size() < 3)
        return false;
    const int major = numbers[0], minor = numbers[1], patch = numbers[2];
    // The first part that differs decides: 2.1.50, 2.2.0 and 3.0.0 pass, while 2.1.49 and 1.9.99
    // do not.
    if (major != 2)
        return major > 2;
    if (minor != 1)
        return minor > 1;
    return patch > 49;
}

QCoro::Task<void> NimboManager::migrateToChromium()
{
    QPointer<NimboManager> self(this);
    logActivity(migratingLine());
    runLaunchctl(QLatin1String("unload"), QLatin1String(chromeLabel));
    if (!QFileInfo::exists(chromiumBinary())) {
        try {
            co_await installChromium();
        } catch (const std::exception &) {
            // The browser agent is rewritten and loaded even without a browser.
        }
        // The manager can be destroyed during the download, so this is tested before any member is
        // used again.
        if (!self)
            co_return;
    }
    if (m_config.nimboRepoDir) {
        try {
            installLaunchAgents(*m_config.nimboRepoDir);
        } catch (const std::exception &) {
        }
    }
    runLaunchctl(QLatin1String("load"), QLatin1String(chromeLabel));
    logActivity(migratedLine());
}
