#include "PageDataSocket.h"

#include "Json.h"
#include "LargeBuffer.h"
#include "Log.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <new>

// The listening side; lives on the socket's thread and assembles messages there.
//
// Anyone on this machine can connect to the port. A connection has to show
// the token in its request line within a short time, and only a few may be
// at that stage at once: while they are, no more are accepted (the rest wait
// in the system's queue, costing this program no descriptor). Only then does
// the WebSocket handshake run, so strangers holding half-open handshakes cannot
// fill the program's descriptor table.
class PageDataSocketReceiver : public QObject {
    Q_OBJECT
public:
    using Arrived = std::function<void(const QString &handlerName, qint64 id, QByteArray json)>;

    PageDataSocketReceiver(const QString &token, Arrived arrived)
        : m_listener(new QTcpServer(this))
        , m_server(new QWebSocketServer(QStringLiteral("Floop-Grip"), QWebSocketServer::NonSecureMode, this))
        , m_path(QLatin1Char('/') + token)
        , m_requestLine("GET " + m_path.toLatin1() + " HTTP/1.1")
        , m_arrived(std::move(arrived))
    {
        // Accepted connections beyond the ones being looked at are descriptors too.
        m_listener->setMaxPendingConnections(1);
        connect(m_listener, &QTcpServer::newConnection, this, &PageDataSocketReceiver::admit);
        // The listener stops for good on an error such as a full descriptor
        // table (another part of the program's doing): try again a little later.
        connect(m_listener, &QTcpServer::acceptError, this, [this] {
            QTimer::singleShot(PageDataSocket::handshakeMs, this, &PageDataSocketReceiver::resume);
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
    // A browser's handshake request is well under this.
    static constexpr qint64 maxRequestHeadBytes = 16 << 10;
    // The smallest block a message's text starts in.
    static constexpr qint64 minBlockBytes = 64 << 10;

    // Takes waiting connections while there is room among those still to show the token.
    void admit()
    {
        while (m_unproven.size() < PageDataSocket::maxUnprovenConnections && m_listener->hasPendingConnections()) {
            QTcpSocket *socket = m_listener->nextPendingConnection();
            auto *deadline = new QTimer(socket);
            deadline->setSingleShot(true);
            connect(deadline, &QTimer::timeout, this, [this, socket] { drop(socket); });
            deadline->start(PageDataSocket::handshakeMs);
            m_unproven.insert(socket, deadline);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { inspect(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
            // A connection that waited in the listener's queue may have sent its
            // request, or gone, before it was taken: no signal would tell of it.
            QMetaObject::invokeMethod(
                this,
                [this, socket = QPointer<QTcpSocket>(socket)] {
                    if (!socket)
                        return;
                    if (socket->bytesAvailable() > 0)
                        inspect(socket);
                    else if (socket->state() != QAbstractSocket::ConnectedState)
                        drop(socket);
                },
                Qt::QueuedConnection);
        }
        // Taking a connection turns accepting back on; the room may be used up again.
        if (m_unproven.size() >= PageDataSocket::maxUnprovenConnections)
            m_listener->pauseAccepting();
    }

    void resume()
    {
        admit();
        if (m_unproven.size() < PageDataSocket::maxUnprovenConnections)
            m_listener->resumeAccepting();
    }

    // Looks at what a new connection has sent so far, without taking it: once
    // the request's head is whole and its first line names the token, the
    // WebSocket server reads it as if it had arrived just now.
    void inspect(QTcpSocket *socket)
    {
        if (!m_unproven.contains(socket))
            return;
        const QByteArray head = socket->peek(maxRequestHeadBytes + 1);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head.size() > maxRequestHeadBytes)
                drop(socket);
            return;
        }
        if (head.left(head.indexOf("\r\n")) != m_requestLine) {
            drop(socket);
            return;
        }
        delete m_unproven.take(socket);
        socket->disconnect(this);
        m_server->handleConnection(socket);
        // The head is already in the socket's buffer: no further readyRead
        // would come for it.
        emit socket->readyRead();
        resume();
    }

    void drop(QTcpSocket *socket)
    {
        if (!m_unproven.remove(socket))
            return;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        resume();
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
    QByteArray m_requestLine;
    // Connections that have not shown the token yet.
    QHash<QTcpSocket *, QTimer *> m_unproven;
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
