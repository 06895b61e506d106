#pragma once
#include <functional>

class AppDelegate;

// The program from start to end: one running copy per user, the web engine's
// sandbox decision, the delegate and its launch, the event loop.
class AppMain {
public:
    // `launched` runs once the launch sequence has returned (a test driver's hook).
    static int run(int &argc, char **argv, const std::function<void(AppDelegate &)> &launched = {});
    // The web engine refuses to start as root with its sandbox; as root it runs
    // without it. Call before the application object exists. True when it does.
    static bool chooseWebEngineSandbox();
    // Starts reading the font configuration on a thread of its own. Call after
    // the last change to the environment: the thread reads it unguarded.
    static void loadFontConfiguration();
    // Ends the process from the Quit button, whatever windows (the tray icon's
    // own included) are still shown, once the call and room panels have closed
    // (a recording in progress is saved first).
    static void terminate();
    // The same end for a signal that asks the program to end (SIGTERM at a
    // log-out or shut-down, SIGINT, SIGHUP): bounded by `boundMs`, as the
    // session gives a program only seconds before it kills it. A second
    // SIGINT ends the process at once; a SIGHUP after SIGTERM (as a session's
    // end sends them) changes nothing.
    static void terminateWithin(int boundMs);
    // Takes SIGTERM, SIGINT and SIGHUP from now on and answers them with
    // terminateWithin(kSignalQuitBoundMs) on the GUI thread; a thread of its
    // own ends the process once that bound has passed, however little of a
    // processor the GUI thread gets. Call once the application object exists.
    static void watchEndSignals();
    static constexpr int kSignalQuitBoundMs = 4500;
    // Ends the process at once with `code`, after the settings and the console
    // output are written out; no destructor or shutdown routine runs.
    [[noreturn]] static void endProcess(int code);
};
