// Floop feeds and wishes: the account's recent floops, the public wish feed,
// and the requests that hand a floop to the local agent server.
#include "NimboManager.h"

#include "Endpoints.h"
#include "Http.h"
#include "NimboFloopFeed.h"

#include <QJsonObject>
#include <QTimer>
#include <memory>

namespace {
QNetworkRequest platformRequest(const QUrl &url, const QString &token)
{
    QNetworkRequest request = Http::request(url, Http::defaultTimeoutMs);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}

// The two public pages land here in the order their replies arrive.
struct PublicFeedPages {
    QList<QJsonObject> items;
};
} // namespace

void NimboManager::fetchRecentFloops(qint64 page)
{
    const QString token = m_config.floopAuthToken.value_or(QString());
    if (token.isEmpty())
        return;
    const auto url = NimboFloopFeed::floopListUrl(Endpoints::current().platformApi, NimboFloopFeed::recentPageSize, page);
    if (!url)
        return;
    fetchRecentFloopsTask(*url, token, ++m_recentFloopsRequests);
}

QCoro::Task<> NimboManager::fetchRecentFloopsTask(QUrl url, QString token, quint64 request)
{
    QPointer<NimboManager> self(this);
    const HttpReply reply = co_await Http::get(platformRequest(url, token));
    if (!self)
        co_return;
    // Paging quickly overlaps requests: a page asked for earlier than the newest one
    // would show under the newer page number, so only the newest request may write.
    if (request != m_recentFloopsRequests)
        co_return;
    const auto items = NimboFloopFeed::floopItems(reply.body);
    if (!items)
        co_return;
    setRecentFloops(NimboFloopFeed::recentFloops(*items));
}

void NimboManager::fetchPublicWishes()
{
    setIsLoadingPublicWishes(true);
    fetchPublicWishesTask();
}

QCoro::Task<> NimboManager::fetchPublicWishesTask()
{
    QPointer<NimboManager> self(this);
    auto pages = std::make_shared<PublicFeedPages>();
    const QString apiBase = Endpoints::current().platformApi;

    // Both pages go out at once; each appends its items when its reply arrives.
    auto loadPage = [](std::shared_ptr<PublicFeedPages> pages, std::optional<QUrl> url) -> QCoro::Task<> {
        if (!url)
            co_return;
        const HttpReply reply = co_await Http::get(platformRequest(*url, QString()));
        pages->items.append(NimboFloopFeed::publicItems(reply.body));
    };
    QCoro::Task<> first = loadPage(pages, NimboFloopFeed::publicSearchUrl(apiBase, 1));
    QCoro::Task<> second = loadPage(pages, NimboFloopFeed::publicSearchUrl(apiBase, 2));
    co_await first;
    co_await second;
    if (!self)
        co_return;

    QList<NimboFloop> wishes;
    for (const QJsonObject &item : pages->items) {
        if (auto wish = NimboFloopFeed::publicWish(item, m_claimedClipIds, m_allDispatches))
            wishes.append(std::move(*wish));
    }
    setPublicWishes(wishes);
    setIsLoadingPublicWishes(false);
}

void NimboManager::claimWish(const NimboFloop &floop)
{
    // Claimed from this moment, whatever the server answers.
    QSet<QString> claimed = m_claimedClipIds;
    claimed.insert(floop.clipId);
    setClaimedClipIds(claimed);
    sendWishRequest(serverClient().claimClip(floop.clipId, floop.creatorUserId, floop.creator,
                                             m_config.floopUsername.value_or(QString())),
                    m_feedTiming.wishRefreshMs);
}

void NimboManager::triggerNimbo(const QString &clipId, const QString &extraPrompt)
{
    sendWishRequest(serverClient().triggerClip(clipId, extraPrompt), m_feedTiming.wishRefreshMs);
}

void NimboManager::testNimboWish(const QString &prompt)
{
    sendWishRequest(serverClient().test(prompt), m_feedTiming.testWishRefreshMs);
}

QCoro::Task<> NimboManager::sendWishRequest(QCoro::Task<NimboServerReply> request, int refreshDelayMs)
{
    QPointer<NimboManager> self(this);
    const NimboServerReply reply = co_await std::move(request);
    if (!self || reply.outcome == NimboServerReply::Outcome::BadAddress)
        co_return;
    // Succeeded or not, the server may have recorded the wish: read the list again shortly.
    QTimer::singleShot(refreshDelayMs, self.data(), [self] {
        if (self)
            self->fetchDispatches();
    });
}
