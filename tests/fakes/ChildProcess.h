#pragma once
#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <csignal>
#include <sys/prctl.h>

// A program a test starts (the program itself, its driver, a tray host): its
// output (both channels) is kept as it arrives, it dies with the test process
// whatever happens to the test, and it is signalled only by its own pid.
class ChildProcess {
public:
    ChildProcess()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_output += m_process.readAll(); });
    }
    ~ChildProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill(); // our own child, by its QProcess
            m_process.waitForFinished(5000);
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool start(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(program, args);
        return m_process.waitForStarted(10000);
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    bool says(const QByteArray &text) const { return m_output.contains(text); }
    QByteArray output() const { return m_output; }
    // One line on its standard input.
    void write(const QByteArray &line) { m_process.write(line + '\n'); }
    QProcess &process() { return m_process; }
    void signal(int sig)
    {
        const qint64 pid = m_process.processId();
        if (pid > 1)
            ::kill(pid_t(pid), sig);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};
