#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

// Small file and event-loop steps the file-heavy tests share.

// Writes `bytes` to `path`, making its folder; a failure fails the test.
void writeFile(const QString &path, const QByteArray &bytes);

// The whole file, or nothing when it cannot be read.
QByteArray readFile(const QString &path);

// The permission bits of `path`, or -1 when it does not exist.
int modeOf(const QString &path);

// The names in a folder, hidden ones too, sorted.
QStringList entries(const QString &dir);

// Lets queued calls and posted events run.
void drainEvents();

// PATH for one test, restored when it goes out of scope.
class PathGuard {
public:
    explicit PathGuard(const QByteArray &path);
    ~PathGuard();
    PathGuard(const PathGuard &) = delete;
    PathGuard &operator=(const PathGuard &) = delete;

private:
    QByteArray m_old;
};
