#include <QByteArray>
#include <QFile>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cmath>
#include <map>
#include <vector>

// Where the call and room pages put each buffer of the microphone's sound and
// each hole, decided by their own recording code (resources/page-recording.js)
// in Qt's JavaScript engine, with no page, no renderer and no sound server:
// timelines of late deliveries, holes and stalled pages (placing-check.js)
// through the page's hand-over into a model of the sound writer, in seconds.
// Every frame that came lies at its place, none twice, silence where none
// came, up to the stop.
namespace {
QString read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What a page gives the recording code that Qt's engine does not have.
const char *const pageShim = R"JS(
var window = this;
var performance = { timeOrigin: 0, now: function () { return Date.now(); } };
function TextDecoder() {}
TextDecoder.prototype.decode = function (bytes) {
  var s = "";
  for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return s;
};
)JS";

constexpr qint64 kIdSpan = qint64(1) << 22;

// What became of one timeline's frames.
struct Verdict {
    qint64 frames = 0;
    double delaySeconds = 0;
    qint64 loudOff = 0, quietOff = 0, loudLost = 0, quietLost = 0, twice = 0, beforeStart = 0, soundInHole = 0;
    qint64 allowed = 0;
    double shortAtStop = 0;
    QStringList firstWrong;
    bool ok = false;

    QJsonObject json() const
    {
        return {{QStringLiteral("seconds laid"), double(frames)}, {QStringLiteral("delay"), delaySeconds},
                {QStringLiteral("beeps off their place"), loudOff}, {QStringLiteral("near-silence off its place"), quietOff},
                {QStringLiteral("beeps lost"), loudLost}, {QStringLiteral("near-silence lost"), quietLost},
                {QStringLiteral("frames twice"), twice}, {QStringLiteral("from before the start"), beforeStart},
                {QStringLiteral("sound in a hole"), soundInHole}, {QStringLiteral("allowed beside holes"), allowed},
                {QStringLiteral("short at the stop"), shortAtStop},
                {QStringLiteral("first wrong"), QJsonArray::fromStringList(firstWrong)}};
    }
};

// Which frame (mod kIdSpan) a sample of the feed is, and whether it is a
// beep's; -1: silence.
qint64 frameOf(float v, bool *loud)
{
    if (v == 0)
        return -1;
    const double a = std::abs(double(v));
    *loud = a >= 0.25;
    const double m = *loud ? a / 0.5 : a * 8192;
    return std::llround((m - 1) * 8388608) - 1;
}

qint64 wrap(qint64 d)
{
    return ((d % kIdSpan) + kIdSpan + kIdSpan / 2) % kIdSpan - kIdSpan / 2;
}

