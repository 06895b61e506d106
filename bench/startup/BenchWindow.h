#pragma once
// What every measured process of the start-up benchmark shares: it says
// "window" once a top-level window of its own is on screen, and takes commands
// from its standard input ("exit", and whatever `handle` understands).
#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace BenchWindow {

inline void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

inline void reportFirstWindow(QObject *context)
{
    auto *poll = new QTimer(context);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, context, [poll] {
        const QWindowList windows = QGuiApplication::topLevelWindows();
        if (std::any_of(windows.cbegin(), windows.cend(), [](QWindow *w) { return w->isVisible() && w->isExposed(); })) {
            poll->stop();
            say("window");
        }
    });
    poll->start();
}

inline void readCommands(QObject *context, std::function<void(const QByteArray &)> handle)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, handle] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0 || QByteArray(buffer, int(n)).contains("exit")) {
            notifier->setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        handle(QByteArray(buffer, int(n)));
    });
}

// The reference: an empty 460x600 Qt Widgets window and nothing else.
inline int runEmptyWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(460, 600);
    window.show();
    reportFirstWindow(&app);
    readCommands(&app, [](const QByteArray &) {});
    return app.exec();
}

} // namespace BenchWindow
