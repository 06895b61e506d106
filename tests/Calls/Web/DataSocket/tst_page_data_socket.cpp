#include "PageDataSocket.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Another local user who opens connections to the port and sends the start of
// a handshake without the token, again and again as they are cut, holding up
// to `count` at once. Runs in a child process: only system calls, no allocation.
[[noreturn]] void flood(quint16 port, int count, int reportFd)
{
    constexpr int maxCount = 256;
    constexpr int reportAt = 40;
    int fds[maxCount];
    bool sent[maxCount];
    count = count < maxCount ? count : maxCount;
    for (int i = 0; i < count; ++i) {
        fds[i] = -1;
        sent[i] = false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static const char half[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
    bool reported = false;
    for (;;) {
        int established = 0;
        for (int i = 0; i < count; ++i) {
            if (fds[i] < 0) {
                fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                sent[i] = false;
                if (fds[i] >= 0 && ::connect(fds[i], reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                    && errno != EINPROGRESS) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                continue;
            }
            pollfd p{fds[i], POLLOUT | POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                continue;
            char byte;
            if ((p.revents & (POLLERR | POLLHUP))
                || ((p.revents & POLLIN) && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0)) {
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            if (p.revents & POLLOUT) {
                ++established;
                if (!sent[i])
                    sent[i] = ::send(fds[i], half, sizeof half - 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
            }
        }
        if (!reported && established >= reportAt) {
            reported = ::write(reportFd, "f", 1) == 1;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

int openDescriptors() { return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size()); }

// Lowers this process's descriptor limit for one test and puts it back after.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// The flooding child, ended and reaped by the pid it was given.
class Flood {
public:
    Flood(quint16 port, int count)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipeFds[0]);
            flood(port, count, pipeFds[1]);
        }
        ::close(pipeFds[1]);
        m_report = pipeFds[0];
        ::fcntl(m_report, F_SETFL, O_NONBLOCK);
    }
    ~Flood()
    {
        stop();
        if (m_report >= 0)
            ::close(m_report);
    }
    bool started() const { return m_pid > 1; }
    // Whether the child holds its first batch of connections.
    bool flooding()
    {
        char byte;
        m_flooding = m_flooding || ::read(m_report, &byte, 1) == 1;
        return m_flooding;
    }
    void stop()
    {
        if (m_pid > 1) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    bool m_flooding = false;
};
} // namespace

class TestPageDataSocket : public QObject {
    Q_OBJECT
private slots:
    // The page may say how long a message will be; whatever it says (nothing,
    // the truth, too little, far too much, nonsense), the message arrives
    // whole and unchanged, across the steps its memory grows by.
    void messageArrivesWholeWhateverLengthThePageAnnounces_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::newRow("nothing") << QString();
        QTest::newRow("the exact length") << QStringLiteral("exact");
        QTest::newRow("too little") << QStringLiteral("1000");
        QTest::newRow("far too much") << QStringLiteral("100000000");
        QTest::newRow("negative") << QStringLiteral("-5");
        QTest::newRow("not a number") << QStringLiteral("\"lots\"");
    }
    void messageArrivesWholeWhateverLengthThePageAnnounces()
    {
        QFETCH(QString, announced);
        QList<QByteArray> received;
        PageDataSocket dataSocket([&](const QString &handler, qint64 id, QByteArray json) {
            if (handler == QLatin1String("h") && id == 7)
                received << json;
        });
        QWebSocket page;
        QSignalSpy connected(&page, &QWebSocket::connected);
        page.open(QUrl(dataSocket.address()));
        QVERIFY(connected.wait(30000));

        // Parts of different sizes, together several times the first block.
        QByteArray body = "{\"event\":\"recordingComplete\",\"data\":{\"audio\":\"";
        for (int part = 0; part < 6; ++part)
            body += QByteArray((part + 1) * 70000, char('A' + part));
        body += "\"}}";
        const QString length = announced == QLatin1String("exact") ? QString::number(body.size()) : announced;
        page.sendTextMessage(length.isEmpty()
                                 ? QStringLiteral("{\"start\":7,\"handler\":\"h\"}")
                                 : QStringLiteral("{\"start\":7,\"handler\":\"h\",\"bytes\":%1}").arg(length));
        for (qsizetype at = 0; at < body.size(); at += 150000)
            page.sendBinaryMessage(body.mid(at, 150000));
        page.sendTextMessage(QStringLiteral("{\"end\":7}"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        QCOMPARE(received.first().size(), body.size() + 2);
        QVERIFY(received.first() == '[' + body + ']');
    }

    // While strangers hold every place for connections still to show the
    // token, the page's connection waits; its request, sent meanwhile, must
    // still be read once a place comes free, not left unread until cut.
    void aWaitingPageIsHeardWhenAPlaceComesFree()
    {
        PageDataSocket dataSocket([](const QString &, qint64, QByteArray) {});
        const QUrl address(dataSocket.address());
        // All connect before the program looks (no event loop runs here), the
        // page last, its request already sent.
        QList<std::shared_ptr<QTcpSocket>> sockets;
        for (int i = 0; i <= PageDataSocket::maxUnprovenConnections; ++i) {
            auto socket = std::make_shared<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, quint16(address.port()));
            QVERIFY(socket->waitForConnected(10000));
            sockets << socket;
        }
        QTcpSocket &page = *sockets.last();
        page.write("GET " + address.path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1:"
                   + QByteArray::number(address.port())
                   + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QVERIFY(page.waitForBytesWritten(10000));
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += page.readAll()).contains("\r\n\r\n")
                                     || page.state() != QAbstractSocket::ConnectedState,
                                 10000);
        QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.isEmpty() ? "the connection was cut unanswered"
                                                                     : answer.constData());
    }

    // Half-open handshakes from someone without the token cost the program a
    // handful of descriptors at most: its files still open while they come,
    // and the page's own connection works once they have stopped.
    void halfHandshakesCannotFillTheDescriptorTable()
    {
        QList<QByteArray> received;
        PageDataSocket dataSocket([&](const QString &, qint64, QByteArray json) { received << json; });
        const QUrl address(dataSocket.address());
        QVERIFY(address.isValid() && address.port() > 0);

        // Room for the test's own descriptors and the page's connection, far
        // less than the flood.
        constexpr int headroom = 24;
        constexpr int floodConnections = 200;
        Flood flood(quint16(address.port()), floodConnections);
        QVERIFY(flood.started());
        DescriptorLimit limit(rlim_t(openDescriptors() + headroom));
        QVERIFY(limit.ok());
        QTRY_VERIFY_WITH_TIMEOUT(flood.flooding(), 30000);
        // The flood goes on meanwhile (a full table would show by now).
        QTest::qWait(1500);

        QList<std::shared_ptr<QFile>> files;
        for (int i = 0; i < 8; ++i) {
            auto file = std::make_shared<QFile>(QStringLiteral("/dev/null"));
            QVERIFY2(file->open(QIODevice::ReadOnly), qPrintable(QStringLiteral("file %1 did not open: %2")
                                                                      .arg(i).arg(file->errorString())));
            files << file;
        }
        files.clear();
        flood.stop();

        QWebSocket page;
        QSignalSpy connected(&page, &QWebSocket::connected);
        QStringList answers;
        connect(&page, &QWebSocket::textMessageReceived, this, [&](const QString &text) { answers << text; });
        page.open(address);
        QVERIFY(connected.wait(30000));
        page.sendTextMessage(QStringLiteral(R"({"start":3,"handler":"h"})"));
        page.sendBinaryMessage(R"({"event":"after the flood"})");
        page.sendTextMessage(QStringLiteral(R"({"end":3})"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        QCOMPARE(received.first(), QByteArray(R"([{"event":"after the flood"}])"));
    }
};

QTEST_GUILESS_MAIN(TestPageDataSocket)
#include "tst_page_data_socket.moc"