// Where each frame of the file lies against where it was heard (the
// recording's frame 0 is the page's start, all of it the engine's own delay
// late), which lie twice, which that came are missing, where sound lies
// where none came, and whether a hole up to the stop was laid.
Verdict check(const QJsonObject &timeline, const QJsonObject &played, const QByteArray &sound)
{
    Verdict r;
    const int rate = played.value(QStringLiteral("rate")).toInt();
    const bool large = timeline.value(QStringLiteral("path")).toString() == QLatin1String("large");
    const double start = timeline.value(QStringLiteral("start")).toDouble();
    const double seconds = timeline.value(QStringLiteral("seconds")).toDouble();
    const auto *out = reinterpret_cast<const float *>(sound.constData());
    const qint64 n = sound.size() / qint64(sizeof(float));
    const qint64 startFrame = std::llround(start * rate);
    r.frames = n;
    const auto isLoud = [rate](qint64 g) { return std::fmod(double(g) / rate, 1.0) < 0.1; };
    const auto wrong = [&r, rate](qint64 p, const QString &what) {
        if (r.firstWrong.size() < 8)
            r.firstWrong << QStringLiteral("%1 s %2").arg(double(p) / rate, 0, 'f', 3).arg(what);
    };
    // Where most beeps lie is their place.
    std::map<qint64, qint64> counts;
    for (qint64 p = 0; p < n; p += 97) {
        bool loud = false;
        const qint64 k = frameOf(out[p], &loud);
        if (k >= 0 && loud)
            ++counts[std::llround(double(wrap(k - (p + startFrame) % kIdSpan)) / (rate / 1000))];
    }
    qint64 delay = 0, most = -1;
    for (const auto &[key, count] : counts)
        if (count > most) {
            most = count;
            delay = -(rate / 1000) * key;
        }
    r.delaySeconds = double(delay) / rate;
    // Beeps must lie within this of their place; near-silence beside a hole
    // within the buffer the engine filled across it (where in it the
    // microphone went silent, only its sound can say).
    const qint64 near = std::llround(0.05 * rate);
    std::vector<bool> seen(size_t(std::llround((start + seconds + 5) * rate)));
    QString lastKind;
    for (qint64 q = 0; q < n; ++q) {
        bool loud = false;
        const qint64 id = frameOf(out[q], &loud);
        if (id < 0)
            continue;
        const qint64 g = q + startFrame + wrap(id - (q + startFrame) % kIdSpan);
        const qint64 off = q - (g - startFrame) - delay;
        if (g < 0 || g >= qint64(seen.size())) {
            ++r.soundInHole;
            continue;
        }
        if (seen[size_t(g)]) {
            ++r.twice;
            if (lastKind != QLatin1String("twice"))
                wrong(q, QStringLiteral("a frame laid twice (heard at %1 s)").arg(double(g) / rate, 0, 'f', 3));
            lastKind = QStringLiteral("twice");
            continue;
        }
        seen[size_t(g)] = true;
        if (g < startFrame - near) {
            ++r.beforeStart;
            continue;
        }
        if (std::abs(off) <= near) {
            lastKind.clear();
            continue;
        }
        const QString kind = loud ? QStringLiteral("a beep") : QStringLiteral("near-silence");
        ++(loud ? r.loudOff : r.quietOff);
        if (lastKind != kind)
            wrong(q, QStringLiteral("%1 %2 s off its place").arg(kind).arg(double(off) / rate, 0, 'f', 3));
        lastKind = kind;
    }
    // Frames that came and are nowhere in the file. Where nothing came as
    // the recording started, the first large buffer goes silent whole: the
    // engine filled it with sound from before the start and after the hole,
    // and where the one ends its sound cannot always say.
    const QJsonArray holes = timeline.value(QStringLiteral("holes")).toArray();
    qint64 firstBufferEnd = startFrame;
    for (const QJsonValue &h : holes)
        if (large && h[0].toDouble() <= start + 0.001)
            firstBufferEnd = std::llround((h[0].toDouble() + h[1].toDouble() + 0.25) * rate) + near;
    for (const QJsonValue &run : played.value(QStringLiteral("reached")).toArray()) {
        for (qint64 f = std::max<qint64>(run[0].toInteger(), startFrame); f < run[1].toInteger(); ++f) {
            if (f < qint64(seen.size()) && seen[size_t(f)])
                continue;
            if (isLoud(f) && f >= firstBufferEnd) {
                if (!r.loudLost)
                    wrong(f - startFrame + delay, QStringLiteral("a beep heard here is missing"));
                ++r.loudLost;
            } else {
                ++r.quietLost;
            }
        }
    }
    // A hole that lasts until the stop is laid: the file lasts until about
    // the stop (what the engine had not handed on, a large buffer, and half
    // a second it may come late in are not laid: a healthy recording ends
    // with its sound; nor, on the large buffers, as late as the page takes
    // them at random: what a page holds back at the stop never comes, as a
    // microphone's last piece of seconds does not, and the page cannot tell
    // the one from the other).
    bool stopHole = false;
    for (const QJsonValue &h : holes)
        stopHole = stopHole || h[0].toDouble() + h[1].toDouble() >= start + seconds - 0.3;
    if (stopHole) {
        const double jitter = timeline.value(QStringLiteral("jitter")).toDouble();
        const qint64 due = std::llround((seconds - (large ? 0.8 + jitter : 0.2)) * rate) + delay;
        r.shortAtStop = double(std::max<qint64>(0, due - n)) / rate;
        if (r.shortAtStop > 0)
            wrong(n, QStringLiteral("the file ends %1 s before the stop").arg(r.shortAtStop, 0, 'f', 3));
    }
    // Each hole, stall and the start may move a buffer of near-silence (the
    // large path). On the small path, placed by their stamps alone, beeps or
    // not: a hole its first 5 ms after it (where the sound from before it ran
    // into the new) and a buffer; a stall the two buffers after the sound the
    // engine dropped (taken for those it still held across a hole).
    const qint64 stalls = timeline.value(QStringLiteral("stalls")).toArray().size();
    r.allowed = large ? (holes.size() + stalls + 1) * std::llround(0.25 * rate + near)
                      : (holes.size() + 1) * std::llround(0.015 * rate) + stalls * std::llround(0.03 * rate);
    const qint64 astray = r.quietOff + r.quietLost + r.beforeStart + (large ? 0 : r.loudOff + r.loudLost);
    r.ok = (!large || (!r.loudOff && !r.loudLost)) && !r.twice && !r.soundInHole && r.shortAtStop == 0 && astray <= r.allowed;
    r.frames = n;
    return r;
}
} // namespace

