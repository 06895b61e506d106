/*
 * Chooses between two ways of seeing the session's keys, and tells the user what the second one
 * needs. The choice rests on environment variables plus a probe of the X server: X11 is tried
 * first outside Wayland, and the kernel devices are the fallback. The access text repeats the same
 * test, so the two must change together or the text will not match the hook in use.
 */
#include "SessionKeyboardHook.h"

#include "EvdevKeyboardHook.h"
#include "X11KeyboardHook.h"

bool SessionKeyboardHook::isWaylandSession()
{
    // Either sign is enough: with XDG_SESSION_TYPE unset, a non-empty WAYLAND_DISPLAY still counts
    // as Wayland.
    return qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
           || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::shared_ptr<KeyboardHook> SessionKeyboardHook::create()
{
    // DISPLAY alone proves nothing, because XWayland sets it inside a Wayland session too; hence
    // the Wayland test first.
    if (!isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        auto x11 = std::make_shared<X11KeyboardHook>();
        if (x11->isTrusted())
            return x11;
    }
    return std::make_shared<EvdevKeyboardHook>();
}

QString SessionKeyboardHook::accessHint()
{
    // An empty string means the X11 hook works and the user has nothing to allow. The hook built
    // here serves only the probe and is dropped on return.
    if (!isWaylandSession() && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        auto x11 = std::make_shared<X11KeyboardHook>();
        if (x11->isTrusted())
            return QString();
    }
    // Joining the group is a decision about the whole account, not about this
    // program: the text says what it opens up before it says how.
    return QStringLiteral(
        "Floop-Grip watches the keyboard for the double tap of the right Super key. On this desktop it can only "
        "do that by reading the keyboard devices in /dev/input, which only members of the \"input\" group may "
        "read.\n\n"
        "Before you allow it: membership of the \"input\" group is not a permission for Floop-Grip alone. Every "
        "program you run can then read every keystroke you type, passwords included, and can inject key presses "
        "of its own. Floop-Grip itself only looks at the right Super, J, Space and Escape keys and keeps nothing "
        "you type, but the group makes no such promise for other programs.\n\n"
        "Alternatives: log in to an X11 session (\"GNOME on Xorg\" at the login screen), where the shortcut "
        "works without the group, or use Floop-Grip without the shortcut: the Quick Floop tile in its window "
        "starts the same recording.\n\n"
        "To allow it anyway, run in a terminal:\n    sudo usermod -aG input $USER\n"
        "then log out and back in (the new group applies from the next login). The shortcut starts working "
        "by itself once the keyboard can be read. To take it back: sudo gpasswd -d $USER input\n");
}

void SessionKeyboardHook::preferXWaylandWindows()
{
    // Qt reads QT_QPA_PLATFORM while the application object is constructed, so this has to run
    // before that. A value already set by the user wins.
    if (isWaylandSession() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}
