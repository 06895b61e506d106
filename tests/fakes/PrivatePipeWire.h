#pragma once
#include <QProcess>
#include <QString>

// A PipeWire daemon of the test's own, as GNOME runs one, serving the runtime
// folder it is given (a client finds it through XDG_RUNTIME_DIR). It has no
// session manager, so it offers no devices. It dies with the test process even
// when the test crashes.
class PrivatePipeWire {
public:
    ~PrivatePipeWire();
    // Empty when pipewire is not installed.
    static QString executable();
    // False with a reason in *error when the daemon does not come up.
    bool start(const QString &runtimeFolder, QString *error);
    void stop();

private:
    QProcess m_daemon;
};
