#pragma once
#include "DesktopIdleSource.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

// Tells when nobody is using the program or the desktop around it: no input
// has reached any of the program's windows for a while (keys, the pointer,
// the wheel, touch), none of them is being moved or resized, no button is
// held, the desktop has had no input for as long (DesktopIdleSource: someone
// typing into another program is at the keyboard, and a stall of this program
// would meet their next click on it), and `busy` (the program's own say) is
// false. A window of the program that is open, even active, but untouched is
// no use of it. Where the desktop tells nothing, the program's own input
// decides alone.
class InputIdleGate : public QObject {
public:
    struct Timing {
        // Not idle before this long after the gate is made (the program's start).
        int earliestMs = 8000;
        // No input, in the program or on the desktop, for this long.
        int quietMs = 5000;
        // How often it looks, once earliestMs has passed.
        int checkMs = 500;
    };

    InputIdleGate(Timing timing, std::function<bool()> busy, QObject *parent = nullptr);
    ~InputIdleGate() override;

    // Whether the program is idle now, with the desktop as its last reading
    // found it.
    bool isIdle() const;
    // Runs `ready` once, in a later turn where the program is idle (not
    // before earliestMs); a later call replaces an earlier one not yet run.
    // Nothing once the gate has gone.
    void whenIdle(std::function<void()> ready);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // All but the desktop's say.
    bool programIdle() const;
    void check();

    const Timing m_timing;
    const std::function<bool()> m_busy;
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceInput;
    QTimer m_check;
    std::function<void()> m_ready;
    DesktopIdleSource m_desktop;
    bool m_reading = false;
    // The desktop's idle time at its last reading; none: not read, or no answer.
    std::optional<qint64> m_desktopIdleMs;
};