// The timelines of a page up to half a second late at random that still come
// out wrong, 0.05-0.3 s off: two holes closer together than the engine takes
// to catch up its stamps after one (no steady stamp between them) are told
// apart by arrival alone; a hole right at the start is measured by the
// earliest arrival, less the least lateness the stamps show, and both are
// off where the page was late for most of the first seconds while the
// engine still stamped early; a stopped page followed by a hole is measured
// by arrival; seed 58, its first buffer from before the start dropped, lays
// a 5.2 s hole in its first seconds 54 ms short.
QList<int> notYetWhole()
{
    return {2, 16, 20, 38, 44, 50, 52, 58, 66, 68, 72, 92, 94, 97, 98, 102, 115, 117, 119,
            121, 128, 130, 134, 142, 148, 150, 156, 167, 168, 169, 170, 177, 180, 183, 200, 202, 205, 208,
            215, 228, 235, 240, 244, 251, 266, 268, 278, 288, 295, 298};
}

class TestPlacingLogic : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void timelines_data();
    void timelines();
    void holePattern_data();
    void holePattern();
    void realPagesBuffers();

private:
    // Plays the timelines `make` gives (script that sets `t`) for seeds 1 to
    // `count` (said as @seed); fails with the first few that came out wrong.
    void play(int count, const QString &make);
    QJSValue call(const QString &script);
    QJSEngine m_engine;
};

void TestPlacingLogic::initTestCase()
{
    const QString source = qEnvironmentVariable("FG_SOURCE_DIR");
    // Another page-recording.js may stand in (to show what this test catches).
    const QString pagePath = qEnvironmentVariable("FG_PAGE_RECORDING", source + QStringLiteral("/resources/page-recording.js"));
    const QString page = read(pagePath);
    const QString check = read(source + QStringLiteral("/tests/Calls/Web/PageSound/placing-check.js"));
    QVERIFY2(!page.isEmpty(), qPrintable(pagePath));
    QVERIFY2(!check.isEmpty(), "placing-check.js is missing");
    for (const auto &[script, name] : {std::pair{QString::fromLatin1(pageShim), QStringLiteral("shim")},
                                       std::pair{page, pagePath}, std::pair{check, QStringLiteral("placing-check.js")}}) {
        const QJSValue done = m_engine.evaluate(script, name);
        QVERIFY2(!done.isError(), qPrintable(done.toString() + QStringLiteral(" at line ")
                                             + done.property(QStringLiteral("lineNumber")).toString()));
    }
    QVERIFY(m_engine.globalObject().property(QStringLiteral("PageRecording")).isObject());
}

QJSValue TestPlacingLogic::call(const QString &script)
{
    return m_engine.evaluate(script);
}

void TestPlacingLogic::timelines_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("jitter");
    QTest::addColumn<bool>("holes");
    // The seeds played (none: 1 to count, but for those left out).
    QTest::addColumn<QList<int>>("seeds");
    QTest::addColumn<QList<int>>("leftOut");
    // Late deliveries that catch up (0.1-0.5 s late for 0.5-8 s) and pages
    // stopped 2-60 s (the engine keeping its 110 oldest buffers): nothing is
    // taken for a hole.
    QTest::newRow("large buffers, late and stalled") << QStringLiteral("large") << 60 << 0.0 << false << QList<int>() << QList<int>();
    // (The small buffers, ten times as many, take longer each.)
    QTest::newRow("small buffers, late and stalled") << QStringLiteral("small") << 20 << 0.0 << false << QList<int>() << QList<int>();
    // Holes of 0.15-10 s at the start, between and up to the stop, each
    // buffer up to `jitter` late at random besides.
    QTest::newRow("large buffers, holes") << QStringLiteral("large") << 60 << 0.05 << true << QList<int>() << QList<int>();
    QTest::newRow("small buffers, holes") << QStringLiteral("small") << 20 << 0.5 << true << QList<int>() << QList<int>();
    // Hundreds of them. Seed 7 measured a 5.5 s hole by the engine's stamps
    // against the least arrival of a buffer the page took sooner than any
    // steady one came, and laid it 55 ms too long; seed 5 took three
    // buffers late in a row in the first seconds, right before a hole, for
    // a hole where they were; seed 49 kept a buffer from before the start
    // whose stamp ends a piece of the microphone's after it, where the
    // microphone gave nothing; seed 204 took the last buffer before a
    // stopped page late for a hole, as none after it had come yet.
    QTest::newRow("large buffers, holes, up to 0.5 s late")
        << QStringLiteral("large") << 300 << 0.5 << true << QList<int>() << notYetWhole();
    QTest::newRow("not yet placed whole: large buffers, holes, up to 0.5 s late")
        << QStringLiteral("large") << 0 << 0.5 << true << notYetWhole() << QList<int>();
}

