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
    // Starts `self` (this tool) as a detached supervisor for the property list.
    // Its standard streams go to /dev/null, so callers reading our output see EOF.
    static bool spawnDetached(const QString &self, const QString &plistPath);

    // The supervisor's main loop; returns the process exit status.
    static int run(const QString &plistPath);

private:
    explicit JobSupervisor(LaunchJob job, QString plistPath);
    int loop();
    pid_t start();
    void publish();
    void stopJob();

    LaunchJob m_job;
    QString m_plist;
    pid_t m_pid = 0;
    int m_lastExitStatus = 0;
    qint64 m_lastStartMs = 0;
    qint64 m_restartAtMs = -1; // -1: no restart pending
};
