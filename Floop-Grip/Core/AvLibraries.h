#pragma once
#include <QString>

// FFmpeg's libraries, loaded the first time the program calls FFmpeg rather
// than at start. With the codec libraries they depend on they are over a
// hundred shared objects, which a run that never touches a video would
// otherwise load, relocate and keep in memory. fg_core does not link them:
// AvLibraries.cpp defines every FFmpeg function the program uses as a forward
// to the function of the loaded library, so the code that uses FFmpeg is
// written as if it were linked.
class AvLibraries {
public:
    // Loads the libraries once, from any thread; false when one cannot be
    // loaded (`error` says which and why).
    static bool load(QString *error = nullptr);
    // Whether they have been loaded (nothing is loaded by asking).
    static bool isLoaded();
    // The FFmpeg function `name`, loading the libraries first. A missing
    // library or function ends the program with a message: FFmpeg is a
    // dependency of the program, not an option.
    template <typename Function>
    static Function function(const char *name)
    {
        return reinterpret_cast<Function>(address(name));
    }

private:
    static void *address(const char *name);
};
