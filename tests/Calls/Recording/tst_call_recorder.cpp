#include "AvInput.h"
#include "CallRecorder.h"
#include "CallRecordingController.h"
#include "CallVideoWriter.h"
#include "FakeCallPage.h"
#include "FakeRecordingPage.h"
#include "FilmTiming.h"
#include "FragmentedFilm.h"
#include "KeptFilm.h"
#include "MediaLures.h"
#include "Mp4Boxes.h"
#include "PageSoundWriter.h"
#include "RecentRecordingList.h"
#include "SmallDisk.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QWidget>
#include <QtEndian>
#include <cmath>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {
// A panel that changes colour every 100 ms.
class ColourPanel : public QWidget {
public:
    ColourPanel()
    {
        resize(400, 700);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % m_colours.size();
            update();
        });
        m_timer.start(100);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_colours[m_step]); }

private:
    QList<QColor> m_colours{Qt::white, Qt::black, Qt::red, Qt::blue};
    int m_step = 0;
    QTimer m_timer;
};

// A panel whose colour is a function of the time on `clock` (one of four every
// `step` ms), so a film of it tells the time each picture was taken.
class ClockPanel : public QWidget {
public:
    static constexpr int step = 400;
    static QColor colourAt(qint64 ms) { return colours()[int(ms / step) % 4]; }

    explicit ClockPanel(const QElapsedTimer &clock)
        : m_clock(clock)
    {
        resize(400, 700);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colourAt(m_clock.elapsed())); }

private:
    static const QList<QColor> &colours()
    {
        static const QList<QColor> list{Qt::white, Qt::black, Qt::red, Qt::blue};
        return list;
    }
    const QElapsedTimer &m_clock;
};

// The centre luma band (luma / 32) that a full-range colour has in the film.
int lumaBand(const QColor &c)
{
    const double y = 16 + (65.481 * c.redF() + 128.553 * c.greenF() + 24.966 * c.blueF());
    return int(y) / 32;
}

// What a browser page's recorder hands over: Opus in WebM, made by the ffmpeg tool.
QByteArray webmOpus(double seconds)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("page.webm"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                            QStringLiteral("lavfi"), QStringLiteral("-i"),
                                            QStringLiteral("sine=frequency=330:duration=%1").arg(seconds),
                                            QStringLiteral("-c:a"), QStringLiteral("libopus"), out});
    if (!ffmpeg.waitForFinished(20000) || ffmpeg.exitCode() != 0)
        return {};
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

double streamSeconds(const AvInput &input, int index)
{
    const AVStream *s = input.get()->streams[index];
    return s->duration > 0 ? double(s->duration) * av_q2d(s->time_base) : 0.0;
}

double streamStart(const AvInput &input, int index)
{
    const AVStream *s = input.get()->streams[index];
    return s->start_time != AV_NOPTS_VALUE ? double(s->start_time) * av_q2d(s->time_base) : 0.0;
}

struct FilmFacts {
    bool opened = false;
    int width = 0;
    int height = 0;
    int videoCodec = 0;
    int audioCodec = 0; // 0: no audio track
    double videoSeconds = 0;
    double audioSeconds = 0;
    double videoStart = 0;
    double audioStart = 0;
    int frames = 0;
    QSet<int> centreLumas; // centre luma of each decoded frame, in steps of 32
    QList<QPair<double, int>> timedLumas; // each frame's time (s) and centre luma band
};

FilmFacts probe(const QString &path)
{
    FilmFacts facts;
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return facts;
    facts.opened = true;
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    const int a = input.firstStream(AVMEDIA_TYPE_AUDIO);
    if (v < 0)
        return facts;
    const AVCodecParameters *vp = input.get()->streams[v]->codecpar;
    facts.width = vp->width;
    facts.height = vp->height;
    facts.videoCodec = vp->codec_id;
    facts.videoSeconds = streamSeconds(input, v);
    facts.videoStart = streamStart(input, v);
    if (a >= 0) {
        facts.audioCodec = input.get()->streams[a]->codecpar->codec_id;
        facts.audioSeconds = streamSeconds(input, a);
        facts.audioStart = streamStart(input, a);
    }
    FilmTiming::decode(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame *frame, const AVStream *stream) {
        ++facts.frames;
        const int luma = frame->data[0][(frame->height / 2) * frame->linesize[0] + frame->width / 2];
        facts.centreLumas.insert(luma / 32);
        facts.timedLumas.append({double(frame->best_effort_timestamp) * av_q2d(stream->time_base), luma / 32});
    });
    return facts;
}

// A panel black but for a white flash of `flashMs` at every `everyMs` of the
// wall clock, from `firstAt` (ms since the epoch) on: a stand-in page that
// shows a flash as it plays a beep.
class FlashPanel : public QWidget {
public:
    // Not a divisor of the page's delays, so a beep a whole delay early is
    // no flash's.
    static constexpr qint64 everyMs = 1300;
    static constexpr qint64 flashMs = 150;
    explicit FlashPanel(qint64 firstAt)
        : m_firstAt(firstAt)
    {
        resize(400, 700);
        connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
        m_timer.start(5);
    }
    static bool flashing(qint64 firstAt, qint64 at)
    {
        return at >= firstAt && (at - firstAt) % everyMs < flashMs;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const bool on = flashing(m_firstAt, QDateTime::currentMSecsSinceEpoch());
        QPainter(this).fillRect(rect(), on ? Qt::white : Qt::black);
    }

private:
    qint64 m_firstAt;
    QTimer m_timer;
};

// The stand-in page's sound from `startedAt` to `endAt` (ms since the epoch):
// a loud 1 kHz beep wherever its panel flashes, a quiet hum elsewhere.
QByteArray beepWav(qint64 firstAt, qint64 startedAt, qint64 endAt, int rate = 48000)
{
    QByteArray pcm;
    const qint64 frames = (endAt - startedAt) * rate / 1000;
    for (qint64 i = 0; i < frames; ++i) {
        const qint64 at = startedAt + i * 1000 / rate;
        const double t = double(i) / rate;
        const double v = FlashPanel::flashing(firstAt, at) ? 16000 * std::sin(2 * M_PI * 1000 * t)
                                                          : 300 * std::sin(2 * M_PI * 200 * t);
        char b[2];
        qToLittleEndian<qint16>(qint16(v), b);
        pcm.append(b, 2);
    }
    return wavFile(pcm, rate);
}

struct Finished {
    bool called = false;
    std::optional<QString> video;
    std::optional<QByteArray> thumbnail;
};

CallRecorder::Completion into(Finished &finished)
{
    return [&finished](std::optional<QString> video, std::optional<QByteArray> thumbnail, bool) {
        finished.called = true;
        finished.video = video;
        finished.thumbnail = thumbnail;
    };
}
} // namespace

namespace {

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
}

// The length a film's header ("mvhd") declares, in seconds; -1 without one.
double headerSeconds(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = f.readAll();
    const qsizetype at = bytes.indexOf("mvhd");
    if (at < 0 || at + 36 > bytes.size())
        return -1;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + at + 4);
    const bool wide = p[0] == 1;
    const quint32 scale = qFromBigEndian<quint32>(p + (wide ? 20 : 12));
    const quint64 duration = wide ? qFromBigEndian<quint64>(p + 24) : qFromBigEndian<quint32>(p + 16);
    return scale > 0 ? double(duration) / scale : -1;
}

} // namespace

