/*
 * Derives the texts shown for a wish from its stored strings: an emoji from the status, and a
 * rounded-down age from the creation time once that has passed a strict date check.
 */
#include "NimboDispatch.h"

#include <QRegularExpression>

QString NimboDispatch::statusIcon() const
{
    if (status == QLatin1String("running"))
        return QStringLiteral("\u26A1");
    if (status == QLatin1String("done"))
        return QStringLiteral("\u2705");
    if (status == QLatin1String("error"))
        return QStringLiteral("\u274C");
    if (status == QLatin1String("cancelled"))
        return QStringLiteral("\U0001F6D1");
    // Catches every other status, the empty default included.
    return QStringLiteral("\u23F3");
}

namespace {
// An internet date-time needs a zone; Qt alone would also take a local time.
std::optional<QDateTime> parseInternetDateTime(const QString &text)
{
    // The patterns fix the shape, zone included; isValid() below then rejects impossible values
    // such as month 13.
    static const QRegularExpression withFraction(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+(Z|[+-]\d{2}:\d{2})$)"));
    static const QRegularExpression plain(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    if (withFraction.match(text).hasMatch() || plain.match(text).hasMatch()) {
        const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (t.isValid())
            return t;
    }
    return std::nullopt;
}
} // namespace

QString NimboDispatch::timeAgo(const QDateTime &now) const
{
    if (createdAt.isEmpty())
        return {};
    const auto t = parseInternetDateTime(createdAt);
    if (!t)
        return {};
    // Each step drops the remainder, so 7199 seconds is past the minutes limit and shows as "1h
    // ago".
    const qint64 s = t->msecsTo(now) / 1000;
    if (s < 60)
        return QString::number(s) + QStringLiteral("s ago");
    if (s < 3600)
        return QString::number(s / 60) + QStringLiteral("m ago");
    if (s < 86400)
        return QString::number(s / 3600) + QStringLiteral("h ago");
    return QString::number(s / 86400) + QStringLiteral("d ago");
}
