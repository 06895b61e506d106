#pragma once
#include <QString>

// Asks the X11 window manager to activate windows (the EWMH _NET_ACTIVE_WINDOW
// request). Without a display it does nothing.
class NimboWindowRaiser {
public:
    // Sends the request for every mapped top-level window whose WM_CLASS class
    // or instance name contains `classPart` (case-insensitive). Returns how many
    // windows were asked for, or -1 when no X display could be opened.
    static int raiseWindowsOfClass(const QString &classPart);
};
