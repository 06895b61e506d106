/*
 * Moves HOME and the XDG folders into a temporary folder for the object's life, and writes shell
 * scripts that stand in for programs. set() saves a variable's old value before replacing it, and
 * the destructor puts the saved values back after clearing the settings.
 */
#include "TestHome.h"

#include "Settings.h"

#include <QDir>
#include <QFile>

TestHome::TestHome()
{
    set("HOME", m_dir.filePath(QStringLiteral("home")));
    set("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
    set("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")));
    set("XDG_RUNTIME_DIR", m_dir.filePath(QStringLiteral("runtime")));
    for (const char *d : {"home", "data", "cache", "runtime"})
        QDir().mkpath(m_dir.filePath(QString::fromLatin1(d)));
    // The XDG rules want the runtime folder open to its owner alone, mode 0700.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Settings::clear();
}

TestHome::~TestHome()
{
    // Cleared while the variables still point into the temporary folder, before the loop restores
    // them.
    Settings::clear();
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        // A null value stands for a variable that was not set, which is removed again and not left
        // behind as an empty one.
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
}

void TestHome::set(const char *name, const QString &value)
{
    m_saved.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
    qputenv(name, QFile::encodeName(value));
}

QString FakeExecutable::write(const QString &dir, const QString &name, const QByteArray &scriptBody)
{
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // The interpreter line is added here, so scriptBody holds just the commands.
        f.write("#!/bin/sh\n");
        f.write(scriptBody);
        f.close();
    }
    // Mode 0750: without the execute bit neither a PATH search nor exec takes the script for a
    // program.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    return path;
}
