#pragma once
#include <QString>

// libcurl, loaded the first time the program calls it rather than at start.
// With the TLS, Kerberos, LDAP and SSH libraries it pulls in it is about
// twenty shared objects, some of which set themselves up when loaded; the
// HTTP engine loads it on its own thread, so the first window never waits
// for it. fg_platform does not link it: CurlLibrary.cpp defines every libcurl
// function the program uses as a forward to the function of the loaded
// library, so the code that uses libcurl is written as if it were linked.
class CurlLibrary {
public:
    // Loads the library once, from any thread; false when it cannot be loaded
    // (`error` says why).
    static bool load(QString *error = nullptr);
    // Whether it has been loaded (nothing is loaded by asking).
    static bool isLoaded();
    // The libcurl function `name`, loading the library first. A missing
    // library or function ends the program with a message: libcurl is a
    // dependency of the program, not an option.
    template <typename Function>
    static Function function(const char *name)
    {
        return reinterpret_cast<Function>(address(name));
    }

private:
    static void *address(const char *name);
};
