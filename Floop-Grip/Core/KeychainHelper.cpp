/*
 * Keeps text entries in one process-wide state and mirrors them to a single encrypted file. A get,
 * set or remove takes the state's mutex, loads the file if that has not been done yet, then works
 * on the cached map; set and remove also rewrite the whole file. The encryption key is hashed from
 * settings and a machine identifier, then kept beside the map until reloadFromDisk clears both.
 * The private load and save functions and currentKey do not lock, so their caller must already
 * hold the mutex.
 */
#include "KeychainHelper.h"

#include "AtomicFile.h"
#include "Crypto.h"
#include "Json.h"
#include "Paths.h"
#include "PrivateDir.h"
#include "Settings.h"

#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The fixed key pieces are settings whose defaults are the values every existing
// token file was written with.
const QString kIdentifier = QStringLiteral("zoderidez_tokenkey_identifier");
const QString kDefaultIdentifier = QStringLiteral("zoderidez_tokenkey_default_identifier");
const QString kSeparator = QStringLiteral("zoderidez_tokenkey_separator");
const QString kMachinePrefix = QStringLiteral("zoderidez_tokenkey_machine_prefix");
const QString kSuffix = QStringLiteral("zoderidez_tokenkey_suffix");

const char *const defaultIdentifierValue = "com.floopgrip.menu"; // 18 characters
const char *const separatorValue = "|";
const char *const machinePrefixValue = "nomachine";              // 9 characters
const char *const suffixValue = "-floopgrip-tokens1";             // 18 characters

struct State {
    QMutex mutex;
    bool loaded = false;
    QByteArray key;
    QMap<QString, QString> cache;
};
State &state()
{
    static State s;
    return s;
}

QString loginName()
{
    // The password database entry of the real user id comes first; the environment is asked only
    // when there is no such entry.
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

QByteArray currentKey(State &s)
{
    // The key is derived once and reused, so a changed setting or machine id has no effect until
    // reloadFromDisk empties it.
    if (s.key.isEmpty())
        s.key = KeychainHelper::deriveKey(KeychainHelper::identifierPart(), KeychainHelper::machinePart());
    return s.key;
}
} // namespace

QString KeychainHelper::storageDir() { return Paths::applicationSupport() + QStringLiteral("/ZoderIdez"); }
QString KeychainHelper::tokensFile() { return storageDir() + QStringLiteral("/.tokens"); }

QStringList KeychainHelper::defaultMachineIdFiles()
{
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
}

QString KeychainHelper::identifierPart()
{
    const QString id = Settings::string(kIdentifier);
    // An empty identifier setting counts as unset and falls through to the default identifier's
    // setting.
    return id.isEmpty() ? Settings::string(kDefaultIdentifier, QString::fromLatin1(defaultIdentifierValue)) : id;
}

QString KeychainHelper::machinePart(const QStringList &idFiles)
{
    for (const QString &path : idFiles) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // Trimming drops the newline that ends such a file; left in, it would become part of the
        // hashed text and give another key.
        const QString id = QString::fromLatin1(f.readAll()).trimmed();
        if (!id.isEmpty())
            return id;
    }
    return Settings::string(kMachinePrefix, QString::fromLatin1(machinePrefixValue)) + loginName();
}

QByteArray KeychainHelper::deriveKey(const QString &identifierPart, const QString &machinePart)
{
    // With default settings and a 32-character machine id, the text is 18 + 1 + 32 + 18 = 69
    // characters long, and its SHA-256 gives a 32-byte key. A change to any piece or to their
    // order makes files saved earlier unreadable.
    const QString text = identifierPart + Settings::string(kSeparator, QString::fromLatin1(separatorValue))
        + machinePart + Settings::string(kSuffix, QString::fromLatin1(suffixValue));
    return Crypto::sha256(text.toUtf8());
}

QMap<QString, QString> KeychainHelper::loadAll()
{
    State &s = state();
    QMap<QString, QString> map;
    bool ok = false;
    const QByteArray box = AtomicFile::read(tokensFile(), &ok);
    // A box of 28 bytes or fewer reads as an empty map, before any key is derived.
    if (!ok || box.size() < 29)
        return map;
    const auto plain = Crypto::openAesGcm(currentKey(s), box);
    if (!plain)
        return map;
    const auto obj = Json::parseObject(*plain);
    if (!obj)
        return map;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
        // One value that is not text discards the whole map, including the entries already copied.
        if (!it.value().isString())
            return {};
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

bool KeychainHelper::saveAll()
{
    State &s = state();
    QJsonObject obj;
    for (auto it = s.cache.cbegin(); it != s.cache.cend(); ++it)
        obj.insert(it.key(), it.value());
    const auto box = Crypto::sealAesGcm(currentKey(s), Json::compact(obj));
    if (!box)
        return false;
    PrivateDir::ensure(storageDir());
    if (!AtomicFile::write(tokensFile(), *box, 0600))
        return false;
    // The result is not checked: once the write has succeeded, the save counts as done.
    chmod(QFile::encodeName(tokensFile()).constData(), 0600);
    return true;
}

void KeychainHelper::ensureLoaded()
{
    State &s = state();
    if (s.loaded)
        return;
    PrivateDir::ensure(storageDir());
    s.cache = loadAll();
    // Set even when loadAll came back empty, so an unreadable file is not tried again at each
    // call.
    s.loaded = true;
}

std::optional<QString> KeychainHelper::get(const QString &key)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    ensureLoaded();
    const auto it = s.cache.constFind(key);
    if (it == s.cache.cend())
        return std::nullopt;
    return *it;
}

bool KeychainHelper::set(const QString &value, const QString &key)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    ensureLoaded();
    s.cache.insert(key, value);
    return saveAll();
}

void KeychainHelper::remove(const QString &key)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    ensureLoaded();
    s.cache.remove(key);
    saveAll();
}

void KeychainHelper::reloadFromDisk()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    // Nothing is read here; the next get, set or remove finds loaded false and derives the key
    // afresh.
    s.loaded = false;
    s.key.clear();
    s.cache.clear();
}
