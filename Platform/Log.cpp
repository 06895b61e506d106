#include "Log.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUrl>
#include <cstdio>

namespace {
QMutex &sinkMutex()
{
    static QMutex m;
    return m;
}
Log::Sink &sinkRef()
{
    static Log::Sink s;
    return s;
}
} // namespace

void Log::line(const QString &component, const QString &message)
{
    const QString text = QLatin1Char('[') + component + QStringLiteral("] ") + message;
    Sink sink;
    {
        QMutexLocker lock(&sinkMutex());
        sink = sinkRef();
    }
    if (sink)
        sink(text);
    // Standard output, flushed per line: the line must be there at once even when
    // the output is a pipe or a file (block-buffered) and the program dies next.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void Log::setSink(Sink sink)
{
    QMutexLocker lock(&sinkMutex());
    sinkRef() = std::move(sink);
}

QString Log::safeUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

QString Log::secretPrefix(const QString &secret)
{
    return secret.left(8) + QStringLiteral("...");
}
