#pragma once
#include <QJsonObject>
#include <QtGlobal>
#include <optional>

// Dispatch counters of the local agent server.
struct NimboStats {
    qint64 total = 0;
    qint64 done = 0;
    qint64 cancelled = 0;
    qint64 errored = 0;

    bool operator==(const NimboStats &) const = default;

    QJsonObject toJson() const;
    // Strict form: all four keys must be whole numbers.
    static std::optional<NimboStats> fromJson(const QJsonObject &o);
};
