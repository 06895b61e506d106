#pragma once
#include <QString>

// One floop as the agent lists it (recent floops, public wishes).
struct NimboFloop {
    QString clipId;
    QString title;
    QString creator;
    QString creatorUserId;
    QString creatorAvatarURL;
    QString thumbnailURL;
    QString postedAt;
    QString transcript;
    bool hasNimbo = false;
    bool dispatched = false;

    QString id() const { return clipId; }
    bool operator==(const NimboFloop &) const = default;
};
