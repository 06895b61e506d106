// The program on GNOME's default desktop: a Wayland compositor with a rootless
// Xwayland beside it. Each case runs this executable again as a client of a
// headless compositor of the test's own, on the platform the case needs.
// Pointer input comes from the compositor itself (its remote-desktop pointer),
// so it goes through the compositor's focus and grabs as a mouse's would.
#include "AvCodecContext.h"
#include "AvFrame.h"
#include "AvInput.h"
#include "AvPacket.h"
#include "CallRecordingController.h"
#include "DraggablePanel.h"
#include "HeadlessCompositor.h"
#include "HudPanel.h"
#include "StatusPopover.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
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
    if (!input.open(path, AvInput::Kind::Film, &error))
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

// What a panel's native window hears of the pointer, in its own coordinates.
class PointerWatch : public QObject {
public:
    struct Heard {
        QEvent::Type type;
        QPoint at;
    };
    explicit PointerWatch(QWindow *window) { window->installEventFilter(this); }
    qsizetype count() const { return m_heard.size(); }
    std::optional<QPoint> lastPosition() const
    {
        for (auto it = m_heard.crbegin(); it != m_heard.crend(); ++it)
            if (it->type != QEvent::Leave)
                return it->at;
        return std::nullopt;
    }
    // Whether, since `from`, the window heard an event of `type` (any with a
    // position when none is given), at `at` when one is given.
    bool heard(qsizetype from, std::optional<QEvent::Type> type, std::optional<QPoint> at = std::nullopt) const
    {
        for (qsizetype i = from; i < m_heard.size(); ++i) {
            const Heard &h = m_heard.at(i);
            if (type ? h.type != *type : h.type == QEvent::Leave)
                continue;
            if (!at || (h.at - *at).manhattanLength() <= 2)
                return true;
        }
        return false;
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Enter:
            m_heard.append(Heard{event->type(), static_cast<QEnterEvent *>(event)->position().toPoint()});
            break;
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            m_heard.append(Heard{event->type(), static_cast<QMouseEvent *>(event)->position().toPoint()});
            break;
        case QEvent::Leave:
            m_heard.append(Heard{event->type(), QPoint()});
            break;
        default:
            break;
        }
        return false;
    }

private:
    QList<Heard> m_heard;
};

// Where the compositor shows a window of `size`, in screen coordinates: the
// pointer visits points of the screen (`guess` first) until the window hears
// it, and the place that gives is confirmed by pointing into the window, where
// it must hear the pointer at the matching spot (an event that arrives late
// from an earlier point is so told from a true one). The pointer is left there.
std::optional<QPoint> locate(CompositorPointer &pointer, const PointerWatch &watch, const QSize &size,
                             std::optional<QPoint> guess)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect inner = screen.adjusted(10, 10, -10, -10);
    QList<QPoint> points;
    if (guess)
        points << *guess + QPoint(size.width() / 2 + 1, size.height() / 2 + 1);
    points << screen.center();
    for (int y = size.height() / 4; y < screen.height(); y += size.height() / 2)
        for (int x = size.width() / 4; x < screen.width(); x += size.width() / 2)
            points << QPoint(x, y);
    // A second round, should the window have taken the pointer late.
    points += QList<QPoint>(points);
    for (const QPoint &point : std::as_const(points)) {
        if (!inner.contains(point))
            continue;
        const qsizetype from = watch.count();
        pointer.moveTo(point);
        if (!QTest::qWaitFor([&] { return watch.heard(from, std::nullopt); }, 200))
            continue;
        const QPoint origin = point - *watch.lastPosition();
        const QRect place(origin, size);
        const QPoint inside(std::clamp(place.center().x(), inner.left(), inner.right()),
                            std::clamp(place.center().y(), inner.top(), inner.bottom()));
        if (!place.adjusted(2, 2, -2, -2).contains(inside))
            continue;
        const qsizetype mark = watch.count();
        pointer.moveTo(inside + (inside == point ? QPoint(1, 1) : QPoint()));
        if (QTest::qWaitFor([&] { return watch.heard(mark, std::nullopt, pointer.position() - origin); }, 5000))
            return origin;
    }
    return std::nullopt;
}
} // namespace

