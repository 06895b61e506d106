#include "BridgedWebPage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <memory>

namespace {
// Feeds a recording of the page's own buffers of `frames` each, stamped one
// after the other, for `seconds` of sound at 48 kHz, as fast as the page can,
// and takes its settled pieces every second of sound as the call and room
// pages do (the rest at the stop). Each sample is known by its frame: a ramp
// of 1000 frames. Notes whether the pieces follow one another, whether a few
// of them hold the sound fed at their place, the most sound the recording
// held and the longest piece.
const char *const feedScript = R"JS((function (seconds, frames) {
  var rate = 48000;
  var rec = PageRecording.create(false);
  var feed = PageRecording.drive(rec);
  var out = { pieces: 0, frames: 0, broken: 0, wrong: 0, checked: 0, held: 0, longest: 0, done: false };
  window.fed = out;
  function value(frame) { return ((frame % 1000) - 500) / 1000; }
  function pcm(frame) { var s = value(frame); return Math.trunc(s < 0 ? s * 0x8000 : s * 0x7fff); }
  function taken(pieces) {
    pieces.forEach(function (p) {
      var bytes = p.data.length / 4 * 3 - (p.data.endsWith("==") ? 2 : p.data.endsWith("=") ? 1 : 0);
      var n = bytes / 2;
      if (p.at !== out.frames || p.rate !== rate) out.broken++;
      if (out.pieces % 600 === 0) {
        var raw = atob(p.data);
        out.checked++;
        for (var i = 0; i < n; i += 97) {
          var v = raw.charCodeAt(2 * i) | (raw.charCodeAt(2 * i + 1) << 8);
          if (v >= 0x8000) v -= 0x10000;
          if (v !== pcm(p.at + i)) { out.wrong++; break; }
        }
      }
      out.frames += n;
      out.longest = Math.max(out.longest, n);
      out.pieces++;
    });
  }
  var ramp = new Float32Array(1000 + frames + 1000);
  for (var r = 0; r < ramp.length; r++) ramp[r] = value(r);
  var total = seconds * rate, fedFrames = 0, sinceTaken = 0;
  // Five minutes of sound a call: a page's timers are slowed while it is not
  // shown, so the test asks for each stretch itself.
  window.feedMore = function () {
    var until = Math.min(total, fedFrames + 300 * rate);
    while (fedFrames < until) {
      var n = Math.min(frames, total - fedFrames);
      var from = fedFrames % 1000;
      var buffer = ramp.slice(from, from + n);
      feed(buffer, fedFrames * 1e6 / rate, rate);
      fedFrames += n;
      sinceTaken += n;
      if (sinceTaken >= rate) {
        sinceTaken = 0;
        taken(PageRecording.take(rec, false));
        out.held = Math.max(out.held, PageRecording.heldFrames(rec));
      }
    }
    if (fedFrames >= total && !out.done) {
      PageRecording.stop(rec);
      taken(PageRecording.take(rec, true));
      out.left = PageRecording.heldFrames(rec);
      out.done = true;
    }
    return JSON.stringify(out);
  };
  return true;
}))JS";
} // namespace

// A page's recording hands its sound over in pieces as it goes and keeps only
// what is not settled yet: fed hours of sound (far faster than they last), it
// hands over all of it, in pieces that follow one another, holding seconds of
// sound at a time whatever the recording's length.
class TestPageRecording : public QObject {
    Q_OBJECT
private slots:
    void hoursOfSoundPassInPieces_data()
    {
        QTest::addColumn<int>("bufferFrames");
        // The engine's own 10 ms buffers, stamped each at its time, and the
        // large ones of a microphone with a fixed latency (the PulseAudio
        // workaround's 250 ms), laid as they come.
        QTest::newRow("10 ms buffers") << 480;
        QTest::newRow("250 ms buffers") << 12000;
    }

    void hoursOfSoundPassInPieces()
    {
        QFETCH(int, bufferFrames);
        const int seconds = 3 * 3600;
        QWebEnginePage page;
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.setHtml(QStringLiteral("<!DOCTYPE html><html><body></body></html>"), QUrl(QStringLiteral("http://127.0.0.1/")));
        QVERIFY(loaded.wait(30000));
        const QString script = BridgedWebPage::recordingScript();
        QVERIFY2(script.contains(QLatin1String("drive")), "resources/page-recording.js is missing");
        page.runJavaScript(script);
        page.runJavaScript(QString::fromLatin1(feedScript) + QStringLiteral("(%1, %2)").arg(seconds).arg(bufferFrames));
        QJsonObject fed;
        QElapsedTimer clock;
        clock.start();
        while (!fed.value(QStringLiteral("done")).toBool()) {
            auto answer = std::make_shared<QString>();
            page.runJavaScript(QStringLiteral("window.feedMore ? window.feedMore() : ''"),
                               [answer](const QVariant &v) { *answer = v.toString() + QLatin1Char(' '); });
            QVERIFY(QTest::qWaitFor([&] { return !answer->isEmpty(); }, 120000));
            fed = QJsonDocument::fromJson(answer->trimmed().toUtf8()).object();
            QVERIFY2(!fed.isEmpty(), "the page does not feed its recording");
        }
        const QByteArray said = QJsonDocument(fed).toJson(QJsonDocument::Compact);
        qInfo("%d s of %d-frame buffers in %.1f s: %s (held at most %.2f s)", seconds, bufferFrames,
              clock.elapsed() / 1000.0, said.constData(), fed.value(QStringLiteral("held")).toDouble() / 48000);
        QCOMPARE(fed.value(QStringLiteral("broken")).toInt(), 0);
        QCOMPARE(qint64(fed.value(QStringLiteral("frames")).toDouble()), qint64(seconds) * 48000);
        QVERIFY2(fed.value(QStringLiteral("checked")).toInt() > 10 && fed.value(QStringLiteral("wrong")).toInt() == 0,
                 said.constData());
        QCOMPARE(fed.value(QStringLiteral("left")).toInt(), 0);
        // The first placing seconds (10 s) and a second of pieces still to take.
        QVERIFY2(fed.value(QStringLiteral("held")).toDouble() <= 12.0 * 48000, said.constData());
        QVERIFY2(fed.value(QStringLiteral("longest")).toInt() <= 48000, said.constData());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestPageRecording test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_page_recording.moc"
