#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

// File work of a server update. The new files are put together beside the
// installed folder and swapped in only when complete, so a failed copy leaves
// the installed server, its dependencies and its settings as they were.
class NimboServerFiles {
public:
    struct Update {
        bool replaced = false;
        bool dependenciesKept = false; // the installed node_modules moved over
        bool envRestored = false;      // the given .env bytes written into the new folder
        QString error;                 // why nothing was replaced
    };

    // Replaces serverDir with a copy of bundledDir. The installed node_modules
    // (if any) takes the place of a bundled one, and `env` (if given) becomes the
    // new folder's .env (private to the user).
    static Update replace(const QString &bundledDir, const QString &serverDir, const std::optional<QByteArray> &env);

    // Copies a file tree; links stay links and modes are kept. Stops at the first
    // failure with the system's reason.
    static bool copyTree(const QString &from, const QString &to, QString *error);
    // Removes a file, a link (never what it points to) or a folder with all it holds.
    // True when nothing is left at the path.
    static bool removeTree(const QString &path);
};
