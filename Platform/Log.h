#pragma once
#include <QString>
#include <functional>

class QUrl;

// Console diagnostics on standard output: every line starts with the component
// in brackets.
class Log {
public:
    static void line(const QString &component, const QString &message);
    // Tests observe what would be printed; pass an empty function to stop.
    using Sink = std::function<void(const QString &line)>;
    static void setSink(Sink sink);
    // A URL for a log line: scheme, host, port and path only (no query, no user info),
    // so presigned signatures and tokens in queries never reach the console.
    static QString safeUrl(const QUrl &url);
    // At most the first 8 characters of a secret, followed by "...".
    static QString secretPrefix(const QString &secret);
};
