/*
 * Accepts WebSocket clients on the local host, sends each one the `greeting` texts and logs their
 * requests, text frames and disconnects. Frames from all clients go into the one list `received`,
 * in order of arrival. The wait methods spin the event loop until a total is reached, so earlier
 * frames and disconnects count too.
 */
#include "FakeWebSocketServer.h"

#include <QTest>
#include <QWebSocket>

FakeWebSocketServer::FakeWebSocketServer()
    : m_server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket *s = m_server.nextPendingConnection()) {
            s->setParent(this);
            sockets.append(s);
            connections.append(s->request());
            connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString &frame) {
                // Logged before onText runs, so the hook already finds the frame in `received`.
                received.append(frame);
                if (onText)
                    onText(s, frame);
            });
            connect(s, &QWebSocket::disconnected, this, [this, s] {
                ++disconnectedCount;
                // Deleted later, because the socket is still emitting this signal.
                s->deleteLater();
            });
            for (const QString &g : std::as_const(greeting))
                s->sendTextMessage(g);
        }
    });
}

FakeWebSocketServer::~FakeWebSocketServer() { m_server.close(); }

quint16 FakeWebSocketServer::port() const { return m_server.serverPort(); }
QString FakeWebSocketServer::baseUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(port()); }

bool FakeWebSocketServer::waitForFrames(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return received.size() >= count; }, timeoutMs);
}

bool FakeWebSocketServer::waitForDisconnects(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return disconnectedCount >= count; }, timeoutMs);
}
