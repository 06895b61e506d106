#include "Endpoints.h"
#include "PageRecordings.h"
#include "PageWav.h"
#include "PrivatePipeWire.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <chrono>
#include <cmath>
#include <csignal>
#include <set>

// The pages' sound through PipeWire, as on GNOME: the engine hands the pages
// its microphone in buffers of 10 ms, and holds only so many of them while a
// page does not take them. A page stopped for longer than that (its renderer
// stopped, as a page that falls behind on a busy or swapping machine) has lost
// the sound of the rest of the stop: it becomes silence at its own time, every
// later beep on its own second, and the page's recording is heard to have a gap.
namespace {
// How far the beeps lie at most from whole seconds after the first (where the
// recording begins is for the pages' other test).
double offTheFirstBeepsSeconds(const Beeps &beeps)
{
    double worst = 0;
    for (const double start : beeps.starts) {
        const double since = start - beeps.starts.value(0);
        worst = std::max(worst, std::abs(since - std::round(since)));
    }
    return worst;
}
// Beeps cut (not 90-110 ms long) and heard twice, once the runs a beep was
// split into are taken as one: the engine's sound processing dips a beep for
// a few milliseconds at times on this server, while a piece of sound heard
// twice makes the runs span longer than a beep.
struct Faults {
    int cut = 0;
    int repeated = 0;
    // Slivers of sound just before a beep: sound laid where it does not
    // belong, such as the last of a beep from before a stop laid after it.
    int slivers = 0;
};
Faults faults(const Beeps &beeps)
{
    Faults out;
    QList<std::pair<double, double>> runs; // start, end
    for (qsizetype i = 0; i < beeps.starts.size(); ++i) {
        const double start = beeps.starts[i];
        const double end = start + beeps.lengths[i];
        if (!runs.isEmpty() && end - runs.last().first <= (beepMs + 10) / 1000.0)
            runs.last().second = end;
        else
            runs.append({start, end});
    }
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const double length = runs[i].second - runs[i].first;
        if (length < 0.03 && i + 1 < runs.size() && runs[i + 1].first - runs[i].first < 0.15) {
            ++out.slivers;
            runs.removeAt(i--);
            continue;
        }
        if (length < (beepMs - 10) / 1000.0 || length > (beepMs + 10) / 1000.0)
            ++out.cut;
        if (i > 0 && runs[i].first - runs[i - 1].first < 0.5)
            ++out.repeated;
    }
    return out;
}
} // namespace

