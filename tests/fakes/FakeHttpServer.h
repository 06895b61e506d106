#pragma once
#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <functional>

struct FakeRequest {
    QByteArray method;
    QString path;     // decoded path
    QString rawPath;  // as sent (percent-encoding kept)
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;       // empty in `requests` when the server keeps no bodies
    qint64 bodySize = 0;
    QByteArray bodySha256; // set when the server keeps no bodies
    QByteArray header(const QByteArray &name) const;
    QJsonObject json() const;
};

struct FakeResponse {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;
    bool drop = false; // close the connection without answering
    static FakeResponse json(int status, const QJsonObject &o);
    static FakeResponse json(int status, const QByteArray &rawJson);
    static FakeResponse text(int status, const QByteArray &body);
};

// HTTP server on 127.0.0.1 with an ephemeral port. Replies are scripted per
// "METHOD path" (a path ending in '*' matches by prefix): each `on` call queues one
// reply, and the last queued reply repeats. Unmatched requests get 404.
class FakeHttpServer : public QAbstractHttpServer {
public:
    using Handler = std::function<FakeResponse(const FakeRequest &)>;
    FakeHttpServer();
    quint16 port() const { return m_port; }
    QString baseUrl() const;
    void on(const QByteArray &method, const QString &path, const FakeResponse &response);
    void onHandler(const QByteArray &method, const QString &path, Handler handler);
    QList<FakeRequest> requests;
    // False: `requests` keep each body's size and SHA-256 only, so a large
    // upload is not held whole by the test.
    bool keepBodies = true;
    QList<FakeRequest> requestsTo(const QString &path) const;
    // Spins the event loop until `count` requests have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Route {
        QByteArray method;
        QString path;
        QList<FakeResponse> queue;
        Handler handler;
    };
    Route *match(const QByteArray &method, const QString &path);
    QList<Route> m_routes;
    quint16 m_port = 0;
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedLocalPort();