class TestCallRecorder : public QObject {
    Q_OBJECT
private slots:
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void filmsTheWindowAndJoinsTheAudio();
    void filmKeepsTimeWhenTicksAreSkipped_data();
    void filmKeepsTimeWhenTicksAreSkipped();
    void stopWithoutAudioMovesTheSilentFilm_data();
    void stopWithoutAudioMovesTheSilentFilm();
    void stopWithoutFilmAnswersAtOnce();
    void failedJoinKeepsTheFilm();
    void joinCutsOrKeepsTheAudio_data();
    void joinCutsOrKeepsTheAudio();
    void frameIsFilledEdgeToEdge_data();
    void frameIsFilledEdgeToEdge();
    void fullAVRecordingEndsWithTheJoinedFilm();
    void pageSoundIsKeptAndTheFilmEndsAtTheStop_data();
    void pageSoundIsKeptAndTheFilmEndsAtTheStop();
    void statusDescribesTheFileWritten_data();
    void statusDescribesTheFileWritten();
    void lateSoundIsWaitedForAndJoinedToItsOwnFilm_data();
    void lateSoundIsWaitedForAndJoinedToItsOwnFilm();
    void soundIsPlacedWhereThePageStarted_data();
    void soundIsPlacedWhereThePageStarted();
    void encodedSoundJoinsTheFilmInItsOwnFile_data();
    void encodedSoundJoinsTheFilmInItsOwnFile();
    void filmOnADiskThatCannotCutARangeHasASmallRoom();
    void filmOfACrashedPageIsOrdinary_data();
    void filmOfACrashedPageIsOrdinary();

private:
    std::unique_ptr<TestHome> m_home;
};

void TestCallRecorder::filmsTheWindowAndJoinsTheAudio()
{
    ColourPanel panel;
    panel.show();
    CallRecorder recorder;
    const std::optional<QString> future = recorder.start(&panel);
    QVERIFY(future);
    QVERIFY(recorder.isRecording());
    const QString folder = QFileInfo(*future).absolutePath();
    QCOMPARE(QFileInfo(folder).absolutePath(), RecentRecordingList::callsDirectory());
    QVERIFY(QRegularExpression(QStringLiteral("/call_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d/video\\.mp4$")).match(*future).hasMatch());
    // A film being written is under a name no list takes.
    QVERIFY(QFile::exists(folder + QStringLiteral("/.video_only.mp4.part")));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/video_only.mp4")));
    QVERIFY(!recorder.start(&panel)); // a running film is left alone
    QVERIFY(recorder.isRecording());

    QTest::qWait(1000);
    const QByteArray wav = toneWav(3.0, 44100); // longer than the film: kept whole
    Finished finished;
    recorder.stop(wav, into(finished));
    QVERIFY(!recorder.isRecording()); // a new film could start at once
    QVERIFY(!finished.called);        // delivered later, on the GUI thread
    QVERIFY(QTest::qWaitFor([&] { return finished.called; }, 30000));

    QCOMPARE(finished.video, std::optional<QString>(*future));
    QVERIFY(finished.thumbnail);
    const QImage thumb = QImage::fromData(*finished.thumbnail, "JPEG");
    QCOMPARE(thumb.size(), QSize(1080, 1920));
    QCOMPARE(readAll(folder + QStringLiteral("/thumbnail.jpg")), *finished.thumbnail);
    QVERIFY(readAll(folder + QStringLiteral("/audio.wav")) == wav);
    QVERIFY(!QFile::exists(folder + QStringLiteral("/video_only.mp4")));

    const FilmFacts film = probe(*future);
    QVERIFY(film.opened);
    QCOMPARE(film.width, 1080);
    QCOMPARE(film.height, 1920);
    QCOMPARE(film.videoCodec, int(AV_CODEC_ID_H264));
    QCOMPARE(film.audioCodec, int(AV_CODEC_ID_AAC));
    // A loaded machine may skip ticks; never more pictures than ticks.
    QVERIFY2(film.frames >= 2 && film.frames <= 26, qPrintable(QString::number(film.frames)));
    // The last picture stays on while the sound goes on.
    QVERIFY2(std::abs(film.audioSeconds - 3.0) < 0.04 && std::abs(film.videoSeconds - film.audioSeconds) < 0.04,
             qPrintable(QStringLiteral("%1 / %2").arg(film.audioSeconds).arg(film.videoSeconds)));
    QVERIFY2(film.centreLumas.size() >= 2, "the film follows the window's colour changes");
}

void TestCallRecorder::filmKeepsTimeWhenTicksAreSkipped_data()
{
    QTest::addColumn<int>("writerMs"); // the least time the writer takes per frame
    QTest::addColumn<int>("guiBusyMs"); // the GUI thread is blocked this long every 500 ms
    QTest::addColumn<bool>("withSound");
    QTest::newRow("slow writer, page sound") << 130 << 0 << true;
    QTest::newRow("slow writer, silent") << 130 << 0 << false;
    QTest::newRow("busy GUI thread, page sound") << 0 << 260 << true;
}

// A loaded machine skips capture ticks. The film must still last as long as the
// window was filmed, show each picture at the time it was taken, and keep the
// page's sound whole and in step with the picture.
void TestCallRecorder::filmKeepsTimeWhenTicksAreSkipped()
{
    QFETCH(int, writerMs);
    QFETCH(int, guiBusyMs);
    QFETCH(bool, withSound);
    QElapsedTimer clock;
    clock.start();
    ClockPanel panel(clock);
    panel.show();
    CallRecorder::Timing timing;
    timing.writerPace.minFrameMs = writerMs;
    CallRecorder recorder(timing);
    constexpr int filmMs = 3000;
    // The page's sound of about the same time: the film runs at least this
    // long, longer when the machine is slow to stop it.
    constexpr double soundSeconds = filmMs / 1000.0;
    const std::optional<QByteArray> wav = withSound ? std::optional(toneWav(soundSeconds, 48000)) : std::nullopt;
    QTimer busy;
    if (guiBusyMs > 0) {
        connect(&busy, &QTimer::timeout, &busy, [guiBusyMs, &clock] {
            if (clock.elapsed() > filmMs - guiBusyMs - 100)
                return; // the stop itself comes on time
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < guiBusyMs) {
            }
        });
        busy.start(500);
    }
    QVERIFY(recorder.start(&panel));
    clock.restart(); // the film's time starts once the writer is ready, as start() returns
    QVERIFY(QTest::qWaitFor([&] { return clock.elapsed() >= filmMs; }, filmMs * 2));
    busy.stop();
    const double captureSeconds = clock.elapsed() / 1000.0;
    Finished finished;
    recorder.stop(wav, into(finished));
    QVERIFY(QTest::qWaitFor([&] { return finished.called; }, 30000));
    QVERIFY(finished.video);

    const FilmFacts film = probe(*finished.video);
    QCOMPARE(film.audioCodec, withSound ? int(AV_CODEC_ID_AAC) : 0);
    const QString facts = QStringLiteral("capture %1 s, film %2 s, sound %3 s, %4 frames")
                              .arg(captureSeconds).arg(film.videoSeconds).arg(film.audioSeconds).arg(film.frames);
    QVERIFY2(film.frames < captureSeconds * CallVideoWriter::framesPerSecond * 0.8, qPrintable(facts)); // ticks were skipped
    QVERIFY2(std::abs(film.videoSeconds - captureSeconds) < 0.1, qPrintable(facts));
    if (withSound) {
        // The sound is whole, starts with the picture, and the film lasts at
        // least as long as it (AAC's granule, about 21 ms, is the leeway).
        const QString timing = facts + QStringLiteral(", starts %1 / %2 s").arg(film.videoStart).arg(film.audioStart);
        QVERIFY2(std::abs(film.audioSeconds - soundSeconds) < 0.04, qPrintable(timing));
        QVERIFY2(std::abs(film.audioStart - film.videoStart) < 1.0 / CallVideoWriter::framesPerSecond, qPrintable(timing));
        QVERIFY2(film.videoSeconds > film.audioSeconds - 0.04, qPrintable(timing));
    }
    // Every picture shows the window as it was at its time in the film (one
    // frame of leeway around each change of colour).
    int checked = 0;
    for (const auto &[seconds, band] : std::as_const(film.timedLumas)) {
        const qint64 ms = qint64(seconds * 1000);
        const qint64 intoStep = ms % ClockPanel::step;
        if (intoStep < 1000 / CallVideoWriter::framesPerSecond + 5 || intoStep > ClockPanel::step - 50)
            continue;
        ++checked;
        QVERIFY2(band == lumaBand(ClockPanel::colourAt(ms)),
                 qPrintable(QStringLiteral("picture at %1 s shows band %2 (%3)").arg(seconds).arg(band).arg(facts)));
    }
    QVERIFY2(checked >= 5, qPrintable(facts));
}

