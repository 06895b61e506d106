#include "PageDataSocket.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Qt's table of debugging hooks (QtCore exports it for tools).
extern quintptr qtHookData[];

namespace {
// Another local user who opens connections to the port and sends `sends` (the
// start of a handshake without the token; nothing when null), again and again
// as they are cut, holding up to `count` at once. Runs in a child process:
// only system calls, no allocation.
[[noreturn]] void flood(quint16 port, int count, const char *sends, int reportFd)
{
    constexpr int maxCount = 512;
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
    bool reported = false;
    // Counted over the whole flood: a server that cuts strangers at once never
    // lets many stand together, yet the flood is under way all the same.
    int established = 0;
    for (;;) {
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
            if ((p.revents & POLLOUT) && !sent[i]) {
                ++established;
                sent[i] = !sends || ::send(fds[i], sends, ::strlen(sends), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
            }
        }
        if (!reported && established >= reportAt) {
            reported = ::write(reportFd, "f", 1) == 1;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Another local user who knows only the port guesses the token's first
// character: one connection for each hex digit, each sending the start of a
// request line with that digit, then (on fresh connections) a whole request
// line with it. For every connection it writes how it stood a while later:
// 'h' still held, 'e' ended, 'r' reset, 'd' answered with data. 32 bytes in all.
[[noreturn]] void guessFirstCharacter(quint16 port, int reportFd)
{
    static const char hex[] = "0123456789abcdef";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char report[32];
    for (int round = 0; round < 2; ++round) {
        int fds[16];
        for (int i = 0; i < 16; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ::_exit(1);
            char line[] = "GET /x0000000000000000000000000000000 HTTP/1.1\r\n";
            line[5] = hex[i];
            const size_t length = round == 0 ? 6 : ::strlen(line);
            if (::send(fds[i], line, length, MSG_NOSIGNAL) != ssize_t(length))
                ::_exit(1);
        }
        const timespec pause{0, 400 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        for (int i = 0; i < 16; ++i) {
            pollfd p{fds[i], POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 0) == 0) {
                report[round * 16 + i] = 'h';
            } else {
                const ssize_t got = ::recv(fds[i], &byte, 1, MSG_DONTWAIT);
                report[round * 16 + i] = got == 0 ? 'e' : got > 0 ? 'd' : errno == ECONNRESET ? 'r' : '?';
            }
            ::close(fds[i]);
        }
    }
    ::_exit(::write(reportFd, report, sizeof report) == ssize_t(sizeof report) ? 0 : 1);
}

// A connection of the test's own, by plain system calls: how it stands
// after sending `bytes`: "held" (nothing came back within `waitMs`), "ended",
// "reset" or "answered".
QString standing(int fd, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) == 0)
        return QStringLiteral("held");
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 ? QStringLiteral("ended") : got > 0 ? QStringLiteral("answered")
         : errno == ECONNRESET ? QStringLiteral("reset") : QStringLiteral("failed: %1").arg(errno);
}

int connectTo(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Another local user who connects and cuts at once, `perSecond` times a
// second, until killed. Only system calls.
[[noreturn]] void connectAndCut(quint16 port, int perSecond)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timespec pause{0, long(1000 * 1000 * 1000 / perSecond)};
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) {
            (void)::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            ::close(fd);
        }
        ::nanosleep(&pause, nullptr);
    }
}

// Processes of the test's own, ended and reaped by the pids they were given.
class Children {
public:
    template<typename Run>
    void start(int count, Run run)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                run();
            }
            if (pid > 1)
                m_pids << pid;
        }
    }
    int count() const { return int(m_pids.size()); }
    ~Children() { stop(); }
    void stop()
    {
        for (pid_t pid : std::as_const(m_pids))
            ::kill(pid, SIGKILL);
        for (pid_t pid : std::as_const(m_pids))
            ::waitpid(pid, nullptr, 0);
        m_pids.clear();
    }

private:
    QList<pid_t> m_pids;
};

