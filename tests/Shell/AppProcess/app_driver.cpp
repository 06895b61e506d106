// The program itself, driven from its standard input the way a user would
// drive it: "quit" opens the settings page and presses "Quit Floop-Grip";
// "open <link>" hands the program a link as the desktop would; "media" looks
// for cameras and microphones on a thread of its own, as the reel recorder
// does, and says which media backend that loaded; "record" starts a Full A/V
// recording of the open call once its page is ready, "stop" stops it;
// "post" presses the call panel's Post Floop once it shows, "invite" its
// invite button and then the first contact the list shows; "room record",
// "room stop" and "room post" do the same in the room (its page's Record, Stop
// and "Post as floop" hand the program these events).
#include "AppDelegate.h"
#include "AppMain.h"
#include "CallManager.h"
#include "CallWindow.h"
#include "DraggablePanel.h"
#include "SfuRoomManager.h"
#include "StatusPopover.h"

#include <QAbstractButton>
#include <QJsonObject>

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
#include <functional>
#include <memory>
#include <unistd.h>

namespace {
void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void pressQuit(AppDelegate &delegate)
{
    // On a first run the popover is built once the onboarding has drawn, or by the click.
    if (!delegate.popover() || !delegate.popover()->isShown())
        delegate.handleClick(QSystemTrayIcon::Trigger);
    StatusPopover *popover = delegate.popover();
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

// Runs `step` every 100 ms until it says it is done, for at most `boundMs`;
// says `late` when it never was.
void until(AppDelegate &delegate, std::function<bool()> step, const char *late, int boundMs = 120000)
{
    auto *wait = new QTimer(&delegate);
    wait->setInterval(100);
    auto tries = std::make_shared<int>(boundMs / 100);
    QObject::connect(wait, &QTimer::timeout, &delegate, [wait, step = std::move(step), late, tries] {
        const bool done = step();
        if (!done && --*tries > 0)
            return;
        if (!done)
            say(late);
        wait->stop();
        wait->deleteLater();
    });
    wait->start();
}

// The call panel's shown and enabled button of that name, if any.
QAbstractButton *shownButton(AppDelegate &delegate, const QString &name)
{
    DraggablePanel *panel = delegate.callWindow() ? delegate.callWindow()->panel() : nullptr;
    if (!panel)
        return nullptr;
    for (QAbstractButton *button : panel->findChildren<QAbstractButton *>(name))
        if (button->isVisible() && button->isEnabled())
            return button;
    return nullptr;
}

// Presses the call panel's button of that name once it shows; then `next`.
void pressWhenShown(AppDelegate &delegate, const QString &name, const char *pressed, const char *missing,
                    std::function<void()> next = {})
{
    until(delegate, [&delegate, name, pressed, next] {
        QAbstractButton *button = shownButton(delegate, name);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        say(pressed);
        if (next)
            next();
        return true;
    }, missing);
}

void roomRecordWhenReady(AppDelegate &delegate)
{
    until(delegate, [&delegate] {
        SfuRoomManager *room = delegate.sfuRoomManager();
        if (!room || !room->jsStartRecording)
            return false;
        QTimer::singleShot(3000, &delegate, [&delegate] {
            delegate.sfuRoomManager()->startRecording();
            say("room recording");
        });
        return true;
    }, "room page never ready");
}

void roomPostWhenSaved(AppDelegate &delegate)
{
    until(delegate, [&delegate] {
        SfuRoomManager *room = delegate.sfuRoomManager();
        if (!room || room->isRecordingPending() || !room->savedRecordingPath())
            return false;
        say("room posting");
        room->handleSfuEvent(QStringLiteral("postAsFloop"), QJsonObject{{QStringLiteral("privacy"), QStringLiteral("public")}});
        return true;
    }, "no room recording to post");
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
                else if (line.trimmed() == "post")
                    pressWhenShown(delegate, QStringLiteral("postFloopButton"), "post pressed", "no post button");
                else if (line.trimmed() == "invite")
                    pressWhenShown(delegate, QStringLiteral("openContactsButton"), "invite pressed",
                                   "no invite button", [&delegate] {
                                       pressWhenShown(delegate, QStringLiteral("contactRow"), "contact pressed",
                                                      "no contact shown");
                                   });
                else if (line.trimmed() == "room record")
                    roomRecordWhenReady(delegate);
                else if (line.trimmed() == "room stop" && delegate.sfuRoomManager()) {
                    delegate.sfuRoomManager()->stopRecording();
                    say("room stopped");
                }
                else if (line.trimmed() == "room post")
                    roomPostWhenSaved(delegate);
                else if (line.contains("quit"))
                    pressQuit(delegate);
            }
        });
    });
    say("event loop ended");
    return code;
}
