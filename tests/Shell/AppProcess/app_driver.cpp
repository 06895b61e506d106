// The program itself, driven from its standard input the way a user would
// drive it: "quit" opens the settings page and presses "Quit Floop-Grip";
// "open <link>" hands the program a link as the desktop would; "media" looks
// for cameras and microphones on a thread of its own, as the reel recorder
// does, and says which media backend that loaded; "record" starts a Full A/V
// recording of the open call once its page is ready, "stop" stops it.
#include "AppDelegate.h"
#include "AppMain.h"
#include "CallManager.h"
#include "StatusPopover.h"

#include <QAudioDevice>
#include <QCameraDevice>
#include <QFile>
#include <QMediaDevices>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {
void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void pressQuit(AppDelegate &delegate)
{
    StatusPopover *popover = delegate.popover();
    if (!popover->isShown())
        delegate.handleClick(QSystemTrayIcon::Trigger);
    auto *avatar = popover->findChild<QPushButton *>(QStringLiteral("avatarButton"));
    if (!avatar) {
        say("no avatar button");
        return;
    }
    QTest::mouseClick(avatar, Qt::LeftButton);
    auto *quit = popover->findChild<QPushButton *>(QStringLiteral("quitButton"));
    if (!quit) {
        say("no quit button");
        return;
    }
    say("pressing quit");
    QTest::mouseClick(quit, Qt::LeftButton);
}
void reportMediaBackend()
{
    QThread *thread = QThread::create([] {
        const auto cameras = QMediaDevices::videoInputs();
        const auto microphones = QMediaDevices::audioInputs();
        std::printf("media devices: %d cameras, %d microphones\n", int(cameras.size()), int(microphones.size()));
    });
    thread->start();
    thread->wait();
    delete thread;
    QFile maps(QStringLiteral("/proc/self/maps"));
    const QByteArray mapped = maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
    say(mapped.contains("libgstreamermediaplugin") ? "media backend: gstreamer"
        : mapped.contains("libffmpegmediaplugin")  ? "media backend: ffmpeg"
                                                   : "media backend: none");
}
void recordWhenReady(AppDelegate &delegate)
{
    auto *wait = new QTimer(&delegate);
    wait->setInterval(100);
    QObject::connect(wait, &QTimer::timeout, &delegate, [&delegate, wait] {
        CallManager *call = delegate.callManager();
        if (!call || !call->jsStartRecording)
            return;
        wait->deleteLater();
        wait->stop();
        // The page asks for its camera and microphone once loaded: it records them after that.
        QTimer::singleShot(3000, &delegate, [&delegate] {
            if (CallManager *ready = delegate.callManager()) {
                ready->startRecording(RecordingMode::fullAV);
                say("recording");
            }
        });
    });
    wait->start();
}

} // namespace

int main(int argc, char **argv)
{
    const int code = AppMain::run(argc, argv, [](AppDelegate &delegate) {
        say(delegate.statusItem() && delegate.statusItem()->isVisible() ? "driver: tray icon shown"
                                                                        : "driver: no tray icon");
        auto *commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &delegate);
        QObject::connect(commands, &QSocketNotifier::activated, &delegate, [&delegate, commands] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                commands->setEnabled(false);
                return;
            }
            for (const QByteArray &line : QByteArray(buffer, int(n)).split('\n')) {
                if (line.startsWith("open "))
                    delegate.handleURLEvent(QString::fromUtf8(line.mid(5).trimmed()));
                else if (line.trimmed() == "media")
                    reportMediaBackend();
                else if (line.trimmed() == "record")
                    recordWhenReady(delegate);
                else if (line.trimmed() == "stop" && delegate.callManager()) {
                    delegate.callManager()->stopRecording();
                    say("stopped");
                }
                else if (line.contains("quit"))
                    pressQuit(delegate);
            }
        });
    });
    say("event loop ended");
    return code;
}
