#include "BeepFeeder.h"
#include "TestWav.h"

#include <QFile>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

BeepFeeder::~BeepFeeder() { stop(); }

void BeepFeeder::start(const QString &fifo)
{
    m_fifo = fifo;
    m_stop = false;
    m_worstLateUs = 0;
    {
        const std::lock_guard lock(m_lateMutex);
        m_beepLate.clear();
    }
    m_start = std::chrono::steady_clock::now().time_since_epoch().count();
    m_writer = std::thread([this, path = QFile::encodeName(fifo)] {
        // A server that has gone makes the write fail instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // A microphone's clock does not wait for the processor: where it is
        // allowed, the writer goes before the machine's other work.
        sched_param realTime{};
        realTime.sched_priority = 20;
        (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
        const int fd = ::open(path.constData(), O_WRONLY);
        if (fd < 0)
            return;
        // Room for a piece of seconds in one write; without it such a piece
        // reaches the server in the pipe's own smaller ones.
        (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        // Nothing piles up before the server reads.
        const auto start = std::chrono::steady_clock::now();
        m_start = start.time_since_epoch().count();
        constexpr int rate = 48000;
        qint64 written = 0;
        while (!m_stop) {
            if (const int held = m_holdBackMs.exchange(0); held > 0) {
                // Due from the last piece written on, never written.
                written += qint64(rate) * held / 1000;
                continue;
            }
            const int count = rate * std::max(1, m_pieceMs.load()) / 1000;
            const auto due = start + std::chrono::microseconds((written + count) * 1000000 / rate);
            std::this_thread::sleep_until(due);
            const bool holdsBeep = (written + rate - 1) / rate * rate < written + count;
            if (holdsBeep && m_delayBeepMs.load() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayBeepMs.exchange(0)));
            const QByteArray piece = beepSamples(written, count, rate);
            if (::write(fd, piece.constData(), size_t(piece.size())) < 0)
                break;
            const long long late =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due).count();
            if (late > m_worstLateUs.load())
                m_worstLateUs = late;
            // The beeps that begin in this piece.
            for (qint64 second = (written + rate - 1) / rate; second * rate < written + count; ++second) {
                const std::lock_guard lock(m_lateMutex);
                m_beepLate[second] = late / 1e6;
            }
            written += count;
        }
        ::close(fd);
    });
}

void BeepFeeder::stop()
{
    if (!m_writer.joinable())
        return;
    m_stop = true;
    // A writer still opening the FIFO (the server never read it) is let go.
    const int fd = ::open(QFile::encodeName(m_fifo).constData(), O_RDONLY | O_NONBLOCK);
    m_writer.join();
    if (fd >= 0)
        ::close(fd);
}

double BeepFeeder::lateSecondsAt(long long second) const
{
    const std::lock_guard lock(m_lateMutex);
    const auto it = m_beepLate.find(second);
    return it == m_beepLate.end() ? 0 : it->second;
}
