#include "Http.h"

#include "HttpEngine.h"

#include <QCryptographicHash>
#include <QFile>
#include <QIODevice>
#include <coroutine>
#include <mutex>
#include <unordered_set>

namespace {
constexpr auto kTotalDeadlineAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x4601);
constexpr auto kMaxBodyAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x4602);
constexpr auto kStallAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x4603);
constexpr auto kFloorAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x4604);
constexpr auto kStallFloorAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 0x4605);

// Waits whose end has not been delivered yet. An end posted as the process
// ends is never delivered once the event loop has gone (the application object
// drops it unread), and the suspended coroutine is left as it is, as the engine
// leaves the transfers it still runs: it stays listed here rather than held
// only by a cycle of its own (its frame holds the wait, the wait the transfer,
// the transfer the frame's handle).
struct PendingWaits {
    std::mutex lock;
    std::unordered_set<const void *> waits;
};

PendingWaits &pendingWaits()
{
    // Never destroyed: waits may still end while the process exits.
    static auto *pending = new PendingWaits;
    return *pending;
}

// Suspends the calling coroutine until the engine has ended the transfer. When
// the coroutine is destroyed first, the transfer is stopped and forgotten.
// Copies share one wait (the coroutine machinery may copy an awaiter).
class TransferAwaiter {
public:
    explicit TransferAwaiter(std::shared_ptr<HttpTransfer> t) : m_wait(std::make_shared<Wait>(std::move(t))) {}
    // A refused request never reaches the engine.
    bool await_ready() const { return m_wait->t->refused; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        Wait *w = m_wait.get();
        w->context = new QObject();
        {
            std::lock_guard<std::mutex> guard(w->t->lock);
            w->t->waiter = w->context;
            w->t->onEnd = [w, handle] {
                w->ended = true;
                handle.resume();
            };
        }
        {
            PendingWaits &pending = pendingWaits();
            std::lock_guard<std::mutex> guard(pending.lock);
            pending.waits.insert(w);
        }
        HttpEngine::instance().start(w->t);
    }
    void await_resume() const {}

private:
    struct Wait {
        explicit Wait(std::shared_ptr<HttpTransfer> transfer) : t(std::move(transfer)) {}
        ~Wait()
        {
            if (!context)
                return;
            {
                PendingWaits &pending = pendingWaits();
                std::lock_guard<std::mutex> guard(pending.lock);
                pending.waits.erase(this);
            }
            {
                std::lock_guard<std::mutex> guard(t->lock);
                t->waiter = nullptr;
                t->onEnd = nullptr;
            }
            if (!ended)
                HttpEngine::instance().cancel(t);
            // The end may be running inside the context's own event right now.
            context->deleteLater();
        }
        std::shared_ptr<HttpTransfer> t;
        QObject *context = nullptr;
        bool ended = false;
    };
    std::shared_ptr<Wait> m_wait;
};

// A line break or NUL would end the header early and let the rest of the
// value (a token from a server's reply...) stand as headers of its own.
bool splitsLine(const QByteArray &text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

std::shared_ptr<HttpTransfer> transferFor(const QNetworkRequest &request, const QByteArray &method)
{
    auto t = std::make_shared<HttpTransfer>();
    t->url = request.url().toEncoded();
    t->method = method;
    for (const QByteArray &name : request.rawHeaderList()) {
        // The engine states the body's length itself.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            continue;
        const QByteArray value = request.rawHeader(name);
        if (splitsLine(name) || splitsLine(value)) {
            // The value is not quoted: it may be a secret.
            const QString shownName = splitsLine(name) ? QStringLiteral("a header name") : QString::fromLatin1(name);
            t->refused = true;
            t->errorString = QStringLiteral("Request not sent: %1 holds a line break or NUL").arg(shownName);
            break;
        }
        t->headerLines.append(name + ": " + value);
    }
    t->idleTimeoutMs = request.transferTimeout() > 0 ? request.transferTimeout() : Http::defaultTimeoutMs;
    t->totalTimeoutMs = Http::totalDeadline(request);
    t->maxBodyBytes = Http::maxBodyBytes(request);
    const QVariant floor = request.attribute(kFloorAttribute);
    if (floor.isValid()) {
        t->floorBytesPerSecond = std::max<qint64>(1, floor.toLongLong());
        t->stallTimeoutMs = request.attribute(kStallAttribute).toInt();
        t->stallFloorBytesPerSecond = std::max<qint64>(0, request.attribute(kStallFloorAttribute).toLongLong());
    }
    return t;
}

HttpReply replyOf(const HttpTransfer &t)
{
    HttpReply out;
    if (t.ok) {
        out.hasResponse = true;
        out.status = t.status;
        out.headers = t.headers;
        out.body = t.responseBody;
    } else {
        out.errorString = t.errorString;
    }
    return out;
}

// What a download's sink shares with the engine's thread.
struct DownloadTarget {
    QFile file;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    qint64 size = 0;
    bool writeFailed = false;
};
} // namespace

