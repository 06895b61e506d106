#include "AvError.h"

extern "C" {
#include <libavutil/error.h>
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
    if (code >= 0)
        return what;
    return what + QStringLiteral(": ") + text(code);
}
