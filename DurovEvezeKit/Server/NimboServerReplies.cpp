/*
 * Turns the JSON bodies of agent server replies into records. Each reader first decides whether
 * the reply counts at all, then parses the body as an object and reads its members through the
 * Json helpers. The readers differ in how strict they are: some require HTTP 200, others accept
 * any status with a usable body. Lists go through objectArray, and the caller decides whether a
 * bad list voids the reading or counts as empty.
 */
#include "NimboServerReplies.h"

#include "Json.h"

#include <QUrl>
#include <algorithm>

namespace {
const QString untitled = QStringLiteral("(untitled)");
}

std::optional<QList<QJsonObject>> NimboServerReplies::objectArray(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QList<QJsonObject> out;
    for (const QJsonValue &v : value.toArray()) {
        // One element of another type rejects the whole array: [{}, 1] gives none, while [] gives
        // an empty list. Callers rely on that difference to tell "nothing there" from
        // "unreadable".
        if (!v.isObject())
            return std::nullopt;
        out.append(v.toObject());
    }
    return out;
}

QString NimboServerReplies::watchUrl(const QString &watchBase, const QString &clipId)
{
    QString base = watchBase;
    // Removes all trailing slashes, so a base ending in "//" still gives a single slash before
    // "watch". A clip ID "a/b" becomes "a%2Fb" and stays one path segment.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QStringLiteral("/watch/") + QString::fromLatin1(QUrl::toPercentEncoding(clipId));
}

std::optional<NimboStatusReading> NimboServerReplies::readStatus(const HttpReply &reply, const QString &watchBase)
{
    if (!reply.hasResponse || reply.status != 200 || reply.body.isEmpty())
        return std::nullopt;
    const auto o = Json::parseObject(reply.body);
    if (!o)
        return std::nullopt;

    NimboStatusReading r;
    r.activeDispatches = Json::integer(*o, QStringLiteral("activeDispatches"));
    const QJsonObject stats = Json::object(*o, QStringLiteral("stats"));
    r.stats.total = Json::integer(stats, QStringLiteral("total"));
    r.stats.done = Json::integer(stats, QStringLiteral("done"));
    r.stats.cancelled = Json::integer(stats, QStringLiteral("cancelled"));
    r.stats.errored = Json::integer(stats, QStringLiteral("errored"));

    // A missing or malformed list counts as no running wishes, and the rest of the reading is
    // still returned. This is looser than readDispatches, where a bad list voids the result.
    for (const QJsonObject &item : objectArray(o->value(QStringLiteral("running"))).value_or(QList<QJsonObject>{})) {
        const auto clipId = Json::optString(item, QStringLiteral("clipId"));
        // The clip ID identifies the wish and feeds the default link, so an entry without one is
        // dropped while its neighbours are kept.
        if (!clipId)
            continue;
        RunningWish w;
        w.clipId = *clipId;
        w.title = Json::string(item, QStringLiteral("title"), untitled);
        w.creator = Json::string(item, QStringLiteral("creator"));
        w.transcript = Json::string(item, QStringLiteral("transcript"));
        // The link is built from the clip ID only when the server sent none.
        w.floopUrl = Json::optString(item, QStringLiteral("floopUrl")).value_or(watchUrl(watchBase, *clipId));
        w.pid = Json::integer(item, QStringLiteral("pid"));
        w.startedAt = Json::string(item, QStringLiteral("startedAt"));
        r.running.append(w);
    }
    r.serverVersion = Json::string(*o, QStringLiteral("serverVersion"));
    r.authError = Json::string(*o, QStringLiteral("authError"));
    return r;
}