void TestCallRecorder::stopWithoutAudioMovesTheSilentFilm_data()
{
    QTest::addColumn<bool>("given");
    QTest::newRow("no audio") << false;
    QTest::newRow("empty audio") << true;
}

void TestCallRecorder::stopWithoutAudioMovesTheSilentFilm()
{
    QFETCH(bool, given);
    ColourPanel panel;
    panel.show();
    CallRecorder recorder;
    const std::optional<QString> future = recorder.start(&panel);
    QVERIFY(future);
    QTest::qWait(300);
    Finished finished;
    recorder.stop(given ? std::optional<QByteArray>(QByteArray()) : std::nullopt, into(finished));
    QVERIFY(QTest::qWaitFor([&] { return finished.called; }, 30000));
    QCOMPARE(finished.video, future);
    const QString folder = QFileInfo(*future).absolutePath();
    QVERIFY(!QFile::exists(folder + QStringLiteral("/audio.wav")));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/video_only.mp4")));
    const FilmFacts film = probe(*future);
    QCOMPARE(film.videoCodec, int(AV_CODEC_ID_H264));
    QCOMPARE(film.audioCodec, 0);
    QVERIFY(film.frames > 0);
}

void TestCallRecorder::stopWithoutFilmAnswersAtOnce()
{
    CallRecorder recorder;
    Finished finished;
    recorder.stop(QByteArray("audio"), into(finished));
    QVERIFY(finished.called);
    QVERIFY(!finished.video);
    QVERIFY(!finished.thumbnail);
    QVERIFY(!QFileInfo::exists(RecentRecordingList::callsDirectory()));
}

void TestCallRecorder::failedJoinKeepsTheFilm()
{
    ColourPanel panel;
    panel.show();
    CallRecorder recorder;
    const std::optional<QString> future = recorder.start(&panel);
    QVERIFY(future);
    QVERIFY(QDir().mkpath(*future)); // the joined film cannot be written
    QTest::qWait(300);
    Finished finished;
    recorder.stop(toneWav(0.5, 44100), into(finished));
    QVERIFY(QTest::qWaitFor([&] { return finished.called; }, 30000));
    QVERIFY(!finished.video);
    QVERIFY(finished.thumbnail);
    const QString folder = QFileInfo(*future).absolutePath();
    QVERIFY(QFile::exists(folder + QStringLiteral("/audio.wav")));
    QCOMPARE(probe(folder + QStringLiteral("/video_only.mp4")).videoCodec, int(AV_CODEC_ID_H264));
}

void TestCallRecorder::joinCutsOrKeepsTheAudio_data()
{
    QTest::addColumn<QByteArray>("audio");
    QTest::addColumn<double>("audioSeconds"); // -1: no audio track
    QTest::addColumn<double>("videoSeconds");
    QTest::newRow("shorter audio leaves the end silent") << toneWav(0.4, 44100) << 0.4 << 1.0;
    QTest::newRow("longer audio is kept, the last picture held") << toneWav(2.5, 44100) << 2.5 << 2.5;
    // The pages hand their sound over as WAV: nothing else is read as it.
    QTest::newRow("page audio in webm/opus is no WAV") << webmOpus(0.6) << -1.0 << 1.0;
    QTest::newRow("unreadable audio leaves the film silent") << QByteArray("not audio at all") << -1.0 << 1.0;
}

void TestCallRecorder::joinCutsOrKeepsTheAudio()
{
    QFETCH(QByteArray, audio);
    QFETCH(double, audioSeconds);
    QFETCH(double, videoSeconds);
    QVERIFY(!audio.isEmpty());
    // A one-second film of 24 frames.
    const QString dir = m_home->file(QStringLiteral("join"));
    QDir().mkpath(dir);
    CallVideoWriter writer;
    QString error;
    QVERIFY2(writer.open(dir + QStringLiteral("/film.mp4"), &error), qPrintable(error));
    QImage picture(90, 160, QImage::Format_RGB32);
    for (int i = 0; i < 24; ++i) {
        picture.fill(QColor::fromHsv(i * 15, 255, 255));
        writer.append(picture, i);
        QVERIFY(QTest::qWaitFor([&] { return writer.isReadyForMoreMediaData(); }, 5000));
    }
    QVERIFY(writer.finish());
    QFile wav(dir + QStringLiteral("/audio.wav"));
    QVERIFY(wav.open(QIODevice::WriteOnly));
    wav.write(audio);
    wav.close();

    bool unreadable = false;
    QVERIFY(CallRecorder::muxVideoAndAudio(dir + QStringLiteral("/film.mp4"), wav.fileName(),
                                           dir + QStringLiteral("/out.mp4"), -1, 0, &unreadable));
    QCOMPARE(unreadable, audioSeconds < 0);
    const FilmFacts film = probe(dir + QStringLiteral("/out.mp4"));
    QCOMPARE(film.frames, 24);
    QVERIFY2(std::abs(film.videoSeconds - videoSeconds) < 0.05, qPrintable(QString::number(film.videoSeconds)));
    if (audioSeconds < 0) {
        QCOMPARE(film.audioCodec, 0);
    } else {
        QCOMPARE(film.audioCodec, int(AV_CODEC_ID_AAC));
        QVERIFY2(std::abs(film.audioSeconds - audioSeconds) < 0.06, qPrintable(QString::number(film.audioSeconds)));
    }
    QVERIFY(!CallRecorder::muxVideoAndAudio(dir + QStringLiteral("/missing.mp4"), wav.fileName(), dir + QStringLiteral("/x.mp4")));
}

void TestCallRecorder::frameIsFilledEdgeToEdge_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("cutAway");  // a pixel of the source that must not show
    QTest::newRow("wider than 9:16: sides cut") << QSize(400, 300) << QPoint(0, 150);
    QTest::newRow("taller than 9:16: top and bottom cut") << QSize(90, 400) << QPoint(45, 0);
}

