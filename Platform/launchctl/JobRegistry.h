#pragma once
#include <QString>
#include <QStringList>
#include <optional>

// Per-user record of loaded jobs in the private runtime folder: "<label>.lock",
// held by a job's supervisor for as long as it lives, and "<label>.pid".
class JobRegistry {
public:
    struct State {
        qint64 supervisor = 0;
        qint64 job = 0; // 0 while the job is not running
        int lastExitStatus = 0;
        QString plist;
    };

    static QString folder();
    static QString lockPath(const QString &label);
    static QString pidPath(const QString &label);

    // True while a supervisor holds the job's lock.
    static bool isLoaded(const QString &label);
    // Takes the job's lock for the life of the process (close-on-exec, so a job
    // never inherits it). -1 when another supervisor holds it.
    static int acquire(const QString &label);

    static bool write(const QString &label, const State &state);
    static std::optional<State> read(const QString &label);
    static void remove(const QString &label);
    static QStringList loadedLabels();
};
