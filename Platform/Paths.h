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
    // "resources" next to the binary (app folder), else the source tree's.
    static QString resources();
    // Folder holding the installed Floop-Grip.app (a setting, default ~/Applications).
    static QString applicationsDir();
    // The running app folder (the directory holding the executable).
    static QString appFolder();
    // The launch-agent tool: $FG_LAUNCHCTL, else "launchctl" beside the binary,
    // else the one built with this tree.
    static QString launchctlTool();
};
