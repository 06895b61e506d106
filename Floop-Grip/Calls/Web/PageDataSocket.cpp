#include "PageDataSocket.h"

#include "Json.h"
#include "LargeBuffer.h"
#include "Log.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// The token that lets the page's connection in, shared by the thread that
// hands out addresses and the socket's thread.
struct PageDataSocketToken {
    QMutex mutex;
    QString path;          // "/<token>"
    QByteArray requestLine; // what the page's connection starts with
    quint64 generation = 0;
    bool spent = false;    // a connection has been let in with it
};

namespace {
QString newPath()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QLatin1Char('/') + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QByteArray requestLineFor(const QString &path)
{
    return "GET " + path.toLatin1() + " HTTP/1.1\r\n";
}

// Whether `line` is `expected`: every byte of `expected` is looked at,
// whatever `line` holds, so the time taken tells nothing of where they differ.
bool sameInConstantTime(const QByteArray &line, const QByteArray &expected)
{
    volatile unsigned char differ = line.size() == expected.size() ? 0 : 1;
    const qsizetype have = line.size();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const unsigned char got = i < have ? static_cast<unsigned char>(line[i]) : 0;
        differ = differ | (got ^ static_cast<unsigned char>(expected[i]));
    }
    return differ == 0;
}
} // namespace

// The listening side; lives on the socket's thread and assembles messages there.
//
// Anyone on this machine can connect to the port. Every connection is taken
// from the system's queue as soon as this thread can (the whole queue at each
// turn, so a flood of connections that are made and cut at once never leaves
// the page's standing behind thousands of others), by plain system calls: one
// that is already gone costs no more than its accept and close. A connection is
// judged only once its request line is whole (a line end, or as many bytes as
// the page's line has), by comparing that line with the page's in constant
// time; until then it is held, only so many at once (a new one takes the place
// of the oldest, so strangers holding connections open can neither fill the
// program's descriptor table nor keep the page out) and for a limited time.
// Every connection that is not let in, whatever it sent and whenever it ends,
// is cut the same way (a reset), and the token lets in one connection only.
class PageDataSocketReceiver : public QObject {
    Q_OBJECT
public:
    using Arrived = std::function<void(const QString &handlerName, qint64 id, QByteArray json)>;

    PageDataSocketReceiver(std::shared_ptr<PageDataSocketToken> token, Arrived arrived)
        : m_server(new QWebSocketServer(QStringLiteral("Floop-Grip"), QWebSocketServer::NonSecureMode, this))
        , m_token(std::move(token))
        , m_arrived(std::move(arrived))
    {
        {
            QMutexLocker lock(&m_token->mutex);
            m_lineBytes = m_token->requestLine.size();
        }
        connect(m_server, &QWebSocketServer::newConnection, this, &PageDataSocketReceiver::takeConnections);
    }

    ~PageDataSocketReceiver() override
    {
        delete m_listenNotifier;
        delete m_waitingNotifier;
        for (const Waiting &w : m_waiting)
            cut(w.fd);
        if (m_epollFd >= 0)
            ::close(m_epollFd);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
    }

    // The port listened on, 0 when none could be had.
    quint16 listen()
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_listenFd < 0 || m_epollFd < 0)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listenFd, listenBacklog) != 0
            || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    // Starts taking connections; on the socket's own thread.
    void start()
    {
        m_clock.start();
        m_deadline = new QTimer(this);
        m_deadline->setSingleShot(true);
        connect(m_deadline, &QTimer::timeout, this, &PageDataSocketReceiver::expire);
        m_listenNotifier = new QSocketNotifier(qintptr(m_listenFd), QSocketNotifier::Read, this);
        connect(m_listenNotifier, &QSocketNotifier::activated, this, &PageDataSocketReceiver::acceptAll);
        m_waitingNotifier = new QSocketNotifier(qintptr(m_epollFd), QSocketNotifier::Read, this);
        connect(m_waitingNotifier, &QSocketNotifier::activated, this, &PageDataSocketReceiver::readWaiting);
        acceptAll();
    }

    // A new token was handed out: the connection an older one let in goes.
    void renewed()
    {
        quint64 generation = 0;
        {
            QMutexLocker lock(&m_token->mutex);
            generation = m_token->generation;
        }
        if (m_socket && m_socketGeneration < generation) {
            QWebSocket *old = m_socket;
            m_socket = nullptr;
            endMessage();
            old->abort();
            old->deleteLater();
        }
    }

    void acknowledge(qint64 id)
    {
        if (m_socket)
            m_socket->sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("ack"), id}})
                                                            .toJson(QJsonDocument::Compact)));
    }

