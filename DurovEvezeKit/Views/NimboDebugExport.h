#pragma once
#include <QString>
#include <QStringList>

class NimboManager;

// A plain-text report on the agent's installation for support: versions, the
// server's .env with every secret masked, the package version, key files, the
// launch agents' program arguments, the end of the server log and the activity
// log. Secret values are kept out of every section, not only the .env one.
class NimboDebugExport {
public:
    // The files checked, relative to the agent folder, in report order.
    static QStringList checkedFiles();
    // Whether an .env key names a secret (token, key, secret or password, any case).
    static bool isSecretKey(const QString &key);
    // Number of user-perceived characters.
    static int characterCount(const QString &text);
    static QString report(const NimboManager *manager);
    // Puts the report on the clipboard and logs its length.
    static void exportToClipboard(NimboManager *manager);
};