QByteArray HttpReply::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QNetworkRequest Http::request(const QUrl &url, int timeoutMs)
{
    QNetworkRequest r(url);
    r.setTransferTimeout(timeoutMs);
    setTotalDeadline(r, timeoutMs);
    return r;
}

QNetworkRequest Http::streamRequest(const QUrl &url, int idleTimeoutMs, int totalDeadlineMs)
{
    QNetworkRequest r(url);
    r.setTransferTimeout(idleTimeoutMs);
    setTotalDeadline(r, totalDeadlineMs);
    return r;
}

QNetworkRequest Http::longRequest(const QUrl &url, const LongTransfer &timing)
{
    QNetworkRequest r(url);
    r.setTransferTimeout(timing.stallMs);
    setTotalDeadline(r, timing.baseMs);
    r.setAttribute(kStallAttribute, timing.stallMs);
    r.setAttribute(kFloorAttribute, timing.floorBytesPerSecond);
    r.setAttribute(kStallFloorAttribute, timing.stallFloorBytesPerSecond);
    return r;
}

QNetworkRequest Http::longRequest(const QUrl &url) { return longRequest(url, LongTransfer{}); }

void Http::setTotalDeadline(QNetworkRequest &request, int totalDeadlineMs)
{
    request.setAttribute(kTotalDeadlineAttribute, totalDeadlineMs);
}

int Http::totalDeadline(const QNetworkRequest &request)
{
    const int ms = request.attribute(kTotalDeadlineAttribute).toInt();
    if (ms > 0)
        return ms;
    return request.transferTimeout() > 0 ? request.transferTimeout() : defaultTimeoutMs;
}

void Http::setMaxBodyBytes(QNetworkRequest &request, qint64 bytes)
{
    request.setAttribute(kMaxBodyAttribute, bytes);
}

qint64 Http::maxBodyBytes(const QNetworkRequest &request)
{
    const QVariant v = request.attribute(kMaxBodyAttribute);
    return v.isValid() ? v.toLongLong() : defaultMaxBodyBytes;
}

QCoro::Task<HttpReply> Http::send(QNetworkRequest request, QByteArray method, QByteArray body)
{
    std::shared_ptr<HttpTransfer> t = transferFor(request, method);
    t->body = std::move(body);
    TransferAwaiter waiting(t);
    co_await waiting;
    co_return replyOf(*t);
}

QCoro::Task<HttpReply> Http::sendDevice(QNetworkRequest request, QByteArray method, QIODevice *body)
{
    std::shared_ptr<HttpTransfer> t = transferFor(request, method);
    t->bodyDevice = body;
    const QVariant length = request.header(QNetworkRequest::ContentLengthHeader);
    t->bodySize = length.isValid() ? length.toLongLong() : body->size() - body->pos();
    TransferAwaiter waiting(t);
    co_await waiting;
    co_return replyOf(*t);
}

QCoro::Task<HttpReply> Http::postJson(QNetworkRequest request, QByteArray json)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QCoro::Task<HttpReply> sending = send(std::move(request), "POST", std::move(json));
    co_return co_await sending;
}

QCoro::Task<HttpDownload> Http::download(QNetworkRequest request, QString filePath, qint64 maxBytes)
{
    HttpDownload out;
    std::shared_ptr<HttpTransfer> t = transferFor(request, "GET");
    if (t->refused) {
        out.errorString = t->errorString;
        co_return out;
    }
    auto target = std::make_shared<DownloadTarget>();
    target->file.setFileName(filePath);
    if (!target->file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.errorString = target->file.errorString();
        co_return out;
    }
    // An announced length over the cap fails before a byte is written.
    t->maxBodyBytes = maxBytes;
    // Written and hashed on the network thread: the GUI thread never waits on the disk.
    t->sink = [target](const char *data, qint64 size) {
        target->hash.addData(QByteArrayView(data, size));
        target->size += size;
        if (target->file.write(data, size) != size) {
            target->writeFailed = true;
            return false;
        }
        return true;
    };
    TransferAwaiter waiting(t);
    co_await waiting;
    if (!target->file.flush())
        target->writeFailed = true;
    const QString fileError = target->file.errorString();
    target->file.close();
    out.hasResponse = t->status > 0;
    out.status = t->status;
    out.size = target->size;
    out.sha256Hex = target->hash.result().toHex();
    if (target->writeFailed)
        out.errorString = fileError;
    else if (!t->ok)
        out.errorString = t->errorString;
    // An HTTP error status is a complete reply; the caller judges the status.
    out.complete = !target->writeFailed && t->ok;
    co_return out;
}
