#pragma once
#include <QString>

// Every folder the program reads or writes, in one place.
class Paths {
public:
    static QString home();
    // Per-user application data ($XDG_DATA_HOME, default ~/.local/share).
    static QString applicationSupport();
    // Recordings folder; other programs rely on this exact location.
    static QString recordings();
    static QString nimboDir();           // ~/.nimbo
    static QString durovevezeDir();      // ~/.duroveveze
    static QString launchAgentsDir();    // ~/Library/LaunchAgents
    // Private per-user temporary folder (0700), used instead of the shared /tmp.
    static QString privateTemp();
    // Private per-user runtime folder (pid files, sockets).
    static QString runtimeDir();
    // The folder the application's resources live in: $FG_RESOURCES_DIR, else
    // "resources" next to the binary (app folder), else the source tree's when
    // the binary runs from its build tree.
    static QString resources();
    // Folder holding the installed Floop-Grip.app (a setting, default ~/Applications).
    static QString applicationsDir();
    // The running app folder (the directory holding the executable).
    static QString appFolder();
    // The launch-agent tool: $FG_LAUNCHCTL, else "launchctl" beside the binary,
    // else the one built with this tree when the binary runs from that tree.
    static QString launchctlTool();
    // The speech transcriber: $FG_TRANSCRIBER, else "transcriber" beside the
    // binary, else the one built with this tree when the binary runs from it.
    static QString transcriberTool();
    // Whether the running binary lives in the build tree it was built in (a
    // test, a benchmark, the program before it is put in its app folder). Only
    // then do files of that tree stand in for the app folder's: a copy of the
    // binary elsewhere never reaches into a build tree by its compiled-in
    // path, which may have gone and been made again by someone else.
    static bool runsFromBuildTree();
    // Whether `binary` (canonical) lies in `tree`, a tree of the user's own
    // (see isOwnTree): the build tree's name may have been taken over, by a
    // link or a folder of someone else's, after the tree was removed.
    static bool runsFromTree(const QString &tree, const QString &binary);
    // Whether the absolute `path` and every folder on its way are real
    // folders (no link), owned by the user or root and writable by no one
    // else (a world-writable one only with its sticky bit, as /tmp).
    static bool isOwnTree(const QString &path);

private:
    // A helper program of ours: the environment's choice, else the one beside
    // the binary, else the build tree's copy (given only when built in one) if
    // the binary runs from that tree.
    static QString helperTool(const char *envName, const QString &name, const char *buildTreePath);
};
