#pragma once
#include <QString>
#include <optional>

// The agent server's .env file. Every read and write in the process goes
// through here, one at a time, so a read-modify-write never loses another
// writer's change. Files are written atomically with mode 0600.
class NimboEnvFile {
public:
    enum class Result { written, missing, refused, writeFailed };

    // A value is one line of text: no CR, LF or NUL.
    static bool isValidValue(const QString &value);

    // Replaces the whole file.
    static Result write(const QString &path, const QString &text);
    static std::optional<QString> read(const QString &path);
    // Sets one key in an existing file (a missing file stays missing).
    static Result updateValue(const QString &path, const QString &key, const QString &value);
    // The first usable FLOOP_AUTH_TOKEN value.
    static std::optional<QString> readToken(const QString &path);

    // The text transformations, without the file.
    static QString withValue(const QString &text, const QString &key, const QString &value);
    static std::optional<QString> tokenIn(const QString &text);
};
