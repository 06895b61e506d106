#pragma once
#include <QJsonObject>
#include <QString>
#include <optional>

// An organisation (company or fund) listed by the signalling server.
struct CompanyResult {
    QString id;
    QString name;
    QString type;
    QString createdByUsername;
    qint64 memberCount = 0;

    // None without a text "id" and "name"; other members take their defaults.
    static std::optional<CompanyResult> fromJson(const QJsonObject &o);
    friend bool operator==(const CompanyResult &, const CompanyResult &) = default;
};
