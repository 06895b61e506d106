#include "PrivatePulseAudio.h"
#include "TestWav.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <cmath>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

PrivatePulseAudio::~PrivatePulseAudio() { stop(); }

QString PrivatePulseAudio::executable() { return QStandardPaths::findExecutable(QStringLiteral("pulseaudio")); }

bool PrivatePulseAudio::start(QString *error, Microphone microphone)
{
    const QString pulseaudio = executable();
    if (pulseaudio.isEmpty() || !m_runtime.isValid()) {
        *error = pulseaudio.isEmpty() ? QStringLiteral("pulseaudio is not installed")
                                      : QStringLiteral("no runtime folder: ") + m_runtime.errorString();
        return false;
    }
    const QString socket = m_runtime.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_runtime.path());
    env.insert(QStringLiteral("HOME"), m_runtime.path());
    m_server.setProcessEnvironment(env);
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QString source = QStringLiteral("module-sine-source rate=48000 frequency=440");
    if (microphone == Microphone::beeps) {
        const QString fifo = m_runtime.filePath(QStringLiteral("microphone"));
        source = QStringLiteral("module-pipe-source source_name=microphone format=s16le rate=48000 channels=1 file=")
               + fifo;
    } else if (microphone == Microphone::silence) {
        source = QStringLiteral("module-null-source source_name=microphone rate=48000");
    }
    m_server.start(pulseaudio,
                   {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit"),
                    QStringLiteral("--log-target=stderr"), QStringLiteral("-L"), QStringLiteral("module-null-sink"),
                    QStringLiteral("-L"), source, QStringLiteral("-L"),
                    QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    if (!m_server.waitForStarted(5000)) {
        *error = m_server.errorString();
        return false;
    }
    const bool settled = QTest::qWaitFor(
        [&] { return QFileInfo::exists(socket) || m_server.state() == QProcess::NotRunning; }, 10000);
    if (m_server.state() != QProcess::Running) {
        *error = QString::fromLocal8Bit(m_server.readAll());
        return false;
    }
    if (!settled) {
        *error = QStringLiteral("the sound server did not open its socket");
        return false;
    }
    if (microphone == Microphone::beeps) {
        // The pipe source made its FIFO before the server opened its socket.
        const QString fifo = m_runtime.filePath(QStringLiteral("microphone"));
        // The pipe source takes whatever is written as soon as it comes, so
        // the writes keep the microphone's pace.
        m_beepsStart = std::chrono::steady_clock::now();
        m_feeder = std::thread([this, path = QFile::encodeName(fifo), start = m_beepsStart] {
            // A server that has gone makes the write fail instead of ending the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            const int fd = ::open(path.constData(), O_WRONLY);
            if (fd < 0)
                return;
            // Room for a piece of seconds in one write; without it such a
            // piece reaches the server in the pipe's own smaller ones.
            (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
            constexpr int rate = 48000;
            qint64 written = 0;
            while (!m_stopFeeding) {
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
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    return true;
}

void PrivatePulseAudio::stop()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(3000)) {
            m_server.kill();
            m_server.waitForFinished(3000);
        }
    }
    if (m_feeder.joinable()) {
        m_stopFeeding = true;
        // A writer still opening the FIFO (the server never read it) is let go.
        const int fd = ::open(QFile::encodeName(m_runtime.filePath(QStringLiteral("microphone"))).constData(),
                              O_RDONLY | O_NONBLOCK);
        m_feeder.join();
        if (fd >= 0)
            ::close(fd);
    }
}
