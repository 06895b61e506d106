#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

class Text {
public:
    // UTF-8 decoding that refuses malformed input instead of inserting U+FFFD.
    static std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);
    // Strips spaces and tabs at both ends (nothing else).
    static QString trimSpacesAndTabs(const QString &s);
    // Strips tabs and Unicode space separators (Zs) at both ends; line breaks stay.
    static QString trimTabsAndSpaceSeparators(const QString &s);
    // One URL path segment, every reserved character percent-encoded.
    static QString pathSegment(const QString &s);
    // User-perceived characters (extended grapheme clusters): a flag, an emoji
    // with modifiers or a letter with combining marks counts as one.
    static qsizetype graphemeCount(const QString &s);
    // The first `n` user-perceived characters of `s` (all of it when shorter).
    static QString graphemePrefix(const QString &s, qsizetype n);
};