// What runs inside the compositor's session.
class SessionClient : public QObject {
    Q_OBJECT
private slots:
    void callFilmShowsThePanel();
    void panelsNameNoParentTheCompositorLacks();
    void panelFollowsTheDrag_data();
    void panelFollowsTheDrag();

private:
    std::optional<CompositorPointer> m_pointer;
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
    QString recordingId;
    hooks.startRecording = [&](const QString &, const QString &id) { recordingId = id; };
    hooks.stopRecording = [&] {
        QVariantMap page;
        page.insert(QStringLiteral("recordingId"), recordingId);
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

// Every floating panel, shown and shown again as between uses, names no
// parent window the compositor cannot find (the test reads its log).
void SessionClient::panelsNameNoParentTheCompositorLacks()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    DraggablePanel call(QRect(200, 150, 360, 640));
    HudPanel hud;
    hud.resize(320, 240);
    StatusPopover popover(false);
    for (QWidget *panel : std::initializer_list<QWidget *>{&call, &hud, &popover}) {
        for (int round = 0; round < 2; ++round) {
            if (panel == &popover)
                popover.showRelativeTo(QRect());
            else
                panel->show();
            QVERIFY(QTest::qWaitForWindowExposed(panel));
            panel->hide();
            QTest::qWait(50);
        }
    }
}

void SessionClient::panelFollowsTheDrag_data()
{
    QTest::addColumn<std::function<QWidget *()>>("make");
    QTest::newRow("call panel") << std::function<QWidget *()>([] {
        auto *panel = new DraggablePanel(QRect(0, 0, 360, 300));
        auto *content = new TwoTone(panel);
        content->setGeometry(panel->rect());
        return panel;
    });
    QTest::newRow("quick-floop panel") << std::function<QWidget *()>([] {
        auto *panel = new HudPanel;
        panel->resize(360, 300);
        panel->setContent(new TwoTone);
        return panel;
    });
}

// On native Wayland windows a panel pressed and dragged by the compositor's
// pointer ends up where the drag took it, as the compositor places it.
void SessionClient::panelFollowsTheDrag()
{
    QFETCH(std::function<QWidget *()>, make);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    if (!m_pointer) {
        m_pointer.emplace();
        QString why;
        if (!m_pointer->start(&why)) {
            m_pointer.reset();
            QSKIP(qPrintable(QStringLiteral("the compositor offers no pointer of its own to drive: ") + why));
        }
    }
    std::unique_ptr<QWidget> panel(make());
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    PointerWatch watch(panel->windowHandle());
    const QSize size = panel->size();
    const std::optional<QPoint> before = locate(*m_pointer, watch, size, std::nullopt);
    QVERIFY2(before, "the panel never heard the compositor's pointer");

    // Towards the middle of the screen, away from edges that would stop it.
    const QPoint grab = m_pointer->position();
    const QPoint centre = QGuiApplication::primaryScreen()->geometry().center();
    const int dx = grab.x() < centre.x() ? 1 : -1;
    const int dy = grab.y() < centre.y() ? 1 : -1;
    qsizetype mark = watch.count();
    m_pointer->press();
    QVERIFY(QTest::qWaitFor([&] { return watch.heard(mark, QEvent::MouseButtonPress); }, 10000));
    // Past the drag threshold: the panel hands the drag to the compositor.
    mark = watch.count();
    m_pointer->moveBy(QPoint(12 * dx, 0));
    QVERIFY(QTest::qWaitFor([&] { return watch.heard(mark, QEvent::MouseMove); }, 10000));
    // The panel's request to take the drag over and our moves reach the
    // compositor apart, and on a busy machine the request can come late:
    // moves the compositor handles before it are lost to the drag. Taking the
    // drag over, the compositor takes the pointer from the panel, which hears
    // it leave: only then does the drag go on (a compositor that told nothing
    // gets the moves after a while all the same, and the check below tells).
    (void)QTest::qWaitFor([&] { return watch.heard(mark, QEvent::Leave); }, 30000);
    for (int step = 0; step < 24; ++step) {
        m_pointer->moveBy(QPoint(12 * dx, 8 * dy));
        QTest::qWait(10);
    }
    m_pointer->release();
    const QPoint drag = m_pointer->position() - grab;

    const std::optional<QPoint> after = locate(*m_pointer, watch, size, *before + drag);
    QVERIFY2(after, "the panel was not found after the drag");
    const QPoint moved = *after - *before;
    const QString facts = QStringLiteral("the panel moved by (%1, %2) for a drag of (%3, %4)")
                              .arg(moved.x()).arg(moved.y()).arg(drag.x()).arg(drag.y());
    // The compositor may take the drag over a step late; it follows the rest.
    const auto follows = [](int by, int drag) {
        return std::abs(by) >= std::abs(drag) / 2 && std::abs(by) <= std::abs(drag) + 2 && (by > 0) == (drag > 0);
    };
    qInfo("%s", qPrintable(facts));
    QVERIFY2(follows(moved.x(), drag.x()) && follows(moved.y(), drag.y()), qPrintable(facts));
}

// Starts the compositor once and runs each client case in it.
class TestWaylandSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void callFilmOnXwayland();
    void panelsNameNoMissingParentOnXwayland();
    void panelsDragOnNativeWayland();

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
    const HeadlessCompositor::ClientResult client =
        m_compositor.runClient(platform, {QStringLiteral("--client"), testCase}, {}, 240000);
    QVERIFY2(client.passed,
             qPrintable(client.output + QStringLiteral("\n--- compositor ---\n") + m_compositor.log().right(3000)));
    // A case the client could not run here is skipped here too, with its reason.
    if (!client.skipped.isEmpty())
        QSKIP(qPrintable(client.skipped));
}


void TestWaylandSession::callFilmOnXwayland()
{
    runClient(QStringLiteral("callFilmShowsThePanel"), QStringLiteral("xcb"));
}

void TestWaylandSession::panelsNameNoMissingParentOnXwayland()
{
    if (!m_noCompositor.isEmpty())
        QSKIP(qPrintable(m_noCompositor));
    const qsizetype from = m_compositor.log().size();
    runClient(QStringLiteral("panelsNameNoParentTheCompositorLacks"), QStringLiteral("xcb"));
    const QString said = m_compositor.log().mid(from);
    QVERIFY2(!said.contains(QLatin1String("Invalid WM_TRANSIENT_FOR")), qPrintable(said));
}

void TestWaylandSession::panelsDragOnNativeWayland()
{
    runClient(QStringLiteral("panelFollowsTheDrag"), QStringLiteral("wayland"));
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
