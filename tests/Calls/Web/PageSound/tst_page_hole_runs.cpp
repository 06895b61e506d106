#include "BusyLoops.h"
#include "Endpoints.h"
#include "PageRecordings.h"
#include "PrivatePulseAudio.h"
#include "TestWav.h"
#include "WebViewModule.h"

#include <QApplication>
#include <QJsonDocument>
#include <QTest>
#include <QThread>
#include <chrono>
#include <cmath>
#include <set>
#include <vector>

// The call and room pages recording a microphone that goes silent again and
// again, through a private PulseAudio server with the program's sound
// workaround (the engine's quarter-second buffers), on a busy machine: right
// after Record, between beeps for 0.2, 0.4, 1.3, 3 and 10 s, and right before
// the Stop. Every beep lies within 100 ms of its second, none twice, none
// missing but those the microphone never gave. Runs FG_HOLE_RUNS recordings in
// a row (1 unless set) beside FG_BUSY_LOOPS busy loops (unless set, one for
// every two cores: busy, yet leaving the pages a share of a small machine), and
// says each run's figures; FG_HOLE_LOG=1 also prints the pages' buffers (the
// engine's stamp, length, when the page took them) for whoever models them.
namespace {
using Clock = std::chrono::steady_clock;

constexpr int kRecordMs = 60000;
constexpr double kWithinSeconds = 0.1;
// The engine hands on a quarter-second buffer only once it is full: the
// sound of one the microphone's silence up to the Stop cut short never comes.
constexpr double kUnfilledSeconds = 0.3;

struct Hole {
    Clock::time_point from;
    int ms = 0;
};

// What became of one page's beeps.
struct Verdict {
    int beeps = 0, due = 0, missing = 0, twice = 0, off = 0, cut = 0;
    double worst = 0;
    QStringList faults;
    bool ok() const { return !missing && !twice && !off && beeps > 0; }
    QString describe() const
    {
        return QStringLiteral("%1 beeps of %2 due, %3 missing, %4 twice, %5 off by more than 0.1 s, %6 cut, worst %7 s%8")
            .arg(beeps).arg(due).arg(missing).arg(twice).arg(off).arg(cut).arg(worst, 0, 'f', 3)
            .arg(faults.isEmpty() ? QString() : QStringLiteral(" (") + faults.mid(0, 6).join(QStringLiteral("; ")) + QLatin1Char(')'));
    }
};

// Each beep of `wav` against the second it sounded on: a page started at
// `started` with the microphone's beeps from `beepsStart`, silent in `holes`.
Verdict judge(const PageRecordings::Handed &page, Clock::time_point beepsStart, const std::vector<Hole> &holes,
              const PrivatePulseAudio &server)
{
    Verdict v;
    const Beeps beeps = listenForBeeps(page.wav);
    const double offset = std::chrono::duration<double>(page.started - beepsStart).count();
    const auto sinceBeeps = [&](Clock::time_point t) { return std::chrono::duration<double>(t - beepsStart).count(); };
    std::multiset<qint64> heard;
    v.cut = beeps.cut;
    for (const double start : beeps.starts) {
        const double since = offset + start;
        const qint64 second = std::llround(since);
        // A beep the busy machine kept the microphone from giving on time
        // sounds as late as it came, or anywhere up to that.
        const double after = since - double(second);
        const double late = server.beepLateSeconds(second);
        const double off = after < 0 ? -after : std::max(0.0, after - late);
        v.worst = std::max(v.worst, off);
        if (off > kWithinSeconds) {
            ++v.off;
            v.faults << QStringLiteral("the beep of %1 s at %2 s").arg(double(second) - offset, 0, 'f', 1).arg(start, 0, 'f', 3);
        }
        if (heard.count(second)) {
            ++v.twice;
            v.faults << QStringLiteral("the beep of %1 s again at %2 s").arg(double(second) - offset, 0, 'f', 1).arg(start, 0, 'f', 3);
        }
        heard.insert(second);
    }
    v.beeps = int(heard.size());
    // Due: every whole second from the press to the stop (less what the
    // engine still held then) that no hole covered.
    const double first = offset + 0.15;
    const double stop = sinceBeeps(page.stopped);
    const double last = stop - 0.9;
    for (qint64 second = qint64(std::ceil(first)); second <= qint64(std::floor(last)); ++second) {
        bool silent = false;
        for (const Hole &h : holes) {
            const double from = sinceBeeps(h.from);
            const double to = from + h.ms / 1000.0;
            silent = silent || (double(second) + 0.1 > from && double(second) < to)
                  || (to >= stop && double(second) + 0.1 > from - kUnfilledSeconds);
        }
        if (silent)
            continue;
        ++v.due;
        if (!heard.count(second)) {
            ++v.missing;
            v.faults << QStringLiteral("no beep of %1 s").arg(double(second) - offset, 0, 'f', 1);
        }
    }
    return v;
}

QString evaluate(QWebEnginePage *page, const QString &script)
{
    auto answer = std::make_shared<std::optional<QString>>();
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = v.toString(); });
    (void)QTest::qWaitFor([&] { return answer->has_value(); }, 30000);
    return answer->value_or(QString());
}
} // namespace

