// A recording a test ends from outside the process: a call's or a room's, in
// the program's own call or room panel (a plain page of two colours in the web
// page's place), its sound handed over in pieces by a stand-in page as the
// clock runs. It says on its standard output once the sound on disk reaches
// the seconds asked for. On "quit" on its standard input it ends as the
// program's Quit does, on SIGTERM as the program's end signal does: the panel
// closed as the user would close it (its close hold stops the recording and
// waits until it is saved, the page answering the stop with what it still
// holds), the process ending once the panel lets go, or at the signal's bound.
// A SIGKILL leaves what it wrote for the next start.
//
// Usage: fg_recording_end_child call|room voice|film <seconds>
#include "CallManager.h"
#include "CallWindow.h"
#include "FakeCallPage.h"
#include "Paths.h"
#include "SfuRoomManager.h"
#include "SfuRoomWindow.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPainter>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr int kRate = 48000;
// How often the page hands a piece over, as the real pages do.
constexpr int kPieceMs = 250;
// How often the sound on disk is looked at, and the panels' close hold.
constexpr int kLookMs = 50;
// How long the program's Quit and its end signal wait for the panels to let go.
constexpr int kQuitBoundMs = 60000;
constexpr int kSignalBoundMs = 4500;
constexpr quint64 kPage = 1;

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

// The page: two colours, as a film of one flat colour is no film.
class TwoColourPage : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::darkCyan);
        p.fillRect(QRect(0, 0, width() / 2, height()), Qt::white);
    }
};

