// The two launch agents (agent server, agent browser) and the launch-agent tool.
#include "NimboManager.h"
#include "NimboSetupError.h"

#include "AtomicFile.h"
#include "Paths.h"
#include "PrivateDir.h"
#include "ProcessRunner.h"

#include <QDir>
#include <QStandardPaths>

namespace {
// Paths with "&" or "<" must still give a well-formed property list.
QString xml(const QString &s) { return s.toHtmlEscaped(); }

// Opens the document and its top-level dict, which plistFooter closes. What goes between must be
// pairs: each key line is followed directly by exactly one value.
QString plistHeader()
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n"
                          "<dict>\n");
}

QString plistFooter() { return QStringLiteral("</dict>\n</plist>\n"); }

// The name goes in unescaped, unlike the values in string(), so pass fixed key names here and not
// text that may hold markup characters. Level counts four-space steps, so level 2 indents by
// eight; it affects only the layout.
QString key(const QString &name, int level = 1)
{
    return QString(level * 4, QLatin1Char(' ')) + QStringLiteral("<key>") + name + QStringLiteral("</key>\n");
}

QString string(const QString &value, int level = 1)
{
    // Values such as home folders come from the machine, so they are escaped here, once. A caller
    // that escapes beforehand would end up with a doubled escape and a wrong path.
    return QString(level * 4, QLatin1Char(' ')) + QStringLiteral("<string>") + xml(value)
        + QStringLiteral("</string>\n");
}

QString boolean(bool value, int level = 1)
{
    return QString(level * 4, QLatin1Char(' ')) + (value ? QStringLiteral("<true/>\n") : QStringLiteral("<false/>\n"));
}

QString integer(int value)
{
    return QStringLiteral("    <integer>") + QString::number(value) + QStringLiteral("</integer>\n");
}

QString stringArray(const QStringList &values)
{
    QString out = QStringLiteral("    <array>\n");
    for (const QString &v : values)
        out += string(v, 2);
    return out + QStringLiteral("    </array>\n");
}

// One Exec argument, quoted as desktop entries want it: inside double quotes,
// `"`, backquote, `$` and backslash take a backslash; `%` is doubled (it starts a field code).
QString execArgument(const QString &arg)
{
    // The quotes are added even when nothing needs them, so a path with spaces stays one argument.
    // For example, a$b 5% comes out as "a\$b 5%%".
    QString out = QStringLiteral("\"");
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            out += QLatin1Char('%');
        out += c;
    }
    return out + QLatin1Char('"');
}

// True for anything below 0x20, which includes tab and newline, and for 0x7f. A newline inside a
// path would end the Exec line early and turn the rest into a line of its own in the desktop
// entry.
bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

QString environment(const QString &home)
{
    // A launchd job does not get the PATH of the user's login shell, so the folders are spelled
    // out, with the Homebrew and /usr/local ones searched before the system's.
    return QStringLiteral("    <dict>\n") + key(QStringLiteral("PATH"), 2)
        + string(QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"), 2)
        + key(QStringLiteral("HOME"), 2) + string(home, 2) + QStringLiteral("    </dict>\n");
}
} // namespace

// Builds the text only; installLaunchAgents writes it. The paths are fixed in the job at that
// moment, so a moved Node or server folder takes effect only after the agents are written again.
QString NimboManager::serverPlistContent(const QString &nodeBin, const QString &repoDir, const QString &home,
                                         const QString &logDir)
{
    QString out = plistHeader();
    out += key(QStringLiteral("Label")) + string(QLatin1String(serverLabel));
    out += key(QStringLiteral("ProgramArguments"))
        + stringArray({nodeBin, repoDir + QStringLiteral("/src/core/server.mjs")});
    out += key(QStringLiteral("WorkingDirectory")) + string(repoDir);
    out += key(QStringLiteral("EnvironmentVariables")) + environment(home);
    out += key(QStringLiteral("RunAtLoad")) + boolean(true);
    // Restarts the server after a crash or a non-zero exit. An exit with status 0 counts as
    // intended and leaves it stopped.
    out += key(QStringLiteral("KeepAlive")) + QStringLiteral("    <dict>\n")
        + key(QStringLiteral("SuccessfulExit"), 2) + boolean(false, 2) + key(QStringLiteral("Crashed"), 2)
        + boolean(true, 2) + QStringLiteral("    </dict>\n");
    // Seconds: launchd starts the job at most once in this span, so a server that fails at once
    // does not spin.
    out += key(QStringLiteral("ThrottleInterval")) + integer(10);
    out += key(QStringLiteral("StandardOutPath")) + string(logDir + QStringLiteral("/launchd.out.log"));
    out += key(QStringLiteral("StandardErrorPath")) + string(logDir + QStringLiteral("/launchd.err.log"));
    return out + plistFooter();
}

