/*
 * Keeps the agent's settings as optionals and moves them to and from a JSON file. load() reads and
 * decodes the file, save() encodes the record and writes it back, and merge() lays one record over
 * another. An unset optional has no key in the file and changes nothing in a merge. decode() and
 * encode() list the same ten keys, so a new field has to be added to both.
 */
#include "NimboConfig.h"

#include "AtomicFile.h"
#include "Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <sys/stat.h>

namespace {
// False means only a wrong type. A missing or null member returns true and leaves the optional
// unset, so null passes where a number fails.
bool readString(const QJsonObject &o, const char *key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

bool readBool(const QJsonObject &o, const char *key, std::optional<bool> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isBool())
        return false;
    out = v.toBool();
    return true;
}

template <typename T>
void put(QJsonObject &o, const char *key, const std::optional<T> &v)
{
    // A set value is written even when it is false or empty, which keeps "false" apart from "never
    // set" after a reload.
    if (v)
        o.insert(QLatin1String(key), *v);
}

// Creates a missing folder (and parents) private; an existing one is left as it is.
void makePrivateFolder(const QString &path)
{
    if (QFileInfo::exists(path))
        return;
    // Handles only what lies above the last folder; mkdir() then makes that one with mode 0700
    // from the moment it exists.
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::mkdir(QFile::encodeName(path).constData(), 0700);
}
} // namespace

QString NimboConfig::directoryURL() { return Paths::nimboDir(); }
QString NimboConfig::fileURL() { return directoryURL() + QStringLiteral("/config.json"); }
QString NimboConfig::backupURL() { return directoryURL() + QStringLiteral("/config.json.bak"); }

std::optional<NimboConfig> NimboConfig::decode(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    NimboConfig c;
    // One member of the wrong type refuses the whole record, so a half-filled one is never
    // returned. Keys not listed here are ignored and do not come back out of encode().
    const bool ok = readString(o, "floopAuthToken", c.floopAuthToken)
        && readString(o, "floopUsername", c.floopUsername)
        && readString(o, "telegramBotToken", c.telegramBotToken)
        && readString(o, "telegramChatId", c.telegramChatId)
        && readString(o, "nimboRepoDir", c.nimboRepoDir)
        && readBool(o, "setupComplete", c.setupComplete)
        && readBool(o, "autoStart", c.autoStart)
        && readString(o, "anthropicApiKey", c.anthropicApiKey)
        && readString(o, "preferredModel", c.preferredModel)
        && readString(o, "nimboBotToken", c.nimboBotToken);
    if (!ok)
        return std::nullopt;
    return c;
}

QJsonObject NimboConfig::encode() const
{
    QJsonObject o;
    put(o, "floopAuthToken", floopAuthToken);
    put(o, "floopUsername", floopUsername);
    put(o, "telegramBotToken", telegramBotToken);
    put(o, "telegramChatId", telegramChatId);
    put(o, "nimboRepoDir", nimboRepoDir);
    put(o, "setupComplete", setupComplete);
    put(o, "autoStart", autoStart);
    put(o, "anthropicApiKey", anthropicApiKey);
    put(o, "preferredModel", preferredModel);
    put(o, "nimboBotToken", nimboBotToken);
    return o;
}

QByteArray NimboConfig::toJsonBytes() const
{
    // QJsonObject keeps its keys sorted, so the indented form has one sorted key per line.
    return QJsonDocument(encode()).toJson(QJsonDocument::Indented);
}

// A failed read and a file that does not decode both give an empty record, so the caller cannot
// tell them apart.
NimboConfig NimboConfig::load()
{
    bool ok = false;
    const QByteArray bytes = AtomicFile::read(fileURL(), &ok);
    if (!ok)
        return {};
    return decode(bytes).value_or(NimboConfig{});
}

void NimboConfig::save(const NimboConfig &config)
{
    const QByteArray bytes = config.toJsonBytes();
    makePrivateFolder(directoryURL());
    // A file the record could not be read from would otherwise be lost for good.
    bool readOk = false;
    const QByteArray current = AtomicFile::read(fileURL(), &readOk);
    // Has to happen before the write below replaces the file. Only content that was read but does
    // not decode is copied, and each such copy replaces the previous backup.
    if (readOk && !decode(current))
        AtomicFile::write(backupURL(), current, 0600);
    AtomicFile::write(fileURL(), bytes, 0600);
}

// Values set in the other record win, and fields it leaves unset keep what they have here.
void NimboConfig::merge(const NimboConfig &other)
{
    if (other.floopAuthToken)
        floopAuthToken = other.floopAuthToken;
    if (other.floopUsername)
        floopUsername = other.floopUsername;
    if (other.telegramBotToken)
        telegramBotToken = other.telegramBotToken;
    if (other.telegramChatId)
        telegramChatId = other.telegramChatId;
    if (other.nimboRepoDir)
        nimboRepoDir = other.nimboRepoDir;
    // Tests whether a value is set, not whether it is true, so a false in the other record
    // overwrites a true here.
    if (other.setupComplete)
        setupComplete = other.setupComplete;
    if (other.autoStart)
        autoStart = other.autoStart;
    if (other.anthropicApiKey)
        anthropicApiKey = other.anthropicApiKey;
}
