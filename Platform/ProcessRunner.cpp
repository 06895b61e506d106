#include "ProcessRunner.h"

#include <QCoro/QCoroProcess>
#include <QProcess>

namespace {
void prepare(QProcess &p, const ProcessSpec &spec)
{
    p.setProcessChannelMode(QProcess::MergedChannels);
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
    r.output += p.readAll();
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
    if (!p.waitForStarted(10000)) {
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
    // Awaited tasks are named locals: GCC 12 may destroy a temporary inside a
    // co_await expression twice.
    auto waiter = qCoro(p);
    QCoro::Task<bool> starting = waiter.start();
    const bool started = co_await starting;
    if (!started) {
        r.errorString = p.errorString();
        co_return r;
    }
    r.started = true;
    if (!spec.standardInput.isEmpty())
        p.write(spec.standardInput);
    p.closeWriteChannel();
    QCoro::Task<bool> finishing = waiter.waitForFinished(spec.timeoutMs);
    const bool finished = co_await finishing;
    finish(p, r, finished);
    co_return r;
}
