#include "Http.h"

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QFile>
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
// The awaited task is a named local: GCC 12 may destroy a temporary inside a
// co_await expression twice.
QCoro::Task<void> finished(QNetworkReply *reply)
{
    auto waiter = qCoro(reply);
    QCoro::Task<bool> done = waiter.waitForFinished();
    co_await done;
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
    QCoro::Task<void> waiting = finished(reply.get());
    co_await waiting;
    co_return collect(reply.get());
}

QCoro::Task<HttpReply> Http::sendDevice(QNetworkRequest request, QByteArray method, QIODevice *body)
{
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(defaultTimeoutMs);
    std::unique_ptr<QNetworkReply> reply(manager()->sendCustomRequest(request, method, body));
    QCoro::Task<void> waiting = finished(reply.get());
    co_await waiting;
    co_return collect(reply.get());
}

QCoro::Task<HttpReply> Http::postJson(QNetworkRequest request, QByteArray json)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QCoro::Task<HttpReply> sending = send(std::move(request), "POST", std::move(json));
    co_return co_await sending;
}

QCoro::Task<HttpDownload> Http::download(QNetworkRequest request, QString filePath)
{
    HttpDownload out;
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.errorString = file.errorString();
        co_return out;
    }
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(defaultTimeoutMs);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    bool writeFailed = false;
    std::unique_ptr<QNetworkReply> reply(manager()->get(request));
    const auto drain = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        hash.addData(chunk);
        out.size += chunk.size();
        if (file.write(chunk) != chunk.size())
            writeFailed = true;
    };
    QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), drain);
    QCoro::Task<void> waiting = finished(reply.get());
    co_await waiting;
    drain();
    if (!file.flush())
        writeFailed = true;
    file.close();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    out.hasResponse = status.isValid();
    out.status = status.toInt();
    out.sha256Hex = hash.result().toHex();
    if (writeFailed)
        out.errorString = file.errorString();
    else if (reply->error() != QNetworkReply::NoError && !(out.hasResponse && out.status >= 400))
        out.errorString = reply->errorString();
    // An HTTP error status is a complete reply; the caller judges the status.
    out.complete = !writeFailed
        && (reply->error() == QNetworkReply::NoError || (out.hasResponse && out.status >= 400));
    co_return out;
}
