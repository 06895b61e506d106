#include "Endpoints.h"
#include "PageRecordings.h"
#include "PageWav.h"
#include "PrivatePulseAudio.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QtEndian>
#include <chrono>
#include <cmath>
#include <csignal>
#include <sys/types.h>

namespace {
// What a page's WAV holds: its length and, over its second half (clear of the
// source's start) or from `fromSecond` if that is later, the loudest sample
// and the sign changes a second.
struct Sound {
    qint64 bytes = 0;
    double seconds = 0;
    int peak = 0;
    double crossingsPerSecond = 0;
    QString describe() const
    {
        return QStringLiteral("%1 bytes, %2 s, peak %3, %4 sign changes a second")
            .arg(bytes)
            .arg(seconds, 0, 'f', 2)
            .arg(peak)
            .arg(crossingsPerSecond, 0, 'f', 0);
    }
};

Sound listen(const QByteArray &wav, double fromSecond = 0)
{
    Sound s;
    s.bytes = wav.size();
    if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(36, 4) != "data")
        return s;
    const quint32 rate = qFromLittleEndian<quint32>(wav.constData() + 24);
    const qint64 frames = (wav.size() - 44) / 2;
    if (rate == 0 || frames < 2)
        return s;
    s.seconds = double(frames) / rate;
    const char *samples = wav.constData() + 44;
    const qint64 from = std::min(frames - 2, std::max(frames / 2, qint64(fromSecond * rate)));
    int crossings = 0;
    qint16 previous = qFromLittleEndian<qint16>(samples + 2 * from);
    for (qint64 i = from + 1; i < frames; ++i) {
        const qint16 v = qFromLittleEndian<qint16>(samples + 2 * i);
        s.peak = std::max(s.peak, std::abs(int(v)));
        if ((previous < 0) != (v < 0))
            ++crossings;
        previous = v;
    }
    s.crossingsPerSecond = crossings / (double(frames - from) / rate);
    return s;
}

// The steady clock's reading at wall-clock time `epochMs` (a page's stamp, in
// ms since the epoch), by the two clocks read together now.
std::chrono::steady_clock::time_point steadyAt(qint64 epochMs)
{
    using namespace std::chrono;
    const system_clock::time_point wall = system_clock::now();
    const steady_clock::time_point steady = steady_clock::now();
    return steady - duration_cast<steady_clock::duration>(wall - system_clock::time_point(milliseconds(epochMs)));
}

} // namespace

class TestPageSound : public QObject {
    Q_OBJECT
public:
    // What happens to both pages a second into the recording: nothing; a
    // script that keeps them busy for 3 s; the user mutes them for 2 s, or
    // the microphone hands over nothing for a while (the row's hole), from
    // half a second after a beep (clear of the beeps) a second later; or the microphone has
    // handed over nothing for a quarter second as the pages are asked to
    // record, and goes on so for the rest of the hole.
    // Or both pages' renderers are stopped (SIGSTOP by their pids) for the
    // row's hole, as a swapping machine stops them. Or the microphone hands
    // over the piece holding a beep that long late, and the rest at once.
    enum class Meanwhile { nothing, busy, muted, silent, silentAtStart, stopped, late };
    Q_ENUM(Meanwhile)

private slots:
    void initTestCase();
    void cleanupTestCase();
    void callAndRoomPagesRecordTogether_data();
    void callAndRoomPagesRecordTogether();
    void twoSecondPiecesKeepTheirSound();

private:
    std::optional<PageRecordings::Both> recordOnBothPages(int recordMs, Meanwhile meanwhile = Meanwhile::nothing,
                                                          int holeMs = 0);
    PrivatePulseAudio m_server;
    // When the last hole at the start was asked for.
    std::chrono::steady_clock::time_point m_holeAskedAt;
};

void TestPageSound::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the pages' sound through it cannot be tried here");
    QString error;
    QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::beeps), qPrintable(error));
    // The engine's switches as the program sets them before its first page,
    // from what this server says of its microphone.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    QVERIFY(WebViewModule::soundWorkaround());
    // The pages' origin; nothing is fetched from it.
    qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
    qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
    Endpoints::reload();
}

void TestPageSound::cleanupTestCase()
{
    m_server.stop();
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
}

