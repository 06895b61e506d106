// Linked into the benchmarks that run the program's code in their own
// process. That code keeps files under the temporary folder and the runtime
// folder, and with neither named (a root shell, a CI job) it would fall back to
// fixed names under /tmp shared by every run. A run not told where they are
// gets both in a folder of its own, removed when it ends; the processes it
// starts inherit them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool named(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

class OwnFolders {
public:
    OwnFolders()
    {
        const bool tmp = !named("TMPDIR");
        const bool runtime = !named("XDG_RUNTIME_DIR");
        if (!tmp && !runtime)
            return;
        std::string root = "/tmp/fg-bench-XXXXXX";
        if (!::mkdtemp(root.data()))
            return;
        m_root = root;
        m_owner = ::getpid();
        if (tmp && ::mkdir((root + "/tmp").c_str(), 0700) == 0)
            ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        if (runtime && ::mkdir((root + "/runtime").c_str(), 0700) == 0)
            ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    }
    ~OwnFolders()
    {
        // A forked child that exits without exec is not the run that made it.
        if (m_root.empty() || ::getpid() != m_owner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    std::string m_root;
    pid_t m_owner = 0;
};

const OwnFolders ownFolders;

} // namespace
