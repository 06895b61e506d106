#pragma once
#include <QString>
#include <QVariant>
#include <optional>

// Reads an XML property list into plain values: dict -> QVariantMap,
// array -> QVariantList, string/date/data -> QString, integer -> qint64,
// real -> double, true/false -> bool.
class PropertyList {
public:
    static std::optional<QVariant> parse(const QByteArray &xml, QString *error = nullptr);
    static std::optional<QVariant> readFile(const QString &path, QString *error = nullptr);
};