std::optional<PageRecordings::Both> TestPageSound::recordOnBothPages(int recordMs, Meanwhile meanwhile, int holeMs)
{
    // Half a second past a beep.
    const auto clearOfTheBeeps = [&] {
        using namespace std::chrono;
        const double since = duration<double>(steady_clock::now() - m_server.beepsStart()).count();
        QTest::qWait(int(1000 * (std::ceil(since - 0.5) + 0.5 - since)));
    };
    std::function<void()> beforeStart;
    if (meanwhile == Meanwhile::silentAtStart) {
        beforeStart = [&] {
            clearOfTheBeeps();
            m_holeAskedAt = std::chrono::steady_clock::now();
            m_server.holdBackBeeps(holeMs);
            QTest::qWait(250);
        };
    }
    return PageRecordings::record(
        recordMs,
        [&](PageRecordings::Pages &pages) {
            if (meanwhile == Meanwhile::busy) {
                const QString busy = QStringLiteral("(function () { var t = performance.now(); "
                                                    "while (performance.now() - t < 3000) {} })()");
                pages.callPage->runJavaScript(busy);
                pages.roomPage->runJavaScript(busy);
            } else if (meanwhile == Meanwhile::muted) {
                clearOfTheBeeps();
                pages.call.jsToggleMute();
                pages.room.jsToggleMute();
                QTest::qWait(2000);
                pages.call.jsToggleMute();
                pages.room.jsToggleMute();
            } else if (meanwhile == Meanwhile::stopped) {
                QTest::qWait(1000);
                clearOfTheBeeps();
                const qint64 call = pages.callPage->renderProcessPid();
                const qint64 room = pages.roomPage->renderProcessPid();
                QVERIFY(call > 1 && room > 1);
                QVERIFY(::kill(pid_t(call), SIGSTOP) == 0);
                if (room != call)
                    QVERIFY(::kill(pid_t(room), SIGSTOP) == 0);
                QTest::qWait(holeMs);
                ::kill(pid_t(call), SIGCONT);
                if (room != call)
                    ::kill(pid_t(room), SIGCONT);
            } else if (meanwhile == Meanwhile::late) {
                QTest::qWait(1000);
                clearOfTheBeeps();
                m_server.delayNextBeep(holeMs);
            } else if (meanwhile == Meanwhile::silent) {
                // Past the recording's first second or two, where no gap is
                // looked for (the microphone settles in).
                QTest::qWait(1000);
                clearOfTheBeeps();
                m_server.holdBackBeeps(holeMs);
            }
        },
        beforeStart);
}

// A call page and a room page open at once, both recording the microphone (a
// pipe source, whose latency is fixed, beeping every whole second): each hands
// over a WAV in which every beep is whole, heard once and on the beat, whether
// the microphone hands its sound over in small pieces or seconds at a time.
void TestPageSound::callAndRoomPagesRecordTogether_data()
{
    QTest::addColumn<int>("pieceMs");
    // How near its time every beep must lie in the recording. The engine
    // hands a piece of seconds on in its buffers one by one, 5 ms apart, for
    // both pages on one thread: its last comes up to 80 ms after the piece.
    QTest::addColumn<double>("placedWithin");
    // A page busy for a while takes what came meanwhile once it is free; a
    // muted one records silence for as long, its beeps missing and the
    // others on the beat; a microphone that hands over nothing for a while
    // leaves silence of that length, heard as a gap.
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::addColumn<int>("holeMs");
    QTest::addColumn<int>("missing");
    QTest::addColumn<bool>("gap");
    // Whether the page starts inside the row's hole: it lays nothing from
    // before it began, so its first sound lies where the hole ended at the
    // earliest.
    QTest::addColumn<bool>("startsInHole");
    QTest::newRow("20 ms pieces") << 20 << 0.1 << Meanwhile::nothing << 0 << 0 << false << false;
    QTest::newRow("2 s pieces") << 2000 << 0.2 << Meanwhile::nothing << 0 << 0 << false << false;
    QTest::newRow("20 ms pieces, pages busy for 3 s") << 20 << 0.1 << Meanwhile::busy << 0 << 0 << false << false;
    QTest::newRow("20 ms pieces, muted for 2 s") << 20 << 0.1 << Meanwhile::muted << 0 << 2 << false << false;
    // Silence as long as each hole, where it was: every later beep keeps
    // its second. Under half a second, no gap is said.
    QTest::newRow("20 ms pieces, nothing for 0.4 s") << 20 << 0.1 << Meanwhile::silent << 400 << 0 << false << false;
    QTest::newRow("20 ms pieces, nothing for 1.3 s") << 20 << 0.1 << Meanwhile::silent << 1300 << 1 << true << false;
    QTest::newRow("20 ms pieces, nothing for 3 s") << 20 << 0.1 << Meanwhile::silent << 3000 << 3 << true << false;
    QTest::newRow("20 ms pieces, nothing for 10 s") << 20 << 0.1 << Meanwhile::silent << 10000 << 10 << true << false;
    // Sound that comes late is no hole: nothing is laid for it, and each
    // beep sounds on its second or as late as it came.
    QTest::newRow("20 ms pieces, a beep 0.15 s late") << 20 << 0.1 << Meanwhile::late << 150 << 0 << false << false;
    QTest::newRow("20 ms pieces, a beep 0.4 s late") << 20 << 0.1 << Meanwhile::late << 400 << 0 << false << false;
    // The engine keeps what it can of the stretch a page is stopped and
    // drops the rest: silence where it went (a gap said where any did), and
    // every later beep on its second, none twice. (-1: whatever went.)
    QTest::newRow("20 ms pieces, pages stopped 20 s") << 20 << 0.1 << Meanwhile::stopped << 20000 << -1 << false << false;
    QTest::newRow("20 ms pieces, pages stopped 60 s") << 20 << 0.1 << Meanwhile::stopped << 60000 << -1 << false << false;
    // The hole began a quarter second before the press and lasts 2 s: the
    // recording is silent until it ends (its first beep, half a second
    // later, sounds on its second).
    QTest::newRow("20 ms pieces, started inside a 2 s hole")
        << 20 << 0.1 << Meanwhile::silentAtStart << 2000 << 0 << false << true;
}

