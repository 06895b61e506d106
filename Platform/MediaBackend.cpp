#include "MediaBackend.h"

#include <QByteArray>
#include <QtGlobal>

void MediaBackend::preferFFmpeg()
{
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}
