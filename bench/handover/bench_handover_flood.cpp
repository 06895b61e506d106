// A page hands a recording over while another local user floods its data
// socket's port with connections that are made and cut at once (8 processes,
// about 2,400 connections a second, as many as 60,000 in 25 s). Measures, in one
// run and on the same machine, without the flood and then with it:
//  - how long a page's connection to a fresh data socket takes to be served;
//  - how long a fresh page takes from posting a 4 MB recording to its arrival,
//    and whether it came by the data socket or fell back to the web channel
//    (the page gives up on its socket after BridgedWebPage::socketOpenTimeoutMs).
// Exits non-zero when a recording does not arrive, or when under the flood the
// page's connection is not served within the page's time-out.
#include "BridgedWebPage.h"
#include "PageDataSocket.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>
#include <QWebSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kFloodProcesses = 8;
// Each flooding process's pace; FG_FLOOD_RATE=0 floods as fast as it can.
int perProcessPerSecond()
{
    bool set = false;
    const int rate = qEnvironmentVariableIntValue("FG_FLOOD_RATE", &set);
    return set ? rate : 300;
}
constexpr int kRecordingBytes = 4 << 20;

const char *const kPage = R"HTML(<!DOCTYPE html><html><body><script>
window.handOver = function (n) {
  window.webkit.messageHandlers.h.postMessage({ event: 'recordingComplete', data: { audio: 'A'.repeat(n) } });
  return true;
};
</script></body></html>)HTML";

// Connects and cuts at once, paced to `perSecond`, counting into `made`, until killed.
[[noreturn]] void connectAndCut(quint16 port, int perSecond, std::atomic<long> *made)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long n = 0;; ++n) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) {
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                made->fetch_add(1, std::memory_order_relaxed);
            ::close(fd);
        }
        if (perSecond <= 0)
            continue;
        // The next connection's moment on the pace.
        const long long dueNs = (long long)(n + 1) * 1000000000LL / perSecond;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedNs = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (dueNs > elapsedNs) {
            const timespec pause{time_t((dueNs - elapsedNs) / 1000000000LL), long((dueNs - elapsedNs) % 1000000000LL)};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// The flooding processes, ended and reaped by the pids they were given.
class Flood {
public:
    Flood(quint16 port)
    {
        void *shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                              -1, 0);
        if (shared == MAP_FAILED)
            return;
        m_made = new (shared) std::atomic<long>(0);
        m_clock.start();
        for (int i = 0; i < kFloodProcesses; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                connectAndCut(port, perProcessPerSecond(), m_made);
            }
            if (pid > 1)
                m_pids.push_back(pid);
        }
    }
    ~Flood()
    {
        stop();
        if (m_made)
            ::munmap(m_made, sizeof(std::atomic<long>));
    }
    bool started() const { return int(m_pids.size()) == kFloodProcesses; }
    void stop()
    {
        for (pid_t pid : m_pids) {
            if (pid > 1)
                ::kill(pid, SIGKILL);
        }
        for (pid_t pid : m_pids) {
            if (pid > 1)
                ::waitpid(pid, nullptr, 0);
        }
        if (!m_pids.empty())
            m_seconds = m_clock.elapsed() / 1000.0;
        m_pids.clear();
    }
    long made() const { return m_made ? m_made->load() : 0; }
    double seconds() const { return m_pids.empty() ? m_seconds : m_clock.elapsed() / 1000.0; }

private:
    std::vector<pid_t> m_pids;
    std::atomic<long> *m_made = nullptr;
    QElapsedTimer m_clock;
    double m_seconds = 0;
};

double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : -1;
}

// A page's connection to a fresh data socket: ms until it is served, -1 when
// not within `limitMs`. The flood, when given, starts on that socket first.
qint64 connectionMs(bool flooded, Flood **flood, int limitMs)
{
    PageDataSocket dataSocket([](const QString &, qint64, QByteArray) {});
    const QUrl address(dataSocket.address());
    if (flooded) {
        *flood = new Flood(quint16(address.port()));
        QTest::qWait(3000);
    }
    QWebSocket page;
    QSignalSpy connected(&page, &QWebSocket::connected);
    QElapsedTimer clock;
    clock.start();
    page.open(address);
    const bool served = connected.wait(limitMs);
    const qint64 ms = served ? clock.elapsed() : -1;
    if (flooded)
        (*flood)->stop();
    return ms;
}

