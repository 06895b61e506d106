#pragma once
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A window manager of the test's own on the X display the test runs on
// (xvfb-run's): openbox as it comes (a click focuses and raises the window
// under it), with a configuration folder of its own. It dies with the test
// process even when the test crashes.
class OpenboxSession {
public:
    ~OpenboxSession();
    // Starts openbox and waits until it manages the display. False with the
    // reason in *error when it cannot run here (tests skip with it).
    bool start(QString *error);
    void stop();
    // What openbox printed so far (for failure messages).
    QString log();

private:
    QTemporaryDir m_dir;
    QProcess m_openbox;
    QString m_output;
};
