// A run's first call panel, as a user meets it: opened by a link in a fresh
// process (the web engine and its OpenGL driver not loaded yet), with another
// window of the program active before it, then moved as a window manager
// moves it. From a thread of its own, on a connection of its own, the X server
// is asked every 10 ms which windows of this process are panels, whether they
// are on screen, where they are and who has the focus, from the link until the
// call page has loaded. Once on screen the panel stays the same window, never
// leaves the screen, keeps the focus once it has it (whether a new panel gets
// it is the window manager's call) and stays where it was moved.
// Each case runs this executable again as a client on the desktop it needs: a
// bare X server, the same with openbox, and GNOME's compositor with Xwayland.
#include "CallManager.h"
#include "CallWindow.h"
#include "DraggablePanel.h"
#include "Endpoints.h"
#include "HeadlessCompositor.h"
#include "OpenboxSession.h"
#include "PrivateXServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
constexpr int kSampleMs = 10;
constexpr int kPageLimitMs = 90000;
// A bound for a hang: a loaded machine's window manager maps a window late.
constexpr int kExposeLimitMs = 60000;
// Watched on after the page has loaded, while what follows the load settles.
constexpr int kAfterPageMs = 1500;
// How far the window manager is asked to move the panel, and when (after it showed).
const QPoint kMoveBy(60, 40);
constexpr int kMoveAfterMs = 150;

struct Sample {
    qint64 atMs = 0;
    std::vector<Window> panels; // this process's utility windows on screen
    int unmappedPanels = 0;
    QPoint at;                  // the first panel's top-left on the screen
    bool focused = false;       // the input focus is on a panel
    bool popupFocused = false;
};

unsigned long cardinal(Display *display, Window window, Atom property, bool *found)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    *found = false;
    if (XGetWindowProperty(display, window, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success || !data)
        return 0;
    unsigned long value = 0;
    if (count == 1 && format == 32) {
        value = *reinterpret_cast<unsigned long *>(data);
        *found = true;
    }
    XFree(data);
    return value;
}

bool hasAtom(Display *display, Window window, Atom property, Atom wanted)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data)
            != Success || !data)
        return false;
    bool found = false;
    for (unsigned long i = 0; i < count; ++i)
        found = found || reinterpret_cast<Atom *>(data)[i] == wanted;
    XFree(data);
    return found;
}

// Samples the X server every kSampleMs on a connection of its own.
class Watcher : public QThread {
public:
    explicit Watcher(Window popup) : m_popup(popup) {}
    std::atomic<bool> stopNow = false;
    std::vector<Sample> samples() { std::lock_guard lock(m_mutex); return m_samples; }
    QString error;

protected:
    void run() override
    {
        Display *display = XOpenDisplay(nullptr);
        if (!display) {
            error = QStringLiteral("no X connection");
            return;
        }
        const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        const Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        const unsigned long pid = unsigned(::getpid());
        QElapsedTimer clock;
        clock.start();
        while (!stopNow) {
            Sample s;
            s.atMs = clock.elapsed();
            // Client windows are children of the root or, under a window
            // manager, of its frames.
            std::vector<Window> candidates;
            Window root = DefaultRootWindow(display), parent = None, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display, root, &root, &parent, &children, &count)) {
                for (unsigned int i = 0; i < count; ++i) {
                    candidates.push_back(children[i]);
                    Window r = None, p = None, *inner = nullptr;
                    unsigned int n = 0;
                    if (XQueryTree(display, children[i], &r, &p, &inner, &n)) {
                        candidates.insert(candidates.end(), inner, inner + n);
                        if (inner)
                            XFree(inner);
                    }
                }
                if (children)
                    XFree(children);
            }
            Window focus = None;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            for (Window w : candidates) {
                bool found = false;
                if (cardinal(display, w, pidAtom, &found) != pid || !found || !hasAtom(display, w, typeAtom, utility))
                    continue;
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(display, w, &attributes))
                    continue;
                if (attributes.map_state != IsViewable) {
                    ++s.unmappedPanels;
                    continue;
                }
                if (s.panels.empty()) {
                    int x = 0, y = 0;
                    Window child = None;
                    XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
                    s.at = QPoint(x, y);
                }
                s.panels.push_back(w);
                s.focused = s.focused || focus == w;
            }
            s.popupFocused = focus == m_popup;
            {
                std::lock_guard lock(m_mutex);
                m_samples.push_back(std::move(s));
            }
            const qint64 next = (clock.elapsed() / kSampleMs + 1) * kSampleMs;
            QThread::msleep(std::max<qint64>(1, next - clock.elapsed()));
        }
        XCloseDisplay(display);
    }

