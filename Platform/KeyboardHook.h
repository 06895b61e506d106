#pragma once
#include <QString>
#include <QtGlobal>
#include <functional>

// A session-wide keyboard listener: it reports key presses and modifier changes
// of every application, and can swallow a few fixed shortcuts before the front
// application sees them. The controller's key logic speaks only this interface,
// so it can be driven by synthetic events.
class KeyboardHook {
public:
    enum class EventType {
        KeyDown,
        FlagsChanged,          // a modifier key went down or up
        DisabledByTimeout,     // the system stopped the listener; re-enable it
        DisabledByUserInput,
    };
    // Modifier bits of Event::flags.
    enum Flag : quint64 {
        RightCommand = 0x10,   // set while the right Command (Super_R) key is down
        AlphaShift = 0x10000,  // Caps Lock
        Shift = 0x20000,
        Control = 0x40000,
        Option = 0x80000,      // Alt
        Command = 0x100000,    // Super
    };
    static constexpr quint64 modifierMask = Shift | Control | Option | Command;

    struct Event {
        EventType type = EventType::KeyDown;
        int keyCode = 0;
        quint64 flags = 0;
        qint64 timeMs = 0; // monotonic milliseconds when the event was read
    };
    // Key codes of the keys the quick floops react to, in this hook's numbering.
    struct KeyCodes {
        int rightCommand = 134;
        int j = 44;
        int space = 65;
        int escape = 9;
    };
    // Answers true when the event is to be swallowed.
    using Handler = std::function<bool(const Event &event)>;

    virtual ~KeyboardHook() = default;
    // What the listener is, for the console: the user reads which of the
    // session's ways of seeing keys is in use.
    virtual QString name() const = 0;
    // Whether the listener can run in this session.
    virtual bool isTrusted() = 0;
    // Starts listening; false when it cannot. Events arrive on the main thread.
    virtual bool attach(Handler handler) = 0;
    virtual void reenable() = 0;
    virtual KeyCodes keyCodes() const = 0;
    // While on, Space and Escape are taken from the front application.
    virtual void setSwallowSpaceAndEscape(bool on) = 0;
};
