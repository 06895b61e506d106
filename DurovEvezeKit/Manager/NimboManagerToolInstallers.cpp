// The installers that fill the agent's tool folder: Node.js, FFmpeg, the agent
// command (npm into the private Node.js) and the agent browser.
#include "NimboManager.h"
#include "NimboNpmCommand.h"
#include "NimboNpmLog.h"
#include "NimboSetupError.h"
#include "NimboToolArchive.h"

#include "Endpoints.h"
#include "Http.h"
#include "ProcessRunner.h"
#include "Settings.h"
#include "Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QCoro/QCoroSignal>
#include <stdexcept>

// Coroutine bodies below build their texts through the small helpers here
// (GCC 12 cannot take string literals of QStringLiteral inside a coroutine).
namespace {
// Tool archives are large: a slow but steady link may take long, a stalled
// one fails after a minute without progress, and none runs for ever (the
// bound grows with the archive's size).
QNetworkRequest toolRequest(const QUrl &url) { return Http::longRequest(url); }

// Each archive's cap, a few times its size today: a server sending more is
// not sending the tool.
constexpr qint64 kNodeArchiveMaxBytes = 256LL * 1024 * 1024;     // about 30 MB
constexpr qint64 kFFmpegArchiveMaxBytes = 256LL * 1024 * 1024;   // static build, about 40 MB
constexpr qint64 kChromiumArchiveMaxBytes = 768LL * 1024 * 1024; // snapshot zip, about 170 MB

QString at(const QString &dir, const char *name) { return dir + QLatin1Char('/') + QLatin1String(name); }

// What the failure card shows of a tool's output: its first `n` characters,
// ended at the last line end in them (when that keeps at least half), else at
// the last word end, so no file name or address is cut in two; an ellipsis
// says that more followed. One word longer than `n` is cut where `n` ends.
QString outputHead(const QString &output, qsizetype n)
{
    const QString head = Text::graphemePrefix(output, n);
    // Equal sizes mean that nothing was cut, so the text is returned as it is, without an
    // ellipsis.
    if (head.size() == output.size())
        return output;
    qsizetype end = head.size();
    // The head is shorter than the output here, so this index is valid. A space right after the
    // head means it already ends at a word end.
    if (!output.at(end).isSpace()) {
        const qsizetype line = head.lastIndexOf(QLatin1Char('\n'));
        // Walks back to just behind the last space; it reaches 0 when the head is one long word,
        // and then the full head is kept.
        qsizetype word = end;
        while (word > 0 && !head.at(word - 1).isSpace())
            --word;
        // With a head of 200 characters, a line end at 120 is used because it keeps at least 100,
        // while one at 60 is passed over for the last word end. A missing line end gives -1 and
        // fails the first test.
        if (line > 0 && line >= end / 2)
            end = line;
        else if (word > 0)
            end = word;
    }
    QString shown = head.left(end);
    while (!shown.isEmpty() && shown.back().isSpace())
        shown.chop(1);
    return shown + QChar(0x2026);
}

// The start of npm's output for the failure card, and the file npm left its
// full log in, which the cut would have dropped, whole on a line of its own.
QString failureHead(const QString &output)
{
    const NimboNpmLog log = NimboNpmLog::find(output);
    if (log.path.isEmpty())
        return outputHead(output, 200);
    QString head = outputHead(log.rest, 200);
    // A short text comes back from outputHead with its own line ends; they are removed so that no
    // blank line precedes the path.
    while (!head.isEmpty() && head.back().isSpace())
        head.chop(1);
    return head + QLatin1Char('\n') + NimboNpmLog::line(log.path);
}

// Only absolute http(s) addresses with a host are fetched.
std::optional<QUrl> downloadUrl(const QString &text)
{
    // Strict mode rejects a malformed address, where the tolerant mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return url;
}

// Trimmed and put in lower case because hashMatches compares the texts exactly.
QString expectedSha256(const char *setting) { return Settings::string(QLatin1String(setting)).trimmed().toLower(); }

// An empty setting turns the comparison off, and the download then counts as matching. With a
// digest set, the two must be equal.
bool hashMatches(const HttpDownload &d, const char *setting)
{
    const QString expected = expectedSha256(setting);
    return expected.isEmpty() || QString::fromLatin1(d.sha256Hex) == expected;
}

// The two download sites name the same processor differently: 64-bit x86 is "x64" for Node.js and
// "amd64" for FFmpeg. Both use "arm64", and any architecture other than that gets the x86 name.
QString cpuName(bool node)
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("arm64"))
        return QStringLiteral("arm64");
    return node ? QStringLiteral("x64") : QStringLiteral("amd64");
}