// Sends one message as the page's script does: its start, its text in parts, its end.
void sendMessage(QWebSocket &page, qint64 id, const QByteArray &json)
{
    page.sendTextMessage(QStringLiteral(R"({"start":%1,"handler":"h","bytes":%2})").arg(id).arg(json.size()));
    for (qsizetype at = 0; at < json.size(); at += 1 << 20)
        page.sendBinaryMessage(json.mid(at, 1 << 20));
    page.sendTextMessage(QStringLiteral(R"({"end":%1})").arg(id));
}

// Objects alive in this process, counted through Qt's object hooks (set for
// one test only; they are called on every thread).
std::atomic<int> liveObjects{0};
class ObjectCount {
public:
    ObjectCount()
    {
        m_add = qtHookData[addQObject];
        m_remove = qtHookData[removeQObject];
        qtHookData[addQObject] = reinterpret_cast<quintptr>(&added);
        qtHookData[removeQObject] = reinterpret_cast<quintptr>(&removed);
    }
    ~ObjectCount()
    {
        qtHookData[addQObject] = m_add;
        qtHookData[removeQObject] = m_remove;
    }
    int live() const { return liveObjects.load(); }

private:
    // Their places in the hook table (stable across Qt 5 and 6).
    static constexpr int addQObject = 3;
    static constexpr int removeQObject = 4;
    static void added(QObject *) { ++liveObjects; }
    static void removed(QObject *) { --liveObjects; }
    quintptr m_add = 0;
    quintptr m_remove = 0;
};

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
    Flood(quint16 port, int count, const char *sends)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipeFds[0]);
            flood(port, count, sends, pipeFds[1]);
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
    // Whether the child has had its first batch of connections taken.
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

    // Connections that wait before the program looks at them, the page's
    // last with its request already sent: the page's request is still read,
    // not left unread until cut.
    void aWaitingPageIsHeardWhenAPlaceComesFree()
    {
        PageDataSocket dataSocket([](const QString &, qint64, QByteArray) {});
        const QUrl address(dataSocket.address());
        // All connect before the program looks (no event loop runs here), the
        // page last, its request already sent.
        QList<std::shared_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 5; ++i) {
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

    // A page closed while its connection is open (a call or room panel
    // closed mid-call) leaves no connection, and no descriptor, behind.
    void aClosedPageLeavesNoConnectionBehind()
    {
        // One round first: whatever is made once for the first socket stays.
        const ObjectCount objects;
        int before = 0;
        int beforeObjects = 0;
        for (int i = 0; i < 51; ++i) {
            if (i == 1) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                before = openDescriptors();
                beforeObjects = objects.live();
            }
            QList<QByteArray> received;
            auto dataSocket = std::make_unique<PageDataSocket>(
                [&](const QString &, qint64, QByteArray json) { received << json; });
            QWebSocket page;
            QSignalSpy connected(&page, &QWebSocket::connected);
            page.open(QUrl(dataSocket->address()));
            QVERIFY(connected.wait(30000));
            sendMessage(page, 1, R"({"event":"hello"})");
            QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
            dataSocket.reset();
            page.abort();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const int left = openDescriptors() - before;
        QVERIFY2(left < 10, qPrintable(QStringLiteral("%1 descriptors more after 50 pages").arg(left)));
        const int leftObjects = objects.live() - beforeObjects;
        QVERIFY2(leftObjects < 10, qPrintable(QStringLiteral("%1 objects more after 50 pages").arg(leftObjects)));
    }

    // Other local users holding hundreds of connections open, sending
    // nothing or only what any request starts with, keep neither the page
    // waiting nor its recording from arriving whole.
    void strangersHoldingConnectionsCannotKeepThePageOut_data()
    {
        QTest::addColumn<QByteArray>("strangersSend");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("the start of any request") << QByteArray("GET /");
    }
    void strangersHoldingConnectionsCannotKeepThePageOut()
    {
        QFETCH(QByteArray, strangersSend);
        QList<QByteArray> received;
        PageDataSocket dataSocket([&](const QString &, qint64, QByteArray json) { received << json; });
        const QUrl address(dataSocket.address());
        Flood flood(quint16(address.port()), 400, strangersSend.isNull() ? nullptr : strangersSend.constData());
        QVERIFY(flood.started());
        QTRY_VERIFY_WITH_TIMEOUT(flood.flooding(), 30000);
        QTest::qWait(1000); // every stranger has had its try

        QWebSocket page;
        QSignalSpy connected(&page, &QWebSocket::connected);
        QElapsedTimer clock;
        clock.start();
        page.open(address);
        // Within a few seconds (the page's script gives up on its socket
        // after a while); held up behind the strangers it took minutes.
        const bool served = connected.wait(5000);
        qInfo("the page's connection was served in %lld ms", clock.elapsed());
        QVERIFY(served);
        QByteArray recording = "{\"event\":\"recordingComplete\",\"data\":\"";
        recording += QByteArray(3 << 20, 'A') + "\"}";
        sendMessage(page, 5, recording);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 30000);
        QVERIFY(received.first() == '[' + recording + ']');
        flood.stop();
    }

    // Another local user who knows only the port learns nothing of the token
    // from how the program treats its guesses: every guess at its first
    // character, the start of a request line or a whole one, is treated the same.
    void aStrangerGuessingTheTokenLearnsNothing()
    {
        PageDataSocket dataSocket([](const QString &, qint64, QByteArray) {});
        const QUrl address(dataSocket.address());
        int pipeFds[2];
        QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pipeFds[0]);
            guessFirstCharacter(quint16(address.port()), pipeFds[1]);
        }
        ::close(pipeFds[1]);
        QVERIFY(pid > 1);
        QByteArray report(32, Qt::Uninitialized);
        qsizetype got = 0;
        while (got < report.size()) {
            const ssize_t n = ::read(pipeFds[0], report.data() + got, size_t(report.size() - got));
            if (n <= 0)
                break;
            got += n;
        }
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        QCOMPARE(got, report.size());
        const QByteArray starts = report.left(16);
        const QByteArray wholeLines = report.mid(16);
        qInfo("right first character %c; starts of lines: %s, whole lines: %s",
              address.path().at(1).toLatin1(), starts.constData(), wholeLines.constData());
        QCOMPARE(starts, QByteArray(16, starts.at(0)));
        QCOMPARE(wholeLines, QByteArray(16, wholeLines.at(0)));
        QVERIFY(wholeLines.at(0) != 'h');
    }

    // A wrong request is held while its line is still coming and ended the
    // same way once its line ends, however much of it was right.
    void aWrongRequestEndsTheSameWayWhateverItsBytes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("all of the token but its last character") << QStringLiteral("last");
        QTest::newRow("a wrong first character of the token") << QStringLiteral("first");
        QTest::newRow("a wrong first byte") << QStringLiteral("method");
        QTest::newRow("the token and more") << QStringLiteral("longer");
        QTest::newRow("nothing like a request") << QStringLiteral("other");
    }
    void aWrongRequestEndsTheSameWayWhateverItsBytes()
    {
        QFETCH(QString, kind);
        PageDataSocket dataSocket([](const QString &, qint64, QByteArray) {});
        const QUrl address(dataSocket.address());
        const QByteArray token = address.path().mid(1).toLatin1();
        const auto other = [](char c) { return c == '0' ? '1' : '0'; };
        QByteArray line;
        if (kind == QLatin1String("last"))
            line = "GET /" + token.left(31) + other(token.at(31)) + " HTTP/1.1";
        else if (kind == QLatin1String("first"))
            line = "GET /" + QByteArray(1, other(token.at(0))) + token.mid(1) + " HTTP/1.1";
        else if (kind == QLatin1String("method"))
            line = "PUT /" + token + " HTTP/1.1";
        else if (kind == QLatin1String("longer"))
            line = "GET /" + token + "0 HTTP/1.1";
        else
            line = "\x16\x03\x01 hello";
        const int fd = connectTo(quint16(address.port()));
        QVERIFY(fd >= 0);
        QVERIFY(::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size());
        const QString before = standing(fd, 500);
        QVERIFY(::send(fd, "\r\n", 2, MSG_NOSIGNAL) == 2 || before != QLatin1String("held"));
        const QString after = standing(fd, 10000);
        ::close(fd);
        QCOMPARE(before + QStringLiteral(", then ") + after, QStringLiteral("held, then reset"));
    }

    // Once the page's connection is in, one that names the same token later
    // is turned away and the page's stays; a new address, asked for by the
    // page, lets the page in again and ends what the old one let in.
    void aLaterConnectionNeverReplacesThePage()
    {
        QList<QByteArray> received;
        PageDataSocket dataSocket([&](const QString &, qint64, QByteArray json) { received << json; });
        const QUrl address(dataSocket.address());
        QWebSocket page;
        QSignalSpy pageOpen(&page, &QWebSocket::connected);
        QSignalSpy pageClosed(&page, &QWebSocket::disconnected);
        page.open(address);
        QVERIFY(pageOpen.wait(10000));

        QWebSocket later;
        QSignalSpy laterOpen(&later, &QWebSocket::connected);
        QSignalSpy laterClosed(&later, &QWebSocket::disconnected);
        later.open(address);
        QVERIFY(laterClosed.wait(10000));
        QCOMPARE(laterOpen.size(), 0);
        QCOMPARE(pageClosed.size(), 0);
        sendMessage(page, 1, R"({"event":"still the page"})");
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        QCOMPARE(received.first(), QByteArray(R"([{"event":"still the page"}])"));
        QCOMPARE(pageClosed.size(), 0);

        const QUrl renewed(dataSocket.renewAddress());
        QVERIFY(renewed.isValid());
        QCOMPARE(renewed.port(), address.port());
        QVERIFY(renewed.path() != address.path());
        QWebSocket reloaded;
        QSignalSpy reloadedOpen(&reloaded, &QWebSocket::connected);
        reloaded.open(renewed);
        QVERIFY(reloadedOpen.wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(pageClosed.size(), 1, 10000);
        sendMessage(reloaded, 2, R"({"event":"reloaded"})");
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 10000);
        QCOMPARE(received.last(), QByteArray(R"([{"event":"reloaded"}])"));

        QWebSocket old;
        QSignalSpy oldClosed(&old, &QWebSocket::disconnected);
        QSignalSpy oldOpen(&old, &QWebSocket::connected);
        old.open(address);
        QVERIFY(oldClosed.wait(10000));
        QCOMPARE(oldOpen.size(), 0);
    }

    // Other local users making and cutting connections as fast as 8
    // processes can be paced to (about 2,400 a second) hold the page's
    // recording up for a while at most: it arrives whole.
    void aConnectAndCutFloodOnlyDelaysTheRecording()
    {
        QList<QByteArray> received;
        PageDataSocket dataSocket([&](const QString &, qint64, QByteArray json) { received << json; });
        const QUrl address(dataSocket.address());
        Children flood;
        flood.start(8, [port = quint16(address.port())] { connectAndCut(port, 300); });
        QCOMPARE(flood.count(), 8);
        QTest::qWait(2000);

        QElapsedTimer clock;
        clock.start();
        QWebSocket page;
        QSignalSpy connected(&page, &QWebSocket::connected);
        page.open(address);
        QVERIFY(connected.wait(60000));
        const qint64 servedMs = clock.elapsed();
        QByteArray recording = "{\"event\":\"recordingComplete\",\"data\":\"";
        recording += QByteArray(3 << 20, 'A') + "\"}";
        sendMessage(page, 9, recording);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 60000);
        qInfo("under the flood: the page's connection served in %lld ms, its recording arrived %lld ms after it "
              "connected", servedMs, clock.elapsed());
        flood.stop();
        QVERIFY(received.first() == '[' + recording + ']');
    }

    // A page whose request comes late (a busy machine) is not cut for it.
    void aPageThatSpeaksLateIsStillHeard()
    {
        PageDataSocket dataSocket([](const QString &, qint64, QByteArray) {});
        const QUrl address(dataSocket.address());
        QTcpSocket page;
        page.connectToHost(QHostAddress::LocalHost, quint16(address.port()));
        QVERIFY(page.waitForConnected(10000));
        QTest::qWait(2500);
        page.write("GET " + address.path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1:"
                   + QByteArray::number(address.port())
                   + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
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
        Flood flood(quint16(address.port()), floodConnections,
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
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
        QObject alive; // dies before the locals its connections capture
        connect(&page, &QWebSocket::textMessageReceived, &alive, [&](const QString &text) { answers << text; });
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
