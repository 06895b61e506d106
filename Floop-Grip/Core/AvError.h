#pragma once
#include <QString>

// FFmpeg reports failures as negative error codes; this is the one place that
// turns them into text for log lines and status messages.
class AvError {
public:
    static QString text(int code);
    // "what: reason", or just "what" when the code is not an error.
    static QString describe(const QString &what, int code);
    // Keeps the libraries' own chatter (encoder banners, statistics) off the
    // console; errors still show. Called by the layer before any use.
    static void quietLibraries();
};
