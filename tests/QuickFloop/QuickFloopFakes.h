#pragma once
#include "KeyboardHook.h"
#include "ReelKeyTarget.h"

// A keyboard hook fed by the test: deliver() plays one key event.
class FakeKeyboardHook : public KeyboardHook {
public:
    bool isTrusted() override { return trusted; }
    QString name() const override { return QStringLiteral("test keyboard hook"); }
    bool attach(Handler h) override
    {
        // Counted before the checks, so refused attempts show too; a refusal keeps any earlier
        // handler.
        ++attachCalls;
        if (!trusted || failAttach)
            return false;
        handler = std::move(h);
        return true;
    }
    void reenable() override { ++reenableCalls; }
    KeyCodes keyCodes() const override { return codes; }
    void setSwallowSpaceAndEscape(bool on) override { swallowSpaceEscape = on; }

    bool deliver(EventType type, int keyCode, quint64 flags, qint64 timeMs)
    {
        // Without a successful attach there is no handler, and the event yields false.
        return handler ? handler(Event{type, keyCode, flags, timeMs}) : false;
    }

    bool trusted = true;
    bool failAttach = false;
    int attachCalls = 0;
    int reenableCalls = 0;
    bool swallowSpaceEscape = false;
    KeyCodes codes;
    Handler handler;
};

// The reel as the keyboard hook sees it: a busy flag and call counts.
class FakeReel : public ReelKeyTarget {
public:
    bool isBusy() const override { return busy; }
    void activate() override { ++activations; }
    void handleSpace() override { ++spaces; }
    void handleEscape() override { ++escapes; }
    void setBusy(bool b)
    {
        // Set before the signal, so slots reading isBusy() see the new value; an unchanged value
        // is signalled too.
        busy = b;
        emit busyChanged();
    }
    bool busy = false;
    int activations = 0;
    int spaces = 0;
    int escapes = 0;
};
