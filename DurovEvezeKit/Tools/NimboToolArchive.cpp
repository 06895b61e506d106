/*
 * Identifies an archive by its leading bytes, lists its members with tar or unzip, checks the
 * names, and only then unpacks it and checks the links on disk. extract drives these steps in that
 * fixed order, because names can be judged before anything is written while link targets are read
 * from the unpacked files. Each step that fails ends the run with ok still false and whatever text
 * there is in output.
 */
#include "NimboToolArchive.h"

#include "ProcessRunner.h"
#include "Text.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {
// Searches the PATH of the given environment, which is also the one the tool will run with, and
// gives an empty string when there is no match.
QString findTool(const QString &name, const QProcessEnvironment &env)
{
    const QStringList dirs = env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return QStandardPaths::findExecutable(name, dirs);
}

QStringList listArguments(NimboToolArchive::Kind kind, const QString &archive)
{
    switch (kind) {
    case NimboToolArchive::Kind::gzip:
        return {QStringLiteral("-tzf"), archive};
    case NimboToolArchive::Kind::xz:
        return {QStringLiteral("-tJf"), archive};
    // Zip is the case left here, since extract returns early on an unknown kind. -Z1 makes unzip
    // print bare member names, one per line, which is the form extract splits.
    default:
        return {QStringLiteral("-Z1"), archive};
    }
}

QStringList extractArguments(NimboToolArchive::Kind kind, const QString &archive, const QString &into)
{
    switch (kind) {
    case NimboToolArchive::Kind::gzip:
        // Without --no-same-owner, tar run as root would give the files the owners recorded in the
        // archive.
        return {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), into, QStringLiteral("--no-same-owner")};
    case NimboToolArchive::Kind::xz:
        return {QStringLiteral("-xJf"), archive, QStringLiteral("-C"), into, QStringLiteral("--no-same-owner")};
    default:
        // -o overwrites without asking; otherwise unzip would prompt for each file that already
        // exists.
        return {QStringLiteral("-q"), QStringLiteral("-o"), archive, QStringLiteral("-d"), into};
    }
}

QString toolName(NimboToolArchive::Kind kind)
{
    return kind == NimboToolArchive::Kind::zip ? QStringLiteral("unzip") : QStringLiteral("tar");
}

QString outputText(const ProcessResult &r)
{
    if (!r.started)
        return r.errorString;
    // When strict decoding yields nothing, Latin-1 turns each byte into one character, so slashes
    // and dots in a member name survive for the check.
    return Text::decodeUtf8Strict(r.output).value_or(QString::fromLatin1(r.output));
}

QString unknownFormatText() { return QStringLiteral("Not a tar.gz, tar.xz or zip archive"); }
QString refusedEntryText(const QString &name)
{
    return QStringLiteral("Refused archive member outside the target folder: ") + name;
}
QString refusedLinkText(const QString &name)
{
    return QStringLiteral("Refused link leading outside the target folder: ") + name;
}
} // namespace

NimboToolArchive::Kind NimboToolArchive::kindOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return Kind::unknown;
    // Six bytes cover the longest signature compared below. A shorter file just yields fewer bytes
    // and matches none or a shorter signature.
    const QByteArray head = f.read(6);
    if (head.startsWith("\x1f\x8b"))
        return Kind::gzip;
    // The literal is split because a hex escape takes in all hex digits that follow, so the 7
    // would otherwise become part of it.
    if (head.startsWith("\xfd" "7zXZ"))
        return Kind::xz;
    // The second signature is the end record with which a zip without members begins.
    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06"))
        return Kind::zip;
    return Kind::unknown;
}

std::optional<QString> NimboToolArchive::escapingEntry(const QStringList &names)
{
    for (const QString &name : names) {
        if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
            return name;
        // Compares whole steps, so "a/../b" is refused although it stays inside, while "a..b"
        // passes. Backslashes count as separators too.
        const QStringList steps = name.split(QRegularExpression(QStringLiteral("[/\\\\]")));
        if (steps.contains(QStringLiteral("..")))
            return name;
    }
    return std::nullopt;
}

std::optional<QString> NimboToolArchive::escapingLink(const QString &root)
{
    const QString base = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    // Links are reported but not followed, as FollowSymlinks is not set. The System filter is
    // needed to have links with a missing target listed as well.
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        if (!info.isSymLink())
            continue;
        const QString target = info.symLinkTarget(); // absolute, resolved against the link's folder
        const QString clean = QDir::cleanPath(target);
        // The slash matters: with base /tmp/t, a target of /tmp/tool must not count as inside.
        if (!(clean == base || clean.startsWith(base + QLatin1Char('/'))))
            return path.mid(base.size() + 1);
    }
    return std::nullopt;
}

// The parameters are taken by value so that they live in the coroutine's own frame across each
// co_await. The time limit applies to the listing and the unpacking separately.
QCoro::Task<NimboToolArchive::Result> NimboToolArchive::extract(QString archive, QString into,
                                                                QProcessEnvironment environment, int timeoutMs)
{
    Result result;
    const Kind kind = kindOf(archive);
    if (kind == Kind::unknown) {
        result.output = unknownFormatText();
        co_return result;
    }
    const QString tool = findTool(toolName(kind), environment);
    if (tool.isEmpty()) {
        result.output = toolName(kind) + QLatin1String(": command not found");
        co_return result;
    }

    ProcessSpec list;
    list.program = tool;
    list.arguments = listArguments(kind, archive);
    list.environment = environment;
    list.timeoutMs = timeoutMs;
    list.mergeErrorOutput = false; // warnings are no member names
    const ProcessResult listed = co_await ProcessRunner::runAsync(list);
    if (!listed.succeeded()) {
        result.output = listed.started ? QString::fromUtf8(listed.errorOutput + listed.output) : listed.errorString;
        co_return result;
    }
    const QStringList names = outputText(listed).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (const auto bad = escapingEntry(names)) {
        result.output = refusedEntryText(*bad);
        co_return result;
    }

    // Starts from the listing's spec, so program, environment and time limit stay the same; error
    // output is merged now because the text is only for reading.
    ProcessSpec unpack = list;
    unpack.mergeErrorOutput = true;
    unpack.arguments = extractArguments(kind, archive, into);
    const ProcessResult unpacked = co_await ProcessRunner::runAsync(unpack);
    result.output = outputText(unpacked);
    if (!unpacked.succeeded())
        co_return result;
    // Both tools make a link only after every file is written, so nothing went
    // through one; a link that points outside must still not stay behind.
    if (const auto link = escapingLink(into)) {
        result.output = refusedLinkText(*link);
        co_return result;
    }
    result.ok = true;
    co_return result;
}
