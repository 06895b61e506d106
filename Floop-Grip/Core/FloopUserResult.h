#pragma once
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <optional>

// One user found by a platform user search. Identified by `id`.
struct FloopUserResult {
    QString id;
    QString username;
    QString fullName;
    QString avatarURL; // may be empty or not a valid address
    bool isFollowing = false; // the search reply does not say; always false

    // From one element of the reply's "users" array; none without a text "id".
    static std::optional<FloopUserResult> fromSearchElement(const QJsonObject &o);

    friend bool operator==(const FloopUserResult &, const FloopUserResult &) = default;
};

Q_DECLARE_METATYPE(FloopUserResult)
