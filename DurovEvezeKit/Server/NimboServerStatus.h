/*
 * Models the server's condition as a value built through static factories, of which only running()
 * fills in the dispatch count and counters. There are no setters, so a holder moves to a new state
 * by assigning a whole new status and can compare it with the old one to detect a change.
 */
#pragma once
#include "NimboStats.h"

// The local agent server's state as last seen.
class NimboServerStatus {
public:
    enum class Case { unknown, running, stopped };

    NimboServerStatus() = default;
    static NimboServerStatus running(qint64 activeDispatches, const NimboStats &stats)
    {
        NimboServerStatus s;
        s.m_case = Case::running;
        s.m_activeDispatches = activeDispatches;
        s.m_stats = stats;
        return s;
    }
    static NimboServerStatus unknown() { return {}; }
    static NimboServerStatus stopped()
    {
        NimboServerStatus s;
        s.m_case = Case::stopped;
        return s;
    }

    Case kind() const { return m_case; }
    bool isRunning() const { return m_case == Case::running; }
    // Payload of `running`; zero otherwise.
    qint64 activeDispatches() const { return m_activeDispatches; }
    NimboStats stats() const { return m_stats; }

    bool operator==(const NimboServerStatus &o) const
    {
        if (m_case != o.m_case)
            return false;
        // Two stopped or two unknown statuses are equal without looking at the payload; two
        // running ones differ as soon as one counter differs.
        return m_case != Case::running
            || (m_activeDispatches == o.m_activeDispatches && m_stats == o.m_stats);
    }

private:
    Case m_case = Case::unknown;
    qint64 m_activeDispatches = 0;
    NimboStats m_stats;
};
