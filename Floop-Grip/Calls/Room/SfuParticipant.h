#pragma once
#include <QString>

// One peer on the room's roster, as the page reported it.
struct SfuParticipant {
    QString id;
    QString name;
    QString avatarURL;
    bool muted = false;
    bool cameraOff = false;

    friend bool operator==(const SfuParticipant &, const SfuParticipant &) = default;
};
