#pragma once
#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

class QIODevice;

// A body streamed into a file. "complete" means the transfer ended without error
// and every byte reached the file; the status may still be anything.
struct HttpDownload {
    bool hasResponse = false;
    int status = 0;
    bool complete = false;
    qint64 size = 0;
    QByteArray sha256Hex; // of the bytes written, lower-case hex
    QString errorString;  // transport or file error, when not complete
};
class QNetworkAccessManager;

// One reply kept whole. "No response" means no HTTP status at all (connection
// refused, time-out, DNS...); 4xx and 5xx are ordinary replies whose body is read.
struct HttpReply {
    bool hasResponse = false;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString errorString; // transport error, when there is no response
    QByteArray header(const QByteArray &name) const; // case-insensitive, first match
    bool isSuccess() const { return hasResponse && status >= 200 && status < 300; }
};

class Http {
public:
    static constexpr int defaultTimeoutMs = 60000;
    // The process-wide network access manager (main thread).
    static QNetworkAccessManager *manager();
    // A request with the given idle time-out.
    static QNetworkRequest request(const QUrl &url, int timeoutMs = defaultTimeoutMs);
    static QCoro::Task<HttpReply> send(QNetworkRequest request, QByteArray method, QByteArray body = {});
    // Body streamed from a device the caller keeps alive until the task ends.
    static QCoro::Task<HttpReply> sendDevice(QNetworkRequest request, QByteArray method, QIODevice *body);
    static QCoro::Task<HttpReply> get(QNetworkRequest request) { return send(std::move(request), "GET"); }
    static QCoro::Task<HttpReply> postJson(QNetworkRequest request, QByteArray json);
    // GET into filePath (created or truncated) without holding the body in memory.
    static QCoro::Task<HttpDownload> download(QNetworkRequest request, QString filePath);
};
