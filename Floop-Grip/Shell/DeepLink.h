#pragma once
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// A call or room link: `zoderidez://call/<id>`, `zoderidez://room/<id>`,
// `zoderidez://voice/<id>`, or any web link whose path holds "call", "room" or
// "voice" followed by the ID.
class DeepLink {
public:
    enum class Kind { call, videoRoom, voiceRoom };
    struct Target {
        Kind kind = Kind::call;
        QString id;
        friend bool operator==(const Target &, const Target &) = default;
    };

    static inline const QString scheme = QStringLiteral("zoderidez");
    static constexpr int maxIdLength = 128;

    // The URL's path components without the bare "/" ones.
    static QStringList pathSegments(const QUrl &url);
    // The scheme and host exactly as the link spells them: a parsed QUrl has
    // already lower-cased both, and the scheme's own words match only as written.
    static QString writtenScheme(const QString &link);
    static QString writtenHost(const QString &link);
    // The console line written for every link that arrives.
    static QString describe(const QString &link);
    // What the link opens; none when it is no URL, no rule matches or the ID is
    // not a plain ID.
    static std::optional<Target> parse(const QString &link);
    // Letters, digits, '-' and '_', 1 to maxIdLength characters: IDs end up in
    // page scripts and link paths, so nothing else gets through.
    static bool isPlainId(const QString &id);

private:
    static std::optional<Target> ruleFor(const QString &word, const QString &id);
};
