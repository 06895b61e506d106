// The program on GNOME's default desktop: a Wayland compositor with a rootless
// Xwayland beside it. Each case runs this executable again as a client of a
// headless compositor of the test's own, on the platform the case needs.
#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "CallRecordingController.h"
#include "DraggablePanel.h"
#include "HeadlessCompositor.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <cmath>
#include <csignal>
#include <sys/prctl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {
const QColor kTop(220, 40, 40);
const QColor kBottom(40, 80, 220);

// A call panel's content: two flat halves, so a picture of it is told from
// black or from anything else at a glance.
class TwoTone : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(0, 0, width(), height() / 2, kTop);
        painter.fillRect(0, height() / 2, width(), height() - height() / 2, kBottom);
    }
};

// The colour of a 4:2:0 picture at (x, y), limited-range BT.601.
QColor colourAt(const AVFrame *frame, int x, int y)
{
    const double Y = frame->data[0][y * frame->linesize[0] + x] - 16.0;
    const double U = frame->data[1][(y / 2) * frame->linesize[1] + x / 2] - 128.0;
    const double V = frame->data[2][(y / 2) * frame->linesize[2] + x / 2] - 128.0;
    const auto clamp = [](double c) { return std::clamp(int(std::lround(c)), 0, 255); };
    return QColor(clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V), clamp(1.164 * Y + 2.017 * U));
}

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

struct FilmPictures {
    int pictures = 0;
    int showingThePanel = 0;
    QStringList seen; // a few sampled colours, for the failure message
};

// Every picture of the film, sampled in the middle of each half of the panel.
FilmPictures pictures(const QString &path)
{
    FilmPictures facts;
    AvInput input;
    QString error;
    if (!input.open(path, &error))
        return facts;
    const int v = input.firstStream(AVMEDIA_TYPE_VIDEO);
    if (v < 0)
        return facts;
    AvCodecContext decoder = AvCodecContext::openDecoder(input.get()->streams[v]->codecpar, &error);
    if (decoder.isNull())
        return facts;
    AvPacket packet;
    AvFrame frame;
    const auto take = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            const QColor top = colourAt(frame.get(), frame->width / 2, frame->height / 4);
            const QColor bottom = colourAt(frame.get(), frame->width / 2, frame->height * 3 / 4);
            if (near(top, kTop) && near(bottom, kBottom))
                ++facts.showingThePanel;
            if (facts.pictures % 24 == 0)
                facts.seen << top.name() + QLatin1Char('/') + bottom.name();
            ++facts.pictures;
            frame.unref();
        }
    };
    while (input.read(packet) >= 0) {
        if (packet->stream_index == v && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            take();
        packet.unref();
    }
    avcodec_send_packet(decoder.get(), nullptr);
    take();
    return facts;
}
} // namespace

// What runs inside the compositor's session.
class SessionClient : public QObject {
    Q_OBJECT
private slots:
    void callFilmShowsThePanel();
};

// A Full A/V film of a call panel on Xwayland holds the panel's pictures, not
// the black of the root window, and is saved with the page's audio.
void SessionClient::callFilmShowsThePanel()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    TestHome home;
    // The panel's portrait shape fills the portrait film exactly.
    DraggablePanel panel(QRect(200, 150, 360, 640));
    auto *content = new TwoTone(&panel);
    content->setGeometry(panel.rect());
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(300); // the compositor shows the first paint

    CallRecordingController::Timing timing;
    timing.finishDelayMs = 50;
    timing.audioWaitMs = 10000;
    CallRecordingController model(timing);
    const QByteArray wav = toneWav(2.0);
    CallRecordingController::PageHooks hooks;
    hooks.stopRecording = [&] {
        QVariantMap page;
        page.insert(QStringLiteral("data"), QString::fromLatin1(wav.toBase64()));
        model.handleRecordingComplete(page);
    };
    model.startRecording(RecordingMode::fullAV, &panel, hooks);
    QVERIFY(model.callRecorder()->isRecording());
    QTRY_VERIFY_WITH_TIMEOUT(model.callRecorder()->frameCount() >= 24, 30000);
    model.stopRecording(&panel, hooks);
    QTRY_VERIFY_WITH_TIMEOUT(!model.isFinishing(), 60000);

    QVERIFY2(model.recordingStatus().startsWith(QStringLiteral("Saved")), qPrintable(model.recordingStatus()));
    QVERIFY(model.savedRecordingPath());
    QCOMPARE(model.recordingMode(), RecordingMode::fullAV);
    const FilmPictures film = pictures(*model.savedRecordingPath());
    const QString facts = QStringLiteral("%1 pictures, %2 show the panel; sampled %3")
                              .arg(film.pictures).arg(film.showingThePanel).arg(film.seen.join(QLatin1Char(' ')));
    QVERIFY2(film.pictures >= 24, qPrintable(facts));
    // The first picture may be taken before the compositor has the panel's
    // first paint; every one after it shows the panel.
    QVERIFY2(film.showingThePanel >= film.pictures - 1, qPrintable(facts));
    QVERIFY(model.recordingThumbnail());
    const QImage thumbnail = QImage::fromData(*model.recordingThumbnail(), "JPEG");
    QVERIFY2(near(thumbnail.pixelColor(thumbnail.width() / 2, thumbnail.height() / 4), kTop),
             qPrintable(thumbnail.pixelColor(thumbnail.width() / 2, thumbnail.height() / 4).name()));
}

// Starts the compositor once and runs each client case in it.
class TestWaylandSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void callFilmOnXwayland();

private:
    void runClient(const QString &testCase, const QString &platform);
    HeadlessCompositor m_compositor;
    QString m_noCompositor;
};

void TestWaylandSession::initTestCase()
{
    QString why;
    if (!m_compositor.start(&why))
        m_noCompositor = QStringLiteral("no headless compositor can start here: ") + why;
}

void TestWaylandSession::runClient(const QString &testCase, const QString &platform)
{
    if (!m_noCompositor.isEmpty())
        QSKIP(qPrintable(m_noCompositor));
    QProcess client;
    client.setProcessEnvironment(m_compositor.clientEnvironment(platform));
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client"), testCase});
    QVERIFY(client.waitForStarted(10000));
    // The event loop runs meanwhile, so the compositor's output is read.
    const bool ended = QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 240000);
    if (!ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    const QString output = QString::fromLocal8Bit(client.readAll());
    QVERIFY2(ended && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0,
             qPrintable(output + QStringLiteral("\n--- compositor ---\n") + m_compositor.log().right(3000)));
}

void TestWaylandSession::callFilmOnXwayland()
{
    runClient(QStringLiteral("callFilmShowsThePanel"), QStringLiteral("xcb"));
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--client") == 0) {
        QApplication app(argc, argv);
        SessionClient client;
        return QTest::qExec(&client, {QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2])});
    }
    // The test itself only runs the compositor and its clients.
    QCoreApplication app(argc, argv);
    TestWaylandSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland_session.moc"
