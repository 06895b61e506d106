#pragma once
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// Part storage on 127.0.0.1 behind a slow link: each connection's request body
// is read at most `bytesPerSecond` (0: the body is never read, as a receiver
// that stopped), then a PUT is answered 200 with the ETag "<last path segment>".
// Its socket buffers are small, so the sender feels the pace at once rather
// than after filling megabytes of kernel buffer.
class ThrottledReceiver : public QObject {
    Q_OBJECT
public:
    explicit ThrottledReceiver(qint64 bytesPerSecond, QObject *parent = nullptr);
    ~ThrottledReceiver() override;
    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const;
    qint64 bytesPerSecond;
    // Whole requests read: "METHOD path" and their body sizes.
    QList<QPair<QByteArray, qint64>> received;

private:
    struct Connection;
    void serve(QTcpSocket *socket);
    QTcpServer m_server;
};
