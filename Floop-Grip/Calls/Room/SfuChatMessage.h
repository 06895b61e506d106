#pragma once
#include <QDateTime>
#include <QString>

// One message of the room chat, as the page reported it.
struct SfuChatMessage {
    QString id;
    QString fromPeerId;
    QString fromName;
    QString fromAvatar;
    QString content;
    qint64 tip = 0;
    QDateTime at;

    friend bool operator==(const SfuChatMessage &, const SfuChatMessage &) = default;
};