class TestPageHoleRuns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyBeepAtItsSecond();

private:
    PrivatePulseAudio m_server;
};

void TestPageHoleRuns::initTestCase()
{
    if (PrivatePulseAudio::executable().isEmpty())
        QSKIP("pulseaudio is not installed: the pages' sound through it cannot be tried here");
    QString error;
    QVERIFY2(m_server.start(&error, PrivatePulseAudio::Microphone::beeps), qPrintable(error));
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", WebViewModule::engineFlags(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")));
    QVERIFY(WebViewModule::soundWorkaround());
    qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
    qputenv("FG_PROGRAM_WEB_URL", "https://rooms.example");
    Endpoints::reload();
}

void TestPageHoleRuns::cleanupTestCase()
{
    m_server.stop();
    qunsetenv("FG_SIGNALLING_URL");
    qunsetenv("FG_PROGRAM_WEB_URL");
    Endpoints::reload();
}

void TestPageHoleRuns::everyBeepAtItsSecond()
{
    const int runs = std::max(1, qEnvironmentVariableIntValue("FG_HOLE_RUNS"));
    bool set = false;
    const int loops = qEnvironmentVariableIntValue("FG_BUSY_LOOPS", &set);
    BusyLoops busy;
    QVERIFY(busy.start(set ? loops : std::max(1, QThread::idealThreadCount() / 2)));
    const bool logBuffers = qEnvironmentVariableIntValue("FG_HOLE_LOG") > 0;
    m_server.setBeepPieceMs(20);
    int whole = 0;
    QStringList said;
    for (int run = 1; run <= runs; ++run) {
        std::vector<Hole> holes;
        Clock::time_point pressed;
        const auto clearOfTheBeeps = [&] {
            using namespace std::chrono;
            const double since = duration<double>(Clock::now() - m_server.beepsStart()).count();
            QTest::qWait(int(1000 * (std::ceil(since - 0.5) + 0.5 - since)));
        };
        const auto silence = [&](int ms) {
            holes.push_back({Clock::now(), ms});
            m_server.holdBackBeeps(ms);
        };
        QString logs;
        const std::optional<PageRecordings::Both> handed = PageRecordings::record(
            kRecordMs,
            [&](PageRecordings::Pages &) {
                for (const int ms : {200, 400, 1300, 3000, 10000}) {
                    clearOfTheBeeps();
                    silence(ms);
                    QTest::qWait(ms + 4000);
                }
                // Silent from 2.4 s before the Stop until after it.
                QTest::qWait(int(std::max<qint64>(0, kRecordMs - 2400 - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                              Clock::now() - pressed).count())));
                silence(4000);
            },
            [&] {
                // A fifth of a second past a beep: clear of the beeps, and
                // so is the silence 2.4 s before a Stop a minute later.
                clearOfTheBeeps();
                QTest::qWait(700);
                // 0.4 s from the press.
                silence(400);
                pressed = Clock::now();
            },
            [&](PageRecordings::Pages &pages) {
                if (!logBuffers)
                    return;
                const QString script = QStringLiteral("JSON.stringify({buffers: PageRecording.lastBuffers(), silences: PageRecording.lastSilences()})");
                logs = QStringLiteral("call page: ") + evaluate(pages.callPage, script) + QStringLiteral("\nroom page: ")
                     + evaluate(pages.roomPage, script);
            });
        QVERIFY(handed);
        const Verdict call = judge(handed->call, m_server.beepsStart(), holes, m_server);
        const Verdict room = judge(handed->room, m_server.beepsStart(), holes, m_server);
        const QString line = QStringLiteral("run %1: call page %2; room page %3; microphone's pieces late by up to %4 s")
                                 .arg(run).arg(call.describe(), room.describe())
                                 .arg(m_server.beepsWorstLateSeconds(), 0, 'f', 3);
        qInfo("%s", qPrintable(line));
        if (logBuffers)
            qInfo("%s", qPrintable(logs));
        said << line;
        whole += call.ok() && room.ok() ? 1 : 0;
    }
    qInfo("%d of %d runs with every beep at its second", whole, runs);
    QVERIFY2(whole == runs, qPrintable(said.join(QLatin1Char('\n'))));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageHoleRuns test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_hole_runs.moc"
