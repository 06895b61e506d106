#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "RecentRecordingList.h"
#include "TestHome.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QWebEnginePage>
#include <QtEndian>
#include <algorithm>
#include <map>
#include <memory>

// A call recording's sound as a busy machine hands it to the call page: late
// deliveries that catch up (one every 18 s or more), holes of the microphone and stops of
// the page, fed to the page's own recording code far faster than they last,
// through its hand-over into the program's file. Every frame that reached the
// page lies at its place in the saved sound, silence lies where frames never
// came, and nothing is there twice.
namespace {
constexpr int kRate = 48000;
// Where a frame may lie off its time and still be at its place: the large
// buffers' arrival tells a hole only to within the microphone's own pieces
// (20 ms).
constexpr qint64 kNearFrames = kRate / 50;
// The page's first seconds, placed on their own, and a large buffer.
constexpr qint64 kStartFrames = 10 * kRate;
constexpr qint64 kLargeFrames = 12000;

qint64 framesOnDisk()
{
    QDirIterator it(RecentRecordingList::callsDirectory(), {QStringLiteral(".audio.wav.part")},
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return it.hasNext() ? (QFileInfo(it.next()).size() - 44) / 2 : 0;
}

QString evaluate(QWebEnginePage *page, const QString &script)
{
    auto answer = std::make_shared<std::optional<QString>>();
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = v.toString(); });
    (void)QTest::qWaitFor([&] { return answer->has_value(); }, 120000);
    return answer->value_or(QString());
}

// The stand-in microphone: the page's recording is fed by placingFeed().
const char *const standIn = R"JS((function (path, seconds, pieceMs, seed) {
  var sim = null;
  window.placingMore = function (stretch) {
    // Without a microphone the page starts no reader of its own.
    if (!sim) sim = placingFeed(path, seconds, pieceMs, seed, PageRecording.drive(recorder));
    var done = sim.more(stretch);
    handOver(recorder, false);
    return done ? "done" : "more";
  };
  window.placingSaid = function () {
    var said = sim.said();
    said.reached = sim.reached;
    return JSON.stringify(said);
  };
  return "ready";
}))JS";
} // namespace

