#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QIODevice;
class QObject;

// One HTTP exchange as the engine runs it. Http fills the request half on the
// caller's thread; the engine's thread owns the object until it posts the end
// back; then the caller reads the result half.
struct HttpTransfer {
    // Request.
    QByteArray url;
    QByteArray method;
    QList<QByteArray> headerLines; // "Name: value"
    QByteArray body;
    QIODevice *bodyDevice = nullptr; // read on the engine's thread; see `lock`
    qint64 bodySize = 0;             // bytes of bodyDevice to send
    int totalTimeoutMs = 60000;      // send to last byte
    int idleTimeoutMs = 60000;       // no byte either way for this long
    // A long transfer (floorBytesPerSecond > 0) ends on a stall instead: it
    // fails when the peer has taken and sent less than
    // stallFloorBytesPerSecond over the last stallTimeoutMs, or when it has
    // not ended within totalTimeoutMs plus its size at the floor rate (the
    // size: the body sent, else the reply's announced length, else
    // maxBodyBytes).
    qint64 floorBytesPerSecond = 0;
    int stallTimeoutMs = 0;
    qint64 stallFloorBytesPerSecond = 0;
    qint64 maxBodyBytes = -1;        // reply cap (in memory or to a sink); -1: none
    // When set, the reply body goes here (on the engine's thread) instead of
    // into `responseBody`; false aborts the transfer.
    std::function<bool(const char *data, qint64 size)> sink;

    // Result.
    bool ok = false;        // a whole reply arrived
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray responseBody;
    bool tooLarge = false;  // aborted past maxBodyBytes
    bool sinkFailed = false;
    QString errorString;
    // Set before the start: the request must not be sent (errorString says why).
    bool refused = false;

    // Guards bodyDevice and the waiter while a transfer may still read them.
    std::mutex lock;
    std::atomic<bool> cancelled{false};
    QObject *waiter = nullptr; // receives the end as a queued call
    std::function<void()> onEnd;
};

// Runs HTTP transfers with libcurl on one thread of its own, so sockets, file
// reads of uploads and file writes of downloads never hold up the GUI thread.
// A request is never sent a second time behind the caller's back: requests
// with a body in memory and downloads use a connection of their own; streamed
// uploads may reuse one but are never rewound once their body started.
class HttpEngine {
public:
    static HttpEngine &instance();
    // Starts `t`; `t->onEnd` then runs on `t->waiter`'s thread (unless the waiter
    // is gone by then).
    void start(const std::shared_ptr<HttpTransfer> &t);
    // Stops `t` soon; it no longer touches bodyDevice once this returns.
    void cancel(const std::shared_ptr<HttpTransfer> &t);

private:
    HttpEngine();
    static void stopForExit();
    void wake();
    struct Private;
    Private *d;
};
