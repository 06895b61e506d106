#include "SessionKeyboardHook.h"

#include "EvdevKeyboardHook.h"
#include "X11KeyboardHook.h"

bool SessionKeyboardHook::isWaylandSession()
{
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
           || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::shared_ptr<KeyboardHook> SessionKeyboardHook::create()
{
    if (!isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        auto x11 = std::make_shared<X11KeyboardHook>();
        if (x11->isTrusted())
            return x11;
    }
    return std::make_shared<EvdevKeyboardHook>();
}

QString SessionKeyboardHook::accessHint()
{
    if (!isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        auto x11 = std::make_shared<X11KeyboardHook>();
        if (x11->isTrusted())
            return QString();
    }
    return QStringLiteral(
        "Floop-Grip watches the keyboard for the double tap of the right Super key. On this desktop it reads "
        "the keyboard devices in /dev/input, which only members of the \"input\" group may read.\n\n"
        "To allow it, run in a terminal:\n    sudo usermod -aG input $USER\n"
        "then log out and back in (the new group applies from the next login). The shortcut starts working "
        "by itself once the keyboard can be read.");
}

void SessionKeyboardHook::preferXWaylandWindows()
{
    if (isWaylandSession() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}
