#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A window manager of the test's own on the X display the test runs on
// (xvfb-run's) or the one `env` names: openbox as it comes (a click focuses
// and raises the window under it), with a configuration folder of its own.
// It dies with the test process even when the test crashes.
class OpenboxSession {
public:
    ~OpenboxSession();
    // Starts openbox and waits until it manages the display: until a window
    // mapped through it is on screen. False with the reason in *error when it
    // cannot run here or did not take the display; installed() tells the two
    // apart.
    bool start(QString *error, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    static bool installed();
    void stop();
    // What openbox printed so far (for failure messages).
    QString log();

private:
    QTemporaryDir m_dir;
    QProcess m_openbox;
    QString m_output;
};