void TestCallRecorder::frameIsFilledEdgeToEdge()
{
    QFETCH(QSize, size);
    QFETCH(QPoint, cutAway);
    QImage source(size, QImage::Format_RGB32);
    source.fill(Qt::green);
    source.setPixel(cutAway, qRgb(255, 0, 0));
    const QImage frame = CallVideoWriter::fillFrame(source);
    QCOMPARE(frame.size(), QSize(1080, 1920));
    for (const QPoint corner : {QPoint(0, 0), QPoint(1079, 0), QPoint(0, 1919), QPoint(1079, 1919), QPoint(540, 960)})
        QCOMPARE(QColor(frame.pixel(corner)).green(), 255);
    // The edge the picture was cut at shows no red.
    for (int x = 0; x < 1080; x += 20)
        for (int y = 0; y < 1920; y += 20)
            QVERIFY(QColor(frame.pixel(x, y)).red() < 128);
}

void TestCallRecorder::fullAVRecordingEndsWithTheJoinedFilm()
{
    CallRecordingController::Timing timing;
    timing.recordingTickMs = 50;
    timing.finishDelayMs = 300;
    CallRecordingController model(timing);
    int saves = 0;
    model.onRecordingSaved = [&] { ++saves; };
    ColourPanel panel;
    panel.show();
    FakeCallPage page;
    const CallRecordingController::PageHooks hooks = page.hooks();

    model.startRecording(RecordingMode::fullAV, &panel, hooks);
    const std::optional<QString> future = model.savedRecordingPath();
    QVERIFY(future);
    QCOMPARE(model.recordingStatus(), QStringLiteral("Full A/V (Video Podcast)..."));
    QTest::qWait(600);
    model.stopRecording(&panel, hooks);
    QCOMPARE(page.calls, (QStringList{QStringLiteral("clean on"), QStringLiteral("start mixed"),
                                      QStringLiteral("clean off"), QStringLiteral("stop")}));
    // The page's audio and thumbnail arrive within the finishing delay.
    model.handleRecordingComplete(page.handOver(QString::fromLatin1(toneWav(1.0, 44100).toBase64()),
                                                QString::fromLatin1(QByteArray("page thumb").toBase64())));
    QCOMPARE(model.recordingStatus(), QStringLiteral("Processing..."));
    QTRY_VERIFY(model.recordingThumbnail());

    QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus() != QStringLiteral("Processing..."); }, 30000));
    const QByteArray film = readAll(*future);
    QCOMPARE(model.recordingStatus(), CallRecordingController::savedStatus(film.size()));
    QVERIFY(model.recordingData() == film);
    QCOMPARE(model.savedRecordingPath(), future);
    QVERIFY(model.recordingThumbnail() && model.recordingThumbnail()->startsWith("\xff\xd8")); // the film's own
    QVERIFY(!model.jsAudioData());
    QCOMPARE(saves, 1);
    QCOMPARE(probe(*future).audioCodec, int(AV_CODEC_ID_AAC));
}

void TestCallRecorder::pageSoundIsKeptAndTheFilmEndsAtTheStop_data()
{
    QTest::addColumn<int>("handOverMs"); // from the stop to the page's sound
    QTest::newRow("prompt page") << 300;
    QTest::newRow("page slower than the program's wait") << 8000;
}

// However long the page takes to hand its sound over, the film keeps it for
// its whole length, and its pictures end at the stop, not where the sound came
// in: sound and pictures cover the same span.
void TestCallRecorder::pageSoundIsKeptAndTheFilmEndsAtTheStop()
{
    QFETCH(int, handOverMs);
    CallRecordingController model;
    ColourPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QElapsedTimer recorded;
    double recordedSeconds = 0;
    FakeCallPage page;
    page.onStop = [&] {
        // The page's sound runs from its start to the stop.
        const QVariantMap sound = page.handOverWav(toneWav(recordedSeconds, 48000));
        QTimer::singleShot(handOverMs, &model, [&model, sound] { model.handleRecordingComplete(sound); });
    };
    const CallRecordingController::PageHooks hooks = page.hooks();
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    recorded.start();
    const std::optional<QString> future = model.savedRecordingPath();
    QVERIFY(future);
    QTest::qWait(2000);
    recordedSeconds = recorded.elapsed() / 1000.0;
    model.stopRecording(&panel, hooks);
    QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); },
                            handOverMs + 30000));
    const QString status = model.recordingStatus();

    const FilmFacts film = probe(*future);
    const QString facts = QStringLiteral("%1: recorded %2 s, pictures %3 s, sound %4 s")
                              .arg(status).arg(recordedSeconds).arg(film.videoSeconds).arg(film.audioSeconds);
    QVERIFY2(film.audioCodec == int(AV_CODEC_ID_AAC), qPrintable(facts));
    QVERIFY2(std::abs(film.audioSeconds - recordedSeconds) < 0.1, qPrintable(facts));
    QVERIFY2(film.videoSeconds < recordedSeconds + 2.5, qPrintable(facts));
    QVERIFY2(std::abs(film.videoSeconds - film.audioSeconds) < 0.25, qPrintable(facts));
    QCOMPARE(status, CallRecordingController::savedStatus(QFileInfo(*future).size()));
    QVERIFY(model.recordingData() == readAll(*future));
}

void TestCallRecorder::statusDescribesTheFileWritten_data()
{
    QTest::addColumn<int>("lateMs"); // how long after the program stops waiting the sound comes
    QTest::addColumn<QByteArray>("sound");
    QTest::addColumn<bool>("joined"); // the sound can be joined to the film
    const QByteArray tone = toneWav(1.0, 48000);
    for (int late : {0, 20, 40, 80, 160, 400})
        QTest::addRow("%d ms late", late) << late << tone << true;
    QTest::newRow("sound no decoder can read") << 0 << QByteArray(4000, 'x') << false;
    // Only a WAV is read as the page's sound: a playlist or a manifest naming
    // another file of the user's never brings that file's sound into the film.
    QTest::newRow("HLS playlist naming the user's file") << 0 << QByteArray("hls") << false;
    QTest::newRow("DASH manifest naming the user's file") << 0 << QByteArray("dash") << false;
}