void removeQuietly(const QString &path)
{
    const QFileInfo info(path);
    // A link to a folder is removed as a link. Treated as a folder, it would have the contents of
    // its target deleted.
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Used for trouble with folders, files and transfers; it throws a plain runtime_error with the
// text, where other failures throw a NimboSetupError.
[[noreturn]] void failWith(const QString &message) { throw std::runtime_error(message.toStdString()); }

// A temporary unpacking folder beside the final place, so the last move is a rename.
std::unique_ptr<QTemporaryDir> unpackDir(const QString &parent)
{
    // The caller owns the folder, and its destructor deletes what is left in it, so leaving by
    // return or exception cleans up. The pointer must live until the result has been moved out.
    auto dir = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/.unpack-XXXXXX"));
    if (!dir->isValid())
        failWith(QStringLiteral("Cannot create a folder in ") + parent + QStringLiteral(": ") + dir->errorString());
    return dir;
}

// Puts `from` at `to`, replacing what was there.
bool replaceWith(const QString &from, const QString &to)
{
    // QDir::rename does not overwrite, so the old item has to go first. Callers must have the new
    // item complete before they call, because the old one is gone even if the rename then fails.
    removeQuietly(to);
    return QDir().rename(from, to);
}

// The arguments are taken by value so that they outlive the caller's temporaries while the process
// runs.
QCoro::Task<NimboManager::CommandResult> runAsync(QProcessEnvironment env, QString program, QStringList args,
                                                  int timeoutMs)
{
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = args;
    spec.environment = env;
    spec.timeoutMs = timeoutMs;
    const ProcessResult r = co_await ProcessRunner::runAsync(spec);
    NimboManager::CommandResult out;
    // A program that could not be started reports the reason as its output, so callers show one
    // text for both kinds of failure.
    if (!r.started) {
        out.output = r.errorString;
        co_return out;
    }
    out.success = r.succeeded();
    // Output that is not valid UTF-8 becomes empty text; the success flag is not affected by it.
    out.output = Text::decodeUtf8Strict(r.output).value_or(QString());
    co_return out;
}

QStringList versionArgs() { return {QStringLiteral("--version")}; }

// ---- Node.js texts ----
QString nodeUrlText()
{
    return Endpoints::current().nodeDownload + QStringLiteral("/dist/") + QLatin1String(NimboManager::nodeVersion)
        + QLatin1Char('/') + NimboManager::nodeDistributionName() + QStringLiteral(".tar.gz");
}
// mkpath only says that it failed, so the reason is searched here. The walk goes up to the nearest
// path that exists: if "/a/b" is a plain file and "/a/b/c" was wanted, the message names "/a/b".
// It stops at the root, whose parent is itself.
QString mkdirError(const QString &dir)
{
    QFileInfo info(dir);
    while (!info.exists() && info.absolutePath() != info.absoluteFilePath())
        info = QFileInfo(info.absolutePath());
    if (info.exists() && !info.isDir())
        return info.absoluteFilePath() + QStringLiteral(" is not a folder");
    return QStringLiteral("cannot create the folder");
}
// Empty when the folder is there and writable, else why not.
QString writeProblem(const QString &dir)
{
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
        return mkdirError(dir);
    // A real write is tried because permission bits alone do not show a full disk or a read-only
    // mount. The flush pushes the buffered bytes out, so that such an error appears here and not
    // at close.
    QFile probe(at(dir, ".write-test"));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate) || probe.write("test") != 4 || !probe.flush())
        return probe.errorString();
    probe.close();
    if (!probe.remove())
        return probe.errorString();
    return {};
}
QString nodeDownloadingLine()
{
    return QStringLiteral("Downloading Node.js ") + QLatin1String(NimboManager::nodeVersion) + QStringLiteral(" (")
        + cpuName(true) + QStringLiteral(")...");
}
QString sizeText(const QString &file)
{
    const QFileInfo info(file);
    // Whole division rounds down: 31000000 bytes are shown as 29MB.
    return info.exists() ? QString::number(info.size() / 1048576) + QStringLiteral("MB") : QStringLiteral("?");
}
QString nodeFixHint() { return QStringLiteral("chmod +x ~/.duroveveze/node/bin/node"); }

