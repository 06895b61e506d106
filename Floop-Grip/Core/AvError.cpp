/*
 * Turns FFmpeg's negative codes into readable text and lowers the libraries' log level once per
 * process.
 */
#include "AvError.h"

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

QString AvError::text(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buffer, sizeof buffer) < 0)
        return QStringLiteral("error %1").arg(code);
    return QString::fromUtf8(buffer);
}

QString AvError::describe(const QString &what, int code)
{
    // Zero and positive results count as success: describe("open", 0) gives just "open".
    if (code >= 0)
        return what;
    return what + QStringLiteral(": ") + text(code);
}

void AvError::quietLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}
