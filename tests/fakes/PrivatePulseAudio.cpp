/*
 * Runs a PulseAudio server with a null sink and one chosen source in a temporary folder, and
 * points PULSE_SERVER at its socket. start() launches the server, waits for the socket and then,
 * for the beeping microphone, starts the feeder on the FIFO the server made. stop() ends the
 * server before the feeder.
 */
#include "PrivatePulseAudio.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>
#include <csignal>
#include <sys/prctl.h>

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
    // Both point into the temporary folder, so the server's runtime files and what it looks up
    // under HOME stay apart from the user's own.
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_runtime.path());
    env.insert(QStringLiteral("HOME"), m_runtime.path());
    m_server.setProcessEnvironment(env);
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child between fork and exec; the setting outlasts the exec, so the kernel kills
    // the server when its parent dies, even without a destructor run.
    m_server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QString source = QStringLiteral("module-sine-source rate=48000 frequency=440");
    if (microphone == Microphone::beeps) {
        const QString fifo = m_runtime.filePath(QStringLiteral("microphone"));
        source = QStringLiteral("module-pipe-source source_name=microphone format=s16le rate=48000 channels=1 file=")
               + fifo;
    } else if (microphone == Microphone::silence) {
        source = QStringLiteral("module-null-source source_name=microphone rate=48000");
    }
    // -n skips the default script, so the server starts with the modules given by -L. They load in
    // order and the socket module is last: once the socket shows, the sink and the source exist.
    // An idle time of -1 keeps the server up without clients.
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
    // An exit settles the wait too, so this comes first and reports the server's merged output.
    if (m_server.state() != QProcess::Running) {
        *error = QString::fromLocal8Bit(m_server.readAll());
        return false;
    }
    if (!settled) {
        *error = QStringLiteral("the sound server did not open its socket");
        return false;
    }
    // The pipe source made its FIFO before the server opened its socket.
    if (microphone == Microphone::beeps)
        m_feeder.start(m_runtime.filePath(QStringLiteral("microphone")));
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    return true;
}

void PrivatePulseAudio::stop()
{
    // Nothing to end after a failed launch or an earlier stop(). Otherwise the server gets 3 s to
    // leave by itself before it is killed.
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(3000)) {
            m_server.kill();
            m_server.waitForFinished(3000);
        }
    }
    m_feeder.stop();
}