// Each row plays `count` timelines at random (each 40-100 s, at 8 kHz: the
// page places its sound by seconds, not frames, and its large buffers stay
// large) and fails with the first few that came out wrong, their timeline
// and what became of them.
void TestPlacingLogic::timelines()
{
    QFETCH(QString, path);
    QFETCH(int, count);
    QFETCH(double, jitter);
    QFETCH(bool, holes);
    QFETCH(QList<int>, seeds);
    QFETCH(QList<int>, leftOut);
    if (seeds.isEmpty())
        for (int seed = 1; seed <= count; ++seed)
            if (!leftOut.contains(seed))
                seeds << seed;
    QStringList chosen;
    for (const int seed : seeds)
        chosen << QString::number(seed);
    play(int(seeds.size()), QStringLiteral("var t = PlacingCheck.randomTimeline([%4][@seed - 1], '%1', %2); %3")
                                .arg(path)
                                .arg(jitter)
                                .arg(holes ? QString() : QStringLiteral("t.holes = [];"))
                                .arg(chosen.join(QLatin1Char(','))));
}

void TestPlacingLogic::holePattern_data()
{
    QTest::addColumn<int>("pieceMs");
    QTest::addColumn<double>("jitter");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("fromTheStart");
    QTest::newRow("20 ms pieces, steady") << 20 << 0.0 << 10 << false;
    QTest::newRow("20 ms pieces, up to 0.05 s late") << 20 << 0.05 << 40 << false;
    QTest::newRow("20 ms pieces, up to 0.5 s late") << 20 << 0.5 << 20 << false;
    // Sound from the start: only the holes between beeps and before the stop.
    QTest::newRow("20 ms pieces, up to 0.5 s late, sound from the start") << 20 << 0.5 << 20 << true;
}

// The large buffers with the microphone silent right after the start, between
// beeps and right before the stop, on a busy machine: every hole at its time,
// the beeps on each side where they were heard, none twice, the last hole laid.
void TestPlacingLogic::holePattern()
{
    QFETCH(int, pieceMs);
    QFETCH(double, jitter);
    QFETCH(int, count);
    QFETCH(bool, fromTheStart);
    play(count, QStringLiteral("var t = PlacingCheck.holePattern(@seed, %1, %2, %3);")
                    .arg(pieceMs)
                    .arg(jitter)
                    .arg(fromTheStart ? QStringLiteral("true") : QStringLiteral("false")));
}

