/*
 * Builds a value from one JSON object of a search reply, refusing an object without a text id and
 * leaving isFollowing at its default.
 */
#include "FloopUserResult.h"

#include "Json.h"

std::optional<FloopUserResult> FloopUserResult::fromSearchElement(const QJsonObject &o)
{
    const auto id = Json::optString(o, QStringLiteral("id"));
    if (!id)
        return std::nullopt;
    FloopUserResult r;
    r.id = *id;
    r.username = Json::string(o, QStringLiteral("username"));
    r.fullName = Json::string(o, QStringLiteral("full_name"));
    r.avatarURL = Json::string(o, QStringLiteral("pfp_url"));
    return r;
}
