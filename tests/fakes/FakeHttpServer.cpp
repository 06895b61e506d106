/*
 * Answers HTTP requests on the local host from a table of scripted routes and logs them.
 * handleRequest() copies the request into a FakeRequest, adds it to `requests`, asks match() for a
 * route, takes the reply from that route's handler or queue, and sends it at once or from a timer.
 * All of it runs on the event loop, so a test that blocks the server's thread gets no answers.
 */
#include "FakeHttpServer.h"

#include <QCryptographicHash>

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>

// Names are compared without case, as HTTP asks; the first of several equal headers wins, and a
// missing one gives an empty value.
QByteArray FakeRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

// A body that is not a JSON object, or was not kept, gives an empty object.
QJsonObject FakeRequest::json() const { return QJsonDocument::fromJson(body).object(); }

FakeResponse FakeResponse::json(int status, const QJsonObject &o)
{
    return json(status, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

FakeResponse FakeResponse::json(int status, const QByteArray &rawJson)
{
    FakeResponse r;
    r.status = status;
    r.body = rawJson;
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

FakeResponse FakeResponse::text(int status, const QByteArray &body)
{
    FakeResponse r;
    r.status = status;
    r.body = body;
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
}

FakeHttpServer::FakeHttpServer()
{
    // Port 0 lets the system choose a free one, which listen() returns.
    m_port = listen(QHostAddress::LocalHost, 0);
}

QString FakeHttpServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

void FakeHttpServer::on(const QByteArray &method, const QString &path, const FakeResponse &response)
{
    for (Route &r : m_routes) {
        // Handler routes are passed over: if there is only a handler for this pair, the reply gets
        // a route of its own, which match() then prefers as the later one.
        if (r.method == method && r.path == path && !r.handler) {
            r.queue.append(response);
            return;
        }
    }
    m_routes.append(Route{method, path, {response}, {}});
}

void FakeHttpServer::onHandler(const QByteArray &method, const QString &path, Handler handler)
{
    m_routes.append(Route{method, path, {}, std::move(handler)});
}

QList<FakeRequest> FakeHttpServer::requestsTo(const QString &path) const
{
    QList<FakeRequest> out;
    for (const FakeRequest &r : requests)
        if (r.path == path)
            out.append(r);
    return out;
}

bool FakeHttpServer::waitForRequests(int count, int timeoutMs)
{
    // `count` is the total logged so far, not the number of new requests.
    return QTest::qWaitFor([&] { return requests.size() >= count; }, timeoutMs);
}

FakeHttpServer::Route *FakeHttpServer::match(const QByteArray &method, const QString &path)
{
    // Later registrations win, so a test can override a default route.
    for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it) {
        if (it->method != method)
            continue;
        if (it->path == path || (it->path.endsWith(QLatin1Char('*')) && path.startsWith(it->path.chopped(1))))
            return &*it;
    }
    return nullptr;
}

bool FakeHttpServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    FakeRequest rec;
    const QMetaEnum me = QMetaEnum::fromType<QHttpServerRequest::Method>();
    // The enum key is spelled like "Put"; upper case makes it equal to the "PUT" given to on().
    rec.method = QByteArray(me.valueToKey(int(request.method()))).toUpper();
    rec.path = request.url().path();
    rec.rawPath = request.url().path(QUrl::FullyEncoded);
    rec.query = request.query();
    rec.headers = request.headers();
    rec.body = request.body();
    rec.bodySize = rec.body.size();
    if (keepBodies) {
        requests.append(rec);
    } else {
        // Only the logged copy loses its body; a handler still gets `rec` whole.
        FakeRequest kept = rec;
        kept.body.clear();
        kept.bodySha256 = QCryptographicHash::hash(rec.body, QCryptographicHash::Sha256);
        requests.append(kept);
    }

    FakeResponse resp = FakeResponse::text(404, "not found");
    if (Route *route = match(rec.method, rec.path)) {
        if (route->handler) {
            resp = route->handler(rec);
        } else if (!route->queue.isEmpty()) {
            // The last reply is never taken out. With 500 and then 200 queued, the first request
            // gets 500 and each later one 200.
            resp = route->queue.size() > 1 ? route->queue.takeFirst() : route->queue.first();
        }
    }
    // A responder cannot be copied, so the lambda shares it and keeps it alive until a delayed
    // reply is sent.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    // Becomes null if the socket is deleted before the reply is due.
    QPointer<QTcpSocket> sock(socket);
    auto send = [responder, resp, sock]() {
        if (!sock)
            return;
        if (resp.drop) {
            sock->abort();
            return;
        }
        responder->writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(resp.status));
        for (const auto &h : resp.headers)
            responder->writeHeader(h.first, h.second);
        responder->writeHeader("Content-Length", QByteArray::number(resp.body.size()));
        responder->writeBody(resp.body);
    };
    if (resp.delayMs > 0)
        QTimer::singleShot(resp.delayMs, socket, send);
    else
        send();
    // True even for the 404 above: the request counts as handled, so the base class does not call
    // missingHandler() for it.
    return true;
}

void FakeHttpServer::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

quint16 closedLocalPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which the server reports port 0.
    const quint16 port = s.serverPort();
    s.close();
    return port;
}
