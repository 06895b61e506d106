#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

// A fresh HOME with its own XDG folders for one test case; the previous
// environment comes back when it goes out of scope. Settings keep one file per
// process, so the fixture also clears them.
class TestHome {
public:
    TestHome();
    ~TestHome();
    QString path() const { return m_dir.path(); }
    QString file(const QString &relative) const { return m_dir.filePath(relative); }

private:
    void set(const char *name, const QString &value);
    QTemporaryDir m_dir;
    QHash<QByteArray, QByteArray> m_saved;
};

// Writes an executable shell script and returns its path.
class FakeExecutable {
public:
    static QString write(const QString &dir, const QString &name, const QByteArray &scriptBody);
};
