/*
 * Writes the dispatch counters to a JSON object and reads them back, which needs the same key
 * names in both methods.
 */
#include "NimboStats.h"

#include "Json.h"

QJsonObject NimboStats::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("total"), total);
    o.insert(QStringLiteral("done"), done);
    o.insert(QStringLiteral("cancelled"), cancelled);
    o.insert(QStringLiteral("errored"), errored);
    return o;
}

std::optional<NimboStats> NimboStats::fromJson(const QJsonObject &o)
{
    const auto t = Json::optInteger(o, QStringLiteral("total"));
    const auto d = Json::optInteger(o, QStringLiteral("done"));
    const auto c = Json::optInteger(o, QStringLiteral("cancelled"));
    const auto e = Json::optInteger(o, QStringLiteral("errored"));
    if (!t || !d || !c || !e)
        return std::nullopt;
    // Filled by position, so this order must follow the declaration order of the fields in the
    // struct.
    return NimboStats{*t, *d, *c, *e};
}