// ---- npm ----
QString quoted(const QString &s) { return QLatin1Char('\'') + s + QLatin1Char('\''); }
// The prefix makes the global install land in the given folder instead of npm's default one.
// claudeInstallShown spells the same arguments for the log, so the two must be changed together.
QStringList claudeInstallArgs(const QString &prefix)
{
    return {QStringLiteral("install"), QStringLiteral("-g"), QLatin1String(NimboManager::claudePackage),
            QStringLiteral("--prefix"), prefix};
}
QString claudeInstallShown(const QString &prefix)
{
    // The quotes belong to the shown text only; claudeInstallArgs passes the prefix as an argument
    // of its own, without quotes.
    return QStringLiteral(" install -g ") + QLatin1String(NimboManager::claudePackage) + QStringLiteral(" --prefix ")
        + quoted(prefix);
}
QString nodeHost() { return QUrl(Endpoints::current().nodeDownload).host(); }

// ---- Chromium ----
QString chromiumFolder() { return NimboManager::nimboDir() + QStringLiteral("/chromium"); }
// The executable's path inside the unpacked snapshot, and its top folder.
QString chromiumInner() { return QString::fromLatin1(NimboManager::chromiumExecutable).section(QLatin1Char('/'), 1); }
// An executable path of the form "a/b/c" gives "b/c" as the inner path and "b" as the top folder.
// That name also serves as the name of the zip to download.
QString chromiumTop() { return chromiumInner().section(QLatin1Char('/'), 0, 0); }
QString chromiumBase() { return Endpoints::current().chromiumDownload + QStringLiteral("/Linux_x64"); }
bool isRevision(const QString &s)
{
    // The revision becomes a part of the download address, so only 1 to 12 digits are let through;
    // an error page or a text with a slash is refused.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
    return digits.match(s).hasMatch();
}

