/*
 * Runs shell loops that spin without end, kept in m_loops, can tie them all to one processor, and
 * ends them in stop(). Pinning reaches only the loops already started, so start() comes first.
 */
#include "BusyLoops.h"

#include <sched.h>

bool BusyLoops::start(int count)
{
    while (int(m_loops.size()) < count) {
        auto loop = std::make_unique<QProcess>();
        loop->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
        // A loaded machine may take seconds to start one.
        if (!loop->waitForStarted(10000))
            return false;
        // Kept only once it runs; after a false return the earlier loops stay here for stop() to
        // end.
        m_loops.push_back(std::move(loop));
    }
    return true;
}

int BusyLoops::pinToOneCpu()
{
    cpu_set_t mine;
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0)
        return -1;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine))
        ++cpu;
    if (cpu == CPU_SETSIZE)
        return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (const auto &loop : m_loops) {
        const qint64 pid = loop->processId();
        // A process that is not running has the id 0, which sched_setaffinity() takes as the
        // caller itself.
        if (pid <= 1 || ::sched_setaffinity(pid_t(pid), sizeof one, &one) != 0)
            return -1;
    }
    return cpu;
}

void BusyLoops::stop()
{
    for (auto &loop : m_loops) {
        loop->kill(); // our own loop, by its QProcess
        loop->waitForFinished(5000);
    }
    m_loops.clear();
}
