#pragma once
#include <QMetaType>
#include <QString>
#include <optional>

// A friend in the user's family circle. Declared for the family operations of
// the chat client; nothing fills the list yet.
struct FamMember {
    QString friendId;
    QString relationship;
    bool isMatched = false;
    std::optional<QString> username;
    std::optional<QString> fullName;
    std::optional<QString> avatarURL;

    bool operator==(const FamMember &) const = default;
};
Q_DECLARE_METATYPE(FamMember)
