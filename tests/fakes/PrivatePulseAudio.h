#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

// A sound server of the test's own whose only microphone is a 440 Hz sine
// source. It dies with the test process even when the test crashes.
class PrivatePulseAudio {
public:
    // How the microphone hands its sound to the clients: as the sine source
    // does, in pieces of 2 s whatever a client asks for (its latency is fixed
    // at 2 s, as a device's without timer scheduling is at its fragments); or
    // as a pipe does, in pieces of over half a second (a pipe source fed with
    // the same tone); or silence from a source with a dynamic latency, as a
    // sound card's has (a null source).
    enum class Microphone { sine, largePieces, silence };

    ~PrivatePulseAudio();
    // Empty when pulseaudio is not installed.
    static QString executable();
    // Starts the server and points PULSE_SERVER at it; false with a reason in
    // *error when it does not come up. Call before the first use of audio:
    // the media integration reads PULSE_SERVER when it first connects.
    bool start(QString *error, Microphone microphone = Microphone::sine);
    void stop();

private:
    std::thread m_feeder;
    std::atomic<bool> m_stopFeeding{false};
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/pa-XXXXXX")};
    QProcess m_server;
};
