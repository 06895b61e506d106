#pragma once
#include "Http.h"
#include "NimboLoopbackOwner.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

// What came of one request to the local agent server.
struct NimboServerReply {
    enum class Outcome {
        Sent,       // the request went out; `http` holds the reply or the transport error
        BadAddress, // the route's address could not be formed: nothing was sent
        Refused,    // the loopback listener is not ours: nothing was sent
    };
    Outcome outcome = Outcome::BadAddress;
    HttpReply http;
    QString refusal; // why, for Refused
    bool sent() const { return outcome == Outcome::Sent; }
    bool isStatus200() const { return sent() && http.hasResponse && http.status == 200; }
};

// The loopback routes of the local agent server: one function per route with
// its method, body and time-out. Outside IDs go into the path percent-encoded
// as one segment. Requests that carry the platform token or command the agent
// go out only when the listener on the port belongs to the current user.
class NimboServerClient {
public:
    static constexpr int defaultTimeoutMs = 60000;
    static constexpr int pushAuthTimeoutMs = 5000;
    static constexpr int notifyTimeoutMs = 5000;
    static constexpr int dispatchTimeoutMs = 8000;
    static constexpr int testQuickTimeoutMs = 45000;
    static constexpr int clearLogsTimeoutMs = 5000;

    // `base` has no trailing slash, e.g. "http://127.0.0.1:7778".
    explicit NimboServerClient(QString base, NimboLoopbackOwner owner = {});
    const QString &base() const { return m_base; }

    // Told once for each request that was refused because of its listener.
    using RefusalHandler = std::function<void(const QString &line)>;
    void setRefusalHandler(RefusalHandler handler) { m_onRefused = std::move(handler); }

    // The address of base + "/" + segments (each encoded as one segment) + "?" + query.
    std::optional<QUrl> routeUrl(const QStringList &segments, const QString &query = {}) const;
    std::optional<QUrl> logsPageUrl() const;  // "/logs?lines=200", opened in a browser
    std::optional<QUrl> debugPageUrl() const; // "/debug", opened in a browser

    QCoro::Task<NimboServerReply> status() const;
    QCoro::Task<NimboServerReply> dispatches() const;
    QCoro::Task<NimboServerReply> dispatch(const QString &clipId) const;
    QCoro::Task<NimboServerReply> auth(const QString &token, int timeoutMs) const;
    QCoro::Task<NimboServerReply> notifyClip(const QString &clipId) const;
    QCoro::Task<NimboServerReply> claimClip(const QString &clipId, const QString &creatorUserId,
                                            const QString &creatorUsername, const QString &claimerUsername) const;
    QCoro::Task<NimboServerReply> triggerClip(const QString &clipId, const QString &extraPrompt) const;
    QCoro::Task<NimboServerReply> test(const QString &prompt, const std::optional<QString> &title = {}) const;
    QCoro::Task<NimboServerReply> testQuick() const;
    QCoro::Task<NimboServerReply> cancel(const QString &clipId) const;
    QCoro::Task<NimboServerReply> cancelAll() const;
    QCoro::Task<NimboServerReply> retry(const QString &clipId) const;
    QCoro::Task<NimboServerReply> chat(const QString &roomId, const QString &content) const;
    QCoro::Task<NimboServerReply> loginStatus() const;
    QCoro::Task<NimboServerReply> health() const;
    QCoro::Task<NimboServerReply> clearLogs() const;

    // Reply readers shared by the callers.
    // The "cancelled" member of a cancel reply: true only for a JSON object holding Boolean true.
    static bool readCancelled(const NimboServerReply &reply);

private:
    struct Route {
        QByteArray method;
        std::optional<QUrl> url;
        std::optional<QByteArray> jsonBody; // none: no body and no content type
        int timeoutMs = defaultTimeoutMs;
        QString guardedWhat; // non-empty: check the listener first; names what would be sent
    };
    QCoro::Task<NimboServerReply> send(Route route) const;
    static QCoro::Task<NimboServerReply> sendNow(Route route);

    QString m_base;
    NimboLoopbackOwner m_owner;
    RefusalHandler m_onRefused;
};
