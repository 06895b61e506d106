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

// One reply kept whole. "No response" means no whole HTTP reply (connection
// refused, time-out, a body cut short or larger than its cap...); 4xx and 5xx are
// ordinary replies whose body is read.
struct HttpReply {
    bool hasResponse = false;
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString errorString; // transport error, when there is no response
    QByteArray header(const QByteArray &name) const; // case-insensitive, first match
    bool isSuccess() const { return hasResponse && status >= 200 && status < 300; }
};

// HTTP for the whole program. Every request has a total deadline from send to
// last byte (besides an idle one) or, when long, a stall rule and a bound that
// grows with its size; every reply a size cap; each call reaches the server at
// most once; a request with a body follows a redirect only within its origin;
// a header holding a line break or NUL is refused unsent. Call from a thread
// with an event loop.
class Http {
public:
    static constexpr int defaultTimeoutMs = 60000;
    // API replies; a call that expects more states its own cap.
    static constexpr qint64 defaultMaxBodyBytes = 4 * 1024 * 1024;
    // Pictures fetched for display (avatars, feed thumbnails).
    static constexpr qint64 maxPictureBytes = 8 * 1024 * 1024;

    // A request whose whole exchange must end within `timeoutMs`.
    static QNetworkRequest request(const QUrl &url, int timeoutMs = defaultTimeoutMs);
    // A long transfer (a part upload, a file download) fails when less than
    // `stallFloorBytesPerSecond` moved either way over the last `stallMs`, or
    // when it has not ended within `baseMs` plus its size at
    // `floorBytesPerSecond`: a slow but steady link finishes, a drip ends
    // within its window. Its size: the body sent, else the reply's announced
    // length, else its cap.
    struct LongTransfer {
        int stallMs = 60000;
        int baseMs = 60000;
        qint64 floorBytesPerSecond = 2048;
        // A quarter of the bound's rate: dips of a slow link stay above it.
        qint64 stallFloorBytesPerSecond = 512;
    };
    static QNetworkRequest longRequest(const QUrl &url, const LongTransfer &timing);
    static QNetworkRequest longRequest(const QUrl &url);
    // A long streamed download: fails after `idleTimeoutMs` without a byte, or
    // when it has not ended `totalDeadlineMs` after the send.
    static QNetworkRequest streamRequest(const QUrl &url, int idleTimeoutMs, int totalDeadlineMs);
    static void setTotalDeadline(QNetworkRequest &request, int totalDeadlineMs);
    static int totalDeadline(const QNetworkRequest &request);
    // The largest reply body `send` keeps; a longer one is a failure.
    static void setMaxBodyBytes(QNetworkRequest &request, qint64 bytes);
    static qint64 maxBodyBytes(const QNetworkRequest &request);

    static QCoro::Task<HttpReply> send(QNetworkRequest request, QByteArray method, QByteArray body = {});
    // Body streamed from a device the caller keeps alive until the task ends
    // (read on the network thread meanwhile: the caller leaves it alone).
    static QCoro::Task<HttpReply> sendDevice(QNetworkRequest request, QByteArray method, QIODevice *body);
    static QCoro::Task<HttpReply> get(QNetworkRequest request) { return send(std::move(request), "GET"); }
    static QCoro::Task<HttpReply> postJson(QNetworkRequest request, QByteArray json);
    // GET into filePath (created or truncated) without holding the body in
    // memory. A body longer than `maxBytes` fails the download, an announced
    // one before anything is written. Compression is not asked for: the file
    // holds the bytes as sent.
    static QCoro::Task<HttpDownload> download(QNetworkRequest request, QString filePath, qint64 maxBytes);
};
