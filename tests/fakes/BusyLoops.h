#pragma once
#include <QProcess>
#include <memory>
#include <vector>

// Processes that keep a core busy each, as a loaded machine's other work
// does, for as long as this lives or until stop(). Each is started by this
// object and ended by its own QProcess (its own pid), never by name.
class BusyLoops {
public:
    BusyLoops() = default;
    explicit BusyLoops(int count) { start(count); }
    ~BusyLoops() { stop(); }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;

    // Starts loops until `count` run; false when one did not start.
    bool start(int count);
    // Keeps every loop on one processor: the first this process may use.
    // Returns that processor, or -1.
    int pinToOneCpu();
    void stop();
    int size() const { return int(m_loops.size()); }
    qint64 pid(int i) const { return m_loops.at(i)->processId(); }

private:
    std::vector<std::unique_ptr<QProcess>> m_loops;
};
