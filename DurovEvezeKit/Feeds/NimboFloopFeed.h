#pragma once
#include "NimboDispatch.h"
#include "NimboFloop.h"
#include "NimboManager.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// Readers of the platform's floop list replies and the texts of the reel task.
// Replies are read leniently: a missing or wrongly typed member takes its
// default, and an item without a usable ID is left out.
class NimboFloopFeed {
public:
    static constexpr int recentPageSize = 10;
    static constexpr int publicPageSize = 50;
    static constexpr int userPageSize = 30;

    // Lower-case forms of the agent's name as speech recognition writes them.
    static const QStringList &nimboKeywords();

    // The platform addresses of the feeds; none when the configured root gives no usable address.
    static std::optional<QUrl> floopListUrl(const QString &apiBase, int pageSize, qint64 page);
    static std::optional<QUrl> publicSearchUrl(const QString &apiBase, int page);

    // The "floops" items of a list reply: none unless the body is an object whose
    // "floops" is an array holding objects only.
    static std::optional<QList<QJsonObject>> floopItems(const QByteArray &body);
    // The public feed's items of one page: empty where the recent list would be refused.
    static QList<QJsonObject> publicItems(const QByteArray &body);

    static std::optional<NimboFloop> recentFloop(const QJsonObject &item);
    static QList<NimboFloop> recentFloops(const QList<QJsonObject> &items);
    static std::optional<NimboFloop> publicWish(const QJsonObject &item, const QSet<QString> &claimedClipIds,
                                                const QList<NimboDispatch> &dispatches);
    static std::optional<NimboManager::FloopClip> userFloop(const QJsonObject &item);
    static QList<NimboManager::FloopClip> userFloops(const QList<QJsonObject> &items);

    static QString reelTitle(const QList<NimboManager::FloopClip> &clips);
    static QString reelPrompt(const QList<NimboManager::FloopClip> &clips, const QString &duration,
                              const QString &apiBase);
};
