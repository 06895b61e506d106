/*
 * Small, stateless string helpers: strict decoding, trimming, URL escaping, and counting or
 * cutting by what a reader sees as one character.
 */
#include "Text.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QUrl>

std::optional<QString> Text::decodeUtf8Strict(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy result that is converted on assignment to QString; with auto,
    // hasError() would be asked before any decoding had happened.
    QString out = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return out;
}

namespace {
template <typename Pred>
QString trimWith(const QString &s, Pred strip)
{
    // For "  a " b stops at 2 and e at 3, leaving "a". If everything is stripped, b meets e and
    // the result is empty.
    qsizetype b = 0, e = s.size();
    while (b < e && strip(s.at(b)))
        ++b;
    while (e > b && strip(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}
} // namespace

QString Text::trimSpacesAndTabs(const QString &s)
{
    return trimWith(s, [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); });
}

QString Text::trimTabsAndSpaceSeparators(const QString &s)
{
    return trimWith(s, [](QChar c) {
        return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    });
}

QString Text::pathSegment(const QString &s)
{
    // "a/b c" becomes "a%2Fb%20c"; the encoded result is pure ASCII, so Latin-1 loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(s));
}

qsizetype Text::graphemeCount(const QString &s)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString Text::graphemePrefix(const QString &s, qsizetype n)
{
    if (n <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype taken = 0;
    qsizetype pos = 0;
    while (taken < n) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return s;
        // Boundaries are UTF-16 offsets, not counts: for "e", U+0301, "x" and n = 1, pos is 2, so
        // the accent stays with its letter.
        pos = next;
        ++taken;
    }
    return s.left(pos);
}
