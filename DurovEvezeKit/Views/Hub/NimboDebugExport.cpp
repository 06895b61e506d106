/*
 * Collects a plain-text report on the agent's installation and puts it on the clipboard.
 * exportToClipboard copies what it needs from the manager into an Inputs value, lets report read
 * the files on a pool thread, and returns to the application's thread for the clipboard and the
 * activity entry. Within report, the .env section also extends the list of secrets, so it has to
 * run before the sections that mask their text with that list.
 */
#include "NimboDebugExport.h"

#include "NimboManager.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <algorithm>

namespace {
// The log heading in report spells out this number, so the two must be changed together.
constexpr int kLogLines = 20;
// Shorter values are too common to hunt for elsewhere in the report.
constexpr int kMinSecretLength = 4;
const QString kMask = QStringLiteral("[masked]");

// An empty optional means the file could not be opened, be it missing or unreadable; an existing
// empty file gives an empty string.
std::optional<QString> readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll());
}

// Key and value of an .env line: empty pieces before the first non-empty one are skipped,
// and everything after the "=" that ends the key is the value.
QPair<QString, QString> splitLine(const QString &line)
{
    // "A=b=c" gives A and "b=c", "=A=b" gives A and b, and "=A" gives A with an empty value.
    int start = 0;
    while (start < line.size() && line[start] == QLatin1Char('='))
        ++start;
    const int eq = line.indexOf(QLatin1Char('='), start);
    if (eq < 0)
        return {line.mid(start), QString()};
    return {line.mid(start, eq - start), line.mid(eq + 1)};
}

// Replaces in list order, so the list must come sorted with the longest first: with "abcd" ahead
// of "abcd1234", the rest "1234" would remain. No entry may be empty; both places that fill the
// list require the minimum length.
QString redact(QString text, const QStringList &secrets)
{
    for (const QString &secret : secrets)
        text.replace(secret, kMask);
    return text;
}
} // namespace

// Paths relative to the agent's folder; report prints them in this order with a tick or a cross.
QStringList NimboDebugExport::checkedFiles()
{
    return {QStringLiteral("server/src/core/server.mjs"),
            QStringLiteral("server/src/core/dispatcher.mjs"),
            QStringLiteral("server/src/core/floop-chat.mjs"),
            QStringLiteral("server/src/core/firehose.mjs"),
            QStringLiteral("node/bin/claude"),
            QStringLiteral("node/bin/node"),
            QString::fromLatin1(NimboManager::chromiumExecutable),
            QStringLiteral("ffmpeg/ffmpeg"),
            QStringLiteral("browser-profile/Default")};
}

