#include "PageDataSocket.h"

#include "Json.h"
#include "LargeBuffer.h"
#include "Log.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/resource.h>
#include <sys/socket.h>

// The listening side; lives on the socket's thread and assembles messages there.
//
// Anyone on this machine can connect to the port. Every connection is taken
// as soon as it comes (a stranger's connections never stand in the system's
// queue in front of the page's) and judged by its first bytes: a connection
// whose bytes are not the start of the page's request line is cut at once, and
// one that names the token goes on to the WebSocket handshake. Connections that
// have shown nothing decisive yet are held only so many at once: a new one
// takes the place of the oldest, so strangers holding connections open can
// neither fill the program's descriptor table nor keep the page out.
class PageDataSocketReceiver : public QObject {
    Q_OBJECT
public:
    using Arrived = std::function<void(const QString &handlerName, qint64 id, QByteArray json)>;

    PageDataSocketReceiver(const QString &token, Arrived arrived)
        : m_listener(new QTcpServer(this))
        , m_server(new QWebSocketServer(QStringLiteral("Floop-Grip"), QWebSocketServer::NonSecureMode, this))
        , m_path(QLatin1Char('/') + token)
        , m_requestLine("GET " + m_path.toLatin1() + " HTTP/1.1\r\n")
        , m_arrived(std::move(arrived))
    {
        // Each connection is taken from the listener as it is accepted.
        m_listener->setMaxPendingConnections(1);
        // A connection the system's queue has no room for is not refused but
        // tried again a second or more later: a queue deeper than the
        // connections strangers can make at once lets the page's in at once.
        m_listener->setListenBacklogSize(listenBacklog);
        connect(m_listener, &QTcpServer::newConnection, this, &PageDataSocketReceiver::admit);
        // The listener stops for good on an error such as a full descriptor
        // table (another part of the program's doing): try again a little later.
        connect(m_listener, &QTcpServer::acceptError, this, [this] {
            QTimer::singleShot(acceptRetryMs, this, [this] {
                m_listener->resumeAccepting();
                admit();
            });
        });
        connect(m_server, &QWebSocketServer::newConnection, this, &PageDataSocketReceiver::takeConnections);
    }

    // The port listened on, 0 when none could be had.
    quint16 listen() { return m_listener->listen(QHostAddress::LocalHost, 0) ? m_listener->serverPort() : 0; }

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
    static constexpr int listenBacklog = 4096;
    static constexpr const char *deadlineName = "fg-waiting-deadline";

    enum class Shown { notYet, theToken, somethingElse };

    void admit()
    {
        while (m_listener->hasPendingConnections()) {
            QTcpSocket *socket = m_listener->nextPendingConnection();
            // Its request may be here already: a browser sends it as it connects.
            const Shown shown = judge(socket);
            if (shown == Shown::theToken) {
                handOver(socket);
                continue;
            }
            if (shown == Shown::somethingElse) {
                close(socket);
                continue;
            }
            makeRoom();
            auto *deadline = new QTimer(socket);
            deadline->setObjectName(QString::fromLatin1(deadlineName));
            deadline->setSingleShot(true);
            connect(deadline, &QTimer::timeout, this, [this, socket] { drop(socket); });
            deadline->start(PageDataSocket::waitingMs);
            m_waiting.append(socket);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
        }
    }

    // Frees a place among the waiting connections when they are all taken.
    // The oldest is looked at once more first: the page's request may have
    // come in the meantime without this thread having read it yet.
    void makeRoom()
    {
        while (m_waiting.size() >= PageDataSocket::maxWaitingConnections()) {
            QTcpSocket *oldest = m_waiting.takeFirst();
            oldest->disconnect(this);
            if (judge(oldest) == Shown::theToken)
                handOver(oldest);
            else
                close(oldest);
        }
    }

