#pragma once
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWebSocketServer>
#include <functional>

class QWebSocket;

// WebSocket server on 127.0.0.1 with an ephemeral port. Sends `greeting` frames to
// each new connection, hands every received text frame to `onText`, and records
// what it received and how each connection was opened.
class FakeWebSocketServer : public QObject {
    Q_OBJECT
public:
    FakeWebSocketServer();
    ~FakeWebSocketServer() override;
    quint16 port() const;
    QString baseUrl() const; // ws://127.0.0.1:<port>

    QStringList greeting;
    std::function<void(QWebSocket *socket, const QString &frame)> onText;

    QStringList received;
    QList<QNetworkRequest> connections;
    int disconnectedCount = 0;
    QList<QPointer<QWebSocket>> sockets;

    bool waitForFrames(int count, int timeoutMs = 5000);
    bool waitForDisconnects(int count, int timeoutMs = 5000);

private:
    QWebSocketServer m_server;
};
