#pragma once
#include "KeyboardHook.h"

#include <QString>
#include <memory>

// Picks the keyboard hook that can see the whole session's keys: XInput 2 raw
// events on an X11 session, the kernel's input devices on Wayland (an X client
// there only sees keys typed into other X clients) or where X cannot be used.
class SessionKeyboardHook {
public:
    static bool isWaylandSession();
    static std::shared_ptr<KeyboardHook> create();
    // How the user lets the hook read the keyboard, for the shortcut card.
    static QString accessHint();
    // On Wayland the app's floating panels need positions only X clients may
    // set, so the windows go through XWayland when it is there and nobody chose.
    static void preferXWaylandWindows();
};
