// The window recorder on an X server: pictures are taken off the GUI thread.
#include "AvInput.h"
#include "AvPacket.h"
#include "CallRecorder.h"
#include "CallVideoWriter.h"
#include "TestHome.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cmath>

extern "C" {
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

struct Film {
    double videoSeconds = 0;
    QList<double> frameTimes;
};

Film probe(const QString &path)
{
    Film film;
    AvInput input;
    QString error;
    if (!input.open(path, &error))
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

class TestCallRecorderX11 : public QObject {
    Q_OBJECT
private slots:
    void picturesKeepComingWhileTheGuiThreadIsBusy();
};

// The GUI thread is blocked for a second in the middle of a film: the film
// still has pictures of that second and lasts as long as the filming did.
void TestCallRecorderX11::picturesKeepComingWhileTheGuiThreadIsBusy()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server");
    TestHome home;
    LivePanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    CallRecorder recorder;
    QVERIFY(recorder.start(&panel));
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(1000);
    const double blockedFrom = clock.elapsed() / 1000.0;
    while (clock.elapsed() < blockedFrom * 1000 + 1000) {
    }
    const double blockedTo = clock.elapsed() / 1000.0;
    QTest::qWait(500);
    // The pictures taken on the capture thread count while the film runs
    // (the call's recording tells a film from none by this count).
    QVERIFY(recorder.frameCount() > 0);
    const double captureSeconds = clock.elapsed() / 1000.0;
    bool called = false;
    std::optional<QString> video;
    recorder.stop(std::nullopt, [&](std::optional<QString> path, std::optional<QByteArray>) {
        called = true;
        video = path;
    });
    QVERIFY(QTest::qWaitFor([&] { return called; }, 30000));
    QVERIFY(video);
    const Film film = probe(*video);
    const auto during = std::count_if(film.frameTimes.cbegin(), film.frameTimes.cend(), [&](double t) {
        return t > blockedFrom + 0.1 && t < blockedTo - 0.1;
    });
    const QString facts = QStringLiteral("capture %1 s, film %2 s, %3 frames, %4 while blocked")
                              .arg(captureSeconds).arg(film.videoSeconds).arg(film.frameTimes.size()).arg(during);
    QVERIFY2(during >= 4, qPrintable(facts));
    // The film ends at its stop, which on a loaded machine lands a few frames
    // after the clock was read: the length is the filming's, within that.
    QVERIFY2(std::abs(film.videoSeconds - captureSeconds) < 0.25, qPrintable(facts));
}

QTEST_MAIN(TestCallRecorderX11)
#include "tst_call_recorder_x11.moc"
