#pragma once
#include "NimboDispatch.h"
#include "NimboServerClient.h"
#include "NimboStats.h"
#include "RunningWish.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// One usable reading of the server's status route.
struct NimboStatusReading {
    qint64 activeDispatches = 0;
    NimboStats stats;
    QList<RunningWish> running;
    QString serverVersion;
    QString authError;
};

// Turns local agent server replies into the agent records, member by member
// with a type check; a missing or mistyped member takes its default.
class NimboServerReplies {
public:
    // A status reply counts only with HTTP 200 and a JSON object body.
    // `watchBase` is the platform web site's address, for the default floop links.
    static std::optional<NimboStatusReading> readStatus(const HttpReply &reply, const QString &watchBase);
    // The "dispatches" list whatever the HTTP status; none when the body is not
    // an object holding an array of objects.
    static std::optional<QList<NimboDispatch>> readDispatches(const QByteArray &body);
    // The watch page of a floop: base + "/watch/" + the ID as one encoded segment.
    static QString watchUrl(const QString &watchBase, const QString &clipId);
    // An array whose elements are all objects; none otherwise.
    static std::optional<QList<QJsonObject>> objectArray(const QJsonValue &value);
};
