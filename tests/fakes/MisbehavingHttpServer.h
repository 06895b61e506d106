#pragma once
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// An HTTP server on 127.0.0.1 (ephemeral port) that reads each request whole and
// then answers it badly in one chosen way. It counts what reached it.
class MisbehavingHttpServer : public QObject {
    Q_OBJECT
public:
    enum class Mode {
        Drip,             // a 200 with a long body, one byte per dripIntervalMs
        CloseMidBody,     // Content-Length 100000, 19 bytes, then close
        ChunkedNoEnd,     // a chunked 200 whose last chunk never comes: close
        HugeBody,         // Content-Length 300 MB, zeros as fast as the peer reads
        HugeUnannounced,  // the same without a length (chunked, never ends)
        GarbageStatus,    // a line that is no HTTP status, then close
        DropAfterRequest, // close as soon as the request is read
        Html,             // a 200 captive-portal page instead of JSON
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        qint64 bodySize = 0;
    };

    explicit MisbehavingHttpServer(Mode mode, QObject *parent = nullptr);
    quint16 port() const { return m_server.serverPort(); }
    QString baseUrl() const;
    void setMode(Mode mode) { m_mode = mode; }
    int dripIntervalMs = 200;
    QList<Request> requests;
    qint64 hugeBytesSent = 0; // body bytes of HugeBody and HugeUnannounced written so far
    // Paths answered properly with these whole raw HTTP replies instead.
    QMap<QByteArray, QByteArray> proper;
    int requestsTo(const QByteArray &path) const;
    static QString modeName(Mode mode);

private:
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket);
    QTcpServer m_server;
    Mode m_mode;
};
