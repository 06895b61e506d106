#include "Http.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace {
HttpReply collect(QNetworkReply *reply)
{
    HttpReply out;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        out.hasResponse = true;
        out.status = status.toInt();
        out.headers = reply->rawHeaderPairs();
        out.body = reply->readAll();
    } else {
        out.errorString = reply->errorString();
    }
    return out;
}
} // namespace

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QNetworkAccessManager *Http::manager()
{
    static QPointer<QNetworkAccessManager> nam;
    if (!nam) {
        nam = new QNetworkAccessManager();
        nam->setAutoDeleteReplies(false);
    }
    return nam;
}

QNetworkRequest Http::request(const QUrl &url, int timeoutMs)
{
    QNetworkRequest r(url);
    r.setTransferTimeout(timeoutMs);
    return r;
}

QCoro::Task<HttpReply> Http::send(QNetworkRequest request, QByteArray method, QByteArray body)
{
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(defaultTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(manager()->sendCustomRequest(request, method, body));
    co_await qCoro(reply.get()).waitForFinished();
    co_return collect(reply.get());
}

QCoro::Task<HttpReply> Http::sendDevice(QNetworkRequest request, QByteArray method, QIODevice *body)
{
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(defaultTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(manager()->sendCustomRequest(request, method, body));
    co_await qCoro(reply.get()).waitForFinished();
    co_return collect(reply.get());
}

QCoro::Task<HttpReply> Http::postJson(QNetworkRequest request, QByteArray json)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    co_return co_await send(std::move(request), "POST", std::move(json));
}
