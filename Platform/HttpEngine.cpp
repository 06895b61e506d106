#include "HttpEngine.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QMetaObject>
#include <QObject>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <curl/curl.h>
#include <deque>
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {
// Large socket writes keep a streamed upload cheap on the CPU.
constexpr long kUploadBufferBytes = 256 * 1024;
constexpr long kDownloadBufferBytes = 256 * 1024;
// How long the engine's thread sleeps when nothing happens (it wakes at once
// for new work and socket events).
constexpr int kPollMs = 1000;
// A long transfer has its peer's intake looked at this many times in its
// stall window (bytes still queued on the socket are not progress).
constexpr int kStallSamplesPerSpan = 4;
constexpr int kMinStallSampleMs = 20;
constexpr long kMaxRedirects = 20;

using Clock = std::chrono::steady_clock;

struct Running {
    std::shared_ptr<HttpTransfer> t;
    const std::atomic<bool> *ending = nullptr; // the process is ending: stop at once
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    qint64 received = 0;
    long osErrno = 0;
    qint64 bodyBytesRead = 0; // of an upload's device
    std::vector<curl_socket_t> sockets; // opened for this transfer

    // Long transfers.
    Clock::time_point started;
    // The peer's intake (bytes it acknowledged plus bytes received) when
    // looked at, over the last stall window and a little more.
    std::deque<std::pair<Clock::time_point, curl_off_t>> samples;
    Clock::time_point nextSample;
    curl_off_t stalledMoved = 0;  // what moved in the window that ended it
    curl_off_t announced = -1;    // the reply's length, once known
    bool stalled = false;
    bool overdue = false;

    // Redirects of requests with a body, which the engine follows itself.
    bool followsItself = false;
    Clock::time_point begun;      // the first request of the chain was set up
    int redirects = 0;            // followed so far in the chain
    qint64 deviceStart = 0;       // where an upload's body begins on its device
    bool offOrigin = false;
    bool tooManyRedirects = false;
};

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto defaultPort = [](const QUrl &u) { return u.scheme() == QLatin1String("https") ? 443 : 80; };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(defaultPort(a)) == b.port(defaultPort(b));
}

bool isRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<Running *>(user);
    const size_t n = size * count;
    if (*r->ending)
        return 0;
    QByteArray line(data, qsizetype(n));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.startsWith("HTTP/")) {
        // A new status line: an interim reply or a redirect came before.
        r->t->headers.clear();
        return n;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return n;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    // Repeated fields are joined into the first one's entry, whatever the case
    // of the later names.
    for (auto &h : r->t->headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second += ", " + value;
            return n;
        }
    }
    r->t->headers.append(qMakePair(name, value));
    return n;
}

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<Running *>(user);
    const size_t n = size * count;
    if (*r->ending)
        return 0;
    HttpTransfer &t = *r->t;
    if (t.maxBodyBytes >= 0 && r->received + qint64(n) > t.maxBodyBytes) {
        t.tooLarge = true;
        return 0;
    }
    r->received += qint64(n);
    if (t.sink) {
        if (!t.sink(data, qint64(n))) {
            t.sinkFailed = true;
            return 0;
        }
        return n;
    }
    t.responseBody.append(data, qsizetype(n));
    return n;
}

size_t onRead(char *buffer, size_t size, size_t count, void *user)
{
    auto *r = static_cast<Running *>(user);
    HttpTransfer &t = *r->t;
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.cancelled || !t.bodyDevice || *r->ending)
        return CURL_READFUNC_ABORT;
    const qint64 got = t.bodyDevice->read(buffer, qint64(size * count));
    if (got < 0)
        return CURL_READFUNC_ABORT;
    r->bodyBytesRead += got;
    return size_t(got);
}