// The page's sound lands while the film is being finished and read back: each
// status the panel shows says what the file on disk holds at that moment
// ("Saved" only for a film with its sound), and the sound ends up in the film,
// or, where it cannot be joined, beside it, and the panel says so.
void TestCallRecorder::statusDescribesTheFileWritten()
{
    QFETCH(int, lateMs);
    QFETCH(QByteArray, sound);
    QFETCH(bool, joined);
    if (sound == "hls" || sound == "dash") {
        const QString own = m_home->file(QStringLiteral("Music/private.m4a"));
        QVERIFY(writePrivateTone(own));
        sound = sound == "hls" ? hlsPlaylistNaming(own) : dashManifestNaming(own);
    }
    CallRecordingController::Timing timing;
    timing.finishDelayMs = 50;
    timing.audioWaitMs = 100;
    timing.audioWaitPerRecordedSecondMs = 0;
    CallRecordingController model(timing);
    ColourPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeCallPage page;
    page.onStop = [&] {
        QTimer::singleShot(timing.audioWaitMs + lateMs, &model,
                           [&model, handed = page.handOverWav(sound)] { model.handleRecordingComplete(handed); });
    };
    const CallRecordingController::PageHooks hooks = page.hooks();
    QStringList shown; // each status with what the file held as it was shown
    QString last;
    QObject alive; // dies before the locals its connections capture
    connect(&model, &CallRecordingController::changed, &alive, [&] {
        const QString status = model.recordingStatus();
        if (status == last || status.endsWith(QStringLiteral("...")) || !model.savedRecordingPath())
            return;
        last = status;
        const FilmFacts film = probe(*model.savedRecordingPath());
        shown << status + (film.audioCodec ? QStringLiteral(" [film with sound]") : QStringLiteral(" [silent film]"));
    });
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    const std::optional<QString> future = model.savedRecordingPath();
    QVERIFY(future);
    QTest::qWait(1000);
    model.stopRecording(&panel, hooks);
    const auto settled = [&] {
        const QString status = model.recordingStatus();
        return status.startsWith(QStringLiteral("Saved")) || status.contains(QStringLiteral("beside"))
            || status.startsWith(QStringLiteral("No sound"));
    };
    QVERIFY2(QTest::qWaitFor(settled, 30000), qPrintable(shown.join(QStringLiteral("; "))));
    QTest::qWait(300);
    const QString all = shown.join(QStringLiteral("; "));
    for (const QString &s : std::as_const(shown))
        QVERIFY2(s.startsWith(QStringLiteral("Saved")) == s.endsWith(QStringLiteral("[film with sound]")), qPrintable(all));
    const QString folder = QFileInfo(*future).absolutePath();
    if (joined) {
        QVERIFY2(model.recordingStatus().startsWith(QStringLiteral("Saved")), qPrintable(all));
        QCOMPARE(probe(*future).audioCodec, int(AV_CODEC_ID_AAC));
    } else {
        QCOMPARE(model.recordingStatus(), CallRecordingController::soundUnreadableStatus(QFileInfo(*future).size()));
        QCOMPARE(probe(*future).audioCodec, 0);
        QVERIFY(readAll(folder + QStringLiteral("/audio.wav")) == sound);
    }
}

void TestCallRecorder::lateSoundIsWaitedForAndJoinedToItsOwnFilm_data()
{
    QTest::addColumn<bool>("pageAnswers"); // the page gives signs of life while it hands over
    QTest::addColumn<bool>("movedOn");     // a new recording starts before the sound comes
    QTest::newRow("live page: waited for") << true << false;
    QTest::newRow("silent page: saved silent, joined later") << false << false;
    QTest::newRow("silent page, new recording: joined to its own film") << false << true;
}

// The page takes 2 s to hand its sound over. While it answers, the panel keeps
// "Processing..." however long that lasts; a page that does not answer gets its
// film saved silent, and the panel says its sound is still to come: when it
// comes it is joined to that film, even once a new recording has started,
// whose own sound stays its own.
void TestCallRecorder::lateSoundIsWaitedForAndJoinedToItsOwnFilm()
{
    QFETCH(bool, pageAnswers);
    QFETCH(bool, movedOn);
    CallRecordingController::Timing timing;
    timing.finishDelayMs = 50;
    timing.audioWaitMs = 300;
    timing.audioWaitPerRecordedSecondMs = 0;
    timing.pageProbeMs = 100;
    timing.pageStallMs = 500;
    CallRecordingController model(timing);
    ColourPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const QByteArray wav = toneWav(1.0, 48000);
    FakeCallPage page;
    bool late = false; // only the first recording's sound comes late; the test hands over the next one's
    page.onStop = [&] {
        if (std::exchange(late, true))
            return;
        QTimer::singleShot(2000, &model, [&model, handed = page.handOverWav(wav)] { model.handleRecordingComplete(handed); });
    };
    CallRecordingController::PageHooks hooks = page.hooks();
    int probes = 0;
    hooks.probePage = [&](std::function<void()> answered) {
        ++probes;
        if (pageAnswers)
            QTimer::singleShot(10, &model, answered);
    };
    QStringList shown;
    QObject alive; // dies before the locals its connections capture
    connect(&model, &CallRecordingController::changed, &alive, [&] {
        if (shown.isEmpty() || shown.last() != model.recordingStatus())
            shown << model.recordingStatus();
    });
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    const std::optional<QString> future = model.savedRecordingPath();
    QVERIFY(future);
    QTest::qWait(1000);
    model.stopRecording(&panel, hooks);
    const QString folder = QFileInfo(*future).absolutePath();
    if (pageAnswers) {
        QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); }, 30000));
        QCOMPARE(shown.mid(shown.indexOf(QStringLiteral("Processing..."))),
                 (QStringList{QStringLiteral("Processing..."), model.recordingStatus()}));
        QVERIFY(probes >= 5);
        QCOMPARE(probe(*future).audioCodec, int(AV_CODEC_ID_AAC));
        return;
    }
    QVERIFY2(QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Film saved silent")); }, 1900),
             qPrintable(shown.join(QStringLiteral("; "))));
    QCOMPARE(model.recordingStatus(), CallRecordingController::soundOnItsWayStatus(QFileInfo(*future).size()));
    QVERIFY(!model.isFinishing());
    QCOMPARE(probe(*future).audioCodec, 0);
    if (!movedOn) {
        QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); }, 30000));
        QCOMPARE(model.recordingStatus(), CallRecordingController::savedStatus(QFileInfo(*future).size()));
        QVERIFY(model.recordingData() == readAll(*future));
        QCOMPARE(probe(*future).audioCodec, int(AV_CODEC_ID_AAC));
        return;
    }
    const QString firstId = page.id;
    int saves = 0;
    model.onRecordingSaved = [&] { ++saves; };
    model.startRecording(RecordingMode::audioOnly, nullptr, hooks);
    QVERIFY(page.id != firstId);
    QVERIFY(QTest::qWaitFor([&] { return saves > 0; }, 30000));
    QCOMPARE(probe(*future).audioCodec, int(AV_CODEC_ID_AAC));
    QVERIFY(std::abs(probe(*future).audioSeconds - 1.0) < 0.1);
    QVERIFY(!model.awaitsPageSound());
    // The new recording neither shows nor takes the earlier one's sound.
    QCOMPARE(model.recordingStatus(), QStringLiteral("Audio Only..."));
    QVERIFY(!model.recordingData());
    model.stopRecording(nullptr, hooks);
    const QByteArray second = toneWav(0.5, 48000);
    model.handleRecordingComplete(page.handOverWav(second));
    QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); }, 30000));
    QVERIFY(model.recordingData() == second);
    QVERIFY(QFileInfo(*model.savedRecordingPath()).absolutePath() != folder);
}

void TestCallRecorder::soundIsPlacedWhereThePageStarted_data()
{
    QTest::addColumn<int>("pageDelayMs"); // from the film's start to the page's
    QTest::newRow("page starts at once") << 0;
    QTest::newRow("page starts 1 s late") << 1000;
    QTest::newRow("page starts 3 s late") << 3000;
}