void TestPageSound::callAndRoomPagesRecordTogether()
{
    QFETCH(int, pieceMs);
    QFETCH(double, placedWithin);
    QFETCH(Meanwhile, meanwhile);
    QFETCH(int, holeMs);
    QFETCH(int, missing);
    QFETCH(bool, gap);
    QFETCH(bool, startsInHole);
    m_server.setBeepPieceMs(pieceMs);
    // Several beeps past the microphone's first piece, and past the hole.
    const std::optional<PageRecordings::Both> handed =
        recordOnBothPages(7500 + (meanwhile == Meanwhile::silent || meanwhile == Meanwhile::late ? 1000 + holeMs : 0)
                              // Past the page's watch over a stretch that came late (10 s).
                              + (meanwhile == Meanwhile::stopped ? 2000 + holeMs + 12000 : 0),
                          meanwhile, holeMs);
    QVERIFY(handed);
    // Beeps are judged against their seconds: the microphone must have kept them.
    QByteArray heard = QStringLiteral("microphone's pieces late by up to %1 s; ")
                           .arg(m_server.beepsWorstLateSeconds(), 0, 'f', 3)
                           .toUtf8();
    for (const auto &[page, recording] : {std::pair("call page", handed->call), std::pair("room page", handed->room)}) {
        using seconds = std::chrono::duration<double>;
        const Beeps beeps = listenForBeeps(recording.wav);
        // The page's sound is placed (in the film, say) from its own stamp of
        // its first sample: a page that began a while after it was asked (a
        // busy renderer) lays its sound from then.
        QVERIFY2(recording.pageStartedAtMs > 0, page);
        const std::chrono::steady_clock::time_point pageStart = steadyAt(recording.pageStartedAtMs);
        const double pageLate = seconds(pageStart - recording.started).count();
        // How far the beeps lie from where they sounded after the page
        // began: sound placed early or late by that much. A beep sounds on
        // its second, or as late as the busy machine let the microphone hand
        // it over: a page may lay late sound where it came or where it
        // follows on from the sound before it, anywhere between.
        double worst = 0;
        double earliest = beeps.starts.isEmpty() ? 0 : 1e9;
        double latest = beeps.starts.isEmpty() ? 0 : -1e9;
        for (const double start : beeps.starts) {
            const double since = seconds(pageStart - m_server.beepsStart()).count() + start;
            const double second = std::round(since);
            const double after = since - second;
            const double late = m_server.beepLateSeconds(qint64(second));
            worst = std::max(worst, after < 0 ? -after : std::max(0.0, after - late));
            earliest = std::min(earliest, after);
            latest = std::max(latest, after);
        }
        const bool gaps = PageWav::hasGaps(recording.wav, PageWav::mutedSpans(recording.mutes));
        const PageWav::Dropouts silent = PageWav::dropouts(recording.wav, 0.1);
        // A page that starts inside a hole: silence until the hole ended. It
        // began where the microphone's last piece before it was asked for
        // ended: a piece before then at the earliest.
        const double holeEnds =
            seconds(m_holeAskedAt + std::chrono::milliseconds(holeMs) - pageStart).count() - pieceMs / 1000.0;
        heard += QStringLiteral("%1: began %2 s after it was asked, %3 s for %4 s recorded in %5 pieces, "
                                "first sound at %6 s%7, %8, off by up to %9 s (%10 to %11 s from their seconds), %12; ")
                     .arg(QLatin1String(page))
                     .arg(pageLate, 0, 'f', 3)
                     .arg(silent.seconds, 0, 'f', 2)
                     .arg(recording.recordedSeconds(), 0, 'f', 2)
                     .arg(recording.pieces)
                     .arg(silent.leading, 0, 'f', 2)
                     .arg(startsInHole ? QStringLiteral(" (the hole ended at %1 s)").arg(holeEnds, 0, 'f', 2) : QString())
                     .arg(beeps.describe())
                     .arg(worst, 0, 'f', 3)
                     .arg(earliest, 0, 'f', 3)
                     .arg(latest, 0, 'f', 3)
                     .arg(gaps ? QStringLiteral("gaps") : QStringLiteral("no gaps"))
                     .toUtf8();
        QVERIFY2(beeps.beeps() >= 4, heard.constData());
        QVERIFY2(beeps.cut == 0 && beeps.repeated == 0 && beeps.offBeat == 0, heard.constData());
        QVERIFY2(beeps.missing == missing || missing < 0, heard.constData());
        QVERIFY2(worst < placedWithin, heard.constData());
        QVERIFY2(gaps == (missing < 0 ? beeps.missing > 0 : gap), heard.constData());
        // Its stamp lies between the ask and the stop.
        QVERIFY2(pageLate > -0.05 && pageStart < recording.stopped, heard.constData());
        if (startsInHole)
            QVERIFY2(silent.leading >= holeEnds - placedWithin, heard.constData());
        // A microphone that gave all its sound gets no silence added.
        if (meanwhile == Meanwhile::nothing || meanwhile == Meanwhile::busy)
            QVERIFY2(silent.count == 0, heard.constData());
    }
    qInfo("%s", heard.constData());
}

