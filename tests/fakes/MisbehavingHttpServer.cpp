/*
 * Collects what arrives on each loopback connection until a whole request, headers and body, is
 * there, then records it and picks a reply. A path listed in proper gets its stored reply and the
 * connection goes on to its next request. Any other path gets the bad answer of the current mode,
 * after which that connection is marked answered and later input on it is thrown away. Everything
 * runs from socket and timer signals, so the owner's thread must run an event loop.
 */
#include "MisbehavingHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// A whole multiple of kHugeBlock (4800 blocks), so the blocks sent add up to exactly the announced
// length.
constexpr qint64 kHugeBytes = 300LL * 1024 * 1024;
constexpr qint64 kHugeBlock = 64 * 1024;
const QByteArray kHtml = "<html><body><h1>Login successful</h1></body></html>";
} // namespace

MisbehavingHttpServer::MisbehavingHttpServer(Mode mode, QObject *parent) : QObject(parent), m_mode(mode)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *s = m_server.nextPendingConnection())
            serve(s);
    });
}

QString MisbehavingHttpServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

// Counts properly and badly answered requests alike; the path must match exactly, query string
// included.
int MisbehavingHttpServer::requestsTo(const QByteArray &path) const
{
    int n = 0;
    for (const Request &r : requests)
        n += r.path == path ? 1 : 0;
    return n;
}

QString MisbehavingHttpServer::modeName(Mode mode)
{
    switch (mode) {
    case Mode::Drip: return QStringLiteral("drip");
    case Mode::CloseMidBody: return QStringLiteral("close mid-body");
    case Mode::ChunkedNoEnd: return QStringLiteral("chunked without end");
    case Mode::HugeBody: return QStringLiteral("huge body");
    case Mode::HugeUnannounced: return QStringLiteral("huge unannounced body");
    case Mode::GarbageStatus: return QStringLiteral("garbage status");
    case Mode::DropAfterRequest: return QStringLiteral("drop after request");
    case Mode::Html: return QStringLiteral("html");
    }
    return {};
}

void MisbehavingHttpServer::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    // Shared with the handler below, so a request split over several reads is put together per
    // connection.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        if (socket->property("answered").toBool()) {
            socket->readAll();
            return;
        }
        buffer->append(socket->readAll());
        // Proper replies keep the connection for the next request on it.
        for (;;) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            qint64 length = 0;
            for (const QByteArray &line : lines) {
                const qsizetype colon = line.indexOf(':');
                if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                    length = line.mid(colon + 1).trimmed().toLongLong();
            }
            // Nothing is removed until the body is complete: with the blank line at 50 and a
            // length of 20, it waits for 74 bytes and parses the headers again on the next read.
            if (buffer->size() - (end + 4) < length)
                return;
            // Takes off this request only; one sent right behind it stays for the next pass.
            buffer->remove(0, end + 4 + length);
            requests.append({first.value(0), first.value(1), length});
            if (proper.contains(first.value(1))) {
                socket->write(proper.value(first.value(1)));
                continue;
            }
            socket->setProperty("answered", true);
            answer(socket);
            return;
        }
    });
}

// The mode is read here, so setMode also affects connections that are already open but not yet
// answered.
void MisbehavingHttpServer::answer(QTcpSocket *socket)
{
    switch (m_mode) {
    case Mode::Drip: {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
        // The timer belongs to the socket and ends with it. At the default 200 ms the announced
        // 100000 bytes would take over five hours.
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->write(" "); });
        timer->start(dripIntervalMs);
        return;
    }
    case Mode::CloseMidBody:
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                      "{\"status\":\"running\"");
        socket->disconnectFromHost();
        return;
    case Mode::ChunkedNoEnd:
        // The chunk size is hexadecimal: 13 means the 19 bytes that follow.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "13\r\n{\"status\":\"running\"\r\n");
        socket->disconnectFromHost();
        return;
    case Mode::HugeBody:
    case Mode::HugeUnannounced: {
        const bool chunked = m_mode == Mode::HugeUnannounced;
        socket->write(chunked ? QByteArray("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n")
                              : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + QByteArray::number(kHugeBytes)
                                    + "\r\n\r\n");
        // Shared because connect stores its own copy of the lambda; both copies must advance one
        // count.
        auto sent = std::make_shared<qint64>(0);
        const auto more = [this, socket, sent, chunked] {
            // Keep a little queued; stop once the whole announced body went out.
            while (socket->bytesToWrite() < 4 * kHugeBlock && *sent < kHugeBytes) {
                const QByteArray block(kHugeBlock, 'e');
                if (chunked)
                    socket->write(QByteArray::number(kHugeBlock, 16) + "\r\n" + block + "\r\n");
                else
                    socket->write(block);
                *sent += kHugeBlock;
                // Counts body bytes handed to the socket, without chunk framing, summed over all
                // connections.
                hugeBytesSent += kHugeBlock;
            }
        };
        // Each write that drains refills the queue to about 256 KiB, so a peer that stops reading
        // also stops the sending.
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        return;
    }
    case Mode::GarbageStatus:
        socket->write("garbage \x01\x02 not http\r\n\r\n");
        socket->disconnectFromHost();
        return;
    case Mode::DropAfterRequest:
        // Unlike disconnectFromHost, this closes at once without waiting for pending data.
        socket->abort();
        socket->deleteLater();
        return;
    case Mode::Html:
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(kHtml.size())
                      + "\r\n\r\n" + kHtml);
        return;
    }
}
