/*
 * Sends requests to the local agent server and reports what became of each. Every request method
 * fills in a Route and passes it to send(), which turns away an unusable address and, for routes
 * that name what they carry, checks the listener's owner before handing over to sendNow(). The
 * reply's outcome tells the endings apart: BadAddress, Refused or Sent. The base address, the
 * owner check and the optional refusal callback are shared by the requests; sendNow() uses none of
 * them.
 */
#include "NimboServerClient.h"

#include "Json.h"

#include <QJsonObject>

namespace {
QByteArray stringObject(std::initializer_list<std::pair<const char *, QString>> members)
{
    QJsonObject o;
    for (const auto &[key, value] : members)
        o.insert(QLatin1String(key), value);
    return Json::compact(o);
}
} // namespace

NimboServerClient::NimboServerClient(QString base, NimboLoopbackOwner owner)
    : m_base(std::move(base)), m_owner(std::move(owner))
{
    // routeUrl() puts a slash before each segment, so a base ending in one would otherwise give
    // "//status".
    while (m_base.endsWith(QLatin1Char('/')))
        m_base.chop(1);
}

std::optional<QUrl> NimboServerClient::routeUrl(const QStringList &segments, const QString &query) const
{
    QByteArray text = m_base.toUtf8();
    // Each segment is encoded on its own, so an ID such as "a/b" becomes "a%2Fb" and stays one
    // path segment.
    for (const QString &segment : segments)
        text += '/' + QUrl::toPercentEncoding(segment);
    // The query is added as it stands, so callers must pass it already encoded.
    if (!query.isEmpty())
        text += '?' + query.toUtf8();
    const QUrl url = QUrl::fromEncoded(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    return url;
}

std::optional<QUrl> NimboServerClient::logsPageUrl() const
{
    return routeUrl({QStringLiteral("logs")}, QStringLiteral("lines=200"));
}

std::optional<QUrl> NimboServerClient::debugPageUrl() const
{
    return routeUrl({QStringLiteral("debug")});
}

// Route members are given by position: method, address, JSON body, timeout, and the words for what
// is guarded. Empty words, as here, skip the owner check in send().
QCoro::Task<NimboServerReply> NimboServerClient::status() const
{
    return send({"GET", routeUrl({QStringLiteral("status")}), std::nullopt, defaultTimeoutMs, {}});
}

QCoro::Task<NimboServerReply> NimboServerClient::dispatches() const
{
    return send({"GET", routeUrl({QStringLiteral("dispatches")}), std::nullopt, defaultTimeoutMs, {}});
}

QCoro::Task<NimboServerReply> NimboServerClient::dispatch(const QString &clipId) const
{
    return send({"GET", routeUrl({QStringLiteral("dispatch"), clipId}), std::nullopt, dispatchTimeoutMs, {}});
}

QCoro::Task<NimboServerReply> NimboServerClient::auth(const QString &token, int timeoutMs) const
{
    // The last member goes into the refusal message, so it describes the payload and must not
    // contain the token.
    return send({"POST", routeUrl({QStringLiteral("auth")}), stringObject({{"token", token}}), timeoutMs,
                 QStringLiteral("the platform token")});
}

QCoro::Task<NimboServerReply> NimboServerClient::notifyClip(const QString &clipId) const
{
    return send({"POST", routeUrl({QStringLiteral("clip"), clipId}), std::nullopt, notifyTimeoutMs, {}});
}

QCoro::Task<NimboServerReply> NimboServerClient::claimClip(const QString &clipId, const QString &creatorUserId,
                                                           const QString &creatorUsername,
                                                           const QString &claimerUsername) const
{
    return send({"POST", routeUrl({QStringLiteral("clip"), clipId}, QStringLiteral("force=1")),
                 stringObject({{"creatorUserId", creatorUserId},
                               {"creatorUsername", creatorUsername},
                               {"claimerUsername", claimerUsername}}),
                 defaultTimeoutMs, QStringLiteral("a wish claim")});
}

QCoro::Task<NimboServerReply> NimboServerClient::triggerClip(const QString &clipId, const QString &extraPrompt) const
{
    // An empty prompt leaves the body unset, so the POST goes out without JSON rather than with an
    // empty "prompt".
    std::optional<QByteArray> body;
    if (!extraPrompt.isEmpty())
        body = stringObject({{"prompt", extraPrompt}});
    return send({"POST", routeUrl({QStringLiteral("clip"), clipId}, QStringLiteral("force=1")), body,
                 defaultTimeoutMs, QStringLiteral("a wish")});
}

QCoro::Task<NimboServerReply> NimboServerClient::test(const QString &prompt, const std::optional<QString> &title) const
{
    // A missing title leaves the key out, while a present but empty one is sent as an empty
    // string.
    const QByteArray body = title ? stringObject({{"prompt", prompt}, {"title", *title}})
                                  : stringObject({{"prompt", prompt}});
    return send({"POST", routeUrl({QStringLiteral("test")}), body, defaultTimeoutMs, QStringLiteral("a test wish")});
}

QCoro::Task<NimboServerReply> NimboServerClient::testQuick() const
{
    return send({"POST", routeUrl({QStringLiteral("test-quick")}), std::nullopt, testQuickTimeoutMs,
                 QStringLiteral("the quick test")});
}

QCoro::Task<NimboServerReply> NimboServerClient::cancel(const QString &clipId) const
{
    return send({"POST", routeUrl({QStringLiteral("cancel"), clipId}), std::nullopt, defaultTimeoutMs,
                 QStringLiteral("a wish cancellation")});
}

QCoro::Task<NimboServerReply> NimboServerClient::cancelAll() const
{
    return send({"POST", routeUrl({QStringLiteral("cancel-all")}), std::nullopt, defaultTimeoutMs,
                 QStringLiteral("a cancellation of all wishes")});
}

QCoro::Task<NimboServerReply> NimboServerClient::retry(const QString &clipId) const
{
    return send({"POST", routeUrl({QStringLiteral("retry"), clipId}), std::nullopt, defaultTimeoutMs,
                 QStringLiteral("a wish retry")});
}

QCoro::Task<NimboServerReply> NimboServerClient::chat(const QString &roomId, const QString &content) const
{
    return send({"POST", routeUrl({QStringLiteral("chat")}),
                 stringObject({{"room_id", roomId}, {"content", content}}), defaultTimeoutMs,
                 QStringLiteral("a chat message")});
}

QCoro::Task<NimboServerReply> NimboServerClient::loginStatus() const
{
    return send({"GET", routeUrl({QStringLiteral("login-status")}), std::nullopt, defaultTimeoutMs, {}});
}

QCoro::Task<NimboServerReply> NimboServerClient::health() const
{
    return send({"GET", routeUrl({QStringLiteral("health")}), std::nullopt, defaultTimeoutMs, {}});
}

QCoro::Task<NimboServerReply> NimboServerClient::clearLogs() const
{
    return send({"POST", routeUrl({QStringLiteral("logs"), QStringLiteral("clear")}), std::nullopt,
                 clearLogsTimeoutMs, {}});
}

// False also covers a request that was refused or got no response, a body that is no JSON object
// and a missing member. The HTTP status is not looked at.
bool NimboServerClient::readCancelled(const NimboServerReply &reply)
{
    if (!reply.sent() || !reply.http.hasResponse)
        return false;
    const auto o = Json::parseObject(reply.http.body);
    return o && Json::optBoolean(*o, QStringLiteral("cancelled")).value_or(false);
}

// Not a coroutine itself: the address and owner checks run during the caller's call, and their
// failures come back as tasks that already hold the reply.
QCoro::Task<NimboServerReply> NimboServerClient::send(Route route) const
{
    if (!route.url) {
        NimboServerReply r;
        r.outcome = NimboServerReply::Outcome::BadAddress;
        // The reply is passed as a parameter, not captured, because the coroutine frame keeps its
        // own copy of parameters while the lambda object is gone after this statement.
        return [](NimboServerReply r) -> QCoro::Task<NimboServerReply> { co_return r; }(r);
    }
    if (!route.guardedWhat.isEmpty()) {
        const NimboLoopbackOwner::Result owner = m_owner.check(*route.url);
        // NoListener and Unverifiable are refused like OtherUser; just Owned lets the request
        // through.
        if (!owner.owned()) {
            NimboServerReply r;
            r.outcome = NimboServerReply::Outcome::Refused;
            r.refusal = owner.reason;
            r.http.errorString = owner.reason;
            // A stopped server is ordinary; a foreign or unknown listener is worth a line.
            if (owner.verdict != NimboLoopbackOwner::Verdict::NoListener && m_onRefused)
                m_onRefused(QStringLiteral("Did not send %1 to the local agent server: %2")
                                .arg(route.guardedWhat, owner.reason));
            return [](NimboServerReply r) -> QCoro::Task<NimboServerReply> { co_return r; }(r);
        }
    }
    return sendNow(std::move(route));
}

// Takes the route by value, so the URL and body live in the coroutine frame until the answer
// arrives, even if the client is gone by then.
QCoro::Task<NimboServerReply> NimboServerClient::sendNow(Route route)
{
    QNetworkRequest request = Http::request(*route.url, route.timeoutMs);
    HttpReply http;
    // postJson() is given no method, so route.method counts just for requests without a body.
    if (route.jsonBody)
        http = co_await Http::postJson(std::move(request), *route.jsonBody);
    else
        http = co_await Http::send(std::move(request), route.method);
    NimboServerReply r;
    // Sent means the attempt was made, whatever the HTTP result; readCancelled() therefore also
    // asks for hasResponse.
    r.outcome = NimboServerReply::Outcome::Sent;
    r.http = std::move(http);
    co_return r;
}
