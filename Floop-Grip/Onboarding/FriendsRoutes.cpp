/*
 * Builds the requests for the friends routes, sends them and reads the company search reply. A
 * search goes from companiesUrl through a GET to parseCompanies, and an add goes from addUrl and
 * addFriendBody into one POST with a bearer token. Building and parsing are kept apart from
 * sending, so they work without a network. Nothing is stored between calls.
 */
#include "FriendsRoutes.h"

#include "Endpoints.h"
#include "Http.h"
#include "Json.h"
#include "Text.h"

#include <QJsonArray>

namespace {
// Read again on each call, so a change of the current endpoints applies to the next request.
QString base() { return Endpoints::current().signalling; }

QNetworkRequest addRequest(const QUrl &url, const QString &token)
{
    QNetworkRequest r = Http::request(url);
    r.setRawHeader("Content-Type", "application/json");
    r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return r;
}
} // namespace

QUrl FriendsRoutes::companiesUrl(const QString &text, const QString &type)
{
    // Every reserved character of the text is encoded, so "&" or "=" in a name
    // cannot add or change query parameters.
    const QString q = QString::fromLatin1(QUrl::toPercentEncoding(Text::trimSpacesAndTabs(text)));
    const QString t = QString::fromLatin1(QUrl::toPercentEncoding(type));
    // StrictMode makes a malformed address an invalid URL instead of having Qt repair it; the
    // senders test for that before any request.
    return QUrl(base() + QStringLiteral("/friends/companies?q=") + q + QStringLiteral("&type=") + t, QUrl::StrictMode);
}

QUrl FriendsRoutes::addUrl() { return QUrl(base() + QStringLiteral("/friends/add"), QUrl::StrictMode); }

std::optional<QList<CompanyResult>> FriendsRoutes::parseCompanies(const QByteArray &body)
{
    const auto top = Json::parseObject(body);
    if (!top)
        return std::nullopt;
    const QJsonValue companies = top->value(QStringLiteral("companies"));
    if (!companies.isArray())
        return std::nullopt;
    const QJsonArray array = companies.toArray();
    QList<CompanyResult> out;
    for (const QJsonValue &v : array) {
        // An entry that is not an object rejects the whole reply, while an object that
        // CompanyResult cannot read is only skipped. An empty array gives an empty list, which
        // callers can tell from nullopt.
        if (!v.isObject())
            return std::nullopt;
        if (auto r = CompanyResult::fromJson(v.toObject()))
            out << *r;
    }
    return out;
}

// The strings are taken by value because a coroutine may outlive the caller's arguments once it
// suspends.
QCoro::Task<std::optional<QList<CompanyResult>>> FriendsRoutes::searchCompanies(QString text, QString type)
{
    const QUrl url = companiesUrl(text, type);
    if (!url.isValid() || url.host().isEmpty())
        co_return std::nullopt;
    const HttpReply reply = co_await Http::get(Http::request(url));
    // Only a missing response is caught here. The HTTP status is not looked at, so an error reply
    // counts as a failure through the shape of its body.
    if (!reply.hasResponse)
        co_return std::nullopt;
    co_return parseCompanies(reply.body);
}

QByteArray FriendsRoutes::addFriendBody(const QString &friendId, const QString &relationship, const QString &username,
                                        const QString &companyText)
{
    QJsonObject o;
    o.insert(QStringLiteral("friend_id"), friendId);
    o.insert(QStringLiteral("relationship"), relationship);
    o.insert(QStringLiteral("username"), username);
    const bool needsOrg = relationship == QLatin1String("coworker") || relationship == QLatin1String("investor");
    // Counted in graphemes, so an accented letter made of two code points is one. A coworker with
    // "A" sends no company_name, one with "AB" does, and a friend with "AB" does not.
    if (needsOrg && Text::graphemeCount(companyText) >= 2)
        o.insert(QStringLiteral("company_name"), companyText);
    return Json::compact(o);
}

QCoro::Task<void> FriendsRoutes::addFriend(QString token, QString friendId, QString relationship, QString username,
                                           QString companyText)
{
    const QUrl url = addUrl();
    if (!url.isValid() || url.host().isEmpty())
        co_return;
    co_await Http::send(addRequest(url, token), QByteArray("POST"),
                        addFriendBody(friendId, relationship, username, companyText));
}