bool NimboDebugExport::isSecretKey(const QString &key)
{
    // A match anywhere in the key is enough, so MONKEY counts as secret because it contains KEY.
    // The value is then merely hidden without need.
    for (const char *word : {"TOKEN", "KEY", "SECRET", "PASSWORD"})
        if (key.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

// Counts what a reader sees as characters: a letter followed by a combining accent is one here but
// two in QString::size(). Empty text gives 0.
int NimboDebugExport::characterCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Takes all values out of the manager up front, so report can work on another thread without
// touching it.
NimboDebugExport::Inputs NimboDebugExport::inputs(const NimboManager *manager)
{
    Inputs in;
    in.serverVersion = manager->nimboServerVersion();
    in.activityLog = manager->activityLog();
    const NimboConfig config = manager->config();
    for (const auto &value : {config.floopAuthToken, config.telegramBotToken, config.anthropicApiKey,
                              config.nimboBotToken})
        if (value && value->size() >= kMinSecretLength)
            in.configSecrets << *value;
    in.serverLogPath = manager->serverLogPath();
    in.appVersion = QCoreApplication::applicationVersion();
    return in;
}

std::optional<QString> NimboDebugExport::tailOfFile(const QString &path, int lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    // With a limit of 100 bytes, a file of 250 is read from byte 150 and one of 80 from the start.
    const qint64 start = size > logTailBytes ? size - logTailBytes : 0;
    if (start > 0 && !file.seek(start))
        return std::nullopt;
    // The limit also holds for a file that has grown since its size was taken.
    QByteArray bytes = file.read(logTailBytes);
    if (start > 0) {
        // Begin at a whole character: skip the continuation bytes of one cut at the front.
        qsizetype skip = 0;
        // If the cut falls after the first byte of E2 82 AC, the bytes 82 and AC are dropped and
        // decoding starts at the next character.
        while (skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80)
            ++skip;
        bytes.remove(0, skip);
    }
    QStringList pieces = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    // The first piece of a tail that starts inside the file is only the end of a line.
    if (start > 0 && pieces.size() > lines)
        pieces.removeFirst();
    if (pieces.size() > lines)
        pieces = pieces.mid(pieces.size() - lines);
    return pieces.join(QLatin1Char('\n'));
}

// Uses only its argument, static helpers and files, which lets exportToClipboard run it off the
// GUI thread.
QString NimboDebugExport::report(const Inputs &in)
{
    const QString agentDir = NimboManager::nimboDir();
    QStringList secrets = in.configSecrets;

    QString out = QStringLiteral("=== FLOOP-GRIP NIMBO DEBUG EXPORT ===\n");
    out += QStringLiteral("Date: ")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000\n");
    const QString appVersion = in.appVersion;
    out += QStringLiteral("App: ") + (appVersion.isEmpty() ? QStringLiteral("?") : appVersion) + QLatin1Char('\n');
    out += QStringLiteral("Server: ") + in.serverVersion + QStringLiteral("\n\n");

    if (const auto env = readText(NimboManager::serverDir() + QStringLiteral("/.env"))) {
        out += QStringLiteral("=== .ENV ===\n");
        for (const QString &line : env->split(QLatin1Char('\n'))) {
            if (!line.contains(QLatin1Char('=')))
                continue;
            const auto [key, value] = splitLine(line);
            if (isSecretKey(key)) {
                out += key + QLatin1Char('=')
                    + (value.isEmpty() ? QStringLiteral("EMPTY")
                                       : QStringLiteral("set(") + QString::number(characterCount(value))
                               + QStringLiteral("ch)"))
                    + QLatin1Char('\n');
                // A shorter value is still shown only as its length above; it is just not searched
                // for in the later sections.
                if (value.size() >= kMinSecretLength)
                    secrets << value;
            } else {
                out += line + QLatin1Char('\n');
            }
        }
    } else {
        out += QStringLiteral(".ENV: NOT FOUND\n");
    }
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets.begin(), secrets.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    // Keeps the first of equal entries and so leaves the sorted order intact. The same token often
    // stands in both the config and .env.
    secrets.removeDuplicates();

    if (const auto package = readText(NimboManager::serverDir() + QStringLiteral("/package.json"))) {
        // Text that is not valid JSON gives a document that is no object, and the PACKAGE line is
        // left out. A valid object without a usable version prints "?".
        const QJsonDocument doc = QJsonDocument::fromJson(package->toUtf8());
        if (doc.isObject()) {
            const QJsonValue version = doc.object().value(QLatin1String("version"));
            QString text = QStringLiteral("?");
            if (version.isString())
                text = version.toString();
            else if (version.isDouble())
                text = QString::number(version.toDouble());
            else if (version.isBool())
                text = version.toBool() ? QStringLiteral("true") : QStringLiteral("false");
            out += QStringLiteral("\nPACKAGE: v") + redact(text, secrets) + QLatin1Char('\n');
        }
    }

    out += QStringLiteral("\n=== FILES ===\n");
    for (const QString &relative : checkedFiles())
        out += (QFileInfo::exists(agentDir + QLatin1Char('/') + relative) ? QStringLiteral("\u2713 ")
                                                                            : QStringLiteral("\u2717 "))
            + relative + QLatin1Char('\n');

    out += QStringLiteral("\n=== LAUNCHAGENTS ===\n");
    // [\s\S] also matches line breaks, and the lazy quantifier stops at the first closing array
    // tag instead of running on to a later one.
    static const QRegularExpression programArguments(QStringLiteral("<key>ProgramArguments</key>[\\s\\S]*?</array>"));
    for (const char *label : {NimboManager::serverLabel, NimboManager::chromeLabel}) {
        const QString path = NimboManager::launchAgentPath(QString::fromLatin1(label));
        const QString name = QFileInfo(path).fileName();
        const auto text = readText(path);
        if (!text) {
            out += name + QStringLiteral(": NOT FOUND\n");
            continue;
        }
        const QRegularExpressionMatch match = programArguments.match(*text);
        if (match.hasMatch())
            out += name + QStringLiteral(":\n") + redact(match.captured(0), secrets) + QLatin1Char('\n');
        else
            out += name + QStringLiteral(": exists\n");
    }

    out += QStringLiteral("\n=== LOGS (last 20) ===\n");
    // Only the end of the log: it may have grown to hundreds of megabytes.
    if (const auto log = tailOfFile(in.serverLogPath, kLogLines))
        out += redact(*log, secrets);

    out += QStringLiteral("\n\n=== ACTIVITY ===\n");
    out += redact(in.activityLog.join(QLatin1Char('\n')), secrets);
    return out;
}

void NimboDebugExport::exportToClipboard(NimboManager *manager)
{
    if (!manager)
        return;
    // The files are read on a pool thread; the clipboard and the log line are the GUI thread's.
    const Inputs in = inputs(manager);
    // Becomes null if the manager is deleted while the report is being made. It is tested and used
    // only back on the application's thread.
    const QPointer<NimboManager> target(manager);
    QThreadPool::globalInstance()->start([in, target] {
        const QString text = report(in);
        const int length = characterCount(text);
        // Queued to the application object, so the lambda runs in that object's event loop and not
        // on the pool thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [text, length, target] {
                QClipboard *clipboard = QGuiApplication::clipboard();
                clipboard->clear();
                clipboard->setText(text);
                if (target)
                    target->logActivity(QStringLiteral("Debug exported to clipboard (") + QString::number(length)
                                        + QStringLiteral(" chars)"));
            },
            Qt::QueuedConnection);
    });
}
