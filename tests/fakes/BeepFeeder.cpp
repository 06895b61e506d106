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
    m_start = std::chrono::steady_clock::now().time_since_epoch().count();
    m_writer = std::thread([this, path = QFile::encodeName(fifo)] {
        // A server that has gone makes the write fail instead of ending the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
            std::this_thread::sleep_until(start + std::chrono::microseconds((written + count) * 1000000 / rate));
            const QByteArray piece = beepSamples(written, count, rate);
            if (::write(fd, piece.constData(), size_t(piece.size())) < 0)
                break;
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
