// Upload throughput: the product's floop post (create, parts streamed from one
// file, complete) in a process of its own (fg_upload_driver) against one curl
// process making the same post: the same create request and body, the same
// 10 MiB parts with 6 parallel transfers, the same complete request and body,
// all to one loopback receiver that answers both alike and discards the part
// bytes. curl cannot hold the complete back until the parts are in (it runs
// every transfer of one command line in parallel), so its complete may overlap
// the last parts; that favours curl. A third run, curl sending the parts
// alone, is printed for reference with no goal. So is each side's start-up:
// the same process making one small request to the receiver and exiting, to
// show how much of each post's wall time is the process's fixed cost rather
// than the upload. A sixth run is the running program's post: the same
// driver with its process and HTTP library up first, timing the post alone
// inside (wall and CPU), against curl's post less curl's start-up; it is
// judged by the same goals as the fresh process. Each round runs all six, the order alternating, each
// pinned to the same cores; a round where any fails is run again, never
// counted. Prints the medians of wall time, CPU time and peak memory of each
// and the ratios, first as fast as loopback goes, then with every connection
// throttled as behind a slow uplink. The machine's load is printed with each
// case. Exits non-zero when a goal is not met: throughput and CPU, both for
// the fresh process and the running program, in both cases.
//
// FG_BENCH_UPLOAD_MB="100,1000" picks the sizes of the fast case,
// FG_BENCH_UPLOAD_THROTTLED_MB (100) and FG_BENCH_UPLOAD_RATE (bytes a second
// per connection, 2000000) the throttled one, FG_BENCH_ROUNDS (5) the rounds,
// FG_BENCH_CPUS ("2,3") the cores all sides run on.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr qint64 kChunk = 10LL * 1024 * 1024;
constexpr int kParallel = 6;
constexpr int kMaxReruns = 3;
// Goals: the product's throughput at least this share of curl's, its CPU at
// most this multiple.
constexpr double kThroughputGoal = 0.9;
constexpr double kCpuGoal = 1.2;

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    double peakMb = 0;
    // Page faults: on a virtual machine each costs far more than on bare metal.
    double faults = 0;
    bool ok = false;
};

