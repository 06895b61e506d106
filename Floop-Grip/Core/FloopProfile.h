#pragma once
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <optional>

// The signed-in user's platform profile.
struct FloopProfile {
    QString userid;
    QString username;
    QString fullName;
    QString avatarURL; // may be empty or not a valid address
    QString bio;

    // From the platform's "user" object; a missing or mistyped member is "".
    static FloopProfile fromUserObject(const QJsonObject &user);

    // Stored form: keys named like the fields, all five required as text.
    QJsonObject toJson() const;
    static std::optional<FloopProfile> fromJson(const QJsonObject &o);

    friend bool operator==(const FloopProfile &, const FloopProfile &) = default;
};

Q_DECLARE_METATYPE(FloopProfile)
