#pragma once
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

// One chat of the signed-in user as the contact picker lists it. A direct chat
// carries the other user's ID and names; a group carries its room ID as `id`
// and an empty `username`.
struct FloopContact {
    QString id;
    QString roomId;
    QString username;
    QString fullName;
    std::optional<QString> pfpUrl;
    std::optional<QString> lastMessage;
    std::optional<QString> lastMessageDate;

    bool isGroup() const { return username.isEmpty() && id == roomId; }
    bool operator==(const FloopContact &) const = default;
};
Q_DECLARE_METATYPE(FloopContact)