QString NimboManager::chromePlistContent(const QString &home, const QString &logDir)
{
    QString out = plistHeader();
    out += key(QStringLiteral("Label")) + string(QLatin1String(chromeLabel));
    // Each array element reaches the browser as one argument with no shell in between, so a home
    // path with spaces needs no quoting. The debugging port is bound to the loopback address,
    // which keeps it off the network.
    out += key(QStringLiteral("ProgramArguments"))
        + stringArray({home + QStringLiteral("/.duroveveze/") + QLatin1String(chromiumExecutable),
                       QStringLiteral("--user-data-dir=") + home + QStringLiteral("/.duroveveze/browser-profile"),
                       QStringLiteral("--remote-debugging-port=9222"),
                       QStringLiteral("--remote-debugging-address=127.0.0.1"), QStringLiteral("--no-first-run"),
                       QStringLiteral("--no-default-browser-check"), QStringLiteral("--restore-last-session")});
    out += key(QStringLiteral("WorkingDirectory")) + string(home);
    out += key(QStringLiteral("EnvironmentVariables")) + environment(home);
    out += key(QStringLiteral("RunAtLoad")) + boolean(true);
    // Unlike the server, only a crash brings the browser back: when the user closes it, it stays
    // closed.
    out += key(QStringLiteral("KeepAlive")) + QStringLiteral("    <dict>\n") + key(QStringLiteral("Crashed"), 2)
        + boolean(true, 2) + QStringLiteral("    </dict>\n");
    out += key(QStringLiteral("ThrottleInterval")) + integer(15);
    out += key(QStringLiteral("ProcessType")) + string(QStringLiteral("Interactive"));
    out += key(QStringLiteral("StandardOutPath")) + string(logDir + QStringLiteral("/chrome.out.log"));
    out += key(QStringLiteral("StandardErrorPath")) + string(logDir + QStringLiteral("/chrome.err.log"));
    return out + plistFooter();
}

// The label doubles as the file name. installLaunchAgents writes to this path and runLaunchctl
// loads from it, so both must go through here.
QString NimboManager::launchAgentPath(const QString &label)
{
    return Paths::launchAgentsDir() + QLatin1Char('/') + label + QStringLiteral(".plist");
}

QString NimboManager::autostartEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/floop-grip-nimbo-agents.desktop");
}

// Gives nullopt when any argument holds a control character, since quoting cannot express it on
// one line. Two escapes are applied in order: a $ in a path becomes \$ in execArgument, then \\$
// when the backslashes are doubled. Swapping them would leave the quoting backslashes single.
std::optional<QString> NimboManager::autostartEntryContent(const QString &tool, const QStringList &plists)
{
    QStringList args{tool, QStringLiteral("load"), QStringLiteral("-w")};
    args += plists;
    QString exec;
    for (const QString &a : args) {
        if (hasControlCharacter(a))
            return std::nullopt;
        exec += (exec.isEmpty() ? QString() : QStringLiteral(" ")) + execArgument(a);
    }
    // The string escape of desktop entries comes on top of the Exec quoting.
    exec.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Nimbo agent\n"
                          "Comment=Starts the Nimbo agent server and its browser at login\n"
                          "Exec=")
        + exec
        + QStringLiteral("\n"
                         "NoDisplay=true\n"
                         "Terminal=false\n"
                         "X-GNOME-Autostart-enabled=true\n");
}