class TestPagePlacing : public QObject {
    Q_OBJECT
private slots:
    void everyFrameAtItsPlace_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("seed");
        // The PulseAudio workaround's large buffers (a microphone in 20 ms
        // pieces), and the engine's own 10 ms buffers, each stamped.
        QTest::newRow("large buffers") << QStringLiteral("large") << 1;
        QTest::newRow("large buffers, other times") << QStringLiteral("large") << 7;
        QTest::newRow("small buffers") << QStringLiteral("small") << 1;
    }

    void everyFrameAtItsPlace()
    {
        QFETCH(QString, path);
        QFETCH(int, seed);
        // Five minutes: the shortest timeline whose stalls (the last, of 60 s,
        // from 70 % of it) all end before its last 25 s. The placing logic's
        // hundreds of cases are tst_placing_logic's, in seconds; these rows
        // prove the same page through its hand-over into the file.
        const int seconds = 300;
        QFile feedFile(qEnvironmentVariable("FG_SOURCE_DIR") + QStringLiteral("/tests/Calls/Web/PageSound/placing-feed.js"));
        QVERIFY2(feedFile.open(QIODevice::ReadOnly), qPrintable(feedFile.fileName()));
        const QString feedScript = QString::fromUtf8(feedFile.readAll());

        TestHome home;
        qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
        Endpoints::reload();
        // Minutes of sound fed in seconds: the program lays it however
        // far ahead of the time recorded it comes.
        CallManager::Timing timing;
        timing.recording.soundAheadMs = qint64(seconds + 60) * 1000;
        CallManager call(timing);
        call.createCall();
        CallWebView view(*call.callID(), &call);
        QVERIFY2(view.pageLoaded(), "resources/call-host.html is missing");
        view.resize(400, 700);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(bool(call.jsStartRecording), 60000);
        QCOMPARE(evaluate(view.page(), feedScript + QStringLiteral(";\n") + QString::fromLatin1(standIn)
                                           + QStringLiteral("(\"%1\", %2, 20, %3)").arg(path).arg(seconds).arg(seed)),
                 QStringLiteral("ready"));
        call.startRecording(RecordingMode::audioOnly);
        QTRY_COMPARE_WITH_TIMEOUT(evaluate(view.page(), QStringLiteral("recorder && recorder.id ? 'yes' : 'no'")),
                                  QStringLiteral("yes"), 10000);
        QElapsedTimer clock;
        clock.start();
        QString state;
        while (state != QLatin1String("done")) {
            state = evaluate(view.page(), QStringLiteral("placingMore(60)"));
            QVERIFY2(state == QLatin1String("done") || state == QLatin1String("more"), qPrintable(state));
            // The next stretch once the program has written most of this one:
            // the page is not to run minutes ahead of it.
            const qint64 fed = evaluate(view.page(), QStringLiteral("String(recorder.at)")).toLongLong();
            QVERIFY2(QTest::qWaitFor([&] { return framesOnDisk() >= fed - 15 * kRate; }, 120000),
                     qPrintable(QStringLiteral("%1 of %2 frames on disk").arg(framesOnDisk()).arg(fed)));
        }
        const QJsonObject said = QJsonDocument::fromJson(evaluate(view.page(), QStringLiteral("placingSaid()")).toUtf8()).object();
        call.stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(call.recordingStatus().startsWith(QStringLiteral("Saved")), 600000);
        qInfo("%d s fed in %lld ms", seconds, clock.elapsed());
        QFile file(call.savedRecordingPath().value_or(QString()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray wav = file.readAll();
        QVERIFY(wav.size() >= 44);
        const qint64 frames = (wav.size() - 44) / 2;
        const auto sample = [&wav, frames](qint64 p) {
            return p < frames ? qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * p) : qint16(0);
        };

        // Which frames reached the page, as runs [from, to).
        const QJsonArray reached = said.value(QStringLiteral("reached")).toArray();
        QVERIFY(!reached.isEmpty());
        qint64 atPlace = 0, misplaced = 0, silentWrongly = 0, soundInHole = 0, silentRightly = 0;
        QStringList firstWrong;
        const auto wrong = [&firstWrong](qint64 p, const char *what) {
            if (firstWrong.size() < 12
                && (firstWrong.isEmpty() || p - firstWrong.last().section(QLatin1Char(' '), 0, 0).toDouble() * kRate > kRate))
                firstWrong << QStringLiteral("%1 s %2").arg(double(p) / kRate, 0, 'f', 3).arg(QLatin1String(what));
        };
        qsizetype run = 0;
        const qint64 end = std::max<qint64>(frames, qint64(seconds) * kRate);
        // The frame that lies at `p`, its value being (frame mod 30000) + 1,
        // from p: how far it lies from its place.
        const auto offset = [](qint64 p, qint16 v) { return (((v - 1) - p % 30000) % 30000 + 45000) % 30000 - 15000; };
        // The page lays its sound as from when the first came, so all of it
        // lies the engine's own delay late: where most of it lies is its place.
        const auto mostOf = [&](qint64 from, qint64 to) {
            std::map<qint64, qint64> offsets;
            for (qint64 p = from; p < to; p += 97)
                if (const qint16 v = sample(p))
                    ++offsets[offset(p, v) / 48];
            return offsets.empty() ? 0
                                   : 48 * std::max_element(offsets.begin(), offsets.end(), [](const auto &a, const auto &b) {
                                             return a.second < b.second;
                                         })->first;
        };
        const qint64 delay = mostOf(0, frames);
        // The page places its first seconds once they are known, from the
        // engine's own stamps (see placingSeconds in page-recording.js): they
        // may lie a buffer's delay apart from the rest, both within the
        // engine's own delay.
        const qint64 startDelay = mostOf(0, std::min(frames, kStartFrames));
        for (qint64 p = 0; p < end; ++p) {
            // The frame that belongs here, the sound's delay counted.
            const qint64 q = p + delay;
            while (run < reached.size() && q >= reached.at(run).toArray().at(1).toInteger())
                ++run;
            const bool expected = run < reached.size() && q >= reached.at(run).toArray().at(0).toInteger();
            const qint16 v = sample(p);
            if (!expected) {
                if (v == 0) {
                    ++silentRightly;
                } else {
                    ++soundInHole;
                    wrong(p, "sound where none came");
                }
                continue;
            }
            if (v == 0) {
                ++silentWrongly;
                wrong(p, "silence where sound came");
                continue;
            }
            if (std::abs(offset(p, v) - delay) <= kNearFrames
                || (p < kStartFrames + kLargeFrames && std::abs(offset(p, v) - startDelay) <= kNearFrames)) {
                ++atPlace;
            } else {
                ++misplaced;
                wrong(p, "sound from elsewhere");
            }
        }
        // Each hole may move the one buffer the engine filled across it
        // (where in it the hole was, only its sound can say), and after a
        // hole in the small buffers the two that still carry the sound from
        // before it (see page-recording.js).
        const qint64 holes = said.value(QStringLiteral("holeCount")).toInteger();
        const qint64 allowed = holes * (path == QLatin1String("large") ? 12000 + kNearFrames : 1500);
        const QByteArray summary = QStringLiteral("all sound %12 ms late (the first seconds %13 ms); %1 late deliveries, holes %2, stalls %3 (%4 s dropped): "
                                                  "%5 frames at their place, %6 from elsewhere, %7 silent "
                                                  "where sound came, %8 sounding where none came, %9 silent "
                                                  "where none came (%10 allowed each); first: %11")
                                       .arg(said.value(QStringLiteral("lates")).toInt())
                                       .arg(QString::fromUtf8(QJsonDocument(said.value(QStringLiteral("holes")).toArray())
                                                                  .toJson(QJsonDocument::Compact)))
                                       .arg(QString::fromUtf8(QJsonDocument(said.value(QStringLiteral("stalls")).toArray())
                                                                  .toJson(QJsonDocument::Compact)))
                                       .arg(said.value(QStringLiteral("droppedSeconds")).toDouble())
                                       .arg(atPlace)
                                       .arg(misplaced)
                                       .arg(silentWrongly)
                                       .arg(soundInHole)
                                       .arg(silentRightly)
                                       .arg(allowed)
                                       .arg(firstWrong.join(QStringLiteral("; ")))
                                       .arg(-delay * 1000 / kRate)
                                       .arg(-startDelay * 1000 / kRate)
                                       .toUtf8();
        qInfo("%s", summary.constData());
        // A timeline mostly late: a late delivery every 18 s or more.
        QVERIFY2(said.value(QStringLiteral("lates")).toInt() >= seconds / 18, summary.constData());
        // The engine hands a buffer on 10 ms (small) or 30 ms (large) after
        // its last sample.
        QVERIFY2(std::abs(delay) <= kRate / 20, summary.constData());
        QVERIFY2(std::abs(startDelay) <= kRate / 20, summary.constData());
        QVERIFY2(misplaced <= allowed, summary.constData());
        QVERIFY2(silentWrongly <= allowed, summary.constData());
        QVERIFY2(soundInHole <= allowed, summary.constData());
        qunsetenv("FG_SIGNALLING_URL");
        Endpoints::reload();
    }
};

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPagePlacing test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_page_placing.moc"