private:
    const Window m_popup;
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
};

// Asks for the window to be moved, as a window manager's move or a user's
// drag through it does: a request from another client, on a connection of its own.
void moveFromOutside(Window window, const QPoint &to)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return;
    XMoveWindow(display, window, to.x(), to.y());
    XSync(display, False);
    XCloseDisplay(display);
}
} // namespace

// The client: one first panel in this fresh process.
class FirstPanelClient : public QObject {
    Q_OBJECT
private slots:
    void firstPanelStaysPut()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X server");
        Endpoints::reload();
        // The program's popup, active when the link comes.
        QWidget popup;
        popup.setWindowTitle(QStringLiteral("Floop-Grip"));
        popup.setGeometry(40, 40, 460, 300);
        popup.show();
        popup.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&popup, kExposeLimitMs));
        (void)QTest::qWaitForWindowActive(&popup, 3000);

        Watcher watcher(Window(popup.winId()));
        watcher.start();
        QTest::qWait(3 * kSampleMs);
        CallManager manager;
        CallWindow window;
        const qint64 linkAt = watcher.samples().empty() ? 0 : watcher.samples().back().atMs;
        window.open(&manager, nullptr, nullptr, QStringLiteral("first-panel-call"));
        QVERIFY(window.panel());

        // Moved from outside once it has been on screen a moment.
        std::optional<QPoint> movedTo;
        qint64 shownAt = -1;
        QElapsedTimer clock;
        clock.start();
        qint64 loadedAt = -1;
        (void)QTest::qWaitFor([&] {
            const std::vector<Sample> samples = watcher.samples();
            if (shownAt < 0)
                for (const Sample &s : samples)
                    if (!s.panels.empty()) {
                        shownAt = s.atMs;
                        break;
                    }
            if (shownAt >= 0 && !movedTo && !samples.empty() && samples.back().atMs >= shownAt + kMoveAfterMs
                && !samples.back().panels.empty()) {
                movedTo = samples.back().at + kMoveBy;
                moveFromOutside(samples.back().panels.front(), *movedTo);
            }
            if (loadedAt < 0 && manager.jsToggleMute)
                loadedAt = clock.elapsed();
            return loadedAt >= 0 && clock.elapsed() > loadedAt + kAfterPageMs;
        }, kPageLimitMs);
        watcher.stopNow = true;
        watcher.wait();
        QVERIFY2(watcher.error.isEmpty(), qPrintable(watcher.error));
        QVERIFY2(shownAt >= 0, "the panel never came on screen");
        QVERIFY2(loadedAt >= 0, "the call page never loaded");

        const std::vector<Sample> samples = watcher.samples();
        std::set<Window> windows;
        qint64 offScreenMs = 0, lastOnScreen = shownAt;
        bool hadFocus = false, lostFocus = false, arrived = false, misplaced = false;
        QString facts;
        for (const Sample &s : samples) {
            if (s.atMs < shownAt)
                continue;
            windows.insert(s.panels.begin(), s.panels.end());
            if (s.panels.empty()) {
                offScreenMs += s.atMs - lastOnScreen;
                if (facts.size() < 400)
                    facts += QStringLiteral(" off screen at %1 ms;").arg(s.atMs - linkAt);
            }
            lastOnScreen = s.atMs;
            if (s.focused)
                hadFocus = true;
            else if (hadFocus && !lostFocus) {
                lostFocus = true;
                facts += QStringLiteral(" focus lost at %1 ms%2;")
                             .arg(s.atMs - linkAt)
                             .arg(s.popupFocused ? QStringLiteral(" to the popup") : QString());
            }
            // Once the move has landed, the panel stays there.
            const bool there = movedTo && !s.panels.empty() && (s.at - *movedTo).manhattanLength() <= 2;
            arrived = arrived || there;
            if (arrived && !s.panels.empty() && !there && !misplaced) {
                misplaced = true;
                facts += QStringLiteral(" at (%1, %2) instead of (%3, %4) at %5 ms;")
                             .arg(s.at.x())
                             .arg(s.at.y())
                             .arg(movedTo->x())
                             .arg(movedTo->y())
                             .arg(s.atMs - linkAt);
            }
        }
        // The figures for the notes, not judged here: a loaded machine sets them.
        qInfo("first panel on screen %lld ms after the link; page loaded %lld ms after; off screen for %lld ms"
              " after it showed; %zu panel window(s); the panel had the focus: %s; %zu samples",
              static_cast<long long>(shownAt - linkAt), static_cast<long long>(loadedAt),
              static_cast<long long>(offScreenMs), windows.size(), hadFocus ? "yes" : "no", samples.size());
        QVERIFY2(windows.size() == 1 && offScreenMs == 0,
                 qPrintable(QStringLiteral("the panel left the screen or became another window:") + facts));
        QVERIFY2(!lostFocus, qPrintable(facts));
        QVERIFY2(movedTo && arrived, "the window manager's move never landed");
        QVERIFY2(!misplaced, qPrintable(facts));
        window.close();
    }
};