class TwoColourPages : public WebViewModule {
public:
    QWidget *createCallWebView(const QString &, CallManager *, QWidget *parent) override
    {
        return new TwoColourPage(parent);
    }
    QWidget *createSfuRoomWebView(const QString &, SfuRoomMode, const QString &, const QString &, const QString &,
                                  SfuRoomManager *, QWidget *parent) override
    {
        return new TwoColourPage(parent);
    }
    void startEngine() override {}
};
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        say(QStringLiteral("usage: call|room voice|film <seconds>"));
        return 2;
    }
    const bool room = args.at(1) == QLatin1String("room");
    const bool film = args.at(2) == QLatin1String("film");
    const double seconds = args.at(3).toDouble();
    TwoColourPages pages;
    WebViewModule::provide(&pages);

    // The call's side, or the room's: the model, its panel and the page's hooks.
    FakeCallPage page;
    page.page = kPage;
    CallManager call;
    CallWindow callWindow;
    SfuRoomManager roomModel;
    SfuRoomWindow roomWindow;
    int roomStops = 0;
    DraggablePanel *panel = nullptr;
    if (room) {
        roomModel.jsStopRecording = [&roomStops] { ++roomStops; };
        roomWindow.open(film ? SfuRoomMode::video : SfuRoomMode::voice, &roomModel, nullptr, nullptr,
                        QStringLiteral("host"), QStringLiteral("The Host"), QString(), QStringLiteral("end-room"));
        panel = roomWindow.panel();
    } else {
        const CallRecordingController::PageHooks hooks = page.hooks();
        call.jsStartRecording = hooks.startRecording;
        call.jsStopRecording = hooks.stopRecording;
        call.jsSetCleanMode = hooks.setCleanMode;
        call.jsPage = kPage;
        callWindow.open(&call, nullptr, nullptr, QStringLiteral("end-call"));
        panel = callWindow.panel();
    }
    const QString pageName = room ? QStringLiteral("roomWebView") : QStringLiteral("callWebView");
    if (!panel || !QTest::qWaitForWindowExposed(panel)
        || !QTest::qWaitFor([&] { return panel->findChild<QWidget *>(pageName) != nullptr; }, 30000)) {
        say(QStringLiteral("the panel or its page never showed"));
        return 1;
    }
    if (!room)
        call.pageOpened(kPage);

    qint64 startedAt = 0;
    if (room) {
        roomModel.handleSfuEvent(QStringLiteral("recordingStarted"), {});
        startedAt = roomModel.callRecorder() && roomModel.callRecorder()->isRecording()
                        ? roomModel.callRecorder()->filmStartedAtMs()
                        : QDateTime::currentMSecsSinceEpoch();
    } else {
        call.startRecording(film ? RecordingMode::guestVideo : RecordingMode::audioOnly);
        startedAt = film ? call.callRecorder()->filmStartedAtMs() : QDateTime::currentMSecsSinceEpoch();
    }
    const bool filming = room ? roomModel.callRecorder() && roomModel.callRecorder()->isRecording()
                              : call.callRecorder()->isRecording();
    if (film && !filming) {
        say(QStringLiteral("the film did not start"));
        return 1;
    }
    const auto stopped = [&] { return room ? roomStops > 0 : page.calls.contains(QStringLiteral("stop")); };
    const auto done = [&] {
        return room ? !roomModel.isRecordingPending()
                          && !(roomModel.callRecorder() && roomModel.callRecorder()->isRecording())
                    : !call.isRecording() && !call.isFinishingRecording() && !call.awaitsPageSound();
    };

    // The page hands its sound over as the clock runs, from the recording's
    // start; told to stop, it hands over what it held, then says it is complete.
    qint64 fed = 0;
    bool handedOver = false;
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 due = (QDateTime::currentMSecsSinceEpoch() - startedAt) * kRate / 1000;
        if (due > fed) {
            const QByteArray samples = beepSamples(fed, int(due - fed));
            if (room)
                roomModel.handleSfuEvent(QStringLiteral("recordingSound"),
                                         QJsonObject{{QStringLiteral("at"), fed},
                                                     {QStringLiteral("rate"), kRate},
                                                     {QStringLiteral("data"), QString::fromLatin1(samples.toBase64())}});
            else
                call.handleWebEvent(QStringLiteral("recordingSound"),
                                    page.soundPiece(fed, samples, kRate, film ? startedAt : 0), kPage);
            fed = due;
        }
        if (stopped() && !std::exchange(handedOver, true)) {
            feed.stop();
            say(QStringLiteral("handed over %1 frames").arg(fed));
            if (room)
                roomModel.handleSfuEvent(QStringLiteral("recordingComplete"),
                                         QJsonObject{{QStringLiteral("streamed"), true}});
            else
                call.handleWebEvent(QStringLiteral("recordingComplete"), page.handOverStreamed(fed), kPage);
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

    // As the program ends: the panel closes as the user would close it, and
    // the process ends once the panel lets go of it, or at the bound.
    QElapsedTimer quitting;
    QDeadlineTimer bound;
    QTimer letGo;
    const auto quit = [&](const QString &why, int boundMs) {
        if (quitting.isValid())
            return;
        quitting.start();
        bound.setRemainingTime(boundMs);
        say(QStringLiteral("quitting on ") + why);
        if (room)
            roomWindow.close();
        else
            callWindow.close();
        letGo.start(kLookMs);
    };
    QObject::connect(&letGo, &QTimer::timeout, [&] {
        const bool holding = room ? roomWindow.panel() && roomWindow.panel()->isHoldingClose()
                                  : callWindow.isHoldingClose();
        if (holding && !bound.hasExpired())
            return;
        letGo.stop();
        if (!done()) {
            say(QStringLiteral("ended at the bound, %1 ms after the end was asked").arg(quitting.elapsed()));
            QCoreApplication::exit(0);
            return;
        }
        const RecordingOutcome outcome = room ? roomModel.postOutcome() : call.recordingOutcome();
        const QString saved = (room ? roomModel.savedRecordingPath() : call.savedRecordingPath()).value_or(QString());
        say(QStringLiteral("saved in %1 ms").arg(quitting.elapsed()));
        say(QStringLiteral("outcome %1 %2 %3 %4")
                .arg(int(outcome.kind))
                .arg(int(outcome.severity()))
                .arg(outcome.keptUntilMs)
                .arg(saved));
        say(QStringLiteral("said ") + (room ? roomModel.postStatus() : call.recordingStatus()));
        QCoreApplication::exit(0);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0)
            input.setEnabled(false);
        else if (QByteArray(line, int(n)).trimmed() == "quit")
            quit(QStringLiteral("Quit"), kQuitBoundMs);
    });
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    QSocketNotifier term(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, [&] {
        char byte = 0;
        while (::read(gSignalPipe[0], &byte, 1) == 1) {
        }
        quit(QStringLiteral("SIGTERM"), kSignalBoundMs);
    });
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    say(QStringLiteral("recording") + (filming ? QStringLiteral(" a film") : QString()));
    const int code = app.exec();
    // Ended at once, as the program's watch ends it at the bound: what was
    // not saved by then is left as it lies, for the next start.
    std::fflush(stdout);
    ::_exit(code);
}