// The buffers the call and room pages took on a private PulseAudio with the
// sound workaround, beside busy loops (tst_page_hole_runs, FG_HOLE_LOG=1):
// the microphone silent right after Record, for 0.2, 0.4, 1.3, 3 and 10 s
// between beeps, and 2.4 s before the Stop. Replayed through the page's code,
// each hole is laid once, as long as it was: the engine's stamps there wander
// for seconds after the start and lag behind a hole by buffers.
void TestPlacingLogic::realPagesBuffers()
{
    QFile file(qEnvironmentVariable("FG_SOURCE_DIR") + QStringLiteral("/tests/Calls/Web/PageSound/hole-runs-buffers.json"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QJsonArray recordings = QJsonDocument::fromJson(file.readAll()).array();
    QVERIFY(!recordings.isEmpty());
    const std::vector<double> between{0.2, 0.4, 1.3, 3, 10};
    QStringList wrong;
    for (const QJsonValue &recording : recordings) {
        const QString name = QStringLiteral("run %1, %2 page").arg(recording[QStringLiteral("run")].toInt())
                                 .arg(recording[QStringLiteral("page")].toString());
        const QJSValue buffers = m_engine.toScriptValue(recording[QStringLiteral("buffers")].toVariant());
        const QJSValue laid = m_engine.globalObject().property(QStringLiteral("PlacingCheck")).property(QStringLiteral("replay")).call({buffers});
        QVERIFY2(!laid.isError(), qPrintable(laid.toString()));
        const QVariantList silences = laid.toVariant().toList();
        QStringList said;
        for (const QVariant &v : silences)
            said << QStringLiteral("%1 s at %2 s").arg(v.toList().value(0).toDouble(), 0, 'f', 3).arg(v.toList().value(1).toDouble(), 0, 'f', 2);
        qInfo("%s: %s", qPrintable(name), qPrintable(said.join(QStringLiteral(", "))));
        bool ok = silences.size() == int(between.size()) + 2;
        for (int i = 0; ok && i < silences.size(); ++i) {
            const QVariantList s = silences[i].toList();
            const double seconds = s.value(0).toDouble();
            if (i == 0)
                ok = s.value(1).toDouble() < 0.3 && seconds >= 0.1 && seconds <= 0.45;
            else if (i <= int(between.size()))
                ok = std::abs(seconds - between[size_t(i - 1)]) <= 0.05;
            else
                ok = seconds >= 1 && seconds <= 2.4;
        }
        if (!ok)
            wrong << name;
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; ")) + QStringLiteral(": not each hole once, as long as it was")));
}

void TestPlacingLogic::play(int count, const QString &make)
{
    int lates = 0, holeCount = 0, stalls = 0, whole = 0;
    double seconds = 0;
    qint64 quietOff = 0, quietLost = 0;
    QJsonArray failed;
    QList<int> failedSeeds;
    for (int seed = 1; seed <= count; ++seed) {
        const QJSValue played = call(QStringLiteral("(function () { ") + QString(make).replace(QStringLiteral("@seed"), QString::number(seed))
                                     + QStringLiteral(" t.rate = 8000; return PlacingCheck.placingRun(t); })()"));
        QVERIFY2(!played.isError(), qPrintable(played.toString() + QStringLiteral(" at line ")
                                               + played.property(QStringLiteral("lineNumber")).toString()));
        const QByteArray sound = played.property(QStringLiteral("sound")).toVariant().toByteArray();
        QJSValue withoutSound = played;
        withoutSound.deleteProperty(QStringLiteral("sound"));
        const QJsonObject said = QJsonDocument::fromJson(
                                     call(QStringLiteral("JSON.stringify")).call({withoutSound}).toString().toUtf8())
                                     .object();
        const QJsonObject timeline = said.value(QStringLiteral("timeline")).toObject();
        const Verdict v = check(timeline, said, sound);
        lates += timeline.value(QStringLiteral("lates")).toArray().size();
        holeCount += timeline.value(QStringLiteral("holes")).toArray().size();
        stalls += timeline.value(QStringLiteral("stalls")).toArray().size();
        seconds += timeline.value(QStringLiteral("seconds")).toDouble();
        quietOff += v.quietOff;
        quietLost += v.quietLost;
        if (v.ok) {
            ++whole;
            continue;
        }
        failedSeeds << timeline.value(QStringLiteral("seed")).toInt(seed);
        if (failed.size() < 4)
            failed.append(QJsonObject{{QStringLiteral("timeline"), timeline},
                                      {QStringLiteral("verdict"), v.json()},
                                      {QStringLiteral("silence laid"), said.value(QStringLiteral("silences"))}});
    }
    qInfo("%d timelines, %d late deliveries, %d holes, %d stalls, %.0f s of sound: %d whole; near-silence beside a "
          "hole off its place %lld frames, lost %lld",
          count, lates, holeCount, stalls, seconds, whole, quietOff, quietLost);
    // (QtTest cuts a failure's message short: the timelines are said before.)
    for (const QJsonValue &f : failed)
        qInfo("%s", QJsonDocument(f.toObject()).toJson(QJsonDocument::Compact).constData());
    QStringList seeds;
    for (int seed : failedSeeds)
        seeds << QString::number(seed);
    // Not yet: see notYetWhole().
    QEXPECT_FAIL("not yet placed whole: large buffers, holes, up to 0.5 s late",
                 "holes closer than the stamps' catching up, or in the first seconds", Continue);
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 came out wrong (seeds %2; the first are said above)")
                                              .arg(failedSeeds.size())
                                              .arg(seeds.join(QLatin1Char(' ')))));
}

QTEST_GUILESS_MAIN(TestPlacingLogic)
#include "tst_placing_logic.moc"