// Runs the client on each desktop.
class TestFirstPanel : public QObject {
    Q_OBJECT
private slots:
    void onABareXServer() { onXvfb(false); }
    void underOpenbox() { onXvfb(true); }
    void underGnomeOnXwayland()
    {
        HeadlessCompositor compositor;
        QString why;
        if (!compositor.start(&why))
            QSKIP(qPrintable(QStringLiteral("no headless compositor can start here: ") + why));
        const qsizetype from = compositor.log().size();
        runClient(compositor.clientEnvironment(QStringLiteral("xcb")));
        const QString said = compositor.log().mid(from);
        QVERIFY2(!said.contains(QLatin1String("Invalid WM_TRANSIENT_FOR")), qPrintable(said.right(2000)));
    }

private:
    void onXvfb(bool withWindowManager)
    {
        PrivateXServer server;
        if (!server.start())
            QSKIP("Xvfb cannot start here");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(server.display()));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("XAUTHORITY"));
        OpenboxSession openbox;
        if (withWindowManager) {
            if (!OpenboxSession::installed())
                QSKIP("openbox is not installed");
            // Openbox claims the screen before it handles windows, and a map
            // asked for in between may go unanswered: the client's popup is
            // shown once a window has been mapped through it.
            QString error;
            QVERIFY2(openbox.start(&error, env), qPrintable(error));
        }
        runClient(env);
    }

    void runClient(QProcessEnvironment env)
    {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The page's signalling server is not reached: the page loads all the same.
        env.insert(QStringLiteral("FG_SIGNALLING_URL"), QStringLiteral("http://127.0.0.1:9"));
        if (::geteuid() == 0)
            env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        const HeadlessCompositor::ClientResult client =
            HeadlessCompositor::runClientIn(env, {QStringLiteral("--client")}, 240000);
        static const QRegularExpression figures(QStringLiteral("first panel on screen[^\\n]*"));
        if (const QRegularExpressionMatch m = figures.match(client.output); m.hasMatch())
            qInfo("%s", qPrintable(m.captured(0)));
        // The client's verdicts, without the web engine's start-up report.
        QStringList verdicts;
        for (const QString &line : client.output.split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("FAIL!")) || line.contains(QLatin1String("Loc: ")))
                verdicts << line.left(600);
        QVERIFY2(client.passed,
                 qPrintable(verdicts.isEmpty() ? client.output.right(3000) : verdicts.join(QLatin1Char('\n'))));
        if (!client.skipped.isEmpty())
            QSKIP(qPrintable(client.skipped));
    }
};

int main(int argc, char **argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--client") == 0) {
        QApplication app(argc, argv);
        FirstPanelClient client;
        return QTest::qExec(&client, {QString::fromLocal8Bit(argv[0])});
    }
    QCoreApplication app(argc, argv);
    TestFirstPanel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_firstpanel.moc"
