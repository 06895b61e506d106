#pragma once
#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs work that reads bytes from outside in a child process whose address
// space may grow only `bound` bytes past what it holds at the start: a crash,
// or an allocation past the bound, ends the child and not the test.
namespace BoundedChild {

// The child's exit status for an allocation past the bound.
constexpr int overBound = 4;

// `work`'s result, `overBound`, or minus the signal that ended the child.
inline int run(const std::function<int()> &work, rlim_t bound)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1000;
    if (pid == 0) {
        // The test framework's crash handler would report for the parent.
        for (const int fatal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL})
            ::signal(fatal, SIG_DFL);
        qint64 held = 0;
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("VmSize:"))
                    held = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
        const rlimit limit{rlim_t(held) + bound, rlim_t(held) + bound};
        ::setrlimit(RLIMIT_AS, &limit);
        int code = overBound;
        try {
            code = work();
        } catch (...) {
            // An allocation past the bound.
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

} // namespace BoundedChild