// The page starts recording some time after the film: its sound goes where
// the page started, by the page's own stamp, so every beep it played is heard
// with the flash it showed at that moment, within 100 ms, to the film's end.
void TestCallRecorder::soundIsPlacedWhereThePageStarted()
{
    QFETCH(int, pageDelayMs);
    CallRecordingController model;
    const qint64 firstFlash = QDateTime::currentMSecsSinceEpoch() + 500;
    FlashPanel panel(firstFlash);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    qint64 pageStartedAt = 0;
    QObject alive; // dies before the locals its timers capture
    CallRecordingController::PageHooks hooks;
    QString recordingId;
    hooks.startRecording = [&](const QString &, const QString &id) {
        recordingId = id;
        QTimer::singleShot(pageDelayMs, &alive, [&] { pageStartedAt = QDateTime::currentMSecsSinceEpoch(); });
    };
    hooks.stopRecording = [&] {
        QVariantMap data;
        data.insert(QStringLiteral("recordingId"), recordingId);
        const QByteArray wav = beepWav(firstFlash, pageStartedAt, QDateTime::currentMSecsSinceEpoch());
        data.insert(QStringLiteral("data"), QString::fromLatin1(wav.toBase64()));
        data.insert(QStringLiteral("startedAt"), double(pageStartedAt));
        QTimer::singleShot(200, &model, [&model, data] { model.handleRecordingComplete(data); });
    };
    model.startRecording(RecordingMode::guestVideo, &panel, hooks);
    const std::optional<QString> future = model.savedRecordingPath();
    QVERIFY(future);
    QTest::qWait(pageDelayMs + 4500);
    QVERIFY(pageStartedAt > 0);
    model.stopRecording(&panel, hooks);
    QVERIFY(QTest::qWaitFor([&] { return model.recordingStatus().startsWith(QStringLiteral("Saved")); }, 30000));

    // Every beep the page played, once it had started, with its flash; a beep
    // past a third of its loudness (as the mono sound comes out of the stereo
    // join), well over the hum.
    qInfo("page %d ms late", pageDelayMs);
    const QString off = FilmTiming::beepsOffFlashes(*future, 0.33 * 2 / M_PI * 16000.0 / 32768.0 * M_SQRT1_2, 3);
    QVERIFY2(off.isEmpty(), qPrintable(off));
}


void TestCallRecorder::encodedSoundJoinsTheFilmInItsOwnFile_data()
{
    QTest::addColumn<int>("filmMs");
    QTest::addColumn<int>("soundMs"); // 0: no sound, the film finished silent
    QTest::addColumn<int>("soundOffsetMs");
    QTest::addColumn<int>("pictureEndMs"); // -1: the pictures as filmed
    QTest::newRow("sound shorter than the film") << 3000 << 1500 << 0 << -1;
    QTest::newRow("longer sound holds the last picture") << 2000 << 3500 << 0 << -1;
    QTest::newRow("sound placed later, pictures ended early") << 3000 << 1000 << 500 << 2100;
    QTest::newRow("pictures ended in their first fragment") << 3000 << 2000 << 0 << 400;
    QTest::newRow("no sound, pictures ended early") << 3000 << 0 << 0 << 2100;
}

