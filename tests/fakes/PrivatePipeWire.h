#pragma once
#include "BeepFeeder.h"

#include <QProcess>
#include <QString>
#include <chrono>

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
    // The daemon with one microphone that beeps (BeepFeeder) and PipeWire's
    // PulseAudio server in front of it, which the engine's sound client
    // talks to; every recording stream is linked to the microphone as soon
    // as it shows, as a session manager links it. Points PULSE_SERVER at it;
    // call before the first use of audio.
    //
    // The linking runs in a process of its own, the test executable started
    // again: a process that runs the web engine does not start others
    // reliably. Its main() calls linkIfAsked() first.
    bool startWithMicrophone(const QString &runtimeFolder, QString *error);
    // In a process started as the linker: links until the test ends, then
    // exits. Elsewhere, returns at once.
    static void linkIfAsked(int argc, char **argv);
    void stop();
    std::chrono::steady_clock::time_point beepsStart() const { return m_feeder.beepsStart(); }
    // The latest the beeping microphone has handed a piece over, so far.
    double beepsWorstLateSeconds() const { return m_feeder.worstLateSeconds(); }
    // How late the beep of that whole second reached the daemon.
    double beepLateSeconds(long long second) const { return m_feeder.lateSecondsAt(second); }

private:
    bool startDaemon(QProcess &process, const QString &runtimeFolder, const QString &config, const QString &socket,
                     QString *error);
    QProcess m_daemon;
    QProcess m_pulse;
    BeepFeeder m_feeder;
    QProcess m_linker;
};
