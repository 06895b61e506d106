#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

// Tells when nobody is using the program: no input has reached any of its
// windows for a while (keys, the pointer, the wheel, touch), no button is
// held, none of its windows is being moved or resized, and `busy` (the
// program's own say, e.g. its popover is open) is false. Only the program's
// own events are watched: what the user does in other programs is not its
// business, and a stall while they do it does not reach them.
class InputIdleGate : public QObject {
public:
    struct Timing {
        // Not idle before this long after the gate is made (the program's start).
        int earliestMs = 8000;
        // No input for this long.
        int quietMs = 5000;
        // How often it looks, once earliestMs has passed.
        int checkMs = 500;
    };

    InputIdleGate(Timing timing, std::function<bool()> busy, QObject *parent = nullptr);
    ~InputIdleGate() override;

    // Whether the program is idle now.
    bool isIdle() const;
    // Runs `ready` once, in a later turn where the program is idle (not
    // before earliestMs); a later call replaces an earlier one not yet run.
    // Nothing once the gate has gone.
    void whenIdle(std::function<void()> ready);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void check();

    const Timing m_timing;
    const std::function<bool()> m_busy;
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceInput;
    QTimer m_check;
    std::function<void()> m_ready;
};
