#pragma once
#include <QString>

// Folders that hold secrets or live in shared places are ours alone (0700).
class PrivateDir {
public:
    // Creates the folder (and its parents) if missing, then accepts it only when it
    // is a real directory (not a symbolic link) owned by the current user; its mode
    // is set to 0700. Returns false when the folder cannot be trusted or made.
    static bool ensure(const QString &path);
    // True when the folder exists as a real directory (not a symbolic link)
    // owned by the current user; creates and changes nothing.
    static bool isOwn(const QString &path);
};