class TestPageSoundStall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (PrivatePipeWire::executable().isEmpty())
            QSKIP("pipewire is not installed: the pages' sound through it cannot be tried here");
        QVERIFY(m_runtime.isValid());
        QString error;
        QVERIFY2(m_server.startWithMicrophone(m_runtime.path(), &error), qPrintable(error));
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
        // PipeWire's server hands over sound in small pieces: the engine's
        // own buffer, 10 ms.
        QVERIFY(!WebViewModule::soundWorkaround());
        qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
        qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
        Endpoints::reload();
    }
    void cleanupTestCase()
    {
        m_server.stop();
        qunsetenv("FG_SIGNALLING_URL");
        qunsetenv("FG_PROGRAM_WEB_URL");
        Endpoints::reload();
    }

    void stoppedPagesKeepTheirSoundInPlace_data()
    {
        QTest::addColumn<int>("stopMs");
        // Whether the sound the engine keeps through the stop ends halfway
        // into a beep, or wherever it falls.
        QTest::addColumn<bool>("withinBeep");
        QTest::newRow("stopped for 5 s") << 5000 << false;
        QTest::newRow("stopped for 12 s") << 12000 << false;
        // The last of the sound the engine had when the page stopped comes
        // only after the resume: here a beep's.
        QTest::newRow("stopped for 12 s, within a beep") << 12000 << true;
    }
    void stoppedPagesKeepTheirSoundInPlace()
    {
        QFETCH(int, stopMs);
        QFETCH(bool, withinBeep);
        // A second before the stop, several after it.
        const int recordMs = 1000 + stopMs + 5000;
        const std::optional<PageRecordings::Both> handed =
            PageRecordings::record(recordMs, [&](PageRecordings::Pages &pages) {
                std::set<qint64> renderers;
                for (QWebEnginePage *page : {pages.callPage, pages.roomPage})
                    if (const qint64 pid = page->renderProcessPid(); pid > 1)
                        renderers.insert(pid);
                QVERIFY(!renderers.empty());
                if (withinBeep) {
                    // What the engine keeps of a stop (about 110 of its 10 ms
                    // buffers, less the sound's way to it) ends this long
                    // after the stop, less whole seconds: 0.86-0.91 s here.
                    constexpr double keptEndsAfterStop = 0.87;
                    const double now =
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_server.beepsStart()).count();
                    const double wait = std::fmod(beepMs / 2000.0 - keptEndsAfterStop - now, 1.0);
                    QTest::qWait(int(std::lround((wait < 0 ? wait + 1 : wait) * 1000)));
                }
                for (const qint64 pid : renderers)
                    ::kill(pid_t(pid), SIGSTOP);
                QTest::qWait(stopMs);
                for (const qint64 pid : renderers)
                    ::kill(pid_t(pid), SIGCONT);
            });
        QVERIFY(handed);
        QByteArray heard = QStringLiteral("microphone's pieces late by up to %1 s; ")
                               .arg(m_server.beepsWorstLateSeconds(), 0, 'f', 3)
                               .toUtf8();
        for (const auto &[page, recording] :
             {std::pair("call page", handed->call), std::pair("room page", handed->room)}) {
            const Beeps beeps = listenForBeeps(recording.wav);
            const PageWav::Dropouts silent = PageWav::dropouts(recording.wav, PageWav::gapSeconds);
            // Sound laid early shows as a recording shorter than the time it
            // ran, by as much.
            const double early = recording.recordedSeconds() - silent.seconds;
            const double worst = offTheFirstBeepsSeconds(beeps);
            const double first =
                std::chrono::duration<double>(recording.started - m_server.beepsStart()).count() + beeps.starts.value(0);
            const bool gaps = PageWav::hasGaps(recording.wav, PageWav::mutedSpans(recording.mutes));
            heard += QStringLiteral("%1: %2 s of sound for %3 s recorded: sound lost %4 s, later sound %5 s early; "
                                    "%6; the first %7 s off its second, every beep within %8 s of a whole second after it; %9. ")
                         .arg(QLatin1String(page))
                         .arg(silent.seconds, 0, 'f', 2)
                         .arg(recording.recordedSeconds(), 0, 'f', 2)
                         .arg(early + silent.total, 0, 'f', 2)
                         .arg(early, 0, 'f', 2)
                         .arg(beeps.describe())
                         .arg(first - std::round(first), 0, 'f', 3)
                         .arg(worst, 0, 'f', 3)
                         .arg(gaps ? QStringLiteral("said as a gap") : QStringLiteral("no gap said"))
                         .toUtf8();
        }
        qInfo("%s", heard.constData());
        for (const PageRecordings::Handed &recording : {handed->call, handed->room}) {
            const Beeps beeps = listenForBeeps(recording.wav);
            QVERIFY2(beeps.beeps() >= 4, heard.constData());
            // Only the beeps the stop's edges went through are cut; none is
            // heard twice.
            const Faults found = faults(beeps);
            QVERIFY2(found.cut <= 2 && found.repeated == 0 && found.slivers == 0, heard.constData());
            // The recording runs as long as the time it was asked to, less
            // the engine's delay at its start and stop (here up to 0.3 s).
            QVERIFY2(std::abs(recording.recordedSeconds() - PageWav::dropouts(recording.wav).seconds) < 0.5,
                     heard.constData());
            // Every beep on its own second after the first, within what this
            // server's sound strays by itself (its beeps come up to 30 ms a
            // second early or late, with no page stopped).
            QVERIFY2(offTheFirstBeepsSeconds(beeps) < 0.2, heard.constData());
            QVERIFY2(PageWav::hasGaps(recording.wav, PageWav::mutedSpans(recording.mutes)), heard.constData());
        }
    }

private:
    QTemporaryDir m_runtime;
    PrivatePipeWire m_server;
};

int main(int argc, char **argv)
{
    PrivatePipeWire::linkIfAsked(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageSoundStall test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_sound_stall.moc"
