#pragma once
#include "BeepFeeder.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <chrono>

// A sound server of the test's own with one microphone. It dies with the test
// process even when the test crashes.
class PrivatePulseAudio {
public:
    // How the microphone hands its sound to the clients: a 440 Hz tone as the
    // sine source does, in pieces of 2 s whatever a client asks for (its
    // latency is fixed at 2 s, as a device's without timer scheduling is at
    // its fragments); or beepSamples() (TestWav.h) from a pipe source, which
    // has a fixed latency too, fed in real time in pieces of
    // setBeepPieceMs(); or silence from a source with a dynamic latency, as a
    // sound card's has (a null source).
    enum class Microphone { sine, beeps, silence };

    ~PrivatePulseAudio();
    // Empty when pulseaudio is not installed.
    static QString executable();
    // Starts the server and points PULSE_SERVER at it; false with a reason in
    // *error when it does not come up. Call before the first use of audio:
    // the media integration reads PULSE_SERVER when it first connects.
    bool start(QString *error, Microphone microphone = Microphone::sine);
    void stop();
    // How long the pieces are in which the beeping microphone gets its sound,
    // each as soon as its last sample is due (a device hands over a fragment
    // once it is full); 20 ms unless set, and may change while it runs.
    void setBeepPieceMs(int ms) { m_feeder.setPieceMs(ms); }
    // The beeping microphone hands over nothing for `ms` from now on.
    void holdBackBeeps(int ms) { m_feeder.holdBack(ms); }
    // The piece holding the beeping microphone's next beep comes `ms` late.
    void delayNextBeep(int ms) { m_feeder.delayNextBeep(ms); }
    // When the beeping microphone's first sample was due: a beep starts at
    // every whole second after it.
    std::chrono::steady_clock::time_point beepsStart() const { return m_feeder.beepsStart(); }
    // The latest the beeping microphone has handed a piece over, so far.
    double beepsWorstLateSeconds() const { return m_feeder.worstLateSeconds(); }
    // How late the beep of that whole second reached the server.
    double beepLateSeconds(long long second) const { return m_feeder.lateSecondsAt(second); }

private:
    BeepFeeder m_feeder;
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/pa-XXXXXX")};
    QProcess m_server;
};
