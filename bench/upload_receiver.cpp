// A loopback stand-in for the platform and its part storage, for the upload
// benchmark: answers the create and complete calls, takes part uploads and
// throws their bytes away. Prints its port on the first line of output.
// "--rate N" reads each connection's part body at N bytes a second at most,
// as storage behind a slow uplink, with socket buffers of a real link's size.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr long long kChunk = 10LL * 1024 * 1024;
// The receive buffer of a throttled connection, and the largest read of one.
constexpr int kThrottledBufferBytes = 256 * 1024;
constexpr long long kThrottledReadBytes = 64 * 1024;
// Connections served at once; each side opens well under this many.
constexpr int kWorkers = 32;
int gPort = 0;
long long gRate = 0; // bytes a second per connection; 0: as fast as they come

using Clock = std::chrono::steady_clock;

// Waits until `done` bytes are due at the rate since `start`.
void pace(Clock::time_point start, long long done)
{
    if (gRate <= 0)
        return;
    const auto due = start + std::chrono::microseconds(done * 1000000 / gRate);
    const auto now = Clock::now();
    if (due > now)
        std::this_thread::sleep_for(due - now);
}

bool sendAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

std::string reply(int status, const std::string &body, const std::string &extra = {})
{
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found")
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra
        + "\r\n" + body;
}

long long headerNumber(const std::string &head, const char *name)
{
    std::string lower = head;
    for (char &c : lower)
        c = char(tolower(c));
    const size_t at = lower.find(name);
    return at == std::string::npos ? 0 : atoll(head.c_str() + at + strlen(name));
}

std::string createReply(long long size)
{
    const long long parts = size <= 0 ? 0 : (size + kChunk - 1) / kChunk;
    std::string urls;
    for (long long n = 1; n <= parts; ++n) {
        if (n > 1)
            urls += ",";
        urls += "{\"part_number\":" + std::to_string(n) + ",\"url\":\"http://127.0.0.1:" + std::to_string(gPort)
            + "/part/" + std::to_string(n) + "?X-Sig=s\"}";
    }
    return "{\"floop\":{\"id\":\"bench\",\"video\":{\"chunk_size\":" + std::to_string(kChunk)
        + ",\"multipart_upload_urls\":[" + urls + "]}}}";
}

void serve(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(1 << 20);
    std::string pending;
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buf.data(), size_t(n));
        }
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        long long left = headerNumber(head, "\ncontent-length:");
        std::string body;
        const bool keep = left < 1024 * 1024; // API bodies are kept, part bodies dropped
        const long long fromPending = std::min<long long>(left, (long long)pending.size());
        if (keep)
            body = pending.substr(0, size_t(fromPending));
        pending.erase(0, size_t(fromPending));
        left -= fromPending;
        const auto bodyStart = Clock::now();
        long long bodyRead = fromPending;
        const long long step = gRate > 0 && !keep ? kThrottledReadBytes : (long long)buf.size();
        while (left > 0) {
            if (!keep)
                pace(bodyStart, bodyRead);
            const ssize_t n = ::recv(fd, buf.data(), size_t(std::min<long long>(left, step)), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            if (keep)
                body.append(buf.data(), size_t(n));
            left -= n;
            bodyRead += n;
        }
        std::string out;
        if (head.rfind("PUT /v3/floop ", 0) == 0)
            out = reply(200, createReply(headerNumber(body, "\"video_size\":")));
        else if (head.rfind("PUT /part/", 0) == 0)
            out = reply(200, "", "ETag: \"" + head.substr(10, head.find_first_of(" ?", 10) - 10) + "\"\r\n");
        else if (head.rfind("POST /v3/floop/", 0) == 0)
            out = reply(200, "{\"success\":true}");
        else
            out = reply(200, "{}");
        if (!sendAll(fd, out)) {
            ::close(fd);
            return;
        }
    }
}
} // namespace

int main(int argc, char **argv)
{
    // Ends with the benchmark that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--rate") == 0)
            gRate = atoll(argv[i + 1]);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (gRate > 0) {
        // Accepted sockets inherit it: the sender meets the pace at once.
        const int size = kThrottledBufferBytes;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 64) != 0)
        return 1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    gPort = ntohs(a.sin_port);
    printf("%d\n", gPort);
    fflush(stdout);
    // Threads started up front, each taking the next connection: a thread
    // started per connection costs the client that opened it a wait it would
    // not meet at a real server, and more so the more connections it opens.
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([s] {
            for (;;) {
                const int c = ::accept(s, nullptr, nullptr);
                if (c >= 0)
                    serve(c);
            }
        });
    for (std::thread &w : workers)
        w.join();
}
