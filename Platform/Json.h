#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// Lenient readers: each member by name with a type check; a missing or wrongly
// typed member takes the default and never fails the whole reply.
class Json {
public:
    static std::optional<QJsonObject> parseObject(const QByteArray &bytes);
    static std::optional<QJsonArray> parseArray(const QByteArray &bytes);

    static QString string(const QJsonObject &o, const QString &key, const QString &fallback = {});
    static std::optional<QString> optString(const QJsonObject &o, const QString &key);
    // Whole numbers only, in the range of qint64; 3.5 or "3" count as missing.
    static std::optional<qint64> optInteger(const QJsonObject &o, const QString &key);
    static qint64 integer(const QJsonObject &o, const QString &key, qint64 fallback = 0);
    static std::optional<double> optNumber(const QJsonObject &o, const QString &key);
    static double number(const QJsonObject &o, const QString &key, double fallback = 0.0);
    static std::optional<bool> optBoolean(const QJsonObject &o, const QString &key);
    static bool boolean(const QJsonObject &o, const QString &key, bool fallback = false);
    static QJsonArray array(const QJsonObject &o, const QString &key);
    static std::optional<QJsonArray> optArray(const QJsonObject &o, const QString &key);
    static QJsonObject object(const QJsonObject &o, const QString &key);
    static std::optional<QJsonObject> optObject(const QJsonObject &o, const QString &key);
    static std::optional<qint64> wholeNumber(const QJsonValue &v);
    // Compact UTF-8 serialisation.
    static QByteArray compact(const QJsonObject &o);
};