// ---- FFmpeg ----
QString ffmpegUrlText()
{
    return Endpoints::current().ffmpegDownload + QStringLiteral("/ffmpeg/releases/ffmpeg-release-") + cpuName(false)
        + QStringLiteral("-static.tar.xz");
}
// The ffmpeg executable at the top of the unpacked build or one folder down.
QString findFFmpeg(const QString &root)
{
    if (QFileInfo(at(root, "ffmpeg")).isFile())
        return at(root, "ffmpeg");
    // Sorted by name, so the same build always gives the same pick when several folders hold an
    // ffmpeg. Linked folders are not searched.
    const QStringList dirs = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString &d : dirs) {
        const QString candidate = root + QLatin1Char('/') + d + QStringLiteral("/ffmpeg");
        if (QFileInfo(candidate).isFile() && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
    return {};
}
void makeExecutable(const QString &path)
{
    // The execute bits are added to the permissions the file has; the others stay as they were.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

// Only a whole, expected build is unpacked and later run: checks the finished
// download in `part` and moves it to `archive`, else removes it and throws.
void acceptDownload(const HttpDownload &d, const QString &part, const QString &archive, const QString &tool,
                    const char *sha256Setting)
{
    // A transfer that broke off after status 200 is treated like one without a response and
    // reports the transfer's error text. Other statuses fall to the next test, which names the
    // HTTP code.
    if (!d.hasResponse || (d.status == 200 && !d.complete)) {
        QFile::remove(part);
        failWith(d.errorString);
    }
    // The status is tested before the digest, so the body of an error page is reported by its HTTP
    // code and not as a checksum mismatch.
    if (d.status != 200 || !hashMatches(d, sha256Setting)) {
        QFile::remove(part);
        throw NimboSetupError::npmFailed(d.status != 200 ? tool + QStringLiteral(" download failed (HTTP ")
                                                               + QString::number(d.status) + QLatin1Char(')')
                                                         : tool + QStringLiteral(" download failed (checksum mismatch)"));
    }
    // An archive left from an earlier run would make the rename fail. Since downloads go to the
    // part file, the archive name is given only to a file that passed the tests above.
    QFile::remove(archive);
    if (!QDir().rename(part, archive)) {
        QFile::remove(part);
        failWith(QStringLiteral("Cannot save the ") + tool + QStringLiteral(" download to ") + archive);
    }
}
} // namespace

QString NimboManager::nodeDistributionName()
{
    // The name is used twice: for the archive in the download address and for the folder expected
    // at the top of the unpacked archive, as in "node-<version>-linux-x64".
    return QStringLiteral("node-") + QLatin1String(nodeVersion) + QStringLiteral("-linux-") + cpuName(true);
}

// Works in a fixed order: test the folder, download, verify, unpack beside the target, swap the
// folders, run the new binary and look for npm. A failure is logged and thrown, whereas a manager
// destroyed during a wait ends the coroutine without an exception.
QCoro::Task<void> NimboManager::installNode()
{
    QPointer<NimboManager> self(this);
    const auto url = downloadUrl(nodeUrlText());
    if (!url)
        throw NimboSetupError::cloneFailed(QString::fromLatin1("Invalid Node.js download URL"));
    setInstallStep(InstallStep::Case::downloadingNode);
    // Progress goes from 0.05 over 0.2 to 0.3 here, and installClaude continues with 0.35 and
    // 0.45, so the value only rises when the two run in this order.
    setInstallProgress(0.05);

    const QString dir = nimboDir();
    logActivity(QString::fromLatin1("Checking permissions for ") + dir + QString::fromLatin1("..."));
    // Tested before the transfer, so an unwritable folder is reported at once and not after the
    // whole archive has been fetched.
    const QString problem = writeProblem(dir);
    if (!problem.isEmpty()) {
        logActivity(QString::fromUtf8("❌ Cannot write to ") + dir + QString::fromLatin1(": ") + problem);
        throw NimboSetupError::npmFailed(QString::fromLatin1("Cannot write to ") + dir + QString::fromUtf8(" — ")
                                         + problem
                                         + QString::fromLatin1(". Try running: mkdir -p ~/.duroveveze && chmod 755 ~/.duroveveze"));
    }
    logActivity(QString::fromUtf8("✅ Write permission OK"));
    const QString archive = at(dir, "node.tar.gz");
    // Removed early because the rename of the finished download does not replace an existing file.
    QFile::remove(archive);

    logActivity(nodeDownloadingLine());
    const QString part = archive + QString::fromLatin1(".part");
    const HttpDownload d = co_await Http::download(toolRequest(*url), part, kNodeArchiveMaxBytes);
    // The wait may have outlived the manager. The lines below use its members, so this test has to
    // follow each wait directly.
    if (!self)
        co_return;
    if (!d.hasResponse || (d.status == 200 && !d.complete)) {
        QFile::remove(part);
        logActivity(QString::fromUtf8("❌ Download failed: ") + d.errorString);
        throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js download failed: ") + d.errorString);
    }
    if (d.status != 200) {
        QFile::remove(part);
        logActivity(QString::fromUtf8("❌ Download returned HTTP ") + QString::number(d.status));
        throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js download failed (HTTP ")
                                         + QString::number(d.status) + QLatin1Char(')'));
    }
    // The digest is compared while the file still has its part name, so a mismatch never reaches
    // the archive name or the unpacker.
    if (!hashMatches(d, nodeSha256Setting)) {
        QFile::remove(part);
        logActivity(QString::fromUtf8("❌ Download does not match the expected SHA-256"));
        throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js download failed (checksum mismatch)"));
    }
    logActivity(QString::fromUtf8("✅ Downloaded Node.js (") + sizeText(part) + QLatin1Char(')'));
    if (!QDir().rename(part, archive)) {
        const QString why = QString::fromLatin1("cannot rename ") + part;
        QFile::remove(part);
        logActivity(QString::fromUtf8("❌ Cannot save download: ") + why);
        throw NimboSetupError::npmFailed(QString::fromLatin1("Cannot save Node.js download to ") + archive
                                         + QString::fromLatin1(": ") + why);
    }
    setInstallStep(InstallStep::Case::downloadingNode);
    setInstallProgress(0.2);

    logActivity(QString::fromLatin1("Extracting Node.js..."));
    const QString nodeDir = at(dir, "node");
    const auto unpack = unpackDir(dir);
    NimboToolArchive::Result unpacked =
        co_await NimboToolArchive::extract(archive, unpack->path(), processEnvironment(), childProcessTimeoutMs);
    if (!self)
        co_return;
    // Deleted whether unpacking worked or not; another attempt downloads the archive again.
    QFile::remove(archive);
    const QString top = unpack->path() + QLatin1Char('/') + nodeDistributionName();
    // Unpacking can succeed and still lack the expected folder. This and a failed move are written
    // into the same result, so one branch below logs and throws for all three cases.
    if (unpacked.ok && !QFileInfo(top).isDir()) {
        unpacked.ok = false;
        unpacked.output = nodeDistributionName() + QString::fromLatin1(" is missing from the archive");
    }
    // The old copy goes only once the new one is unpacked.
    if (unpacked.ok && !replaceWith(top, nodeDir)) {
        unpacked.ok = false;
        unpacked.output = QString::fromLatin1("cannot move the unpacked folder to ") + nodeDir;
    }
    if (!unpacked.ok) {
        const QString head = outputHead(unpacked.output, 200);
        logActivity(QString::fromUtf8("❌ Extraction failed: ") + head);
        throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js extraction failed: ") + head);
    }

    logActivity(QString::fromUtf8("✅ Extracted to ") + nodeDir);
    const QString node = at(nodeDir, "bin/node");
    // Running the binary shows that it fits this system, which its mere presence would not.
    CommandResult version = co_await runAsync(processEnvironment(), node, versionArgs(), childProcessTimeoutMs);
    if (!self)
        co_return;
    if (version.success) {
        logActivity(QString::fromUtf8("✅ Node.js ") + version.output.trimmed() + QString::fromLatin1(" working"));
    } else {
        logActivity(QString::fromUtf8("❌ Node binary exists but won't run — may need: ") + nodeFixHint());
        // The execute bits are set once and the binary is tried once more; a second failure is
        // final and gives the user the command to try.
        makeExecutable(node);
        version = co_await runAsync(processEnvironment(), node, versionArgs(), childProcessTimeoutMs);
        if (!self)
            co_return;
        if (!version.success)
            throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js installed but won't run. Try: ") + nodeFixHint());
        logActivity(QString::fromUtf8("✅ Node.js ") + version.output.trimmed()
                    + QString::fromLatin1(" working (after permission fix)"));
    }

    // Only the presence of npm's script is tested; npm itself first runs in installClaude.
    const QString cli = at(nodeDir, "lib/node_modules/npm/bin/npm-cli.js");
    if (!QFileInfo::exists(cli)) {
        logActivity(QString::fromUtf8("❌ npm not found at ") + cli);
        throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js installed but npm not found"));
    }
    logActivity(QString::fromUtf8("✅ npm found"));
    setInstallStep(InstallStep::Case::downloadingNode);
    setInstallProgress(0.3);
}

// Leaves a single executable in the ffmpeg folder: the rest of the build is deleted with the
// unpacking folder. Download checks are left to acceptDownload, which throws on failure.
QCoro::Task<void> NimboManager::installFFmpeg()
{
    QPointer<NimboManager> self(this);
    logActivity(QString::fromLatin1("Installing FFmpeg..."));
    const QString folder = at(nimboDir(), "ffmpeg");
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        failWith(QString::fromLatin1("Cannot create ") + folder + QString::fromLatin1(": ") + mkdirError(folder));
    const auto url = downloadUrl(ffmpegUrlText());
    if (!url)
        throw NimboSetupError::cloneFailed(QString::fromLatin1("Invalid FFmpeg download URL"));

    const QString archive = at(folder, "ffmpeg.tar.xz");
    const QString part = archive + QString::fromLatin1(".part");
    const HttpDownload d = co_await Http::download(toolRequest(*url), part, kFFmpegArchiveMaxBytes);
    if (!self)
        co_return;
    acceptDownload(d, part, archive, QString::fromLatin1("FFmpeg"), ffmpegSha256Setting);

    const auto unpack = unpackDir(folder);
    const NimboToolArchive::Result unpacked =
        co_await NimboToolArchive::extract(archive, unpack->path(), processEnvironment(), childProcessTimeoutMs);
    if (!self)
        co_return;
    QFile::remove(archive);
    const QString found = unpacked.ok ? findFFmpeg(unpack->path()) : QString();
    // The order of the two tests matters: replaceWith deletes the installed ffmpeg, so it must not
    // run when no new one was found.
    if (found.isEmpty() || !replaceWith(found, at(folder, "ffmpeg")))
        throw NimboSetupError::npmFailed(QString::fromLatin1("FFmpeg extraction failed"));
    makeExecutable(at(folder, "ffmpeg"));
    logActivity(QString::fromLatin1("FFmpeg installed"));
}

// Needs a Node.js binary from resolveNodeBin, so installNode has to come first when there is none.
// The package goes into the private node folder, whichever binary runs npm.
QCoro::Task<void> NimboManager::installClaude()
{
    QPointer<NimboManager> self(this);
    setInstallStep(InstallStep::Case::installingClaude);
    setInstallProgress(0.35);
    const QString node = resolveNodeBin();
    logActivity(QString::fromLatin1("Installing Claude CLI using node at ") + node + QString::fromLatin1("..."));
    if (!QFileInfo::exists(node)) {
        logActivity(QString::fromLatin1("Node.js not found at ") + node);
        throw NimboSetupError::npmFailed(QString::fromLatin1("Node.js not found at ") + node
                                         + QString::fromUtf8(" — install Node.js first from ") + nodeHost());
    }
    const QString prefix = at(nimboDir(), "node");
    // The binary found above does not prove that this folder exists, so it is created before npm
    // is pointed at it.
    if (!QDir().mkpath(prefix) || !QFileInfo(prefix).isDir())
        failWith(QString::fromLatin1("Cannot create ") + prefix + QString::fromLatin1(": ") + mkdirError(prefix));

    const NimboNpmCommand npm = NimboNpmCommand::forNode(node, prefix);
    logActivity(QString::fromLatin1("Running: ") + npm.shown() + claudeInstallShown(prefix));
    ProcessSpec spec = npm.spec(claudeInstallArgs(prefix), processEnvironment());
    spec.timeoutMs = childProcessTimeoutMs;
    const ProcessResult run = co_await ProcessRunner::runAsync(spec);
    CommandResult r;
    r.success = run.succeeded();
    // If npm did not start, the system's error text takes the place of its output, and the failure
    // branch handles both cases alike.
    r.output = run.started ? Text::decodeUtf8Strict(run.output).value_or(QString()) : run.errorString;
    if (!self)
        co_return;
    if (!r.success) {
        // The log takes the first 300 characters as they come, while the exception carries the
        // shorter head that keeps the path of npm's own log whole.
        logActivity(QString::fromLatin1("Claude CLI install failed: ") + Text::graphemePrefix(r.output, 300));
        throw NimboSetupError::npmFailed(QString::fromLatin1("Claude CLI install failed. Make sure you have internet access.\n\n")
                                         + failureHead(r.output));
    }
    setInstallStep(InstallStep::Case::installingClaude);
    setInstallProgress(0.45);
    logActivity(QString::fromUtf8("Claude CLI installed ✅"));
}

// Waits for a run that another caller started and ends the way it ended. The shared pointer keeps
// the run's result readable after the manager has dropped its own reference.
QCoro::Task<> NimboManager::joinRun(std::shared_ptr<OperationRun> run)
{
    QPointer<NimboManager> self(this);
    // The signal does not say which run ended, so the flag is tested again after each wake-up. A
    // run that is already finished is not waited for.
    while (self && !run->finished) {
        QCoro::Task<std::tuple<>> next = qCoro(this, &NimboManager::operationFinished);
        co_await next;
    }
    // Hands the waiting caller the same exception that the starting caller gets.
    if (run->error)
        std::rethrow_exception(run->error);
}

// Lets one download run at a time: the first call starts it and later calls join it. With the
// browser already in place and no run active, it returns without doing anything.
QCoro::Task<void> NimboManager::installChromium()
{
    // Asked before the file is looked for, because the executable can appear while the run is
    // still finishing; a joining caller waits for the end of the run.
    if (m_chromiumRun) {
        QCoro::Task<> joining = joinRun(m_chromiumRun);
        co_await joining;
        co_return;
    }
    if (QFileInfo::exists(chromiumBinary()))
        co_return;
    QPointer<NimboManager> self(this);
    const std::shared_ptr<OperationRun> run = std::make_shared<OperationRun>();
    // Stored before the first wait, so a call that arrives during the download finds the run and
    // does not start a second one.
    m_chromiumRun = run;
    setIsInstallingChromium(true);
    try {
        QCoro::Task<void> download = downloadChromium();
        co_await download;
    } catch (...) {
        // The exception is kept instead of passed on at once, so the state is cleared and waiting
        // callers are woken after a failure too.
        run->error = std::current_exception();
    }
    // Set before the signal is sent, since joinRun tests it on waking and would otherwise wait
    // again. It is set even without a manager, because waiting callers hold the run themselves.
    run->finished = true;
    if (!self)
        co_return;
    // Cleared before the signal, so a slot that calls installChromium again starts a new run and
    // does not join the finished one.
    m_chromiumRun.reset();
    setIsInstallingChromium(false);
    emit operationFinished();
    if (run->error)
        std::rethrow_exception(run->error);
}

QCoro::Task<void> NimboManager::downloadChromium()
{
    QPointer<NimboManager> self(this);
    logActivity(QString::fromLatin1("Downloading Chromium..."));
    const QString folder = chromiumFolder();
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir())
        failWith(QString::fromLatin1("Cannot create ") + folder + QString::fromLatin1(": ") + mkdirError(folder));
    // The base is tested on its own first, because the request for the newest revision below uses
    // it without passing through downloadUrl.
    if (!downloadUrl(chromiumBase()))
        throw NimboSetupError::cloneFailed(QString::fromLatin1("Invalid Chromium download URL"));

    // The snapshot service names its newest build in LAST_CHANGE.
    QString revision = Settings::string(QLatin1String(chromiumRevisionSetting)).trimmed();
    // A revision given in the settings is used as it is, and the service is not asked for its
    // newest one.
    if (revision.isEmpty()) {
        const HttpReply last = co_await Http::get(Http::request(QUrl(chromiumBase() + QString::fromLatin1("/LAST_CHANGE"))));
        if (!self)
            co_return;
        if (!last.hasResponse)
            failWith(last.errorString);
        if (last.status != 200)
            throw NimboSetupError::npmFailed(QString::fromLatin1("Chromium download failed (HTTP ")
                                             + QString::number(last.status) + QLatin1Char(')'));
        // Whatever the service sent is only trimmed here; isRevision decides below whether it can
        // be used.
        revision = QString::fromLatin1(last.body).trimmed();
    }
    // Revision 1234567 and top folder "b" give the base followed by "/1234567/b.zip". A text that
    // is no revision gives no address and ends in the same error as a malformed one.
    const auto url = isRevision(revision)
        ? downloadUrl(chromiumBase() + QLatin1Char('/') + revision + QLatin1Char('/') + chromiumTop()
                      + QString::fromLatin1(".zip"))
        : std::nullopt;
    if (!url)
        throw NimboSetupError::cloneFailed(QString::fromLatin1("Invalid Chromium download URL"));

    const QString archive = at(nimboDir(), "chromium.zip");
    const QString part = archive + QString::fromLatin1(".part");
    const HttpDownload d = co_await Http::download(toolRequest(*url), part, kChromiumArchiveMaxBytes);
    if (!self)
        co_return;
    acceptDownload(d, part, archive, QString::fromLatin1("Chromium"), chromiumSha256Setting);

    logActivity(QString::fromLatin1("Extracting Chromium..."));
    // Created inside the chromium folder, so the move to the final place stays within one folder
    // and needs no copying.
    const auto unpack = unpackDir(folder);
    const NimboToolArchive::Result unpacked =
        co_await NimboToolArchive::extract(archive, unpack->path(), processEnvironment(), childProcessTimeoutMs);
    if (!self)
        co_return;
    QFile::remove(archive);
    const QString top = unpack->path() + QLatin1Char('/') + chromiumTop();
    // The executable itself must be in the unpacked tree; a top folder alone does not count as a
    // complete browser.
    const bool complete = unpacked.ok && QFileInfo(unpack->path() + QLatin1Char('/') + chromiumInner()).isFile();
    // An incomplete tree stops the test before replaceWith, so an installed browser folder is
    // deleted only when a full one is ready. The whole top folder is moved, not just the
    // executable.
    if (!complete || !replaceWith(top, folder + QLatin1Char('/') + chromiumTop()))
        throw NimboSetupError::npmFailed(QString::fromLatin1("Chromium extraction failed"));
    logActivity(QString::fromLatin1("Chromium installed"));
}
