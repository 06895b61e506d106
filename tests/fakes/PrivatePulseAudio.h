#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A sound server of the test's own whose only microphone is a 440 Hz sine
// source. It dies with the test process even when the test crashes.
class PrivatePulseAudio {
public:
    ~PrivatePulseAudio();
    // Empty when pulseaudio is not installed.
    static QString executable();
    // Starts the server and points PULSE_SERVER at it; false with a reason in
    // *error when it does not come up. Call before the first use of audio:
    // the media integration reads PULSE_SERVER when it first connects.
    bool start(QString *error);
    void stop();

private:
    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/pa-XXXXXX")};
    QProcess m_server;
};
