#include "DeepLink.h"

#include "Log.h"

QStringList DeepLink::pathSegments(const QUrl &url)
{
    QStringList segments;
    // Split before decoding, so an encoded "/" stays inside its segment.
    const QString path = url.path(QUrl::FullyEncoded);
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments << QUrl::fromPercentEncoding(part.toUtf8());
    return segments;
}

QString DeepLink::describe(const QUrl &url)
{
    QStringList quoted;
    for (const QString &s : pathSegments(url))
        quoted << QLatin1Char('"') + s + QLatin1Char('"');
    // Scheme, host and path only: a query could carry a token.
    return QStringLiteral("url=") + Log::safeUrl(url) + QStringLiteral(" host=") + url.host()
        + QStringLiteral(" path=[") + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

bool DeepLink::isPlainId(const QString &id)
{
    if (id.isEmpty() || id.size() > maxIdLength)
        return false;
    for (const QChar c : id) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<DeepLink::Target> DeepLink::ruleFor(const QString &word, const QString &id)
{
    if (!isPlainId(id))
        return std::nullopt;
    if (word == QLatin1String("call"))
        return Target{Kind::call, id};
    if (word == QLatin1String("room"))
        return Target{Kind::videoRoom, id};
    if (word == QLatin1String("voice"))
        return Target{Kind::voiceRoom, id};
    return std::nullopt;
}

std::optional<DeepLink::Target> DeepLink::parse(const QUrl &url)
{
    const QStringList segments = pathSegments(url);
    static const QStringList words = {QStringLiteral("call"), QStringLiteral("room"), QStringLiteral("voice")};
    if (url.scheme() == scheme && words.contains(url.host()) && !segments.isEmpty()) {
        // A link of our own scheme names its target once; a bad ID ends it there.
        return ruleFor(url.host(), segments.first());
    }
    for (const QString &word : words) {
        const qsizetype at = segments.indexOf(word);
        if (at >= 0 && at + 1 < segments.size())
            return ruleFor(word, segments.at(at + 1));
    }
    return std::nullopt;
}