// The film as its writer leaves it takes the sound encoded while recording in
// its own file (or, without sound, says how long it is there): the same film
// a copying join makes, without the film copied. A join cut off anywhere
// leaves a film its readers take, joined again later.
void TestCallRecorder::encodedSoundJoinsTheFilmInItsOwnFile()
{
    QFETCH(int, filmMs);
    QFETCH(int, soundMs);
    QFETCH(int, soundOffsetMs);
    QFETCH(int, pictureEndMs);
    const QString folder = m_home->file(QStringLiteral("call_join"));
    QVERIFY(QDir().mkpath(folder));
    const QString videoOnly = folder + QStringLiteral("/video_only.mp4");
    const QString video = folder + QStringLiteral("/video.mp4");
    // The sound comes as the pictures do, a second at a time, encoded beside
    // the film: the film's writer leaves room for it between its pictures.
    const qint64 filmStartedAt = 1700000000000;
    std::optional<PageSoundWriter::Result> sound;
    {
        PageSoundWriter soundWriter(folder + QStringLiteral("/.audio.wav.part"), filmStartedAt, QElapsedTimer(),
                                    qint64(3600) * 1000);
        const int rate = 48000;
        const qint64 soundFrames = qint64(soundMs) * rate / 1000;
        qint64 soundAt = 0;
        // The sound up to `until` (frames), once it is on disk.
        const auto soundUpTo = [&](qint64 until) {
            until = std::min(until, soundFrames);
            if (soundAt >= until)
                return true;
            if (!soundWriter.append(soundAt, rate, filmStartedAt,
                                    QString::fromLatin1(beepSamples(soundAt, int(until - soundAt), rate).toBase64())))
                return false;
            soundAt = until;
            return QTest::qWaitFor([&] { return QFileInfo(soundWriter.path()).size() >= 44 + until * 2; }, 20000);
        };
        CallVideoWriter writer;
        writer.followSound(soundWriter.path());
        QString error;
        QVERIFY2(writer.open(videoOnly, &error), qPrintable(error));
        QImage picture(90, 160, QImage::Format_RGB32);
        for (int i = 0; i < filmMs * CallVideoWriter::framesPerSecond / 1000; ++i) {
            if (i > 0 && i % CallVideoWriter::framesPerSecond == 0)
                QVERIFY(soundUpTo(qint64(i) * rate / CallVideoWriter::framesPerSecond));
            picture.fill(QColor::fromHsv(i * 7 % 360, 255, 255));
            writer.append(picture, i);
            QVERIFY(QTest::qWaitFor([&] { return writer.isReadyForMoreMediaData(); }, 20000));
        }
        QVERIFY(writer.finishAfter(filmMs));
        if (soundMs > 0) {
            QVERIFY(soundUpTo(soundFrames));
            soundWriter.finish([&](const PageSoundWriter::Result &r) { sound = r; });
            QTRY_VERIFY_WITH_TIMEOUT(sound.has_value(), 30000);
            QVERIFY(sound->error.isEmpty());
            QVERIFY(!sound->encodedPath.isEmpty());
        }
    }
    // What a copying join makes of the same film and sound.
    const QString reference = m_home->file(QStringLiteral("reference"));
    QVERIFY(QDir().mkpath(reference));
    const QString encodedCopy = reference + QStringLiteral("/sound.aac");
    const QString wavCopy = reference + QStringLiteral("/sound.wav");
    QVERIFY(QFile::copy(videoOnly, reference + QStringLiteral("/film.mp4")));
    if (sound) {
        QVERIFY(QFile::copy(sound->path, wavCopy));
        QVERIFY(QFile::copy(sound->encodedPath, encodedCopy));
    }
    QVERIFY(CallRecorder::muxVideoAndAudio(reference + QStringLiteral("/film.mp4"), sound ? wavCopy : QString(),
                                           reference + QStringLiteral("/joined.mp4"), pictureEndMs, soundOffsetMs,
                                           nullptr, nullptr, sound ? encodedCopy : QString()));
    const FilmFacts want = probe(reference + QStringLiteral("/joined.mp4"));
    QCOMPARE(want.audioCodec, sound ? int(AV_CODEC_ID_AAC) : 0);
    // The beeps heard, a second apart: the sound decodes to the same samples.
    constexpr double beepLevel = 0.1;
    const QList<double> wantBeeps = FilmTiming::beepOnsets(reference + QStringLiteral("/joined.mp4"), beepLevel);
    QVERIFY(soundMs < 1500 || !wantBeeps.isEmpty());
    const auto sameFilm = [&](const QString &path) {
        const FilmFacts got = probe(path);
        if (FilmTiming::beepOnsets(path, beepLevel) != wantBeeps)
            return QStringLiteral("other beeps than a copying join's");
        const QString facts = QStringLiteral("%1 frames, pictures %2 s, sound %3 s from %4 s; a copying join: "
                                             "%5 frames, %6 s, %7 s from %8 s")
                                  .arg(got.frames).arg(got.videoSeconds).arg(got.audioSeconds).arg(got.audioStart)
                                  .arg(want.frames).arg(want.videoSeconds).arg(want.audioSeconds).arg(want.audioStart);
        return got.audioCodec == want.audioCodec && got.frames == want.frames
                    && std::abs(got.videoSeconds - want.videoSeconds) < 0.5 / CallVideoWriter::framesPerSecond
                    && std::abs(got.audioSeconds - want.audioSeconds) < 0.01
                    && std::abs(got.audioStart - want.audioStart) < 0.01 && got.timedLumas == want.timedLumas
                ? QString()
                : facts;
    };

    // The film as the stop's join leaves it, before it is made ordinary.
    const QString fragmented = reference + QStringLiteral("/fragmented.mp4");
    QVERIFY(QFile::copy(videoOnly, fragmented));
    FragmentedFilm::JoinNotes fragmentedNotes;
    QVERIFY2(FragmentedFilm::joinSound(fragmented, sound ? encodedCopy : QString(), pictureEndMs, soundOffsetMs,
                                       &fragmentedNotes),
             qPrintable(fragmentedNotes.failure));

    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(videoOnly).constData(), &before), 0);
    CallRecorder::EndedFilm ended;
    ended.ran = true;
    ended.whole = true;
    ended.filmMs = filmMs;
    ended.videoOnlyPath = videoOnly;
    ended.finalOutputPath = video;
    ended.startedAtMs = filmStartedAt;
    CallRecorder::FinishNotes notes;
    const std::optional<QString> joined =
        sound ? CallRecorder::finishFilmWithSoundFile(ended, sound->path, sound->encodedPath, pictureEndMs,
                                                      soundOffsetMs, &notes)
              : CallRecorder::finishFilm(ended, std::nullopt, pictureEndMs, 0, &notes);
    QCOMPARE(joined, std::optional<QString>(video));
    QVERIFY(!QFile::exists(videoOnly));
    if (sound) {
        QVERIFY(notes.soundWritten);
        QVERIFY(!QFile::exists(sound->encodedPath));
        QVERIFY(QFile::exists(folder + QStringLiteral("/audio.wav")));
    }
    // The film's own file, grown by about the sound: the pictures were not copied.
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(video).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    const qint64 encodedSize = sound ? QFileInfo(encodedCopy).size() : 0;
    QVERIFY2(after.st_size - before.st_size < encodedSize + 16384,
             qPrintable(QStringLiteral("%1 bytes grew to %2").arg(before.st_size).arg(after.st_size)));
    QString differs = sameFilm(video);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    // Told by its index, as by reading it.
    QCOMPARE(CallRecorder::hasSound(video), sound.has_value());

    // Made an ordinary film in its own file: one index holding every sample
    // where it lies, no fragment left; the same film to its readers, and the
    // same read front to back from a pipe as read from the file.
    const QByteArrayList boxes = KeptFilm::topLevelBoxes(video);
    QCOMPARE(boxes.count("moov"), 1);
    QCOMPARE(boxes.count("moof"), 0);
    QVERIFY2(boxes.indexOf("moov") < boxes.indexOf("mdat"), boxes.join(' ').constData());
    const double lasts = std::max(want.videoSeconds, sound ? want.audioStart + want.audioSeconds : 0.0);
    QVERIFY2(std::abs(headerSeconds(video) - lasts) < 0.05,
             qPrintable(QStringLiteral("declared %1 s, lasts %2 s").arg(headerSeconds(video)).arg(lasts)));
    const QByteArrayList fromPipe = KeptFilm::packetSums(video, true);
    QVERIFY(!fromPipe.isEmpty());
    QCOMPARE(fromPipe, KeptFilm::packetSums(video, false));
    // Each second's sound beside its pictures in the file, as far as the
    // pictures go (sound after them follows the last).
    const double stray = KeptFilm::soundStrayS(video);
    qInfo("a sound packet lies at most %.2f s from the pictures of its time", stray);
    QVERIFY2(stray <= 1.5, qPrintable(QStringLiteral("a sound packet lies %1 s from its pictures").arg(stray)));
    // Just what making the join's film ordinary gives.
    const QString plain = folder + QStringLiteral("/plain.mp4");
    QVERIFY(QFile::copy(fragmented, plain));
    FragmentedFilm::JoinNotes plainNotes;
    QVERIFY2(FragmentedFilm::makePlain(plain, &plainNotes), qPrintable(plainNotes.failure));
    QVERIFY(readAll(plain) == readAll(video));
    // Cut off at any of its steps (each a write of its own, in this order),
    // the film reads as the same film, as it is or as the next start finishes
    // it: the new index laid under "free", named "moov" after the old one (the
    // old one the index read), the old one freed, then each fragment's header
    // (fragments of no declared track, which the next start frees).
    // (Told apart by the packets alone: a film in fragments gives its last
    // picture no length of its own to the ffmpeg tool.)
    const auto samePackets = [](QByteArrayList sums) {
        for (QByteArray &line : sums) {
            QByteArrayList fields = line.split(',');
            if (fields.size() > 3)
                fields.removeAt(3);
            line = fields.join(',');
        }
        return sums;
    };
    const QByteArrayList packets = samePackets(KeptFilm::packetSums(plain, false));
    QCOMPARE(samePackets(KeptFilm::packetSums(fragmented, false)), packets);
    const QByteArray fragmentedBytes = readAll(fragmented);
    const QByteArray plainBytes = readAll(plain);
    // Nothing but a little left empty: the index's room cut to what the
    // index needs, the rooms between the pictures to the sound they took.
    const qint64 unused = KeptFilm::freeBytes(plainBytes);
    qInfo("%lld of the kept film's %lld bytes are left empty (in fragments: %lld bytes)", unused,
          qint64(plainBytes.size()), qint64(fragmentedBytes.size()));
    QVERIFY2(unused < 64 * 1024 + plainBytes.size() / 100, qPrintable(QString::number(unused)));
    QVERIFY(plainBytes.size() <= fragmentedBytes.size());
    QList<qsizetype> steps; // where each four-byte step writes
    const qsizetype oldIndex = fragmentedBytes.indexOf("moov") - 4;
    const qsizetype newIndex = plainBytes.indexOf("moov", oldIndex + 8) - 4;
    QVERIFY(oldIndex > 0 && newIndex > oldIndex);
    // First what the index leaves of its room goes: a free box between two
    // block boundaries, cut out of the file; in fragments all the same.
    const qsizetype roomEnd = newIndex + qFromBigEndian<quint32>(fragmentedBytes.constData() + newIndex);
    const qsizetype cutFrom = roomEnd - (fragmentedBytes.size() - plainBytes.size());
    QVERIFY(cutFrom > newIndex && cutFrom <= roomEnd);
    QByteArray state = fragmentedBytes;
    if (cutFrom < roomEnd) {
        state.replace(cutFrom, 8, Mp4Boxes::freeHeader(roomEnd - cutFrom));
        state.replace(newIndex, 8, Mp4Boxes::freeHeader(cutFrom - newIndex));
        // Each the same film, which the next start joins again and makes
        // ordinary.
        for (const QByteArray &cutState : {state, QByteArray(state).remove(cutFrom, roomEnd - cutFrom)}) {
            const QString cutPath = folder + QStringLiteral("/cut.mp4");
            QVERIFY(writeAll(cutPath, cutState));
            QCOMPARE(samePackets(KeptFilm::packetSums(cutPath, false)), packets);
            FragmentedFilm::JoinNotes cutNotes;
            QVERIFY2(FragmentedFilm::joinSound(cutPath, sound ? encodedCopy : QString(), pictureEndMs, soundOffsetMs,
                                               &cutNotes),
                     qPrintable(cutNotes.failure));
            QVERIFY2(FragmentedFilm::makePlain(cutPath, &cutNotes), qPrintable(cutNotes.failure));
            QCOMPARE(samePackets(KeptFilm::packetSums(cutPath, false)), packets);
        }
        state.remove(cutFrom, roomEnd - cutFrom);
    }
    QCOMPARE(state.size(), plainBytes.size());
    const QByteArray cutBytes = state;
    // The new index and the free box after it, laid in the old one's room.
    qsizetype laidEnd = newIndex + qFromBigEndian<quint32>(plainBytes.constData() + newIndex);
    if (plainBytes.mid(laidEnd + 4, 4) == "free" && cutBytes.mid(laidEnd + 4, 4) != "moof")
        laidEnd += qFromBigEndian<quint32>(plainBytes.constData() + laidEnd);
    state.replace(newIndex, laidEnd - newIndex, plainBytes.mid(newIndex, laidEnd - newIndex));
    state.replace(newIndex + 4, 4, "free");
    steps << newIndex << oldIndex;
    for (qsizetype at = laidEnd; at < plainBytes.size(); at += qFromBigEndian<quint32>(plainBytes.constData() + at))
        if (cutBytes.mid(at + 4, 4) == "moof")
            steps << at;
    const QString cut = folder + QStringLiteral("/cut.mp4");
    for (qsizetype step = 0; step <= steps.size(); ++step) {
        if (step > 0)
            state.replace(steps[step - 1] + 4, 4, plainBytes.mid(steps[step - 1] + 4, 4));
        // Each kind of step: the first three, the first fragment's, the last.
        if (step > 3 && step < steps.size() - 1)
            continue;
        QFile out(cut);
        QVERIFY(out.open(QIODevice::ReadWrite | QIODevice::Truncate) && out.write(state) == state.size()
                && out.flush());
        // A start told to stop leaves the film to the next one as it is.
        const std::atomic<bool> stop{true};
        QCOMPARE(Mp4Boxes::freeLeftFragments(out.handle(), out.size(), 1000, &stop), 0);
        QVERIFY(readAll(cut) == state);
        const qint64 freed = Mp4Boxes::freeLeftFragments(out.handle(), out.size(), 1000);
        out.close();
        QCOMPARE(freed, step < 2 || step == steps.size() ? 0 : steps.size() - step);
        QVERIFY2(samePackets(KeptFilm::packetSums(cut, false)) == packets,
                 qPrintable(QStringLiteral("cut off after step %1 of %2: not the same film").arg(step).arg(steps.size())));
    }
    QCOMPARE(state, plainBytes);

    // The in-place join does not take the kept, ordinary film: a finish
    // after it copies it, and it stays as it was.
    const QByteArray kept = readAll(video);
    FragmentedFilm::JoinNotes againNotes;
    QVERIFY(!FragmentedFilm::joinSound(video, sound ? encodedCopy : QString(), pictureEndMs, soundOffsetMs, &againNotes));
    QVERIFY(readAll(video) == kept);
}

