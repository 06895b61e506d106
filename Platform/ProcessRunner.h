#pragma once
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    bool crashed = false;
    int exitCode = -1;
    QByteArray output;   // standard output and standard error, merged, read whole
    QByteArray errorOutput; // standard error, when mergeErrorOutput is off
    QString errorString; // why it could not start, when it did not
    bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

struct ProcessSpec {
    QString program;
    QStringList arguments;
    int timeoutMs = 30000;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString workingDirectory;
    QByteArray standardInput;
    // When false, `output` holds standard output alone (for output that is parsed).
    bool mergeErrorOutput = true;
};

// Runs an executable with an argument list (never through a shell).
class ProcessRunner {
public:
    // Blocks the calling thread until exit or time-out (then the child is killed).
    static ProcessResult run(const ProcessSpec &spec);
    static ProcessResult run(const QString &program, const QStringList &arguments, int timeoutMs = 30000);
    // Same, without blocking the event loop.
    static QCoro::Task<ProcessResult> runAsync(ProcessSpec spec);
};
