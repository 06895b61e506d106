/*
 * Serves HTTP on a loopback port, reading each request body no faster than a set rate. Each
 * accepted socket gets its own parse state and a timer; arriving data and timer ticks run the same
 * step, which reads the head line by line, takes as much body as the allowance permits, then
 * records and answers the request. The state is then reset, so a connection can carry several
 * requests in turn.
 */
#include "ThrottledReceiver.h"

#include <QTcpSocket>
#include <QTimer>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kTickMs = 20;
constexpr int kReceiveBufferBytes = 8 * 1024;
} // namespace

struct ThrottledReceiver::Connection {
    QByteArray head;
    bool inBody = false;
    qint64 left = 0;
    qint64 bodySize = 0;
    QByteArray requestLine;
    // Body bytes that may be read now; a double, so fractions carry over between ticks.
    double allowance = 0;
};

ThrottledReceiver::ThrottledReceiver(qint64 rate, QObject *parent) : QObject(parent), bytesPerSecond(rate)
{
    // The receive buffer is set before listening so every accepted socket has it
    // from its first byte (the kernel would otherwise grow it to megabytes).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = kReceiveBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The port stays zero, so the system picks a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0
        || !m_server.setSocketDescriptor(fd))
        ::close(fd);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_server.nextPendingConnection())
            serve(s);
    });
}

ThrottledReceiver::~ThrottledReceiver() = default;

QString ThrottledReceiver::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

void ThrottledReceiver::serve(QTcpSocket *socket)
{
    socket->setParent(this);
    // Qt reads no further than this ahead of the pace below.
    socket->setReadBufferSize(kReceiveBufferBytes);
    // Shared by both handlers below, and freed with them once the socket and its timer are
    // deleted.
    auto c = std::make_shared<Connection>();
    auto *tick = new QTimer(socket);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    const auto pump = [this, socket, c] {
        while (!c->inBody) {
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine();
            if (c->requestLine.isEmpty()) {
                c->requestLine = line.trimmed();
                continue;
            }
            if (line == "\r\n" || line == "\n") {
                c->inBody = true;
                c->left = c->bodySize;
                c->allowance = 0;
                break;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                c->bodySize = line.mid(colon + 1).trimmed().toLongLong();
        }
        if (c->left > 0) {
            // At 30 bytes a second a tick earns 0.6: the first reads nothing, the second has 1.2,
            // reads one byte and keeps 0.2.
            const qint64 allowed = std::min<qint64>(c->left, qint64(c->allowance));
            if (allowed <= 0)
                return;
            const qint64 got = socket->read(allowed).size();
            c->allowance -= double(got);
            c->left -= got;
            if (c->left > 0)
                return;
        }
        // A request without a body gets here at once, even at rate 0.
        const QList<QByteArray> words = c->requestLine.split(' ');
        received.append({words.value(0) + ' ' + words.value(1), c->bodySize});
        // For "/up/part3?x=1" the tag is "part3".
        const QByteArray tag = words.value(1).split('?').value(0).split('/').last();
        socket->write("HTTP/1.1 200 OK\r\nETag: \"" + tag + "\"\r\nContent-Length: 0\r\n\r\n");
        *c = Connection{};
    };
    connect(socket, &QTcpSocket::readyRead, this, pump);
    // At 100000 bytes a second a tick earns 2000, and a stalled sender saves up one second's worth
    // at most. Ticks also read on when bytes already buffered bring no new readyRead.
    connect(tick, &QTimer::timeout, this, [this, c, pump] {
        if (c->inBody)
            c->allowance = std::min<double>(c->allowance + double(bytesPerSecond) * kTickMs / 1000.0,
                                            double(bytesPerSecond));
        pump();
    });
    tick->start(kTickMs);
}
