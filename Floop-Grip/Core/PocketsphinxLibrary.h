#pragma once
#include <QString>

// pocketsphinx, loaded the first time the program decodes speech rather than
// at start. With sphinxbase and the numeric libraries they need (BLAS,
// LAPACK, the Fortran and OpenMP run-times) they are half a dozen shared
// objects that a run which never transcribes would otherwise load and
// relocate. fg_core does not link them: PocketsphinxLibrary.cpp defines every
// pocketsphinx function the program uses as a forward to the function of the
// loaded library, so the code that uses it is written as if it were linked.
class PocketsphinxLibrary {
public:
    // Loads the library once, from any thread; false when it cannot be loaded
    // (`error` says why).
    static bool load(QString *error = nullptr);
    // Whether it has been loaded (nothing is loaded by asking).
    static bool isLoaded();
    // The function `name`, loading the library first. A missing library or
    // function ends the program with a message: pocketsphinx is a dependency
    // of the program, not an option.
    template <typename Function>
    static Function function(const char *name)
    {
        return reinterpret_cast<Function>(address(name));
    }

private:
    static void *address(const char *name);
};
