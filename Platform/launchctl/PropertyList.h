#pragma once
#include <QString>
#include <QVariant>
#include <optional>

// Reads an XML property list into plain values: dict -> QVariantMap,
// array -> QVariantList, string/date/data -> QString, integer -> qint64,
// real -> double, true/false -> bool.
class PropertyList {
public:
    // Dicts and arrays nested deeper than this are refused: each level is a
    // frame of the reader, and a list nested tens of thousands deep would run
    // it out of stack. Launch agents nest a few levels.
    static constexpr int maxDepth = 64;

    static std::optional<QVariant> parse(const QByteArray &xml, QString *error = nullptr);
    static std::optional<QVariant> readFile(const QString &path, QString *error = nullptr);
};
