// A recording a test ends from outside the process: a call's or a room's, a
// voice recording or a film of a small panel, its sound handed over in pieces
// by a stand-in page as the clock runs. It says on its standard output once
// the sound on disk reaches the seconds asked for, and ends the recording as
// the program's Quit does (the panel's close: the recording stopped, the page
// answering with what it still holds, the close held until it is saved) on
// "quit" on its standard input or on SIGTERM. A SIGKILL leaves what it wrote
// for the next start.
//
// Usage: fg_recording_end_child call|room voice|film <seconds>
#include "FakeRecordingPage.h"
#include "FilmPanel.h"
#include "Paths.h"
#include "TestWav.h"

#include <QApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
// How often the page hands a piece over, as the real pages do.
constexpr int kPieceMs = 250;
// How often the sound on disk is looked at.
constexpr int kLookMs = 50;

int gSignalPipe[2] = {-1, -1};

void onTerm(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

void say(const QString &line)
{
    std::fprintf(stdout, "child: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// Seconds of sound the recording has on disk: its part, as it is written.
double soundOnDisk()
{
    double longest = 0;
    for (QDirIterator it(Paths::recordings(), {QStringLiteral("*.wav.part")}, QDir::Files | QDir::Hidden,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        longest = std::max(longest, wavFileSeconds(it.next()));
    return longest;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        say(QStringLiteral("usage: call|room voice|film <seconds>"));
        return 2;
    }
    const bool room = args.at(1) == QLatin1String("room");
    const bool film = args.at(2) == QLatin1String("film");
    const double seconds = args.at(3).toDouble();

    FilmPanel panel;
    if (film) {
        panel.show();
        if (!QTest::qWaitForWindowExposed(&panel)) {
            say(QStringLiteral("the panel never showed"));
            return 1;
        }
    }
    FakeRecordingPage page(room);
    page.start(film ? &panel : nullptr);
    if (film && !page.filming()) {
        say(QStringLiteral("the film did not start"));
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    // A film's sound is laid from the film's start; a voice recording's from the page's.
    const qint64 since = film ? QDateTime::currentMSecsSinceEpoch() - page.startedAt : 0;
    qint64 fed = 0;
    bool handedOver = false;

    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 due = (since + clock.elapsed()) * FakeRecordingPage::rate / 1000;
        if (due > fed) {
            page.piece(fed, due - fed);
            fed = due;
        }
        // Told to stop, the page hands over what it held, then says it is complete.
        if (page.stopped() && !std::exchange(handedOver, true)) {
            feed.stop();
            page.handOver(fed);
        }
    });
    feed.start(kPieceMs);

    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        const double onDisk = soundOnDisk();
        if (onDisk >= seconds) {
            look.stop();
            say(QStringLiteral("%1 s on disk").arg(onDisk, 0, 'f', 3));
        }
    });
    look.start(kLookMs);

    // The program's Quit, as the panel's close hold does it: the recording
    // is stopped, the page answers, and the program ends once it is saved.
    QElapsedTimer quitting;
    QTimer saved;
    const auto quit = [&](const QString &why) {
        if (quitting.isValid())
            return;
        quitting.start();
        say(QStringLiteral("quitting on ") + why);
        page.stop(film ? &panel : nullptr);
        saved.start(kLookMs);
    };
    QObject::connect(&saved, &QTimer::timeout, [&] {
        if (!page.done())
            return;
        saved.stop();
        const RecordingOutcome outcome = page.outcome();
        say(QStringLiteral("saved in %1 ms").arg(quitting.elapsed()));
        say(QStringLiteral("outcome %1 %2 %3 %4")
                .arg(int(outcome.kind))
                .arg(int(outcome.severity()))
                .arg(outcome.keptUntilMs)
                .arg(page.saved()));
        say(QStringLiteral("said ") + page.said());
        QCoreApplication::exit(0);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0)
            input.setEnabled(false);
        else if (QByteArray(line, int(n)).trimmed() == "quit")
            quit(QStringLiteral("Quit"));
    });
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    QSocketNotifier term(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, [&] {
        char byte = 0;
        while (::read(gSignalPipe[0], &byte, 1) == 1) {
        }
        quit(QStringLiteral("SIGTERM"));
    });
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    say(QStringLiteral("recording"));
    return app.exec();
}
