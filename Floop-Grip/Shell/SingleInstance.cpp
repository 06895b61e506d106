#include "SingleInstance.h"

#include "Log.h"
#include "Paths.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
// The lock stays open (and held) until the process ends; it is never handed to
// child processes, so jobs started by the app cannot keep it.
int g_lockFd = -1;
QString g_lockPath;
} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath()
{
    return Paths::runtimeDir() + QStringLiteral("/app.sock");
}

QString SingleInstance::lockPath()
{
    return Paths::runtimeDir() + QStringLiteral("/app.lock");
}

bool SingleInstance::holdLock()
{
    const QString path = lockPath();
    if (g_lockFd >= 0 && g_lockPath == path)
        return true;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    if (g_lockFd >= 0)
        ::close(g_lockFd);
    g_lockFd = fd;
    g_lockPath = path;
    return true;
}

SingleInstance::Delivery SingleInstance::handOver(const QString &message, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return Delivery::failed;
    socket.write(message.toUtf8().left(maxMessageBytes) + '\n');
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        return Delivery::failed;
    // The running copy answers once it has the whole line; while it is busy the
    // line waits in the socket.
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(int(deadline.remainingTime()))) {
            // Still connected when the wait runs out: the line is in the busy
            // copy's socket and stays there after this end closes.
            return socket.state() == QLocalSocket::ConnectedState && deadline.hasExpired() ? Delivery::queued
                                                                                            : Delivery::failed;
        }
        answer += socket.readAll();
    }
    return answer.startsWith("ok") ? Delivery::answered : Delivery::failed;
}

SingleInstance::Start SingleInstance::claim(const QString &message, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (holdLock())
            return Start::running;
        // A copy holds the lock: it may still be starting (no socket yet), busy,
        // or just ending; try again until it answers or lets the lock go.
        switch (handOver(message, int(std::max<qint64>(deadline.remainingTime(), 0)))) {
        case Delivery::answered:
            return Start::handedOver;
        case Delivery::queued:
            return Start::queued;
        case Delivery::failed:
            break;
        }
        if (deadline.hasExpired())
            return Start::noAnswer;
        QThread::msleep(retryIntervalMs);
    }
}

bool SingleInstance::listen()
{
    if (!holdLock()) {
        Log::line(QStringLiteral("SingleInstance"), QStringLiteral("another copy is running; not listening"));
        return false;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    // Whoever made a socket there before is gone: the lock is ours.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        Log::line(QStringLiteral("SingleInstance"), QStringLiteral("cannot listen: ") + m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QPointer<QLocalSocket> guard(socket);
            connect(socket, &QLocalSocket::readyRead, this, [this, guard] {
                if (!guard)
                    return;
                if (guard->bytesAvailable() > maxMessageBytes + 1 && !guard->canReadLine()) {
                    guard->abort();
                    return;
                }
                if (!guard->canReadLine())
                    return;
                const QString message = QString::fromUtf8(guard->readLine(maxMessageBytes + 1)).trimmed();
                guard->write("ok\n");
                guard->flush();
                guard->disconnectFromServer();
                emit messageReceived(message);
            });
        }
    });
    return true;
}
