/*
 * Reads a company record from a JSON object, giving up when the id or name is absent; a missing
 * type falls back to "company" and an unreadable member count to 0.
 */
#include "CompanyResult.h"

#include "Json.h"

std::optional<CompanyResult> CompanyResult::fromJson(const QJsonObject &o)
{
    const auto id = Json::optString(o, QStringLiteral("id"));
    const auto name = Json::optString(o, QStringLiteral("name"));
    if (!id || !name)
        return std::nullopt;
    CompanyResult r;
    r.id = *id;
    r.name = *name;
    r.type = Json::string(o, QStringLiteral("type"), QStringLiteral("company"));
    r.createdByUsername = Json::string(o, QStringLiteral("created_by_username"));
    r.memberCount = Json::wholeNumber(o.value(QStringLiteral("member_count"))).value_or(0);
    return r;
}
