/*
 * Listens to raw key events on a private X connection and passes them to one handler as key-down
 * or modifier-change events. attach() opens the connection, looks up key codes, selects events,
 * takes a snapshot of the modifiers already held, grabs the shortcut and then starts a socket
 * notifier. From there readEvents() drains the queue and handleRaw() updates the held-key set and
 * Caps Lock state, from which flags() computes each event's modifiers. The notifier needs a
 * running event loop in the object's thread.
 */
#include "X11KeyboardHook.h"

#include "Log.h"

#include <QGuiApplication>
#include <QSocketNotifier>
#include <chrono>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace {
const QString kComponent = QStringLiteral("KeyboardHook");

// A refused grab (another program holds the shortcut) must not end the process,
// which is what Xlib's default error handler does.
int quietErrorHandler(Display *, XErrorEvent *error)
{
    Log::line(kComponent, QStringLiteral("X error ") + QString::number(error->error_code)
                              + QStringLiteral(" (request ") + QString::number(error->request_code)
                              + QStringLiteral(") ignored"));
    return 0;
}

qint64 monotonicMs()
{
    using namespace std::chrono;
    // The steady clock does not jump when the system time is changed, so intervals between key
    // events stay correct.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

enum class Modifier { Plain, Shift, Control, Option, Command, CapsLock };

Modifier modifierFor(KeySym sym)
{
    switch (sym) {
    case XK_Shift_L:
    case XK_Shift_R:
        return Modifier::Shift;
    case XK_Control_L:
    case XK_Control_R:
        return Modifier::Control;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    // AltGr commonly produces this keysym, so it counts as Option.
    case XK_ISO_Level3_Shift:
        return Modifier::Option;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return Modifier::Command;
    case XK_Caps_Lock:
        return Modifier::CapsLock;
    default:
        return Modifier::Plain;
    }
}

// Lock-type modifiers that must not keep a grab from matching.
const unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
} // namespace

X11KeyboardHook::X11KeyboardHook(QObject *parent) : QObject(parent) {}

X11KeyboardHook::~X11KeyboardHook()
{
    // The notifier watches the connection's socket and has to go before XCloseDisplay() closes
    // that descriptor.
    delete m_notifier;
    if (m_display)
        XCloseDisplay(m_display);
}

namespace {
// XInput 2.2 (raw key events from every client) on the server of `display`.
// The old version request leaves the client's XInput 2 version unset, so it
// may be asked on the application's own connection, which has set its own.
bool serverHasRawKeys(Display *display)
{
    int event = 0, error = 0, opcode = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error))
        return false;
    XExtensionVersion *version = XGetExtensionVersion(display, "XInputExtension");
    // For a missing extension Xlib returns the constant NoSuchExtension cast to a pointer, which
    // must be neither read nor freed.
    if (!version || version == reinterpret_cast<XExtensionVersion *>(quintptr(NoSuchExtension)))
        return false;
    // 2.1 fails, 2.2 and 3.0 pass.
    const bool ok = version->present
        && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2));
    XFree(version);
    return ok;
}

// The application's own display connection (Qt on X11) when it is to the
// display the hook would open (DISPLAY's), or none.
Display *applicationDisplay()
{
    const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    const auto *x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    // Compared as text, so ":0" and ":0.0" count as different displays and the hook then opens its
    // own connection to find out.
    if (!display || qgetenv("DISPLAY") != QByteArray(DisplayString(display)))
        return nullptr;
    return display;
}
} // namespace

bool X11KeyboardHook::isTrusted()
{
    if (m_display)
        return true;
    // Asked on the application's connection where there is one: the hook's
    // own connection is opened when it attaches, not to answer this.
    if (Display *shared = applicationDisplay()) {
        if (serverHasRawKeys(shared))
            return true;
        // Callers may ask repeatedly; the flag keeps this to one log line per object.
        if (!m_loggedUnavailable) {
            m_loggedUnavailable = true;
            Log::line(kComponent, QStringLiteral("No X display with XInput 2.2 — the keyboard hook stays off"));
        }
        return false;
    }
    return openDisplay();
}