struct HandOver {
    bool arrived = false;
    double seconds = 0;
    bool bySocket = false;
    long floodConnections = 0;
    double floodSeconds = 0;
};

// A fresh page hands a recording over; with `flooded`, its socket's port is
// flooded from 3 s before the post until the recording has arrived.
HandOver handOver(bool flooded)
{
    HandOver r;
    QWebEngineView view;
    auto *page = new BridgedWebPage({QStringLiteral("h")}, &view);
    view.setPage(page);
    bool arrived = false;
    QObject::connect(page, &BridgedWebPage::messageReceived, [&](const QString &, const QJsonValue &body) {
        arrived = arrived || body.toObject().value(QStringLiteral("event")).toString() == "recordingComplete";
    });
    QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
    page->loadPage(QString::fromUtf8(kPage), QUrl(QStringLiteral("http://127.0.0.1:9/")));
    view.resize(300, 200);
    view.show();
    if (!loaded.wait(30000))
        return r;
    QTest::qWait(500); // the channel comes up
    std::unique_ptr<Flood> flood;
    if (flooded) {
        // The port the page will be given (the socket listens from its first address on).
        flood = std::make_unique<Flood>(quint16(QUrl(page->dataSocketAddress()).port()));
        QTest::qWait(3000);
    }
    QElapsedTimer clock;
    clock.start();
    page->runJavaScript(QStringLiteral("window.handOver(%1)").arg(kRecordingBytes));
    r.arrived = QTest::qWaitFor([&] { return arrived; }, 120000);
    r.seconds = clock.elapsed() / 1000.0;
    r.bySocket = page->messagesInParts() == 0;
    if (flood) {
        flood->stop();
        r.floodConnections = flood->made();
        r.floodSeconds = flood->seconds();
    }
    return r;
}
} // namespace

int main(int argc, char **argv)
{
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    const int timeoutMs = BridgedWebPage::socketOpenTimeoutMs;
    std::printf("Data socket under a connect-and-cut flood (%d processes, %d connections/s in all%s; page time-out %d ms)\n",
                kFloodProcesses, kFloodProcesses * perProcessPerSecond(),
                perProcessPerSecond() > 0 ? "" : " = unpaced", timeoutMs);
    std::printf("load average before: %.1f\n", loadAverage());

    Flood *connectionFlood = nullptr;
    const qint64 quiet = connectionMs(false, nullptr, 30000);
    const qint64 flooded = connectionMs(true, &connectionFlood, 60000);
    std::printf("page's connection served: %lld ms quiet, %lld ms flooded (%ld connections in %.1f s)\n",
                static_cast<long long>(quiet), static_cast<long long>(flooded),
                connectionFlood ? connectionFlood->made() : 0L, connectionFlood ? connectionFlood->seconds() : 0.0);
    delete connectionFlood;

    const HandOver calm = handOver(false);
    const HandOver stormy = handOver(true);
    const auto show = [](const char *what, const HandOver &h) {
        std::printf("%-8s hand-over of %d MB: arrived %-3s in %6.2f s by %s", what, kRecordingBytes >> 20,
                    h.arrived ? "yes" : "NO", h.seconds, h.bySocket ? "the data socket" : "the web channel (fell back)");
        if (h.floodSeconds > 0)
            std::printf("  (flood: %ld connections in %.1f s)", h.floodConnections, h.floodSeconds);
        std::printf("\n");
    };
    show("quiet", calm);
    show("flooded", stormy);
    if (calm.arrived && stormy.arrived)
        std::printf("flooded / quiet hand-over time: %.2fx\n", stormy.seconds / std::max(0.001, calm.seconds));
    std::printf("load average after: %.1f\n", loadAverage());
    const bool ok = calm.arrived && stormy.arrived && flooded >= 0 && flooded <= timeoutMs && stormy.bySocket;
    std::printf("%s\n", ok ? "goal met: the page's connection was served within its time-out under the flood"
                           : "GOAL MISSED");
    return ok ? 0 : 1;
}
