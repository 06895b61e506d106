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
        qint64 supervisorStart = 0; // the process's start time (clock ticks after boot)
        qint64 job = 0;             // 0 while the job is not running
        qint64 jobStart = 0;
        int lastExitStatus = 0;
        QString plist;
        bool operator==(const State &) const = default;
    };

    static QString folder();
    static QString lockPath(const QString &label);
    static QString pidPath(const QString &label);

    // True while a supervisor holds the job's lock.
    static bool isLoaded(const QString &label);
    // Takes the job's lock for the life of the process (close-on-exec, so a job
    // never inherits it). -1 when another supervisor holds it.
    static int acquire(const QString &label);

    // One "key=value" line per field, in a fixed order, text values percent-encoded:
    // no value can add or repeat a line. A file that is not exactly this form reads as nothing.
    static QByteArray encode(const State &state);
    static std::optional<State> decode(const QByteArray &bytes);
    static bool write(const QString &label, const State &state);
    static std::optional<State> read(const QString &label);
    static void remove(const QString &label);
    static QStringList loadedLabels();

    // When the process started, from /proc (clock ticks after boot); -1 when there is none.
    static qint64 startTime(qint64 pid);
    // Whether pid is still the process that started at `start`; never true for pid <= 1.
    static bool isSameProcess(qint64 pid, qint64 start);
    // Ends what is left of a job whose supervisor is gone: the job itself when it is
    // still the recorded process, and every process of ours in its process group that
    // started no earlier than it. SIGTERM, then SIGKILL after graceMs. Returns how
    // many processes it found.
    static int stopLeftovers(const State &state, int graceMs);
};
