/*
 * Implements file, event-loop and PATH helpers that hold no state beyond the PATH value a
 * PathGuard keeps.
 */
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QVERIFY returns from this function alone: the test is marked failed, but the caller runs on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat st {};
    // The mask drops the file type and the set-id and sticky bits, so a plain 0600 file gives
    // 0600; stat() follows a symbolic link to its target.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void drainEvents()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

PathGuard::PathGuard(const QByteArray &path)
    : m_old(qgetenv("PATH"))
{
    qputenv("PATH", path);
}

PathGuard::~PathGuard() { qputenv("PATH", m_old); }
