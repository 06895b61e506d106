#pragma once
#include <QString>
#include <QVariant>

// The application's own settings (the "user defaults"): one QSettings file under
// $XDG_CONFIG_HOME. Safe to call from any thread.
class Settings {
public:
    static QVariant value(const QString &key, const QVariant &fallback = {});
    static QString string(const QString &key, const QString &fallback = {});
    static qint64 integer(const QString &key, qint64 fallback = 0);
    static bool boolean(const QString &key, bool fallback = false);
    static bool contains(const QString &key);
    static void setValue(const QString &key, const QVariant &value);
    static void remove(const QString &key);
    static void clear();
    static void sync();
};
