#pragma once
// The GUI thread's longest stall, seen from inside: a heartbeat timer on the
// GUI thread notes the longest time between two of its beats. The gap is
// counted whole (the heartbeat's own interval is not taken off), so a figure
// never reads better than what a user waited for.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

class StallWatch : public QObject {
public:
    static constexpr int heartbeatMs = 5;

    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(heartbeatMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { beat(); });
    }

    void start()
    {
        m_longestMs = 0;
        m_over = 0;
        m_since.start();
        m_timer.start();
    }
    // Counts the time since the last beat too, so a stall still going on is seen.
    void stop()
    {
        if (!m_timer.isActive())
            return;
        beat();
        m_timer.stop();
    }
    qint64 longestMs() const { return m_longestMs; }
    // Gaps longer than the threshold given to setThreshold().
    int stallsOver() const { return m_over; }
    void setThreshold(int ms) { m_threshold = ms; }

private:
    void beat()
    {
        const qint64 gap = m_since.restart();
        m_longestMs = std::max(m_longestMs, gap);
        if (gap > m_threshold)
            ++m_over;
        // FG_STALL_LOG=<ms> prints each gap longer than that with its monotonic
        // end time, to line up with a profile taken with `perf record -k mono`
        // or with scheduler events.
        static const int logOver = qEnvironmentVariableIsSet("FG_STALL_LOG")
            ? qEnvironmentVariableIntValue("FG_STALL_LOG") : INT_MAX;
        if (gap > logOver) {
            timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(stderr, "stall %lld ms ending at %lld.%06lld\n", static_cast<long long>(gap),
                         static_cast<long long>(now.tv_sec), static_cast<long long>(now.tv_nsec / 1000));
        }
    }

    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longestMs = 0;
    int m_over = 0;
    int m_threshold = INT_MAX;
};