// A microphone that hands its sound over 2 s at a time (the sine source, whose
// latency is fixed at 2 s): from the start, both pages' recordings hold the
// tone with no sound lost.
void TestPageSound::twoSecondPiecesKeepTheirSound()
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                 QStringLiteral("source_name=pieces"), QStringLiteral("rate=48000"),
                 QStringLiteral("frequency=440")});
    QVERIFY2(pactl.waitForFinished(10000) && pactl.exitCode() == 0, pactl.readAllStandardError().constData());
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("pieces")});
    QVERIFY2(pactl.waitForFinished(10000) && pactl.exitCode() == 0, pactl.readAllStandardError().constData());

    // Several of the microphone's pieces past its first.
    const std::optional<PageRecordings::Both> handed = recordOnBothPages(7500);
    QVERIFY(handed);
    QByteArray heard;
    for (const auto &[page, wav] :
         {std::pair("call page", handed->call.wav), std::pair("room page", handed->room.wav)}) {
        const PageWav::Dropouts d = PageWav::dropouts(wav, 0.1);
        heard += QStringLiteral("%1: %2 s, first sound at %3 s, then %4 silent stretches of 0.1 s or more, "
                                "longest %5 s, %6 s in all; past its first sound: %7; ")
                     .arg(QLatin1String(page))
                     .arg(d.seconds, 0, 'f', 2)
                     .arg(d.leading, 0, 'f', 2)
                     .arg(d.count)
                     .arg(d.longest, 0, 'f', 2)
                     .arg(d.total, 0, 'f', 2)
                     .arg(listen(wav, d.leading + 0.05).describe())
                     .toUtf8();
    }
    qInfo("%s", heard.constData());
    for (const QByteArray &wav : {handed->call.wav, handed->room.wav}) {
        const PageWav::Dropouts d = PageWav::dropouts(wav, 0.1);
        // Clear of the first piece's edge.
        const Sound sound = listen(wav, d.leading + 0.05);
        // The sound handed over by the stop: all of 7.5 s but the piece still
        // on its way then (2 s at most) and the engine's delay.
        QVERIFY2(d.seconds >= 5.0, heard.constData());
        // No wait for the microphone's first piece: its sound is placed from
        // where the page started.
        QVERIFY2(d.leading < 0.3, heard.constData());
        // Lost sound (0.9 s of every 2 s with the engine's smaller buffer)
        // shows as stretches that recur for as long as the recording runs.
        QVERIFY2(d.longest < 0.6, heard.constData());
        QVERIFY2(d.total < 1.0, heard.constData());
        QVERIFY2(!PageWav::hasGaps(wav), heard.constData());
        // The tone (880 sign changes a second where it sounds).
        QVERIFY2(sound.peak > 1000 && sound.crossingsPerSecond > 600, heard.constData());
    }
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageSound test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_sound.moc"
