#pragma once
#include <QString>

// A wish the agent server is carrying out right now.
struct RunningWish {
    QString clipId;
    QString title;
    QString creator;
    QString transcript;
    QString floopUrl;
    qint64 pid = 0;
    QString startedAt;

    QString id() const { return clipId; }
    bool operator==(const RunningWish &) const = default;
};
