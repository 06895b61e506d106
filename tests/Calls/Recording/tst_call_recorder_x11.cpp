// The window recorder on an X server: pictures are taken off the GUI thread.
#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "CallRecorder.h"
#include "CallVideoWriter.h"
#include "TestHome.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {
// A panel that repaints itself all the time, like a live call page.
class LivePanel : public QWidget {
public:
    LivePanel()
    {
        resize(400, 700);
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start(20);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), QColor::fromHsv(int(m_clock.elapsed() / 10 % 360), 255, 255));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock = [] { QElapsedTimer t; t.start(); return t; }();
};

// A window of one colour on its left half and another on its right,
// repainted all the time like a live page.
class HalvesPanel : public QWidget {
public:
    HalvesPanel(QColor left, QColor right)
        : m_left(left)
        , m_right(right)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
        m_timer.start(20);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(0, 0, width() / 2, height(), m_left);
        painter.fillRect(width() / 2, 0, width() - width() / 2, height(), m_right);
    }

private:
    QColor m_left;
    QColor m_right;
    QTimer m_timer;
};

// Each decoded picture's time and the luma a quarter and three quarters across
// its middle row.
struct SeenFrame {
    double seconds;
    int leftLuma;
    int rightLuma;
};

QList<SeenFrame> decodeFrames(const QString &path)
{
    QList<SeenFrame> frames;
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return frames;
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (v < 0)
        return frames;
    const AVStream *stream = input.get()->streams[v];
    AvCodecContext decoder = AvCodecContext::openDecoder(stream->codecpar, &error);
    AvPacket packet;
    AvFrame frame;
    const auto take = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            const uint8_t *row = frame->data[0] + (frame->height / 2) * frame->linesize[0];
            frames.append({double(frame->best_effort_timestamp) * av_q2d(stream->time_base), row[frame->width / 4],
                           row[frame->width * 3 / 4]});
            frame.unref();
        }
    };
    while (input.read(packet) >= 0) {
        if (packet->stream_index == v) {
            avcodec_send_packet(decoder.get(), packet.get());
            take();
        }
        packet.unref();
    }
    avcodec_send_packet(decoder.get(), nullptr);
    take();
    return frames;
}

struct Film {
    double videoSeconds = 0;
    QList<double> frameTimes;
};

Film probe(const QString &path)
{
    Film film;
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return film;
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (v < 0)
        return film;
    const AVStream *s = input.get()->streams[v];
    film.videoSeconds = double(s->duration) * av_q2d(s->time_base);
    AvPacket packet;
    while (input.read(packet) >= 0) {
        if (packet->stream_index == v)
            film.frameTimes.append(double(packet->pts) * av_q2d(s->time_base));
        packet.unref();
    }
    return film;
}
} // namespace

// Bounds for a busy machine, not for speed.
struct Timing {
    static constexpr int captureBeginsWithinMs = 60000;
    static constexpr int beforeBlockMs = 300;
    static constexpr int blockMs = 2000;
    static constexpr int afterBlockMs = 500;
    static constexpr double marginSeconds = 0.1;
};

class TestCallRecorderX11 : public QObject {
    Q_OBJECT
private slots:
    void picturesKeepComingWhileTheGuiThreadIsBusy();
    void filmShowsThePanelNotAWindowOverIt();
};