// Where the disk cannot remove a file's range (a tmpfs here), the writer
// leaves a small room after the index, so a short film is made ordinary
// there without much left empty in it.
void TestCallRecorder::filmOnADiskThatCannotCutARangeHasASmallRoom()
{
    if (::geteuid() != 0)
        QSKIP("a disk that cannot cut a file's range is a tmpfs here, and only root may mount one");
    const QString folder = m_home->file(QStringLiteral("tmpfs"));
    SmallDisk disk(folder, 64);
    if (!disk.mounted())
        QSKIP("no tmpfs could be mounted here (no mount rights in this container)");
    const QString film = folder + QStringLiteral("/video_only.mp4");
    {
        CallVideoWriter writer;
        QString error;
        QVERIFY2(writer.open(film, &error), qPrintable(error));
        QImage picture(90, 160, QImage::Format_RGB32);
        for (int i = 0; i < 3 * CallVideoWriter::framesPerSecond; ++i) {
            picture.fill(QColor::fromHsv(i * 7 % 360, 255, 255));
            writer.append(picture, i);
            QVERIFY(QTest::qWaitFor([&] { return writer.isReadyForMoreMediaData(); }, 20000));
        }
        QVERIFY(writer.finishAfter(3000));
    }
    const QByteArray written = readAll(film);
    const qsizetype index = written.indexOf("moov") - 4;
    QVERIFY(index > 0);
    const qsizetype room = index + qFromBigEndian<quint32>(written.constData() + index);
    QCOMPARE(written.mid(room + 4, 4), QByteArray("free"));
    QCOMPARE(qint64(qFromBigEndian<quint32>(written.constData() + room)), FragmentedFilm::smallIndexRoom);
    FragmentedFilm::JoinNotes notes;
    QVERIFY2(FragmentedFilm::joinSound(film, QString(), -1, 0, &notes), qPrintable(notes.failure));
    QVERIFY2(FragmentedFilm::makePlain(film, &notes), qPrintable(notes.failure));
    const QString notOrdinary = KeptFilm::notOrdinary(film);
    QVERIFY2(notOrdinary.isEmpty(), qPrintable(notOrdinary));
}

QTEST_MAIN(TestCallRecorder)
void TestCallRecorder::filmOfACrashedPageIsOrdinary_data()
{
    QTest::addColumn<bool>("room");
    QTest::newRow("call") << false;
    QTest::newRow("room") << true;
}

// A page that crashes mid-recording leaves its film kept to where its sound
// ends: kept as a Stop keeps it, an ordinary film read front to back.
void TestCallRecorder::filmOfACrashedPageIsOrdinary()
{
    QFETCH(bool, room);
    ColourPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    FakeRecordingPage page(room);
    page.start(&panel);
    QVERIFY(page.filming());
    for (qint64 s = 0; s < 3; ++s) {
        QTest::qWait(1000);
        page.second(s);
    }
    QTest::qWait(500);
    page.pageGone(SfuRoomManager::PageEnd::crashed);
    QTRY_VERIFY_WITH_TIMEOUT(page.done(), 60000);
    const QString film = page.saved();
    QVERIFY2(film.endsWith(QLatin1String("/video.mp4")), qPrintable(film + QStringLiteral(": ") + page.said()));
    const FilmFacts facts = probe(film);
    QVERIFY2(std::abs(facts.audioSeconds - 3.0) < 0.1, qPrintable(QString::number(facts.audioSeconds)));
    const QString notOrdinary = KeptFilm::notOrdinary(film);
    QVERIFY2(notOrdinary.isEmpty(), qPrintable(notOrdinary));
}

#include "tst_call_recorder.moc"