private:
    // Bounds on one frame from the page: control frames are a few bytes,
    // data frames a part of a message each.
    static constexpr qint64 maxControlChars = 4096;
    static constexpr qint64 maxFrameBytes = 64 << 20;
    // The smallest block a message's text starts in.
    static constexpr qint64 minBlockBytes = 64 << 10;
    static constexpr int acceptRetryMs = 250;
    // A connection the system's queue has no room for is not refused but
    // tried again a second or more later: a queue deeper than the
    // connections strangers can make at once lets the page's in at once.
    static constexpr int listenBacklog = 4096;
    static constexpr int eventsAtOnce = 64;

    enum class Line { notYet, whole, gone };
    struct Waiting {
        int fd;
        qint64 since;
    };

    // Takes every connection the system's queue holds.
    void acceptAll()
    {
        for (int taken = 0; taken < listenBacklog; ++taken) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                consider(fd);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
                continue;
            // No descriptor to be had (another part of the program's doing,
            // or the system's): try again a little later.
            m_listenNotifier->setEnabled(false);
            QTimer::singleShot(acceptRetryMs, this, [this] {
                m_listenNotifier->setEnabled(true);
                acceptAll();
            });
            return;
        }
    }

    void consider(int fd)
    {
        QByteArray line;
        switch (look(fd, &line)) {
        case Line::whole: decide(fd, line); break;
        case Line::gone: cut(fd); break;
        case Line::notYet: hold(fd); break;
        }
    }

    // What the connection has sent so far, read without taking it: its
    // request line once it is whole (up to a line end, or as long as the
    // page's line when no line end comes in that many bytes).
    Line look(int fd, QByteArray *line) const
    {
        char bytes[256];
        const qsizetype want = std::min<qsizetype>(m_lineBytes, qsizetype(sizeof bytes));
        const ssize_t got = ::recv(fd, bytes, size_t(want), MSG_PEEK | MSG_DONTWAIT);
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Line::notYet : Line::gone;
        if (got == 0)
            return Line::gone;
        const char *end = static_cast<const char *>(std::memchr(bytes, '\n', size_t(got)));
        if (end || got == want) {
            *line = QByteArray(bytes, end ? qsizetype(end - bytes) + 1 : qsizetype(got));
            return Line::whole;
        }
        // The rest of the line can still come, unless the other side has
        // stopped sending.
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return Line::gone;
        return Line::notYet;
    }

    void decide(int fd, const QByteArray &line)
    {
        bool letIn = false;
        {
            QMutexLocker lock(&m_token->mutex);
            const bool same = sameInConstantTime(line, m_token->requestLine);
            letIn = same && !m_token->spent;
            if (letIn)
                m_token->spent = true;
        }
        if (letIn)
            handOver(fd);
        else
            cut(fd);
    }

    // Waits for the rest of the connection's request line.
    void hold(int fd)
    {
        makeRoom();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            cut(fd);
            return;
        }
        m_waiting.push_back({fd, m_clock.elapsed()});
        m_waitingAt.insert(fd, std::prev(m_waiting.end()));
        if (m_waiting.size() == 1)
            armDeadline();
    }

    // Frees a place among the waiting connections when they are all taken.
    // The oldest is looked at once more first: its line may have come in the
    // meantime without this thread having heard of it yet.
    void makeRoom()
    {
        while (qsizetype(m_waiting.size()) >= PageDataSocket::maxWaitingConnections()) {
            const int fd = m_waiting.front().fd;
            forget(fd);
            QByteArray line;
            if (look(fd, &line) == Line::whole)
                decide(fd, line);
            else
                cut(fd);
        }
        armDeadline();
    }

    void forget(int fd)
    {
        const auto at = m_waitingAt.constFind(fd);
        if (at == m_waitingAt.constEnd())
            return;
        ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
        m_waiting.erase(*at);
        m_waitingAt.erase(at);
    }

    // Waiting connections that have sent more, or ended.
    void readWaiting()
    {
        epoll_event events[eventsAtOnce];
        for (;;) {
            const int count = ::epoll_wait(m_epollFd, events, eventsAtOnce, 0);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (!m_waitingAt.contains(fd))
                    continue;
                QByteArray line;
                const Line seen = look(fd, &line);
                if (seen == Line::notYet)
                    continue;
                forget(fd);
                if (seen == Line::whole)
                    decide(fd, line);
                else
                    cut(fd);
            }
            if (count < eventsAtOnce)
                break;
        }
        armDeadline();
    }

    // Cuts the connections whose time is up.
    void expire()
    {
        const qint64 now = m_clock.elapsed();
        while (!m_waiting.empty() && m_waiting.front().since + PageDataSocket::waitingMs <= now) {
            const int fd = m_waiting.front().fd;
            forget(fd);
            cut(fd);
        }
        armDeadline();
    }

    void armDeadline()
    {
        if (m_waiting.empty()) {
            m_deadline->stop();
            return;
        }
        const qint64 due = m_waiting.front().since + PageDataSocket::waitingMs - m_clock.elapsed();
        m_deadline->start(int(std::max<qint64>(0, due)));
    }

    // The WebSocket server takes the connection that named the token; it
    // reads the request's head itself, within its own time limit.
    void handOver(int fd)
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(qintptr(fd))) {
            delete socket;
            cut(fd);
            return;
        }
        m_server->handleConnection(socket);
    }

    // Every connection not let in ends here: at once, with a reset, whatever
    // it sent.
    static void cut(int fd)
    {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }

    void takeConnections()
    {
        while (QWebSocket *socket = m_server->nextPendingConnection()) {
            bool current = false;
            quint64 generation = 0;
            {
                QMutexLocker lock(&m_token->mutex);
                current = socket->requestUrl().path() == m_token->path;
                generation = m_token->generation;
            }
            // Only the page knows the token, and once its connection is in no
            // other takes its place.
            if (!socket->peerAddress().isLoopback() || !current || (m_socket && m_socketGeneration == generation)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // One an older token let in (the page before a reload) goes.
            if (m_socket) {
                QWebSocket *old = m_socket;
                m_socket = nullptr;
                old->abort();
                old->deleteLater();
            }
            endMessage();
            m_socket = socket;
            m_socketGeneration = generation;
            // Goes with this receiver when the page's socket is closed while
            // still connected (its descriptor with it).
            socket->setParent(this);
            socket->setMaxAllowedIncomingFrameSize(maxFrameBytes);
            socket->setMaxAllowedIncomingMessageSize(maxFrameBytes);
            connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &text) {
                if (socket == m_socket)
                    control(text);
            });
            connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray &data) {
                if (socket == m_socket)
                    appendFrame(data);
            });
            connect(socket, &QWebSocket::disconnected, this, [this, socket] {
                if (socket == m_socket)
                    endMessage();
                socket->deleteLater();
            });
        }
    }

    void control(const QString &text)
    {
        if (text.size() > maxControlChars)
            return;
        const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
        if (const std::optional<qint64> id = Json::optInteger(o, QStringLiteral("start"))) {
            endMessage();
            m_id = *id;
            m_handlerName = Json::string(o, QStringLiteral("handler"));
            m_open = true;
            // The page says how long the message will be, so its memory is
            // taken once rather than grown step by step.
            const qint64 expected = std::clamp<qint64>(Json::integer(o, QStringLiteral("bytes")), 0,
                                                       PageDataSocket::maxMessageBytes);
            if (reserve(expected + 2))
                append("[");
        } else if (const std::optional<qint64> id = Json::optInteger(o, QStringLiteral("end"))) {
            if (m_open && *id == m_id && !m_tooLong)
                append("]");
            if (m_open && *id == m_id && !m_tooLong) {
                m_arrived(m_handlerName, m_id, std::move(m_json));
            } else if (m_open && *id == m_id) {
                // Dropped, but answered: the page must not wait for it for ever.
                Log::line(QStringLiteral("BridgedWebPage"), m_dropReason);
                acknowledge(*id);
            }
            endMessage();
        }
    }

    void appendFrame(const QByteArray &data)
    {
        if (!m_open || m_tooLong)
            return;
        if (m_json.size() + data.size() > PageDataSocket::maxMessageBytes) {
            drop(QStringLiteral("dropped a message longer than %1 bytes").arg(PageDataSocket::maxMessageBytes));
            return;
        }
        append(data);
    }

    void append(QByteArrayView data)
    {
        // Appending past the end would copy the message into a new block and
        // free the old one whole, and unmapping hundreds of megabytes at once
        // holds up every thread of the program; a new block is taken here
        // instead and the old one given back a slice at a time.
        if (m_json.capacity() - m_json.size() < data.size()
            && !reserve(std::max<qint64>(m_json.size() + data.size(),
                                         std::min<qint64>(PageDataSocket::maxMessageBytes, 2 * m_json.capacity()))))
            return;
        m_json.append(data.constData(), data.size());
    }

    // Moves the message into a block of at least `bytes`; when that memory
    // cannot be had, the message is dropped.
    bool reserve(qint64 bytes)
    {
        if (bytes <= m_json.capacity())
            return true;
        QByteArray bigger;
        try {
            bigger.reserve(std::max<qint64>(bytes, minBlockBytes));
        } catch (const std::bad_alloc &) {
            drop(QStringLiteral("dropped a message: no memory for %1 bytes").arg(bytes));
            return false;
        }
        bigger.append(m_json.constData(), m_json.size());
        LargeBuffer::release(m_json);
        m_json = std::move(bigger);
        return true;
    }

    void drop(const QString &reason)
    {
        m_tooLong = true;
        m_dropReason = reason;
        LargeBuffer::release(m_json);
    }

    void endMessage()
    {
        m_open = false;
        m_tooLong = false;
        m_dropReason.clear();
        m_id = 0;
        m_handlerName.clear();
        LargeBuffer::release(m_json);
    }

    QWebSocketServer *m_server;
    std::shared_ptr<PageDataSocketToken> m_token;
    qsizetype m_lineBytes = 0;
    int m_listenFd = -1;
    int m_epollFd = -1; // the waiting connections, each reported when it has sent more
    QSocketNotifier *m_listenNotifier = nullptr;
    QSocketNotifier *m_waitingNotifier = nullptr;
    QTimer *m_deadline = nullptr;
    QElapsedTimer m_clock;
    // Connections whose request line is not in yet, oldest first.
    std::list<Waiting> m_waiting;
    QHash<int, std::list<Waiting>::iterator> m_waitingAt;
    Arrived m_arrived;
    QPointer<QWebSocket> m_socket;
    quint64 m_socketGeneration = 0; // of the token that let m_socket in
    // The message being received.
    bool m_open = false;
    bool m_tooLong = false; // dropped, for m_dropReason
    QString m_dropReason;
    qint64 m_id = 0;
    QString m_handlerName;
    QByteArray m_json;
};