// The GUI thread is blocked for two seconds in the middle of a film: the
// film still has pictures taken all through them and lasts as long as the
// filming did.
void TestCallRecorderX11::picturesKeepComingWhileTheGuiThreadIsBusy()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server");
    TestHome home;
    LivePanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    CallRecorder recorder;
    // Started just before the film's own clock: the film's time is this
    // clock's, less at most what start() took.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(recorder.start(&panel));
    const double startTook = clock.elapsed() / 1000.0;
    // The capture thread is set up on a thread of its own; on a busy machine
    // its first picture comes a second or more after the start. The pictures
    // it takes count while the film runs (the call's recording tells a film
    // from none by this count).
    QVERIFY(QTest::qWaitFor([&] { return recorder.frameCount() > 0; }, Timing::captureBeginsWithinMs));
    QTest::qWait(Timing::beforeBlockMs);
    const double blockedFrom = clock.elapsed() / 1000.0;
    while (clock.elapsed() < blockedFrom * 1000 + Timing::blockMs) {
    }
    const double blockedTo = clock.elapsed() / 1000.0;
    QTest::qWait(Timing::afterBlockMs);
    const double captureSeconds = clock.elapsed() / 1000.0 - startTook;
    bool called = false;
    std::optional<QString> video;
    recorder.stop(std::nullopt, [&](std::optional<QString> path, std::optional<QByteArray>, bool) {
        called = true;
        video = path;
    });
    QVERIFY(QTest::qWaitFor([&] { return called; }, 30000));
    QVERIFY(video);
    const Film film = probe(*video);
    // Each picture is stamped on the film's clock when it was taken. The
    // block lies at [blockedFrom - startTook, blockedTo] of the film's time
    // at the widest and [blockedFrom, blockedTo - startTook] at the narrowest;
    // the narrowest, less a margin, is judged. Pictures taken on the GUI
    // thread, or by a capture that waits for it, leave it empty; a capture
    // that stops once the writer's queue is full leaves its second half empty.
    const double from = blockedFrom + Timing::marginSeconds;
    const double to = blockedTo - startTook - Timing::marginSeconds;
    const double middle = (from + to) / 2;
    const auto takenBetween = [&](double a, double b) {
        return std::count_if(film.frameTimes.cbegin(), film.frameTimes.cend(),
                             [&](double t) { return t > a && t < b; });
    };
    const auto firstHalf = takenBetween(from, middle);
    const auto secondHalf = takenBetween(middle, to);
    const QString facts =
        QStringLiteral("capture %1 s, film %2 s, %3 frames, %4 + %5 while blocked (film time %6-%7 s)")
            .arg(captureSeconds).arg(film.videoSeconds).arg(film.frameTimes.size()).arg(firstHalf).arg(secondHalf)
            .arg(from).arg(to);
    qInfo("%s", qPrintable(facts));
    QVERIFY2(firstHalf >= 1 && secondHalf >= 1, qPrintable(facts));
    // The film ends at its stop, which on a loaded machine lands a few frames
    // after the clock was read: the length is the filming's, within that.
    QVERIFY2(std::abs(film.videoSeconds - captureSeconds) < 0.25 + startTook, qPrintable(facts));
}

// Another window lies over the whole panel (the room panel over the call
// panel, say): the film shows the panel's own contents, not the window over it.
void TestCallRecorderX11::filmShowsThePanelNotAWindowOverIt()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server");
    TestHome home;
    HalvesPanel panel(Qt::white, Qt::black);
    panel.setWindowFlags(Qt::FramelessWindowHint);
    panel.setGeometry(100, 100, 400, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    HalvesPanel cover(Qt::blue, Qt::yellow);
    cover.setWindowFlags(Qt::FramelessWindowHint);
    cover.setGeometry(panel.geometry());
    cover.show();
    cover.raise();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    // The screen shows the cover where the panel lies.
    const auto shownAt = [&](int x) {
        return panel.screen()->grabWindow(0, panel.x() + x, panel.y() + 350, 1, 1).toImage().pixel(0, 0);
    };
    QVERIFY(QTest::qWaitFor([&] { return shownAt(100) == qRgb(0, 0, 255) && shownAt(300) == qRgb(255, 255, 0); }));

    CallRecorder recorder;
    QVERIFY(recorder.start(&panel));
    QTest::qWait(1500);
    bool called = false;
    std::optional<QString> video;
    recorder.stop(std::nullopt, [&](std::optional<QString> path, std::optional<QByteArray>, bool) {
        called = true;
        video = path;
    });
    QVERIFY(QTest::qWaitFor([&] { return called; }, 30000));
    QVERIFY(video);
    const QList<SeenFrame> frames = decodeFrames(*video);
    QVERIFY2(frames.size() >= 12, qPrintable(QString::number(frames.size())));
    // The panel's first repaint after the film starts may come a moment late.
    int checked = 0;
    for (const SeenFrame &frame : frames) {
        if (frame.seconds < 0.25)
            continue;
        ++checked;
        QVERIFY2(frame.leftLuma > 180 && frame.rightLuma < 60,
                 qPrintable(QStringLiteral("at %1 s the film shows luma %2 | %3 (panel: white | black; cover: blue | yellow, about 41 | 210)")
                                .arg(frame.seconds).arg(frame.leftLuma).arg(frame.rightLuma)));
    }
    QVERIFY(checked >= 6);
}

QTEST_MAIN(TestCallRecorderX11)
#include "tst_call_recorder_x11.moc"
