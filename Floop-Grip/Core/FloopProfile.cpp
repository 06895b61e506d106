/*
 * Converts a profile between the platform's "user" object and the app's stored form. Reading the
 * platform's object is lenient, while reading the stored form is all or nothing.
 */
#include "FloopProfile.h"

#include "Json.h"

namespace {
// Keys of the stored form, shared by toJson and fromJson so the two stay in step. The platform
// spells two of them differently: full_name and avatar_url.
const QString kUserid = QStringLiteral("userid");
const QString kUsername = QStringLiteral("username");
const QString kFullName = QStringLiteral("fullName");
const QString kAvatarURL = QStringLiteral("avatarURL");
const QString kBio = QStringLiteral("bio");
} // namespace

FloopProfile FloopProfile::fromUserObject(const QJsonObject &user)
{
    FloopProfile p;
    p.userid = Json::string(user, QStringLiteral("userid"));
    p.username = Json::string(user, QStringLiteral("username"));
    p.fullName = Json::string(user, QStringLiteral("full_name"));
    p.avatarURL = Json::string(user, QStringLiteral("avatar_url"));
    p.bio = Json::string(user, QStringLiteral("bio"));
    return p;
}

QJsonObject FloopProfile::toJson() const
{
    QJsonObject o;
    o.insert(kUserid, userid);
    o.insert(kUsername, username);
    o.insert(kFullName, fullName);
    o.insert(kAvatarURL, avatarURL);
    o.insert(kBio, bio);
    return o;
}

std::optional<FloopProfile> FloopProfile::fromJson(const QJsonObject &o)
{
    // A missing key, a null or a number rejects the whole profile, while an empty string passes,
    // so toJson output with blank fields loads again.
    for (const QString &key : {kUserid, kUsername, kFullName, kAvatarURL, kBio})
        if (!o.value(key).isString())
            return std::nullopt;
    FloopProfile p;
    p.userid = o.value(kUserid).toString();
    p.username = o.value(kUsername).toString();
    p.fullName = o.value(kFullName).toString();
    p.avatarURL = o.value(kAvatarURL).toString();
    p.bio = o.value(kBio).toString();
    return p;
}
