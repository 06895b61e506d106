#pragma once
#include <QString>

// Where npm says it left the full log of a failed run: "A complete log of this
// run can be found in:" followed by the file, on the same line (npm 9 and
// later) or on the next one (earlier versions). The file is what a user opens
// next, so a failure text that shows only the start of npm's output keeps it
// whole on a line of its own.
class NimboNpmLog {
public:
    // The file a text names, and the text without the lines that name it.
    // Nothing found (empty path) leaves the text as it is; so does a file name
    // that was cut off ("found in:…").
    static NimboNpmLog find(const QString &text);
    // npm's own line naming `path`.
    static QString line(const QString &path);

    QString path;
    QString rest;
};
