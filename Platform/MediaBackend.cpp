#include "MediaBackend.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace {
QtMessageHandler s_nextHandler = nullptr;

// Qt 6.4's FFmpeg backend was released with its developers' tracing left in:
// plain debug lines marked ">>>>" (">>>> listing codecs" as it loads, more
// while it plays). They mean nothing to a user, so they stop here; everything
// else goes on as before.
void dropBackendTracing(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg && message.startsWith(QLatin1String(">>>>")))
        return;
    // Qt hands back its default handler when none was installed, so there is
    // always one to pass on to.
    if (s_nextHandler)
        s_nextHandler(type, context, message);
}
} // namespace

void MediaBackend::preferFFmpeg()
{
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    const QtMessageHandler current = qInstallMessageHandler(dropBackendTracing);
    if (current != dropBackendTracing)
        s_nextHandler = current;
}
