#include "BridgedWebPage.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>
#include <cmath>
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
      if (out.pieces % 300 === 0) {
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

// The engine's large buffers of a microphone with a fixed latency, as the
// PulseAudio workaround has them: the microphone hands over `pieceMs` at a
// time as it is heard, but nothing from `holeFrom` s for `hole` s; the engine
// fills buffers of 12000 frames and hands each on 30 ms after its last sample,
// 5 ms after the one before, stamped as its first sample was heard on the
// engine's clock (the times here). From `behindFrom` s on the page takes each
// buffer `behind` s later than the engine hands it on (a busy page that stays
// behind up to the stop, or from the first buffer on). `unstamped`: the
// engine gives every buffer the least time there is, as it now and then does
// for one page's track (no time at all). The page's clock is
// the engine's less 1 s: the recording starts at 1 s and runs `seconds`;
// its settled pieces are taken every second. Each sample is known by its
// frame (mod 30000): where the silence went and how far each stretch of the
// sound lies from its time are noted.
const char *const holesScript = R"JS((function (seconds, pieceMs, holeFrom, hole, behindFrom, behind, unstamped) {
  var rate = 48000, block = 12000, start = 1;
  var rec = PageRecording.create(false);
  var feed = PageRecording.drive(rec, start * 1000);
  function value(frame) { return ((frame % 30000) + 1.5) / 32767; }
  var buffers = [], fill = [], filled = 0, handed = -1;
  var piece = Math.round(pieceMs / 1000 * rate);
  for (var f = 0; f < (start + seconds) * rate; f += piece) {
    if (f >= holeFrom * rate && f < (holeFrom + hole) * rate) continue;
    var p = new Float32Array(piece);
    for (var i = 0; i < piece; i++) p[i] = value(f + i);
    fill.push(p); filled += piece;
    while (filled >= block) {
      var b = new Float32Array(block), o = 0;
      while (o < block) {
        var head = fill[0], n = Math.min(head.length, block - o);
        b.set(head.subarray(0, n), o); o += n;
        if (n === head.length) fill.shift(); else fill[0] = head.subarray(n);
      }
      filled -= block;
      handed = Math.max((f + piece) / rate + 0.03, handed + 0.005);
      buffers.push({ at: handed, samples: b });
    }
  }
  var pcm = [], next = 0, took = start + 1;
  function take(all) {
    PageRecording.take(rec, all).forEach(function (p) {
      // Silence found missing before sound already taken moves that sound;
      // sound found to be from before the start goes.
      (p.holes || []).forEach(function (h) {
        if (h[1] < 0) pcm.splice(h[0], -h[1]);
        else pcm = pcm.slice(0, h[0]).concat(new Array(h[1]).fill(0), pcm.slice(h[0]));
      });
      var raw = atob(p.data);
      for (var i = 0; i + 1 < raw.length; i += 2) pcm.push(raw.charCodeAt(i) | (raw.charCodeAt(i + 1) << 8));
    });
  }
  buffers.forEach(function (b) {
    if (b.at < start) return;
    while (b.at > took) { took += 1; take(false); }
    var arrival = b.at >= behindFrom ? b.at + behind : b.at;
    feed(b.samples, unstamped ? -9223372036854775808 : (b.at - 0.03 - block / rate) * 1e6, rate, (arrival - start) * 1000);
  });
  PageRecording.stop(rec);
  take(true);
  // Silence of 5 ms or more, and where each frame's sound lies from its
  // time (in frames, mod 30000, from the recording's start).
  var silences = [], run = 0, offsets = {};
  pcm.forEach(function (v, p) {
    if (v === 0) { run++; return; }
    if (run >= 240) silences.push([(p - run) / rate, run / rate]);
    run = 0;
    var off = (((v - 1) - (p + start * rate)) % 30000 + 45000) % 30000 - 15000;
    var key = Math.round(off / rate * 100) / 100;
    offsets[key] = (offsets[key] || 0) + 1;
  });
  return JSON.stringify({ seconds: pcm.length / rate, silences: silences, offsets: offsets });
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

    // The microphone's large buffers with a hole in them: silence as long
    // goes back where the hole was (in the buffer the engine filled across
    // it), and the sound after it keeps its time; a healthy microphone gets
    // no silence, nor does a page that falls behind and stays so until the
    // stop (its sound came late; the engine's stamps, taken as the server
    // handed the sound on, kept their pace). Faster than real time, on the
    // page's own code. The recording runs from 1 s to 21 s plus the hole.
    void holesArePutBackWhereTheyWere_data()
    {
        QTest::addColumn<int>("pieceMs");
        QTest::addColumn<double>("hole");
        QTest::addColumn<double>("holeFrom");
        QTest::addColumn<double>("behindFrom");
        QTest::addColumn<double>("behind");
        QTest::addColumn<bool>("unstamped");
        QTest::newRow("20 ms pieces, no hole") << 20 << 0.0 << 5.37 << 0.0 << 0.0 << false;
        QTest::newRow("2 s pieces, no hole") << 2000 << 0.0 << 5.37 << 0.0 << 0.0 << false;
        // Pieces that are not a whole number of the engine's buffers: it
        // hands on what fills buffers and keeps the rest for the next piece,
        // so each piece's sound seems to come up to a buffer later than the
        // one before did.
        QTest::newRow("1.685 s pieces, no hole") << 1685 << 0.0 << 5.37 << 0.0 << 0.0 << false;
        QTest::newRow("2.277 s pieces, no hole") << 2277 << 0.0 << 5.37 << 0.0 << 0.0 << false;
        QTest::newRow("20 ms pieces, 0.15 s hole") << 20 << 0.15 << 5.37 << 0.0 << 0.0 << false;
        QTest::newRow("20 ms pieces, 0.4 s hole") << 20 << 0.4 << 5.37 << 0.0 << 0.0 << false;
        QTest::newRow("20 ms pieces, 3 s hole") << 20 << 3.0 << 5.37 << 0.0 << 0.0 << false;
        QTest::newRow("20 ms pieces, 10 s hole") << 20 << 10.0 << 5.37 << 0.0 << 0.0 << false;
        // Found only at the stop: too little came after them to wait for.
        QTest::newRow("20 ms pieces, 0.4 s hole 3 s before the stop") << 20 << 0.4 << 18.37 << 0.0 << 0.0 << false;
        QTest::newRow("20 ms pieces, 1.3 s hole 4 s before the stop") << 20 << 1.3 << 17.37 << 0.0 << 0.0 << false;
        QTest::newRow("2 s pieces, behind by 0.12 s for the last 5 s") << 2000 << 0.0 << 5.37 << 16.0 << 0.12 << false;
        QTest::newRow("2 s pieces, behind by 0.3 s for the last 7 s") << 2000 << 0.0 << 5.37 << 14.0 << 0.3 << false;
        QTest::newRow("20 ms pieces, behind by 0.12 s for the last 3 s") << 20 << 0.0 << 5.37 << 18.0 << 0.12 << false;
        QTest::newRow("20 ms pieces, behind by 0.12 s, a 0.4 s hole 3 s before the stop")
            << 20 << 0.4 << 18.37 << 17.0 << 0.12 << false;
        // From the first buffer on: its sound is still placed where it was
        // heard, and none from before the start is kept.
        QTest::newRow("2 s pieces, behind by 0.2 s throughout") << 2000 << 0.0 << 5.37 << 0.0 << 0.2 << false;
        QTest::newRow("20 ms pieces, behind by 0.2 s throughout") << 20 << 0.0 << 5.37 << 0.0 << 0.2 << false;
        QTest::newRow("20 ms pieces, behind by 0.2 s throughout, a 0.4 s hole") << 20 << 0.4 << 5.37 << 0.0 << 0.2 << false;
        QTest::newRow("2 s pieces, no time given") << 2000 << 0.0 << 5.37 << 0.0 << 0.0 << true;
        QTest::newRow("20 ms pieces, 0.15 s hole, no time given") << 20 << 0.15 << 5.37 << 0.0 << 0.0 << true;
    }

    void holesArePutBackWhereTheyWere()
    {
        QFETCH(int, pieceMs);
        QFETCH(double, hole);
        QFETCH(double, holeFrom);
        QFETCH(double, behindFrom);
        QFETCH(double, behind);
        QFETCH(bool, unstamped);
        QWebEnginePage page;
        QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
        page.setHtml(QStringLiteral("<!DOCTYPE html><html><body></body></html>"), QUrl(QStringLiteral("http://127.0.0.1/")));
        QVERIFY(loaded.wait(30000));
        page.runJavaScript(BridgedWebPage::recordingScript());
        auto answer = std::make_shared<QString>();
        page.runJavaScript(QString::fromLatin1(holesScript) + QStringLiteral("(%1, %2, %3, %4, %5, %6, %7)")
                                                                   .arg(20 + hole)
                                                                   .arg(pieceMs)
                                                                   .arg(holeFrom)
                                                                   .arg(hole)
                                                                   .arg(behindFrom)
                                                                   .arg(behind)
                                                                   .arg(unstamped ? QStringLiteral("true") : QStringLiteral("false")),
                           [answer](const QVariant &v) { *answer = v.toString() + QLatin1Char(' '); });
        QVERIFY(QTest::qWaitFor([&] { return !answer->isEmpty(); }, 120000));
        const QJsonObject laid = QJsonDocument::fromJson(answer->trimmed().toUtf8()).object();
        const QByteArray said = answer->trimmed().toUtf8();
        qInfo("%s", said.constData());
        QVERIFY2(!laid.isEmpty(), "the page does not feed its recording");
        const QJsonArray silences = laid.value(QStringLiteral("silences")).toArray();
        if (hole == 0) {
            QVERIFY2(silences.isEmpty(), said.constData());
        } else {
            QCOMPARE(silences.size(), 1);
            // Where the hole began in the recording (plus the engine's 30 ms
            // delay), somewhere in the buffer the engine filled across it
            // (where is known only by the sound: this one is no quieter
            // anywhere); as long as the hole.
            const double at = silences.at(0).toArray().at(0).toDouble();
            const double length = silences.at(0).toArray().at(1).toDouble();
            QVERIFY2(std::abs(at - (holeFrom - 1 + 0.03)) <= 0.26, said.constData());
            QVERIFY2(std::abs(length - hole) <= 0.015, said.constData());
        }
        // All but at most that buffer lies within 10 ms of where most of it
        // lies (the engine's delay from its time): the sound after the hole
        // too.
        qint64 most = 0, all = 0;
        double delay = 0;
        const QJsonObject offsets = laid.value(QStringLiteral("offsets")).toObject();
        for (auto it = offsets.begin(); it != offsets.end(); ++it) {
            all += it.value().toInteger();
            if (it.value().toInteger() > most) {
                most = it.value().toInteger();
                delay = it.key().toDouble();
            }
        }
        qint64 near = 0;
        for (auto it = offsets.begin(); it != offsets.end(); ++it) {
            if (std::abs(it.key().toDouble() - delay) <= 0.01)
                near += it.value().toInteger();
        }
        QVERIFY2(delay <= 0 && delay > -0.1, said.constData());
        QVERIFY2(all - near <= 12000, said.constData());
        QVERIFY2(all > 19 * 48000, said.constData());
    }

    void hoursOfSoundPassInPieces()
    {
        QFETCH(int, bufferFrames);
        // Past a microsecond time in 32 bits, signed (35.8 min) or not (71.6
        // min), and a frame count in a float (5.8 min): a longer recording
        // passes the same code the same way, and what the page holds is
        // bounded in seconds, not in a share of the length.
        const int seconds = 75 * 60;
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
        // Nothing is held back once taken: a page that goes loses only what
        // came since it last handed over.
        QVERIFY2(fed.value(QStringLiteral("held")).toDouble() <= 0.05 * 48000, said.constData());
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
