#pragma once
#include <QString>

// One message of a wish conversation.
struct NimboChatMessage {
    QString id;
    QString content;
    bool isNimbo = false;
    QString senderName;
    QString timestamp;

    bool operator==(const NimboChatMessage &) const = default;
};
