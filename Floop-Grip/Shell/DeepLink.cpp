/*
 * Turns the text of an incoming link into the call or room it names, or into nothing. parse reads
 * the link twice: as a strict QUrl for validity and path, and as raw text for scheme and host.
 * Both of its branches end in ruleFor, which checks the ID before it looks at the word. The
 * methods share no changing state, so they can be called in any order.
 */
#include "DeepLink.h"

#include "Log.h"

#include <QRegularExpression>

QStringList DeepLink::pathSegments(const QUrl &url)
{
    QStringList segments;
    // Split before decoding, so an encoded "/" stays inside its segment.
    const QString path = url.path(QUrl::FullyEncoded);
    // Empty parts are dropped: "/room//a%2Fb/" gives "room" and "a/b", and isPlainId then refuses
    // the second for its slash.
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments << QUrl::fromPercentEncoding(part.toUtf8());
    return segments;
}

QString DeepLink::writtenScheme(const QString &link)
{
    const qsizetype colon = link.indexOf(QLatin1Char(':'));
    return colon > 0 ? link.left(colon) : QString();
}

QString DeepLink::writtenHost(const QString &link)
{
    const QString scheme = writtenScheme(link);
    if (scheme.isEmpty() || link.mid(scheme.size() + 1, 2) != QLatin1String("//"))
        return QString();
    QString authority = link.mid(scheme.size() + 3);
    const qsizetype end = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (end >= 0)
        authority.truncate(end);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority.remove(0, at + 1);
    // An IPv6 host has colons of its own, so it must be handled before the port is looked for.
    if (authority.startsWith(QLatin1Char('[')))
        return authority.left(authority.indexOf(QLatin1Char(']')) + 1);
    const qsizetype port = authority.indexOf(QLatin1Char(':'));
    return port >= 0 ? authority.left(port) : authority;
}

QString DeepLink::describe(const QString &link)
{
    const QUrl url(link);
    QStringList quoted;
    for (const QString &s : pathSegments(url))
        quoted << QLatin1Char('"') + s + QLatin1Char('"');
    // Scheme, host and path only: a query could carry a token.
    return QStringLiteral("url=") + Log::safeUrl(url) + QStringLiteral(" host=") + writtenHost(link)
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

std::optional<DeepLink::Target> DeepLink::parse(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QStringList segments = pathSegments(url);
    static const QStringList words = {QStringLiteral("call"), QStringLiteral("room"), QStringLiteral("voice")};
    const QString host = writtenHost(link);
    if (writtenScheme(link) == scheme && words.contains(host) && !segments.isEmpty()) {
        // A link of our own scheme names its target once; a bad ID ends it there.
        return ruleFor(host, segments.first());
    }
    for (const QString &word : words) {
        // The order of words decides, not the order in the path: "/room/a/call/b" opens call "b".
        // The first word that has a segment after it settles the result, even when that segment is
        // a bad ID.
        const qsizetype at = segments.indexOf(word);
        if (at >= 0 && at + 1 < segments.size())
            return ruleFor(word, segments.at(at + 1));
    }
    return std::nullopt;
}