std::optional<QList<NimboDispatch>> NimboServerReplies::readDispatches(const QByteArray &body)
{
    const auto o = Json::parseObject(body);
    if (!o)
        return std::nullopt;
    const auto items = objectArray(o->value(QStringLiteral("dispatches")));
    // None means the body could not be read; an empty list is a valid answer with no dispatches.
    // Callers should keep the two apart.
    if (!items)
        return std::nullopt;
    QList<NimboDispatch> out;
    for (const QJsonObject &item : *items) {
        const auto clipId = Json::optString(item, QStringLiteral("clipId"));
        if (!clipId)
            continue;
        NimboDispatch d;
        d.clipId = *clipId;
        d.title = Json::string(item, QStringLiteral("title"), untitled);
        d.creator = Json::string(item, QStringLiteral("creator"));
        d.transcript = Json::string(item, QStringLiteral("transcript"));
        // No watch link is filled in here, unlike in readStatus, because this reader is not given
        // the site's address.
        d.floopUrl = Json::string(item, QStringLiteral("floopUrl"));
        // A dispatch without a status is kept and marked "unknown", so it still shows up in the
        // list.
        d.status = Json::string(item, QStringLiteral("status"), QStringLiteral("unknown"));
        d.model = Json::string(item, QStringLiteral("model"));
        d.turns = Json::integer(item, QStringLiteral("turns"));
        d.usdCost = Json::number(item, QStringLiteral("usdCost"));
        d.result = Json::string(item, QStringLiteral("result"));
        d.errorMessage = Json::string(item, QStringLiteral("errorMessage"));
        d.createdAt = Json::string(item, QStringLiteral("createdAt"));
        d.startedAt = Json::string(item, QStringLiteral("startedAt"));
        d.completedAt = Json::string(item, QStringLiteral("completedAt"));
        d.roomId = Json::string(item, QStringLiteral("roomId"));
        out.append(d);
    }
    return out;
}

std::optional<QList<NimboManager::ServiceStatus>> NimboServerReplies::readServiceStatuses(const QByteArray &body)
{
    const auto o = Json::parseObject(body);
    if (!o)
        return std::nullopt;
    const auto items = objectArray(o->value(QStringLiteral("services")));
    if (!items)
        return std::nullopt;
    QList<NimboManager::ServiceStatus> out;
    for (const QJsonObject &item : *items) {
        // Rows are not filtered: one without a name is still appended, so the result has as many
        // entries as the array.
        NimboManager::ServiceStatus s;
        s.name = Json::string(item, QStringLiteral("name"));
        s.icon = Json::string(item, QStringLiteral("icon"));
        s.loggedIn = Json::boolean(item, QStringLiteral("loggedIn"));
        s.loginUrl = Json::string(item, QStringLiteral("loginUrl"));
        // Stays optional, so a row without a user name differs from one with an empty name.
        s.username = Json::optString(item, QStringLiteral("username"));
        s.type = Json::string(item, QStringLiteral("type"), QStringLiteral("browser"));
        out.append(s);
    }
    return out;
}

QList<QJsonObject> NimboServerReplies::readChatMessageObjects(const NimboServerReply &reply)
{
    if (!reply.sent() || !reply.http.hasResponse)
        return {};
    const auto o = Json::parseObject(reply.http.body);
    if (!o)
        return {};
    // An unreadable list and an empty one look the same to the caller. A single element that is
    // not an object empties the whole result.
    return objectArray(o->value(QStringLiteral("chatMessages"))).value_or(QList<QJsonObject>{});
}

QList<NimboChatMessage> NimboServerReplies::orderConversation(QList<NimboChatMessage> messages)
{
    // Comparing text gives time order only if the timestamps share one format and zone: "09:05"
    // sorts before "10:00", but "9:05" would sort after it. The stable sort keeps messages with
    // equal timestamps in the order they came.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const NimboChatMessage &a, const NimboChatMessage &b) { return a.timestamp < b.timestamp; });
    return messages;
}

std::optional<NimboQuickTestResult> NimboServerReplies::readQuickTest(const NimboServerReply &reply)
{
    // The HTTP status is not tested, so an error reply with a JSON object body, such as status 500
    // with "ok" false and an "error" text, still yields a result that carries the server's reason.
    if (!reply.sent() || !reply.http.hasResponse)
        return std::nullopt;
    const auto o = Json::parseObject(reply.http.body);
    if (!o)
        return std::nullopt;
    NimboQuickTestResult r;
    r.ok = Json::boolean(*o, QStringLiteral("ok"));
    r.output = Json::string(*o, QStringLiteral("output"));
    r.error = Json::string(*o, QStringLiteral("error"));
    return r;
}

std::optional<QJsonObject> NimboServerReplies::readHealthChecks(const NimboServerReply &reply)
{
    // isStatus200 already covers a request that was not sent or got no response, so the body is
    // read only after a real reply.
    if (!reply.isStatus200())
        return std::nullopt;
    const auto o = Json::parseObject(reply.http.body);
    if (!o)
        return std::nullopt;
    return Json::optObject(*o, QStringLiteral("checks"));
}