double cpuOf(const rusage &u)
{
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Bytes [offset, offset + size) of the test video. Both sides' files are
// written by this in the same 1 MiB writes: how a file was written decides how
// the page cache holds it, and so what reading it back costs.
bool writeFile(const QString &path, qint64 offset, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (qint64 at = offset; at < offset + size; at += block.size()) {
        const qint64 n = std::min<qint64>(offset + size - at, block.size());
        for (qint64 i = 0; i < n; ++i)
            block[i] = char(((at + i) * 2654435761u) >> 24);
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// The same bytes as curl's part files of kChunk each.
QStringList writeParts(const QString &dir, qint64 size)
{
    QStringList parts;
    for (qint64 offset = 0; offset < size; offset += kChunk) {
        const QString path = QStringLiteral("%1/part%2").arg(dir).arg(parts.size(), 4, 10, QLatin1Char('0'));
        if (!writeFile(path, offset, std::min(kChunk, size - offset)))
            return {};
        parts << path;
    }
    return parts;
}

// Runs `args` pinned to `cpus` (taskset replaces itself with the program, so
// the usage is the program's own) with its output discarded.
Run runPinned(const QByteArray &cpus, std::vector<QByteArray> args)
{
    args.insert(args.begin(), {"taskset", "-c", cpus});
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        execvp("taskset", argv.data());
        _exit(127);
    }
    Run r;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.seconds = clock.nsecsElapsed() / 1e9;
        r.cpuSeconds = cpuOf(usage);
        r.peakMb = usage.ru_maxrss / 1024.0;
        r.faults = double(usage.ru_minflt + usage.ru_majflt);
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return r;
}

Run runProduct(const QByteArray &cpus, const QString &file)
{
    return runPinned(cpus, {FG_UPLOAD_DRIVER, file.toLocal8Bit()});
}

// The running program's post: wall and CPU time of the post alone, as the
// driver measured it after its start-up; peak memory from wait4.
Run runProductRunning(const QByteArray &cpus, const QByteArray &url, const QString &file, const QString &result)
{
    QFile::remove(result);
    Run r = runPinned(cpus, {FG_UPLOAD_DRIVER, "--running", url, file.toLocal8Bit(), result.toLocal8Bit()});
    QFile f(result);
    const QList<QByteArray> fields = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().split(' ') : QList<QByteArray>();
    if (fields.size() != 2) {
        r.ok = false;
        return r;
    }
    r.seconds = fields[0].toDouble();
    r.cpuSeconds = fields[1].toDouble();
    return r;
}

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

// The product's create and complete bodies as it sends them.
QByteArray createBody(qint64 size)
{
    return "{\"privacy\":\"unlisted\",\"video_size\":" + QByteArray::number(size) + "}";
}

QByteArray completeBody(int parts)
{
    QByteArray body = "[";
    for (int n = 1; n <= parts; ++n)
        body += (n > 1 ? "," : "") + QByteArray("{\"etag\":\"") + QByteArray::number(n) + "\",\"part_number\":"
            + QByteArray::number(n) + "}";
    return body + "]";
}

// The product's process started as for a post, fetching `url` once and exiting.
Run runProductStart(const QByteArray &cpus, const QByteArray &url)
{
    return runPinned(cpus, {FG_UPLOAD_DRIVER, "--start-only", url});
}

// One curl process fetching `url` once, with the headers it sends on the post.
Run runCurlStart(const QByteArray &cpus, const QByteArray &url)
{
    return runPinned(cpus, {"curl", "-s", "-S", "--no-progress-meter", "--fail", "-A", "Mozilla/5.0", "-H",
                            "Accept-Encoding: gzip, deflate", "-o", "/dev/null", url});
}

// One curl process: with `wholePost`, the create, the parts and the complete
// the product sends (the same methods, headers and bodies); else the parts
// alone.
Run runCurl(const QByteArray &cpus, const QStringList &parts, quint16 port, qint64 size, bool wholePost)
{
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port);
    // The product sends no "Expect: 100-continue"; neither does curl here.
    const std::vector<QByteArray> common = {"--fail", "-A", "Mozilla/5.0", "-H", "Accept-Encoding: gzip, deflate",
                                            "-H", "Expect:"};
    const std::vector<QByteArray> api = {"-H", "Content-Type: application/json", "-H", "Authorization: Bearer bench-token"};
    // --parallel-immediate: curl opens its connections at once, as the product
    // does, instead of holding the other transfers back until the first reply
    // shows whether they could share its connection.
    std::vector<QByteArray> args = {"curl", "-s", "-S", "--no-progress-meter", "--parallel", "--parallel-immediate",
                                    "--parallel-max", QByteArray::number(kParallel)};
    const auto add = [&args](const std::vector<QByteArray> &more) { args.insert(args.end(), more.begin(), more.end()); };
    if (wholePost) {
        add(common);
        add(api);
        add({"-X", "PUT", "--data-binary", createBody(size), "-o", "/dev/null", base + "/v3/floop", "--next"});
    }
    add(common);
    add({"-H", "Content-Type: application/octet-stream"});
    for (int i = 0; i < parts.size(); ++i)
        add({"-o", "/dev/null", "-T", parts[i].toLocal8Bit(), base + "/part/" + QByteArray::number(i + 1) + "?X-Sig=s"});
    if (wholePost) {
        add({"--next"});
        add(common);
        add(api);
        add({"--data-binary", completeBody(int(parts.size())), "-o", "/dev/null",
             base + "/v3/floop/bench/complete-upload"});
    }
    return runPinned(cpus, args);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

struct Receiver {
    QProcess process;
    quint16 port = 0;
    bool start(const QStringList &args)
    {
        process.start(QStringLiteral(FG_UPLOAD_RECEIVER), args);
        if (!process.waitForStarted() || !process.waitForReadyRead(5000))
            return false;
        port = quint16(process.readLine().trimmed().toUInt());
        return port != 0;
    }
    ~Receiver()
    {
        // The receiver this benchmark started.
        process.kill();
        process.waitForFinished();
    }
};

// One case: `rounds` counted rounds of both sides on one receiver. False when
// a side kept failing or missed a goal.
bool runCase(const char *title, const QStringList &receiverArgs, qint64 size, int rounds, const QByteArray &cpus,
             const QTemporaryDir &dir)
{
    Receiver receiver;
    if (!receiver.start(receiverArgs)) {
        fprintf(stderr, "receiver did not start\n");
        return false;
    }
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(receiver.port);
    qputenv("FG_PLATFORM_API_URL", base);
    qputenv("FG_AGENT_SERVER_URL", base);
    const QString file = dir.filePath(QStringLiteral("floop.mp4"));
    const QString partsDir = dir.filePath(QStringLiteral("parts"));
    QDir(partsDir).removeRecursively();
    QDir().mkpath(partsDir);
    const QStringList parts = writeParts(partsDir, size);
    if (!writeFile(file, 0, size) || parts.isEmpty()) {
        fprintf(stderr, "cannot write the test files\n");
        return false;
    }
    const QByteArray startUrl = base + "/";
    const QString result = dir.filePath(QStringLiteral("running.txt"));
    printf("%s: load before (/proc/loadavg): %s\n", title, loadAverage().constData());
    std::vector<Run> product, curl, curlParts, productStart, curlStart, running;
    int reruns = 0;
    while (int(product.size()) < rounds) {
        // Even rounds start with the product, odd ones end with it.
        const bool productFirst = product.size() % 2 == 0;
        Run p, c, cp, ps, cs, pr;
        if (productFirst) {
            pr = runProductRunning(cpus, startUrl, file, result);
            p = runProduct(cpus, file);
            c = runCurl(cpus, parts, receiver.port, size, true);
            cp = runCurl(cpus, parts, receiver.port, size, false);
            ps = runProductStart(cpus, startUrl);
            cs = runCurlStart(cpus, startUrl);
        } else {
            cs = runCurlStart(cpus, startUrl);
            ps = runProductStart(cpus, startUrl);
            cp = runCurl(cpus, parts, receiver.port, size, false);
            c = runCurl(cpus, parts, receiver.port, size, true);
            p = runProduct(cpus, file);
            pr = runProductRunning(cpus, startUrl, file, result);
        }
        if (!p.ok || !c.ok || !cp.ok || !ps.ok || !cs.ok || !pr.ok) {
            fprintf(stderr,
                    "  round %d failed (product %s, curl %s, curl parts only %s, product start-up %s, curl "
                    "start-up %s, running product %s): run again\n",
                    int(product.size()) + 1, p.ok ? "ok" : "FAILED", c.ok ? "ok" : "FAILED", cp.ok ? "ok" : "FAILED",
                    ps.ok ? "ok" : "FAILED", cs.ok ? "ok" : "FAILED", pr.ok ? "ok" : "FAILED");
            if (++reruns > kMaxReruns) {
                printf("%s: %lld MB: FAILED (%d broken rounds)\n", title, (long long)(size / 1000000), reruns);
                return false;
            }
            continue;
        }
        product.push_back(p);
        curl.push_back(c);
        curlParts.push_back(cp);
        productStart.push_back(ps);
        curlStart.push_back(cs);
        running.push_back(pr);
    }
    const auto medianOf = [](const std::vector<Run> &runs, double Run::*field) {
        std::vector<double> v;
        for (const Run &r : runs)
            v.push_back(r.*field);
        return median(v);
    };
    const double mb = size / 1e6;
    const double pWall = medianOf(product, &Run::seconds), cWall = medianOf(curl, &Run::seconds);
    const double pCpu = medianOf(product, &Run::cpuSeconds), cCpu = medianOf(curl, &Run::cpuSeconds);
    const double throughput = cWall / pWall, cpu = pCpu / cCpu;
    printf("%s: %.0f MB in %lld parts of 10 MiB, %d parallel, medians of %d alternated rounds, pinned to CPUs %s\n",
           title, mb, (long long)parts.size(), kParallel, rounds, cpus.constData());
    printf("  product: %.3f s, %.0f MB/s, CPU %.2f s, peak %.1f MB, %.0f page faults\n", pWall, mb / pWall, pCpu,
           medianOf(product, &Run::peakMb), medianOf(product, &Run::faults));
    printf("  curl:    %.3f s, %.0f MB/s, CPU %.2f s, peak %.1f MB, %.0f page faults (the same post: create, parts, "
           "complete)\n",
           cWall, mb / cWall, cCpu, medianOf(curl, &Run::peakMb), medianOf(curl, &Run::faults));
    const double cpWall = medianOf(curlParts, &Run::seconds), cpCpu = medianOf(curlParts, &Run::cpuSeconds);
    printf("  curl, parts only: %.3f s, %.0f MB/s, CPU %.2f s, peak %.1f MB (reference, no goal: product/curl "
           "throughput %.2fx, CPU %.2fx)\n",
           cpWall, mb / cpWall, cpCpu, medianOf(curlParts, &Run::peakMb), cpWall / pWall, pCpu / cpCpu);
    const double psWall = medianOf(productStart, &Run::seconds), csWall = medianOf(curlStart, &Run::seconds);
    printf("  start-up alone (start, one small request, exit): product %.3f s, CPU %.2f s, %.0f page faults; curl "
           "%.3f s, CPU %.2f s, %.0f page faults; product - curl: %.3f s (the post's: %.3f s)\n",
           psWall, medianOf(productStart, &Run::cpuSeconds), medianOf(productStart, &Run::faults), csWall,
           medianOf(curlStart, &Run::cpuSeconds), medianOf(curlStart, &Run::faults), psWall - csWall, pWall - cWall);
    // The running program against curl's post less curl's own start-up, each
    // round's difference: what the upload itself costs curl.
    std::vector<double> curlPostWall, curlPostCpu;
    for (size_t i = 0; i < curl.size(); ++i) {
        curlPostWall.push_back(std::max(1e-6, curl[i].seconds - curlStart[i].seconds));
        curlPostCpu.push_back(std::max(1e-6, curl[i].cpuSeconds - curlStart[i].cpuSeconds));
    }
    const double rWall = medianOf(running, &Run::seconds), rCpu = medianOf(running, &Run::cpuSeconds);
    const double cPostWall = median(curlPostWall), cPostCpu = median(curlPostCpu);
    const double runningThroughput = cPostWall / rWall, runningCpu = rCpu / cPostCpu;
    printf("  running program (process and HTTP library up, the post alone): %.3f s, %.0f MB/s, CPU %.2f s, peak "
           "%.1f MB; curl's post less its start-up: %.3f s, %.0f MB/s, CPU %.2f s\n",
           rWall, mb / rWall, rCpu, medianOf(running, &Run::peakMb), cPostWall, mb / cPostWall, cPostCpu);
    printf("  rounds (product/curl/curl parts only/running product wall s):");
    for (size_t i = 0; i < product.size(); ++i)
        printf(" %.2f/%.2f/%.2f/%.2f", product[i].seconds, curl[i].seconds, curlParts[i].seconds, running[i].seconds);
    printf("\n");
    const bool throughputMet = throughput >= kThroughputGoal;
    const bool cpuMet = cpu <= kCpuGoal;
    const bool runningThroughputMet = runningThroughput >= kThroughputGoal;
    const bool runningCpuMet = runningCpu <= kCpuGoal;
    printf("  throughput ratio product/curl: fresh process %.2fx (goal >= %.1fx: %s), running program %.2fx (%s)\n",
           throughput, kThroughputGoal, throughputMet ? "MET" : "NOT MET", runningThroughput,
           runningThroughputMet ? "MET" : "NOT MET");
    printf("  CPU ratio product/curl: fresh process %.2fx (goal <= %.1fx: %s), running program %.2fx (%s)\n", cpu,
           kCpuGoal, cpuMet ? "MET" : "NOT MET", runningCpu, runningCpuMet ? "MET" : "NOT MET");
    printf("  load after (/proc/loadavg): %s\n", loadAverage().constData());
    fflush(stdout);
    QDir(partsDir).removeRecursively();
    QFile::remove(file);
    return throughputMet && cpuMet && runningThroughputMet && runningCpuMet;
}

QList<qint64> sizesFrom(const char *variable, QList<qint64> fallback)
{
    QList<qint64> sizes;
    for (const QByteArray &mb : qgetenv(variable).split(','))
        if (mb.toLongLong() > 0)
            sizes << mb.toLongLong() * 1000 * 1000;
    return sizes.isEmpty() ? fallback : sizes;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QByteArray cpus = qEnvironmentVariableIsSet("FG_BENCH_CPUS") ? qgetenv("FG_BENCH_CPUS") : QByteArray("2,3");
    const int rounds = std::max(1, qEnvironmentVariableIntValue("FG_BENCH_ROUNDS") > 0
                                       ? qEnvironmentVariableIntValue("FG_BENCH_ROUNDS") : 5);
    const qint64 rate = qEnvironmentVariableIsSet("FG_BENCH_UPLOAD_RATE") ? qgetenv("FG_BENCH_UPLOAD_RATE").toLongLong()
                                                                          : 2000000;
    bool ok = true;
    for (const qint64 size : sizesFrom("FG_BENCH_UPLOAD_MB", {100LL * 1000 * 1000, 1000LL * 1000 * 1000}))
        ok = runCase("upload", {}, size, rounds, cpus, dir) && ok;
    const QString title = QStringLiteral("throttled upload (%1 bytes/s per connection)").arg(rate);
    for (const qint64 size : sizesFrom("FG_BENCH_UPLOAD_THROTTLED_MB", {100LL * 1000 * 1000}))
        ok = runCase(qPrintable(title), {QStringLiteral("--rate"), QString::number(rate)}, size,
                     std::min(rounds, 3), cpus, dir) && ok;
    return ok ? 0 : 1;
}