// Worked out anew on each call and not stored. The setup creates the folder returned here before
// the jobs that log into it are written.
QString NimboManager::launchdLogDir() const
{
    if (PrivateDir::ensure(m_locations.sharedLogDir))
        return m_locations.sharedLogDir;
    // Someone else owns the shared name (or planted a link there): job logs
    // would be theirs to read or redirect.
    const QString own = Paths::privateTemp() + QStringLiteral("/duroveveze-logs");
    PrivateDir::ensure(own);
    return own;
}

// Writes the files but loads nothing; the setup starts the jobs afterwards. Any failure throws
// plistFailed, and files written before it stay in place.
void NimboManager::installLaunchAgents(const QString &repoDir)
{
    const QString home = Paths::home();
    const QString nodeBin = findNodeBin();
    const QString logDir = launchdLogDir();
    const QString folder = Paths::launchAgentsDir();
    if (!QDir().mkpath(folder))
        throw NimboSetupError::plistFailed(QStringLiteral("cannot create ") + folder);
    const QString server = launchAgentPath(QLatin1String(serverLabel));
    if (!AtomicFile::write(server, serverPlistContent(nodeBin, repoDir, home, logDir).toUtf8()))
        throw NimboSetupError::plistFailed(QStringLiteral("cannot write ") + server);
    const QString chrome = launchAgentPath(QLatin1String(chromeLabel));
    if (!AtomicFile::write(chrome, chromePlistContent(home, logDir).toUtf8()))
        throw NimboSetupError::plistFailed(QStringLiteral("cannot write ") + chrome);

    // Both jobs run at load; the desktop session loads them at every login, the
    // browser first as the setup does.
    const auto entry = autostartEntryContent(launchctlTool(), {chrome, server});
    const QString entryPath = autostartEntryPath();
    // The test of entry comes first because the write dereferences it. A path refused for a
    // control character is therefore reported as "cannot write" too.
    if (!entry || !QDir().mkpath(QFileInfo(entryPath).absolutePath())
        || !AtomicFile::write(entryPath, entry->toUtf8()))
        throw NimboSetupError::plistFailed(QStringLiteral("cannot write ") + entryPath);
}

// Does nothing until a server folder exists. Otherwise it rewrites both jobs and the login entry
// with the Node found now, without reloading jobs already loaded. A plistFailed from the writing
// passes on to the caller, and the log line is then skipped.
void NimboManager::provisionLaunchAgents()
{
    if (!QFileInfo(serverDir()).isDir())
        return;
    installLaunchAgents(serverDir());
    logActivity(QStringLiteral("LaunchAgents regenerated with node=") + findNodeBin());
}

// A configured location wins over the default. The login entry and the direct calls both ask here,
// so they use the same tool.
QString NimboManager::launchctlTool() const
{
    return m_locations.launchctl.isEmpty() ? Paths::launchctlTool() : m_locations.launchctl;
}

// Despite its name, plist takes a job label, which is turned into the file path here.
void NimboManager::runLaunchctl(const QString &action, const QString &plist)
{
    const QString path = launchAgentPath(plist);
    ProcessSpec spec;
    spec.program = launchctlTool();
    // Any action other than "load" unloads. With -w, load also clears a disabled mark on the job;
    // unload goes without it, so the job is not marked disabled and the next login can load it
    // again.
    spec.arguments = action == QLatin1String("load") ? QStringList{QStringLiteral("load"), QStringLiteral("-w"), path}
                                                      : QStringList{QStringLiteral("unload"), path};
    spec.environment = processEnvironment();
    spec.timeoutMs = launchctlTimeoutMs;
    ProcessRunner::run(spec); // outcome shows through the server's status or isJobLoaded
}

// Asks about one label and goes by the exit status alone. Loaded does not mean running: a server
// that exited with status 0 is still listed. A call that does not succeed reads as not loaded.
bool NimboManager::isJobLoaded(const QString &label)
{
    ProcessSpec spec;
    spec.program = launchctlTool();
    spec.arguments = {QStringLiteral("list"), label};
    spec.environment = processEnvironment();
    spec.timeoutMs = launchctlTimeoutMs;
    return ProcessRunner::run(spec).succeeded();
}
