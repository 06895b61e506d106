#pragma once
#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

// A beeping microphone's sound (beepSamples(), TestWav.h) written into a FIFO
// that a sound server reads as a source, at the pace of the clock: in pieces
// of pieceMs, each as soon as its last sample is due (a device hands over a
// fragment once it is full). Where the process may (as root), the writer runs
// at a real-time priority, as a device's own clock does: a busy machine then
// delays what the pages make of the sound, never the sound itself.
class BeepFeeder {
public:
    ~BeepFeeder();
    // Starts writing on a thread of its own; the first sample is due once the
    // server has opened the FIFO.
    void start(const QString &fifo);
    // Stops the writer, also one still waiting for the server to open the FIFO.
    void stop();
    // 20 ms unless set; may change while it runs.
    void setPieceMs(int ms) { m_pieceMs = ms; }
    // The microphone hands over nothing for `ms` from now on: the sound due
    // meanwhile never comes, and what follows comes at its own time.
    void holdBack(int ms) { m_holdBackMs = ms; }
    // The piece holding the next beep reaches the server `ms` late, as from a
    // writer the machine kept waiting; what follows comes at once after it,
    // catching up, and then at its own time.
    void delayNextBeep(int ms) { m_delayBeepMs = ms; }
    // The latest a piece has been written after it was due, so far.
    double worstLateSeconds() const { return m_worstLateUs.load() / 1e6; }
    // How late the piece holding the beep of whole second `second` (after
    // beepsStart()) reached the server: that beep came that much after its
    // second. 0 for a beep not written (yet).
    double lateSecondsAt(long long second) const;
    // When the first sample was due: a beep starts at every whole second after it.
    std::chrono::steady_clock::time_point beepsStart() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_start.load()));
    }

private:
    std::thread m_writer;
    QString m_fifo;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pieceMs{20};
    std::atomic<int> m_holdBackMs{0};
    std::atomic<int> m_delayBeepMs{0};
    std::atomic<std::chrono::steady_clock::rep> m_start{0};
    std::atomic<long long> m_worstLateUs{0};
    mutable std::mutex m_lateMutex;
    std::map<long long, double> m_beepLate;
};
