#include "SingleInstance.h"

#include "Log.h"
#include "Paths.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath()
{
    return Paths::runtimeDir() + QStringLiteral("/app.sock");
}

bool SingleInstance::sendToRunning(const QString &message, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    const QByteArray data = message.toUtf8().left(maxMessageBytes) + '\n';
    socket.write(data);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running copy answers once it has the whole line.
    return socket.waitForReadyRead(timeoutMs) && socket.readAll().startsWith("ok");
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    if (!m_server->listen(path)) {
        // A socket left by a copy that crashed: nobody answers on it.
        QLocalServer::removeServer(path);
        if (!m_server->listen(path)) {
            Log::line(QStringLiteral("SingleInstance"), QStringLiteral("cannot listen: ") + m_server->errorString());
            return false;
        }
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
