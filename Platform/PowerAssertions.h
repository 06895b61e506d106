#pragma once
#include <QString>

// Holds off idle sleep on request. Each granted assertion has a non-zero id
// until it is released; a refused one gets 0.
//   - idle system sleep: a login1 "idle" block inhibitor on the system bus
//     (held as a file descriptor; closing it lets go)
//   - idle display sleep: org.freedesktop.ScreenSaver.Inhibit on the session bus
// Without the bus or the service the request is refused and said so on the console.
// The ids are handed out by this process; main thread only.
class PowerAssertions {
public:
    enum class Type { preventUserIdleSystemSleep, preventUserIdleDisplaySleep };
    static constexpr int busTimeoutMs = 3000;
    static constexpr const char *who = "Floop-Grip";

    static quint32 create(Type type, const QString &name);
    // False when the id is not (or no longer) held.
    static bool release(quint32 id);
    static int heldCount();
};
