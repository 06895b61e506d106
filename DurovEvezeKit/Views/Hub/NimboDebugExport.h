#pragma once
#include <QString>
#include <QStringList>
#include <optional>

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
    // What the report takes from the manager, read on its thread; the files are
    // read by report() itself, which may run on any thread.
    struct Inputs {
        QString serverVersion;
        QStringList activityLog;
        QStringList configSecrets;
        QString serverLogPath;
        QString appVersion;
    };
    static Inputs inputs(const NimboManager *manager);
    static QString report(const Inputs &inputs);
    static QString report(const NimboManager *manager) { return report(inputs(manager)); }
    // At most this much of the end of the server log is read for its last lines.
    static constexpr qint64 logTailBytes = 256 * 1024;
    // The last `lines` pieces of a file split at line feeds, reading at most logTailBytes
    // from its end (a longer last line comes cut at the front); none when it cannot be read.
    static std::optional<QString> tailOfFile(const QString &path, int lines);
    // Builds the report off the GUI thread, then puts it on the clipboard and logs its length.
    static void exportToClipboard(NimboManager *manager);
};
