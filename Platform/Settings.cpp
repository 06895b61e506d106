/*
 * Keeps settings in one INI file through a single shared QSettings object, with one mutex around
 * each access. The typed getters go through value() and add only conversion and fallback. Writers
 * sync before they release the mutex, so a change is handed to the file before the call returns.
 */
#include "Settings.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

namespace {
QMutex &mutex()
{
    static QMutex m;
    return m;
}
QSettings &store()
{
    // Built on first use; callers hold mutex() before they touch it.
    static QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("FloopGrip"),
                       QStringLiteral("Floop-Grip"));
    return s;
}
} // namespace

QVariant Settings::value(const QString &key, const QVariant &fallback)
{
    QMutexLocker lock(&mutex());
    return store().value(key, fallback);
}

QString Settings::string(const QString &key, const QString &fallback)
{
    // No lock here: value() takes the mutex, which is not recursive, so locking twice would
    // deadlock.
    const QVariant v = value(key);
    return v.isValid() ? v.toString() : fallback;
}

qint64 Settings::integer(const QString &key, qint64 fallback)
{
    bool ok = false;
    const qint64 n = value(key).toLongLong(&ok);
    // A missing key and text that is no number, such as "12abc", both give the fallback.
    return ok ? n : fallback;
}

bool Settings::boolean(const QString &key, bool fallback)
{
    const QVariant v = value(key);
    return v.isValid() ? v.toBool() : fallback;
}

bool Settings::contains(const QString &key)
{
    QMutexLocker lock(&mutex());
    return store().contains(key);
}

void Settings::setValue(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&mutex());
    store().setValue(key, value);
    store().sync();
}

void Settings::remove(const QString &key)
{
    QMutexLocker lock(&mutex());
    store().remove(key);
    store().sync();
}

void Settings::clear()
{
    QMutexLocker lock(&mutex());
    store().clear();
    store().sync();
}

void Settings::sync()
{
    QMutexLocker lock(&mutex());
    store().sync();
}
