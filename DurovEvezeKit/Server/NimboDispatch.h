#pragma once
#include <QDateTime>
#include <QString>

// One wish (one agent run) as the agent server keeps it.
struct NimboDispatch {
    QString clipId;
    QString title;
    QString creator;
    QString transcript;
    QString floopUrl;
    QString status;
    QString model;
    qint64 turns = 0;
    double usdCost = 0.0;
    QString result;
    QString errorMessage;
    QString createdAt;
    QString startedAt;
    QString completedAt;
    QString roomId;

    QString id() const { return clipId; }
    bool operator==(const NimboDispatch &) const = default;

    QString statusIcon() const;
    // "<n>s ago" / "m" / "h" / "d" since createdAt; empty when it is no internet date-time.
    QString timeAgo() const { return timeAgo(QDateTime::currentDateTimeUtc()); }
    QString timeAgo(const QDateTime &now) const;
};
