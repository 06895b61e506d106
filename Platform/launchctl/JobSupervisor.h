#pragma once
#include "LaunchJob.h"

#include <QString>
#include <sys/types.h>

// Runs one job for as long as it is loaded: starts it, restarts it as its
// KeepAlive says (never twice within ThrottleInterval), and stops it with its
// whole process group on SIGTERM. Lives in a session of its own, so it and the
// job outlive whoever loaded them.
class JobSupervisor {
public:
    // What a new supervisor reports to whoever started it, once, through a pipe.
    enum class Report : char { ready = 'r', alreadyLoaded = 'a', failed = 'x' };

    // Starts `self` (this tool) as a detached supervisor for the property list and
    // waits for its report: ready once it holds the job's lock, has published its
    // state and started a RunAtLoad job. A supervisor that dies first reports failed.
    // Its standard streams go to /dev/null, so callers reading our output see EOF.
    static Report spawnDetached(const QString &self, const QString &plistPath);

    // The supervisor's main loop; returns the process exit status. reportFd < 0: nobody listens.
    static int run(const QString &plistPath, int reportFd = -1);

private:
    explicit JobSupervisor(LaunchJob job, QString plistPath);
    int loop(int reportFd);
    pid_t start();
    void publish();
    void stopJob();

    LaunchJob m_job;
    QString m_plist;
    pid_t m_pid = 0;
    qint64 m_pidStart = 0;
    int m_lastExitStatus = 0;
    qint64 m_lastStartMs = 0;
    qint64 m_restartAtMs = -1; // -1: no restart pending
};
