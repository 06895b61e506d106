#pragma once
#include "NimboChatMessage.h"
#include "NimboDispatch.h"
#include "NimboManager.h"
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

// The quick test's reply.
struct NimboQuickTestResult {
    bool ok = false;
    QString output;
    QString error;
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
    // The "services" rows of a login-status reply; none when the body is not an
    // object holding an array of objects.
    static std::optional<QList<NimboManager::ServiceStatus>> readServiceStatuses(const QByteArray &body);
    // The "chatMessages" objects of a dispatch reply; empty on any failure.
    static QList<QJsonObject> readChatMessageObjects(const NimboServerReply &reply);
    // A conversation in time order: by timestamp compared as text, equal ones in input order.
    static QList<NimboChatMessage> orderConversation(QList<NimboChatMessage> messages);
    // The quick test's reply, when the body is a JSON object.
    static std::optional<NimboQuickTestResult> readQuickTest(const NimboServerReply &reply);
    // The "checks" object of a health reply, counted only with HTTP 200.
    static std::optional<QJsonObject> readHealthChecks(const NimboServerReply &reply);
    // The watch page of a floop: base + "/watch/" + the ID as one encoded segment.
    static QString watchUrl(const QString &watchBase, const QString &clipId);
    // An array whose elements are all objects; none otherwise.
    static std::optional<QList<QJsonObject>> objectArray(const QJsonValue &value);
};