    // What a connection has sent so far, read without taking it: whatever
    // the socket holds, then whatever the system holds for it still unread.
    Shown judge(QTcpSocket *socket) const
    {
        const qsizetype want = m_requestLine.size();
        QByteArray bytes = socket->peek(want);
        if (bytes.size() < want) {
            QByteArray more(want - bytes.size(), Qt::Uninitialized);
            const ssize_t got = ::recv(int(socket->socketDescriptor()), more.data(), size_t(more.size()),
                                       MSG_PEEK | MSG_DONTWAIT);
            if (got > 0)
                bytes.append(more.constData(), qsizetype(got));
            else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return Shown::somethingElse; // gone, or the connection failed
        }
        if (!m_requestLine.startsWith(bytes))
            return Shown::somethingElse;
        return bytes.size() == want ? Shown::theToken : Shown::notYet;
    }

    void inspect(QTcpSocket *socket)
    {
        if (!m_waiting.contains(socket))
            return;
        const Shown shown = judge(socket);
        if (shown == Shown::notYet)
            return;
        m_waiting.removeOne(socket);
        socket->disconnect(this);
        if (shown == Shown::theToken)
            handOver(socket);
        else
            close(socket);
    }

    // The WebSocket server takes a connection that named the token; it waits
    // for the rest of the request's head itself, within its own time limit.
    void handOver(QTcpSocket *socket)
    {
        delete socket->findChild<QTimer *>(QString::fromLatin1(deadlineName), Qt::FindDirectChildrenOnly);
        m_server->handleConnection(socket);
        // What the socket already holds would bring no further readyRead.
        if (socket->bytesAvailable() > 0)
            emit socket->readyRead();
    }

    void drop(QTcpSocket *socket)
    {
        if (!m_waiting.removeOne(socket))
            return;
        socket->disconnect(this);
        close(socket);
    }

    static void close(QTcpSocket *socket)
    {
        socket->abort();
        socket->deleteLater();
    }

    void takeConnections()
    {
        while (QWebSocket *socket = m_server->nextPendingConnection()) {
            // Only the page knows the token; anyone else on this machine is turned away.
            if (!socket->peerAddress().isLoopback() || socket->requestUrl().path() != m_path) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // A page that connects again (after a reload) replaces its old connection.
            if (m_socket) {
                m_socket->abort();
                m_socket->deleteLater();
            }
            endMessage();
            m_socket = socket;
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

    QTcpServer *m_listener;
    QWebSocketServer *m_server;
    QString m_path;
    // What the page's connection starts with.
    QByteArray m_requestLine;
    // Connections that have shown nothing decisive yet, oldest first.
    QList<QTcpSocket *> m_waiting;
    Arrived m_arrived;
    QPointer<QWebSocket> m_socket;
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

QString PageDataSocket::address()
{
    if (!m_address.isEmpty() || m_failed)
        return m_address;
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QString token = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
    // Runs on the receiver's thread; the message's bytes travel on by move, so
    // they are freed on a worker rather than here.
    auto *receiver = new PageDataSocketReceiver(token, [this](const QString &handlerName, qint64 id, QByteArray json) {
        QMetaObject::invokeMethod(
            this,
            [this, handlerName, id, json = std::move(json)]() mutable { m_handler(handlerName, id, std::move(json)); },
            Qt::QueuedConnection);
    });
    const quint16 port = receiver->listen();
    if (port == 0) {
        delete receiver;
        m_failed = true;
        return {};
    }
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("PageDataSocket"));
    receiver->moveToThread(m_thread);
    m_receiver = receiver;
    m_thread->start();
    m_address = QStringLiteral("ws://127.0.0.1:%1/%2").arg(port).arg(token);
    return m_address;
}

void PageDataSocket::acknowledge(qint64 id)
{
    if (!m_receiver)
        return;
    QMetaObject::invokeMethod(m_receiver, [r = m_receiver, id] { r->acknowledge(id); }, Qt::QueuedConnection);
}

#include "PageDataSocket.moc"
