#pragma once
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>

// A server or daemon a fixture starts for its test: it dies with the test
// process even when the test crashes, and it is ended through its own
// QProcess (its own pid), asked first, killed if it does not go.
namespace HelperProcess {
inline constexpr int endGraceMs = 3000;

inline void dieWithTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

inline void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(endGraceMs)) {
        process.kill();
        process.waitForFinished(endGraceMs);
    }
}
} // namespace HelperProcess