int PageDataSocket::maxWaitingConnections()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 256;
    return int(std::clamp<rlim_t>(limit.rlim_cur / 8, 8, 256));
}

PageDataSocket::PageDataSocket(Handler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
{
}

PageDataSocket::~PageDataSocket()
{
    if (!m_thread)
        return;
    // Deleted on its own thread as that thread finishes.
    m_receiver->deleteLater();
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool PageDataSocket::start()
{
    if (m_receiver || m_failed)
        return m_receiver;
    m_token = std::make_shared<PageDataSocketToken>();
    m_token->path = newPath();
    m_token->requestLine = requestLineFor(m_token->path);
    // Runs on the receiver's thread; the message's bytes travel on by move, so
    // they are freed on a worker rather than here.
    auto *receiver = new PageDataSocketReceiver(m_token, [this](const QString &handlerName, qint64 id, QByteArray json) {
        QMetaObject::invokeMethod(
            this,
            [this, handlerName, id, json = std::move(json)]() mutable { m_handler(handlerName, id, std::move(json)); },
            Qt::QueuedConnection);
    });
    m_port = receiver->listen();
    if (m_port == 0) {
        delete receiver;
        m_failed = true;
        return false;
    }
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("PageDataSocket"));
    receiver->moveToThread(m_thread);
    m_receiver = receiver;
    QMetaObject::invokeMethod(receiver, [receiver] { receiver->start(); }, Qt::QueuedConnection);
    m_thread->start();
    m_address = QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(m_token->path);
    return true;
}

QString PageDataSocket::address()
{
    start();
    return m_address;
}

QString PageDataSocket::renewAddress()
{
    if (!m_receiver)
        return address();
    const QString path = newPath();
    {
        QMutexLocker lock(&m_token->mutex);
        m_token->path = path;
        m_token->requestLine = requestLineFor(path);
        ++m_token->generation;
        m_token->spent = false;
    }
    m_address = QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(path);
    QMetaObject::invokeMethod(m_receiver, [r = m_receiver] { r->renewed(); }, Qt::QueuedConnection);
    return m_address;
}

void PageDataSocket::acknowledge(qint64 id)
{
    if (!m_receiver)
        return;
    QMetaObject::invokeMethod(m_receiver, [r = m_receiver, id] { r->acknowledge(id); }, Qt::QueuedConnection);
}

#include "PageDataSocket.moc"
