#pragma once
#include <QString>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <vector>

// Shared libraries loaded the first time the program calls one of their
// functions rather than at start. The code that owns a set does not link it:
// it defines every function of the set the program uses as a forward to the
// loaded library's function (FG_LAZY_FORWARD), so the code that calls them is
// written as if they were linked.
class LazyLibrary {
public:
    // `what` names the set in messages; `files` are run-time names, each
    // after the ones it needs.
    LazyLibrary(const char *what, std::initializer_list<const char *> files);
    LazyLibrary(const LazyLibrary &) = delete;
    LazyLibrary &operator=(const LazyLibrary &) = delete;

    // Loads the set once, from any thread; false when a library cannot be
    // loaded (`error` says which and why).
    bool load(QString *error = nullptr);
    // Whether it has been loaded (nothing is loaded by asking).
    bool isLoaded() const { return m_loaded; }
    // The function `name`, loading the set first. A missing library or
    // function ends the program with a message: the set is a dependency of
    // the program, not an option.
    template <typename Function>
    Function function(const char *name)
    {
        return reinterpret_cast<Function>(address(name));
    }
    // Ends the program with `message`, after the set's name.
    [[noreturn]] void fail(const QString &message) const;

private:
    void *address(const char *name);
    void loadAll();

    const char *m_what;
    std::vector<const char *> m_files;
    std::once_flag m_once;
    std::atomic<bool> m_loaded{false};
    std::vector<void *> m_handles; // the last loaded first: each sees the ones it needs
    QString m_error;
};

// Defines the library function `name` (as its header declares it) as a
// forward to the same function of `library` once loaded. Hidden, so it stands
// in for the library only inside this program: a library the program loads
// never binds to it.
#define FG_LAZY_FORWARD(library, ret, name, params, args)                                                           \
    extern "C" __attribute__((visibility("hidden"))) ret name params                                                 \
    {                                                                                                                \
        static const auto real = (library).function<decltype(&::name)>(#name);                                     \
        return real args;                                                                                            \
    }
