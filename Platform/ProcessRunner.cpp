#include "ProcessRunner.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QProcess>

namespace {
constexpr int startTimeoutMs() { return 10000; }

// Fires once a child has started or failed to start. QProcess's own state
// signals carry a private tag argument: awaited directly, the waiting side
// would be handed that tag from an argument list that does not hold it.
class StartNotice : public QObject {
    Q_OBJECT
public:
    explicit StartNotice(QProcess &process)
    {
        connect(&process, &QProcess::started, this, &StartNotice::settled);
        connect(&process, &QProcess::errorOccurred, this, [this] { emit settled(); });
    }
signals:
    void settled();
};

void prepare(QProcess &p, const ProcessSpec &spec)
{
    p.setProcessChannelMode(spec.mergeErrorOutput ? QProcess::MergedChannels : QProcess::SeparateChannels);
    p.setProcessEnvironment(spec.environment);
    if (!spec.workingDirectory.isEmpty())
        p.setWorkingDirectory(spec.workingDirectory);
    p.setProgram(spec.program);
    p.setArguments(spec.arguments);
}

void finish(QProcess &p, ProcessResult &r, bool finished)
{
    if (!finished) {
        r.timedOut = true;
        p.kill();
        p.waitForFinished(2000);
    }
    r.output += p.readAllStandardOutput();
    // With merged channels there is no separate error stream: asking for it only warns.
    if (p.processChannelMode() != QProcess::MergedChannels)
        r.errorOutput += p.readAllStandardError();
    r.crashed = !r.timedOut && p.exitStatus() == QProcess::CrashExit;
    r.exitCode = r.timedOut ? -1 : p.exitCode();
}
} // namespace

ProcessResult ProcessRunner::run(const ProcessSpec &spec)
{
    ProcessResult r;
    QProcess p;
    prepare(p, spec);
    p.start();
    if (!p.waitForStarted(startTimeoutMs())) {
        r.errorString = p.errorString();
        return r;
    }
    r.started = true;
    if (!spec.standardInput.isEmpty())
        p.write(spec.standardInput);
    p.closeWriteChannel();
    finish(p, r, p.waitForFinished(spec.timeoutMs));
    return r;
}

ProcessResult ProcessRunner::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = arguments;
    spec.timeoutMs = timeoutMs;
    return run(spec);
}

QCoro::Task<ProcessResult> ProcessRunner::runAsync(ProcessSpec spec)
{
    ProcessResult r;
    QProcess p;
    prepare(p, spec);
    // Waits for the start or the failure to start, whichever comes first: a file
    // that cannot be executed must not hold the caller for the whole start time-out.
    // Awaited tasks are named locals: GCC 12 may destroy a temporary inside a
    // co_await expression twice.
    bool started = false;
    const auto onStarted = QObject::connect(&p, &QProcess::started, &p, [&started] { started = true; });
    StartNotice notice(p);
    p.start();
    if (p.state() == QProcess::Starting) {
        auto settled = qCoro(&notice, &StartNotice::settled, std::chrono::milliseconds(startTimeoutMs()));
        co_await settled;
    }
    QObject::disconnect(onStarted);
    started = started || p.state() == QProcess::Running;
    if (!started) {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(2000);
        }
        r.errorString = p.errorString();
        co_return r;
    }
    r.started = true;
    if (!spec.standardInput.isEmpty())
        p.write(spec.standardInput);
    p.closeWriteChannel();
    bool finished = p.state() == QProcess::NotRunning; // a quick child may be done already
    if (!finished) {
        auto waiter = qCoro(p);
        QCoro::Task<bool> finishing = waiter.waitForFinished(spec.timeoutMs);
        finished = co_await finishing;
    }
    finish(p, r, finished);
    co_return r;
}

#include "ProcessRunner.moc"
