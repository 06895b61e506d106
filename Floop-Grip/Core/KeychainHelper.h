#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

// The process-wide token store: a small map from entry name to text, held in
// memory and saved AES-256-GCM encrypted as one file. Nothing here reports an
// error; a file that cannot be opened reads as an empty map and stays untouched
// until the next save replaces it.
class KeychainHelper {
public:
    static inline const QString accessTokenKey = QStringLiteral("floop_supabase_access_token");
    static inline const QString refreshTokenKey = QStringLiteral("floop_supabase_refresh_token");

    static std::optional<QString> get(const QString &key);
    // True when the file was saved; the in-memory entry is set either way.
    static bool set(const QString &value, const QString &key);
    static void remove(const QString &key);

    static QString storageDir();
    static QString tokensFile();

    // The key material, exposed so other components and tests derive the same key.
    static QByteArray deriveKey(const QString &identifierPart, const QString &machinePart);
    // The machine part: the first readable, non-empty machine-id file of `idFiles`,
    // else the fixed prefix followed by the login name.
    static QString machinePart(const QStringList &idFiles = defaultMachineIdFiles());
    static QStringList defaultMachineIdFiles();
    static QString identifierPart();

    // Forgets the in-memory map and key, so the next use loads the file again the
    // way a new process would.
    static void reloadFromDisk();

private:
    static QMap<QString, QString> loadAll();
    static bool saveAll();
    static void ensureLoaded();
};
