#pragma once
#include <QMetaType>
#include <QString>
#include <optional>

// One person the contact picker hands back for a room invitation. A chat
// contact carries its chat room; a user found by search has none yet.
struct InviteRecipient {
    QString userId;
    QString displayName;
    std::optional<QString> roomId;

    // Two absent rooms are equal; an absent and a present one are not.
    bool operator==(const InviteRecipient &) const = default;
};
Q_DECLARE_METATYPE(InviteRecipient)