int onSeek(void *user, curl_off_t offset, int origin)
{
    auto *r = static_cast<Running *>(user);
    HttpTransfer &t = *r->t;
    std::lock_guard<std::mutex> guard(t.lock);
    // libcurl rewinds to send the body again, after a reused connection broke
    // under it: a body that has started going out is never sent twice.
    if (origin != SEEK_SET || t.cancelled || !t.bodyDevice || r->bodyBytesRead > 0)
        return CURL_SEEKFUNC_CANTSEEK;
    return t.bodyDevice->seek(qint64(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int onProgress(void *user, curl_off_t dlTotal, curl_off_t, curl_off_t, curl_off_t)
{
    auto *r = static_cast<Running *>(user);
    // libcurl calls this often in every transfer, even one still starting:
    // the way out of libcurl for all of them once the process ends.
    if (*r->ending)
        return 1;
    if (dlTotal > 0)
        r->announced = dlTotal;
    return 0;
}

// The sockets libcurl opens for a transfer (a connection it reuses was opened
// for another): the transfer's own connection is among them.
int onSocketOpened(void *user, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<Running *>(user)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

// Bytes the peer has acknowledged plus bytes received, as the kernel counts
// them on the transfer's connection. Bytes sent but still queued on the
// socket do not count: on a slow link a full send queue drains for long after
// the last write (and a body small enough goes into the queue with the
// request's head at once). On a reused connection, whose socket the transfer
// did not see opened, libcurl's own counts stand in.
curl_off_t intake(const Running &r)
{
    long localPort = 0;
    curl_easy_getinfo(r.easy, CURLINFO_LOCAL_PORT, &localPort);
    for (curl_socket_t socket : r.sockets) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (localPort <= 0 || ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            continue;
        const in_port_t port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                                             : reinterpret_cast<sockaddr_in *>(&address)->sin_port;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (ntohs(port) != localPort || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
            || size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            continue;
        return curl_off_t(info.tcpi_bytes_acked + info.tcpi_bytes_received);
    }
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(r.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(r.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    return down + up;
}

// Redirects never lead from https to plain http.
const char *redirectProtocols(const QByteArray &url)
{
    return url.startsWith("https:") ? "https" : "http,https";
}

// Short texts in the words the program has always shown for these failures.
QString readableError(CURLcode code, const Running &r)
{
    const HttpTransfer &t = *r.t;
    if (t.tooLarge)
        return QStringLiteral("Reply larger than %1 bytes").arg(t.maxBodyBytes);
    if (r.offOrigin)
        return QStringLiteral("Redirect to another server refused: the request carries a body");
    if (r.tooManyRedirects)
        return QStringLiteral("Maximum (%1) redirects followed").arg(kMaxRedirects);
    if (r.stalled && r.stalledMoved == 0)
        return QStringLiteral("Operation timed out: nothing moved for %1 s").arg((t.stallTimeoutMs + 999) / 1000);
    if (r.stalled)
        return QStringLiteral("Operation timed out: only %1 bytes moved in %2 s")
            .arg(r.stalledMoved)
            .arg((t.stallTimeoutMs + 999) / 1000);
    const QString detail = QString::fromUtf8(r.errorBuffer);
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("Operation timed out");
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("Connection closed before the whole reply arrived");
    case CURLE_COULDNT_CONNECT:
        return r.osErrno == ECONNREFUSED ? QStringLiteral("Connection refused")
                                                          : QStringLiteral("Could not connect to the server");
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Host not found");
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_SEND_FAIL_REWIND:
        return QStringLiteral("Connection closed");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return QStringLiteral("The server's reply is not HTTP");
    case CURLE_FILESIZE_EXCEEDED:
        return QStringLiteral("Reply larger than %1 bytes").arg(t.maxBodyBytes);
    default:
        break;
    }
    if (!detail.isEmpty())
        return detail;
    return QString::fromUtf8(curl_easy_strerror(code));
}
} // namespace

struct HttpEngine::Private {
    std::mutex queueLock;
    CURLM *multi = nullptr; // set under queueLock once libcurl is ready
    std::atomic<bool> ending{false}; // read by the transfers' callbacks
    // The process is ending: the thread leaves its loop and says so.
    bool stopping = false;
    bool stopped = false;
    std::condition_variable stoppedChanged;
    std::thread thread;
    std::mutex joinLock;
    std::vector<std::shared_ptr<HttpTransfer>> incoming;
    std::unordered_map<CURL *, std::unique_ptr<Running>> running;

    CURL *setUp(Running &r)
    {
        HttpTransfer &t = *r.t;
        CURL *e = curl_easy_init();
        if (!e)
            return nullptr;
        curl_easy_setopt(e, CURLOPT_URL, t.url.constData());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r.errorBuffer);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A body that went to one server must not be replayed to another:
        // libcurl follows redirects only of requests without one; finish()
        // follows the others within their origin, from libcurl's own reading
        // of the redirect (its status and address).
        r.followsItself = t.bodyDevice || !t.body.isEmpty();
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followsItself ? 0L : 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocols(t.url));
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        // libcurl repeats a request that met a dead reused connection, and a
        // repeat of a create or a token refresh does harm: those get a
        // connection of their own, closed after the reply. Streamed uploads
        // (floop parts) keep their warmed-up connections for speed; a rewind of
        // their body is refused instead (onSeek), so they cannot go out twice.
        if (!t.bodyDevice) {
            curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        }
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        // A file download takes the bytes as sent: inflated on the way, a
        // small compressed answer could fill the disk.
        if (!t.sink)
            curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        // What the program has always announced; a caller's own header wins.
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Mozilla/5.0");
        // A redirect the engine follows runs on the chain's clock.
        const auto now = Clock::now();
        if (r.redirects == 0)
            r.begun = now;
        const auto spentMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.begun).count();
        r.ending = &ending;
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
        if (t.floorBytesPerSecond > 0) {
            // The engine's own clock ends it (stallCheck).
            r.started = r.begun;
            r.samples.emplace_back(now, 0);
            r.nextSample = now + stallSampleGap(t);
        } else {
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<long long>(1, t.totalTimeoutMs - spentMs)));
            // Idle: under one byte a second for the idle span (libcurl counts whole seconds).
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(std::max(1, (t.idleTimeoutMs + 999) / 1000)));
        }
        curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
        curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &r);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
        if (t.maxBodyBytes >= 0)
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(t.maxBodyBytes));

        for (const QByteArray &line : t.headerLines)
            r.headers = curl_slist_append(r.headers, line.constData());
        // libcurl would announce "Expect: 100-continue" for uploads and wait for it.
        r.headers = curl_slist_append(r.headers, "Expect:");

        const QByteArray &m = t.method;
        if (t.bodyDevice) {
            if (r.redirects == 0) {
                std::lock_guard<std::mutex> guard(t.lock);
                r.deviceStart = t.bodyDevice->pos();
            }
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, &r);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, &r);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.bodySize));
            if (m != "PUT")
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.constData());
        } else if (m == "GET" && t.body.isEmpty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (m == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.constData());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.body.size()));
            if (m != "POST")
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.constData());
            // Without a type of the caller's, libcurl would add a form type.
            bool typed = false;
            for (const QByteArray &line : t.headerLines)
                typed = typed || line.toLower().startsWith("content-type:");
            if (!typed)
                r.headers = curl_slist_append(r.headers, "Content-Type:");
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headers);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
        r.easy = e;
        return e;
    }

    // Marks a long transfer stalled or overdue; returns how long until it
    // next needs a look.
    static Clock::duration stallCheck(Running &r, Clock::time_point now)
    {
        using std::chrono::milliseconds;
        const HttpTransfer &t = *r.t;
        qint64 size = 0;
        if (t.bodyDevice)
            size = t.bodySize;
        else if (!t.body.isEmpty())
            size = t.body.size();
        else if (r.announced >= 0)
            size = r.announced;
        else if (t.maxBodyBytes >= 0)
            size = t.maxBodyBytes;
        const auto deadline = r.started + milliseconds(t.totalTimeoutMs) + milliseconds(size * 1000 / t.floorBytesPerSecond);
        if (now >= deadline) {
            r.overdue = true;
            return Clock::duration::zero();
        }
        // Stalled: less than the floor moved in the last window. A drip that
        // sends a byte now and then, or a peer that takes a little, keeps no
        // transfer alive; a slow but steady link stays well above the floor.
        const milliseconds window(std::max(1, t.stallTimeoutMs));
        if (now >= r.nextSample) {
            const curl_off_t in = intake(r);
            r.samples.emplace_back(now, in);
            r.nextSample = now + stallSampleGap(t);
            while (r.samples.size() >= 2 && r.samples[1].first <= now - window)
                r.samples.pop_front();
            const auto [since, from] = r.samples.front();
            const qint64 floor = std::max<qint64>(1, t.stallFloorBytesPerSecond * window.count() / 1000);
            if (since <= now - window && in - from < floor) {
                r.stalled = true;
                r.stalledMoved = std::max<curl_off_t>(0, in - from);
                return Clock::duration::zero();
            }
        }
        return std::min(deadline, r.nextSample) - now;
    }

    static std::chrono::milliseconds stallSampleGap(const HttpTransfer &t)
    {
        return std::chrono::milliseconds(std::max(kMinStallSampleMs, t.stallTimeoutMs / kStallSamplesPerSpan));
    }

    void finish(CURL *e, CURLcode code)
    {
        auto it = running.find(e);
        if (it == running.end())
            return;
        std::unique_ptr<Running> r = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, e);
        HttpTransfer &t = *r->t;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &r->osErrno);
        QByteArray from, to;
        if (code == CURLE_OK && r->followsItself && isRedirect(status)) {
            char *url = nullptr;
            curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
            from = url ? QByteArray(url) : t.url;
            url = nullptr;
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &url);
            to = url ? QByteArray(url) : QByteArray();
        }
        curl_easy_cleanup(e);
        curl_slist_free_all(r->headers);
        // A redirect without an address libcurl could read is the reply.
        if (!to.isEmpty() && !t.cancelled) {
            if (!sameOrigin(QUrl::fromEncoded(from), QUrl::fromEncoded(to)))
                r->offOrigin = true;
            else if (r->redirects >= kMaxRedirects)
                r->tooManyRedirects = true;
            else if (follow(*r, status, to))
                return;
            code = CURLE_ABORTED_BY_CALLBACK;
        }
        t.status = int(status);
        t.ok = code == CURLE_OK && status > 0 && !t.cancelled;
        if (!t.ok) {
            t.errorString = t.cancelled ? QStringLiteral("Operation canceled") : readableError(code, *r);
            t.responseBody.clear();
        }
        post(r->t);
    }

    // Sends the request again to `to` (same origin) as the redirect's status
    // asks: 307 and 308 keep the method and body; 303, and 301 or 302 after a
    // POST, turn it into a GET without a body (as browsers do). False: it
    // could not be started.
    bool follow(const Running &done, long status, const QByteArray &to)
    {
        HttpTransfer &t = *done.t;
        const bool toGet = (status == 303 && t.method != "HEAD") || ((status == 301 || status == 302) && t.method == "POST");
        {
            std::lock_guard<std::mutex> guard(t.lock);
            if (t.cancelled)
                return false;
            if (toGet) {
                t.method = "GET";
                t.body.clear();
                t.bodyDevice = nullptr;
                t.bodySize = 0;
                t.headerLines.removeIf([](const QByteArray &line) {
                    const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
                    return name == "content-type" || name == "content-encoding" || name == "content-language"
                        || name == "content-location";
                });
            } else if (t.bodyDevice && !t.bodyDevice->seek(done.deviceStart)) {
                return false;
            }
        }
        t.url = to;
        t.headers.clear();
        t.responseBody.clear();
        auto next = std::make_unique<Running>();
        next->t = done.t;
        next->begun = done.begun;
        next->redirects = done.redirects + 1;
        next->deviceStart = done.deviceStart;
        CURL *e = setUp(*next);
        if (!e)
            return false;
        running.emplace(e, std::move(next));
        curl_multi_add_handle(multi, e);
        return true;
    }

    static void post(const std::shared_ptr<HttpTransfer> &t)
    {
        std::lock_guard<std::mutex> guard(t->lock);
        if (t->waiter && t->onEnd)
            QMetaObject::invokeMethod(t->waiter, t->onEnd, Qt::QueuedConnection);
    }

    // Loading and setting up libcurl happens here, off the caller's thread;
    // transfers started meanwhile wait in `incoming`.
    void run()
    {
        if (!isStopping()) {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            // Exit handlers run last registered first: this one now comes
            // before those the TLS library just registered, for a process
            // that ends without its application object going first.
            std::atexit(&HttpEngine::stopForExit);
            CURLM *m = curl_multi_init();
            std::lock_guard<std::mutex> guard(queueLock);
            multi = m;
        }
        for (;;) {
            std::vector<std::shared_ptr<HttpTransfer>> added;
            {
                std::lock_guard<std::mutex> guard(queueLock);
                if (stopping)
                    break;
                added.swap(incoming);
            }
            for (auto &t : added) {
                auto r = std::make_unique<Running>();
                r->t = t;
                CURL *e = setUp(*r);
                if (!e) {
                    t->errorString = QStringLiteral("Could not start the request");
                    post(t);
                    continue;
                }
                running.emplace(e, std::move(r));
                curl_multi_add_handle(multi, e);
            }
            std::vector<CURL *> stopped;
            for (auto &[e, r] : running)
                if (r->t->cancelled)
                    stopped.push_back(e);
            for (CURL *e : stopped)
                finish(e, CURLE_ABORTED_BY_CALLBACK);

            int stillRunning = 0;
            curl_multi_perform(multi, &stillRunning);
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE)
                    finish(msg->easy_handle, msg->data.result);
            }
            auto wait = Clock::duration(std::chrono::milliseconds(kPollMs));
            const auto now = Clock::now();
            stopped.clear();
            for (auto &[e, r] : running) {
                if (r->t->floorBytesPerSecond <= 0)
                    continue;
                wait = std::min(wait, stallCheck(*r, now));
                if (r->stalled || r->overdue)
                    stopped.push_back(e);
            }
            for (CURL *e : stopped)
                finish(e, CURLE_OPERATION_TIMEDOUT);
            if (!stopped.empty())
                continue;
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            curl_multi_poll(multi, nullptr, 0, int(std::max<long long>(1, waitMs)), nullptr);
        }
        // Transfers still running are left as they are: the process is going.
        std::lock_guard<std::mutex> guard(queueLock);
        stopped = true;
        stoppedChanged.notify_all();
    }

    bool isStopping()
    {
        std::lock_guard<std::mutex> guard(queueLock);
        return stopping;
    }

    // libcurl and the TLS library it loads are torn down by handlers that run
    // as the process exits; the thread must be out of them by then, or a
    // transfer (or libcurl's own start) running meanwhile crashes the exit.
    // So the wait has no cap: it is short, as every transfer's callbacks now
    // abort it, and what remains inside libcurl is bounded work (loading the
    // library and the certificate store on a busy machine can take seconds,
    // which is why a capped wait crashed). Leaving through _exit instead
    // would skip the handlers that write the program's own state.
    void stop()
    {
        {
            std::unique_lock<std::mutex> guard(queueLock);
            if (!stopped) {
                stopping = true;
                ending = true;
                if (multi)
                    curl_multi_wakeup(multi);
                stoppedChanged.wait(guard, [this] { return stopped; });
            }
        }
        // The thread's own exit frees what the libraries keep per thread (the
        // TLS library's error state); once the process's exit handlers have
        // torn the libraries down, that would be lost. It is out of its loop,
        // so this is short.
        std::lock_guard<std::mutex> guard(joinLock);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }
};