bool X11KeyboardHook::openDisplay()
{
    if (m_display)
        return true;
    Display *display = XOpenDisplay(nullptr);
    int event = 0, error = 0, opcode = 0;
    // What we ask for on the way in, what the server grants on the way out: a server with 2.0
    // leaves 2 and 0, and the test fails. This call also announces the client's version, which
    // XInput 2 requires before events are selected.
    int major = 2, minor = 2;
    const bool ok = display && XQueryExtension(display, "XInputExtension", &opcode, &event, &error)
                    && XIQueryVersion(display, &major, &minor) == Success && (major > 2 || minor >= 2);
    if (!ok) {
        if (display)
            XCloseDisplay(display);
        if (!m_loggedUnavailable) {
            m_loggedUnavailable = true;
            Log::line(kComponent, QStringLiteral("No X display with XInput 2.2 — the keyboard hook stays off"));
        }
        return false;
    }
    // The handler is process-wide. It must be in place before the first grab, because a refusal
    // arrives later as an asynchronous error, not as a return value.
    XSetErrorHandler(quietErrorHandler);
    m_display = display;
    m_xiOpcode = opcode;
    return true;
}

bool X11KeyboardHook::attach(Handler handler)
{
    // isTrusted() may have answered from the application's connection, so the hook's own one may
    // still have to be opened.
    if (!isTrusted() || !openDisplay())
        return false;
    m_handler = std::move(handler);
    const auto code = [this](KeySym sym, int fallback) {
        const KeyCode c = XKeysymToKeycode(m_display, sym);
        // Zero means that no key on the current layout produces the symbol; the default code is
        // kept then.
        return c ? int(c) : fallback;
    };
    m_codes.rightCommand = code(XK_Super_R, m_codes.rightCommand);
    m_codes.j = code(XK_j, m_codes.j);
    m_codes.space = code(XK_space, m_codes.space);
    m_codes.escape = code(XK_Escape, m_codes.escape);

    const Window root = DefaultRootWindow(m_display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask;
    // Master devices only: selecting the physical devices as well would report each key press more
    // than once. Raw events are delivered to root windows only.
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(m_display, root, &mask, 1);

    // Modifiers already held when listening starts.
    char keys[32] = {};
    XQueryKeymap(m_display, keys);
    for (int kc = 8; kc < 256; ++kc) {
        // The key map holds one bit per key code: code 62 is bit 6 of byte 7. X key codes start at
        // 8.
        if (!(keys[kc / 8] & (1 << (kc % 8))))
            continue;
        const Modifier m = modifierFor(XkbKeycodeToKeysym(m_display, KeyCode(kc), 0, 0));
        // Caps Lock counts by its locked state, not by being held, so that is read separately
        // below.
        if (m != Modifier::Plain && m != Modifier::CapsLock)
            m_down.insert(kc);
    }
    XkbStateRec state{};
    if (XkbGetState(m_display, XkbUseCoreKbd, &state) == Success)
        m_capsLock = state.locked_mods & LockMask;

    grab(m_codes.j, Mod4Mask, true);
    XFlush(m_display);

    m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11KeyboardHook::readEvents);
    // The round trips above may already have pulled events into Xlib's queue. The socket would not
    // become readable for those, so they are drained now.
    readEvents();
    return true;
}

void X11KeyboardHook::setSwallowSpaceAndEscape(bool on)
{
    // Without a connection the request is dropped and not remembered, so it has to follow a
    // successful attach(). Repeating the current state is a no-op, which keeps grabs and releases
    // paired.
    if (!m_display || on == m_swallowSpaceEscape)
        return;
    m_swallowSpaceEscape = on;
    grab(m_codes.space, AnyModifier, on);
    grab(m_codes.escape, AnyModifier, on);
    // Xlib buffers requests; without the flush the grabs could wait until some later call sends
    // them.
    XFlush(m_display);
}

