#pragma once
#include "CompanyResult.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>
#include <QCoro/QCoroTask>

// The signalling server's friends routes: the organisation lookup and the
// add-friend record, at Endpoints::current().signalling.
class FriendsRoutes {
public:
    // GET /friends/companies?q=<text>&type=<company|fund>; `text` is trimmed of
    // spaces and tabs and travels as one query value.
    static QUrl companiesUrl(const QString &text, const QString &type);
    static QUrl addUrl();
    // None when the request fails or the reply is not {"companies": [objects]}.
    static std::optional<QList<CompanyResult>> parseCompanies(const QByteArray &body);
    static QCoro::Task<std::optional<QList<CompanyResult>>> searchCompanies(QString text, QString type);

    // "company_name" only for a coworker or investor with a text of at least two
    // characters, sent as typed.
    static QByteArray addFriendBody(const QString &friendId, const QString &relationship, const QString &username,
                                    const QString &companyText);
    // One relationship; the reply is not read and a failure changes nothing.
    static QCoro::Task<void> addFriend(QString token, QString friendId, QString relationship, QString username,
                                       QString companyText);
};
