/*
 * Turns JSON bytes into Qt objects or arrays and reads typed members out of them. The opt readers
 * look a member up, test its type and give nullopt on a mismatch; the plain readers call them and
 * put a fallback in its place. Integers take a further step through wholeNumber, which also
 * accepts values that are not object members.
 */
#include "Json.h"

#include <QJsonDocument>
#include <cmath>

// Empty or malformed input ends in a parse error, and a valid document with an array at the top,
// such as [1], fails isObject; an empty object is still a result.
std::optional<QJsonObject> Json::parseObject(const QByteArray &bytes)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QJsonArray> Json::parseArray(const QByteArray &bytes)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    return doc.array();
}

std::optional<QString> Json::optString(const QJsonObject &o, const QString &key)
{
    // value() yields an undefined value for an absent key, so one type test covers absent, null
    // and wrongly typed members.
    const QJsonValue v = o.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

QString Json::string(const QJsonObject &o, const QString &key, const QString &fallback)
{
    return optString(o, key).value_or(fallback);
}

// The checks must precede the cast, since converting a double outside the range of qint64 is
// undefined. 42.0 gives 42; -2.5 truncates to -2, differs and gives nullopt.
std::optional<qint64> Json::wholeNumber(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<qint64> Json::optInteger(const QJsonObject &o, const QString &key)
{
    return wholeNumber(o.value(key));
}

qint64 Json::integer(const QJsonObject &o, const QString &key, qint64 fallback)
{
    return optInteger(o, key).value_or(fallback);
}

std::optional<double> Json::optNumber(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

double Json::number(const QJsonObject &o, const QString &key, double fallback)
{
    return optNumber(o, key).value_or(fallback);
}

std::optional<bool> Json::optBoolean(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

bool Json::boolean(const QJsonObject &o, const QString &key, bool fallback)
{
    return optBoolean(o, key).value_or(fallback);
}

std::optional<QJsonArray> Json::optArray(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isArray())
        return std::nullopt;
    return v.toArray();
}

// An absent member and an empty array look the same here; optArray tells them apart.
QJsonArray Json::array(const QJsonObject &o, const QString &key)
{
    return optArray(o, key).value_or(QJsonArray());
}

std::optional<QJsonObject> Json::optObject(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isObject())
        return std::nullopt;
    return v.toObject();
}

QJsonObject Json::object(const QJsonObject &o, const QString &key)
{
    return optObject(o, key).value_or(QJsonObject());
}

QByteArray Json::compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}
