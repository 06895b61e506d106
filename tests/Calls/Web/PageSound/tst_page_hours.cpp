#include "CallManager.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "RecentRecordingList.h"
#include "TestHome.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QWebEnginePage>
#include <QtEndian>
#include <memory>

// Over an hour of a call recording's sound, fed to the call page's own
// recording code far faster than it lasts, goes through the page's hand-over
// (its bridge, the data socket) into the program, which writes it to the
// recording's folder as it comes: all of it reaches the file.
namespace {
constexpr int kRate = 48000;
// Past every length where a count kept too small wraps or rounds: a
// microsecond time in 32 bits, signed (35.8 min) or not (71.6 min), and a
// frame count in a float (2^24 frames, 5.8 min). A longer recording passes
// the same code the same way; what it adds is minutes of run time.
constexpr qint64 kSeconds = 75 * 60;

// Where the page records: the test's own sound, fed a stretch at a time
// through the page's recording code, each sample known by its frame.
const char *const standIn = R"JS((function () {
  var rate = 48000, fed = 0, frames = 480, feed = null;
  function value(frame) { return ((frame % 1000) - 500) / 1000; }
  var ramp = new Float32Array(2000 + frames);
  for (var r = 0; r < ramp.length; r++) ramp[r] = value(r);
  PageRecording.start = function (rec) { feed = PageRecording.drive(rec); return null; };
  window.feedSeconds = function (seconds, total) {
    // Without a microphone the page starts no reader of its own.
    if (!feed) feed = PageRecording.drive(recorder);
    // The test hands over itself, a stretch at a time, not as the sound comes.
    recorder.ready = null;
    var until = Math.min(total * rate, fed + seconds * rate);
    while (fed < until) {
      var n = Math.min(frames, until - fed), from = fed % 1000;
      feed(ramp.slice(from, from + n), fed * 1e6 / rate, rate);
      fed += n;
    }
    handOver(recorder, false);
    return fed;
  };
  return true;
})())JS";

qint64 framesOnDisk()
{
    QDirIterator it(RecentRecordingList::callsDirectory(), {QStringLiteral(".audio.wav.part")},
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    return it.hasNext() ? (QFileInfo(it.next()).size() - 44) / 2 : 0;
}

qint64 evaluate(QWebEnginePage *page, const QString &script)
{
    auto answer = std::make_shared<std::optional<qint64>>();
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = v.toLongLong(); });
    (void)QTest::qWaitFor([&] { return answer->has_value(); }, 120000);
    return answer->value_or(-1);
}
} // namespace

class TestPageHours : public QObject {
    Q_OBJECT
private slots:
    void overAnHourReachesTheFile()
    {
        TestHome home;
        qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
        Endpoints::reload();
        // An hour and more of sound fed in a minute: the program lays it however far ahead
        // of the time recorded it comes.
        CallManager::Timing timing;
        timing.recording.soundAheadMs = (kSeconds + 60) * 1000;
        CallManager call(timing);
        call.createCall();
        CallWebView view(*call.callID(), &call);
        QVERIFY2(view.pageLoaded(), "resources/call-host.html is missing");
        view.resize(400, 700);
        view.show();
        QTRY_VERIFY_WITH_TIMEOUT(bool(call.jsStartRecording), 60000);
        QCOMPARE(evaluate(view.page(), QString::fromLatin1(standIn)), 1);
        call.startRecording(RecordingMode::audioOnly);
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(view.page(), QStringLiteral("recorder && recorder.id ? 1 : 0")) == 1, 10000);
        QElapsedTimer clock;
        clock.start();
        qint64 fed = 0;
        // Five minutes at a time, the next once the program has written what
        // came: the page holds no more than a stretch.
        while (fed < kSeconds * kRate) {
            fed = evaluate(view.page(), QStringLiteral("feedSeconds(300, %1)").arg(kSeconds));
            QVERIFY(fed > 0);
            QVERIFY2(QTest::qWaitFor([&] { return framesOnDisk() >= fed - 15 * kRate; }, 120000),
                     qPrintable(QStringLiteral("%1 of %2 frames on disk").arg(framesOnDisk()).arg(fed)));
        }
        qInfo("%lld s of sound fed and written in %lld ms", fed / kRate, clock.elapsed());
        call.stopRecording();
        QTRY_VERIFY_WITH_TIMEOUT(call.recordingStatus().startsWith(QStringLiteral("Saved")), 180000);
        const QString saved = call.savedRecordingPath().value_or(QString());
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray head = file.read(44);
        QCOMPARE(file.size(), 44 + kSeconds * kRate * 2);
        QCOMPARE(qint64(qFromLittleEndian<quint32>(head.constData() + 40)), kSeconds * kRate * 2);
        // The sound at the end is the last fed, at its place.
        file.seek(44 + (kSeconds * kRate - 1000) * 2);
        const QByteArray tail = file.read(2000);
        for (int i = 0; i < 1000; i += 97) {
            const qint64 frame = kSeconds * kRate - 1000 + i;
            const double expected = ((frame % 1000) - 500) / 1000.0;
            const qint16 v = qFromLittleEndian<qint16>(tail.constData() + 2 * i);
            QVERIFY2(std::abs(v / 32768.0 - expected) < 0.001, qPrintable(QString::number(i)));
        }
        qunsetenv("FG_SIGNALLING_URL");
        Endpoints::reload();
    }
};

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageHours test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_page_hours.moc"