void X11KeyboardHook::grab(int keyCode, unsigned int modifiers, bool on)
{
    const Window root = DefaultRootWindow(m_display);
    // AnyModifier already covers all modifier combinations, lock keys included, so one grab is
    // enough.
    if (modifiers == AnyModifier) {
        if (on)
            XGrabKey(m_display, keyCode, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
        else
            XUngrabKey(m_display, keyCode, AnyModifier, root);
        return;
    }
    // A grab matches the modifier state exactly. Super+J is therefore grabbed four times: plain,
    // with Caps Lock, with Mod2 (usually Num Lock) and with both.
    for (unsigned int extra : kLockVariants) {
        if (on)
            XGrabKey(m_display, keyCode, modifiers | extra, root, True, GrabModeAsync, GrabModeAsync);
        else
            XUngrabKey(m_display, keyCode, modifiers | extra, root);
    }
}

void X11KeyboardHook::readEvents()
{
    // Empties the whole queue, since the notifier reacts to the socket and not to events Xlib has
    // already read.
    while (m_display && XPending(m_display)) {
        XEvent event;
        XNextEvent(m_display, &event);
        XGenericEventCookie *cookie = &event.xcookie;
        // XGetEventData() comes last so that it runs only for our extension's events; once it
        // succeeds, the data must be freed on each path.
        if (cookie->type != GenericEvent || cookie->extension != m_xiOpcode || !XGetEventData(m_display, cookie))
            continue; // core key events of our own grabs: nothing to do
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto *raw = static_cast<const XIRawEvent *>(cookie->data);
            const bool press = cookie->evtype == XI_RawKeyPress;
            // Copied out first, because raw points into the data freed on the next line.
            const int keyCode = raw->detail;
            XFreeEventData(m_display, cookie);
            handleRaw(press, keyCode);
            continue;
        }
        XFreeEventData(m_display, cookie);
    }
}

void X11KeyboardHook::handleRaw(bool press, int keyCode)
{
    // Looked up in the first group without Shift, so a key is classified the same whatever else is
    // held.
    const Modifier m = modifierFor(XkbKeycodeToKeysym(m_display, KeyCode(keyCode), 0, 0));
    Event event;
    event.keyCode = keyCode;
    event.timeMs = monotonicMs();
    if (m == Modifier::Plain) {
        // Releases of ordinary keys are not reported; modifiers report both directions.
        if (!press)
            return;
        event.type = EventType::KeyDown;
    } else {
        if (m == Modifier::CapsLock) {
            // Toggles on press only; the release still sends an event, with unchanged flags.
            if (press)
                m_capsLock = !m_capsLock;
        } else if (press) {
            m_down.insert(keyCode);
        } else {
            m_down.remove(keyCode);
        }
        event.type = EventType::FlagsChanged;
    }
    event.flags = flags();
    if (m_handler)
        m_handler(event);
}

quint64 X11KeyboardHook::flags() const
{
    quint64 f = m_capsLock ? quint64(AlphaShift) : 0;
    // Held keys are tracked by code, so with both Shift keys down, releasing one leaves the Shift
    // flag set.
    for (int kc : m_down) {
        switch (modifierFor(XkbKeycodeToKeysym(m_display, KeyCode(kc), 0, 0))) {
        case Modifier::Shift: f |= Shift; break;
        case Modifier::Control: f |= Control; break;
        case Modifier::Option: f |= Option; break;
        case Modifier::Command:
            f |= Command;
            // The right Super key sets both flags, so a test for Command alone matches either
            // side.
            if (kc == m_codes.rightCommand)
                f |= RightCommand;
            break;
        default: break;
        }
    }
    return f;
}