namespace {
HttpEngine *s_engine = nullptr;
} // namespace

void HttpEngine::stopForExit()
{
    if (s_engine)
        s_engine->d->stop();
}

HttpEngine &HttpEngine::instance()
{
    // Never destroyed: its thread runs for the life of the process.
    static HttpEngine *engine = new HttpEngine();
    return *engine;
}

HttpEngine::HttpEngine() : d(new Private)
{
    s_engine = this;
    // Before the exit handlers of the libraries: when the application object
    // goes, or else at exit (registered again once libcurl has loaded its
    // libraries, which register their own).
    qAddPostRoutine(&HttpEngine::stopForExit);
    std::atexit(&HttpEngine::stopForExit);
    d->thread = std::thread([p = d] { p->run(); });
}

void HttpEngine::wake()
{
    CURLM *m = nullptr;
    {
        std::lock_guard<std::mutex> guard(d->queueLock);
        m = d->multi;
    }
    // Before libcurl is ready the thread has not looked at the queue yet.
    if (m)
        curl_multi_wakeup(m);
}

void HttpEngine::start(const std::shared_ptr<HttpTransfer> &t)
{
    {
        std::lock_guard<std::mutex> guard(d->queueLock);
        d->incoming.push_back(t);
    }
    wake();
}

void HttpEngine::cancel(const std::shared_ptr<HttpTransfer> &t)
{
    {
        std::lock_guard<std::mutex> guard(t->lock);
        t->cancelled = true;
    }
    wake();
}
