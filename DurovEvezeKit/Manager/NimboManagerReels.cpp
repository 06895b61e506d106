// User floops and reels: the paged grid of the user's own floops and the reel
// task handed to the agent.
#include "NimboManager.h"

#include "Endpoints.h"
#include "Http.h"
#include "NimboFloopFeed.h"

#include <memory>

void NimboManager::fetchUserFloops()
{
    floopsPage = 1;
    hasMoreFloops = true;
    // Requests of the earlier listing are dropped when they answer, so the loading
    // state belongs to the new listing's own request alone.
    ++m_floopsGeneration;
    setIsLoadingFloops(false);
    setUserFloops({});
    loadFloopsPage();
}

void NimboManager::fetchMoreFloops()
{
    if (m_isLoadingFloops || !hasMoreFloops)
        return;
    ++floopsPage;
    loadFloopsPage();
}

void NimboManager::loadFloopsPage()
{
    const QString token = m_config.floopAuthToken.value_or(QString());
    if (token.isEmpty())
        return;
    const auto url =
        NimboFloopFeed::floopListUrl(Endpoints::current().platformApi, NimboFloopFeed::userPageSize, floopsPage);
    if (!url)
        return;
    setIsLoadingFloops(true);
    loadFloopsPageTask(*url, token, floopsPage, m_floopsGeneration);
}

QCoro::Task<> NimboManager::loadFloopsPageTask(QUrl url, QString token, qint64 page, quint64 generation)
{
    QPointer<NimboManager> self(this);
    QNetworkRequest request = Http::request(url, Http::defaultTimeoutMs);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    const HttpReply reply = co_await Http::get(std::move(request));
    // A listing restarted meanwhile owns the grid now.
    if (!self || generation != m_floopsGeneration)
        co_return;
    const auto items = NimboFloopFeed::floopItems(reply.body);
    if (!items) {
        setIsLoadingFloops(false);
        co_return;
    }
    const QList<FloopClip> clips = NimboFloopFeed::userFloops(*items);
    // The page this reply answers decides, not the page counter at arrival.
    if (page == 1)
        setUserFloops(clips);
    else
        setUserFloops(m_userFloops + clips);
    if (clips.size() < NimboFloopFeed::userPageSize)
        hasMoreFloops = false;
    setIsLoadingFloops(false);
}

void NimboManager::createReel(const QList<FloopClip> &clips, const QString &duration)
{
    if (clips.isEmpty())
        return;
    const QString title = NimboFloopFeed::reelTitle(clips);
    const QString prompt = NimboFloopFeed::reelPrompt(clips, duration, Endpoints::current().platformApi);

    NimboServerClient client = serverClient();
    if (!client.routeUrl({QStringLiteral("test")}))
        return;
    // A listener that is not ours gets nothing, and the log says so instead of claiming a dispatch.
    auto refused = std::make_shared<bool>(false);
    QPointer<NimboManager> self(this);
    client.setRefusalHandler([self, refused](const QString &line) {
        *refused = true;
        if (self)
            self->logActivity(line);
    });
    // Sent and forgotten: the agent reports its progress through the wish list.
    client.test(prompt, title);
    if (!*refused)
        logActivity(QStringLiteral("Reel creation dispatched: ") + title);
}
