// The product's side of the upload benchmark as a process of its own, as the
// program posts: one floop post of the file named on the command line through
// FloopUploader, to the platform the environment names. Exits 0 when posted.
//
// "--start-only <url>" starts up as for a post, fetches <url> once through the
// program's HTTP layer (which loads and sets up the HTTP library, as a post's
// first request does) and exits: the fixed cost of the process alone, 0 when
// the reply was a success.
//
// "--running <url> <video file> <result file>" is the running program's post:
// the process and the HTTP library are up first (one request to <url>), then
// the post is timed alone; its wall and CPU seconds go to <result file>.
#include "Endpoints.h"
#include "FloopUploader.h"
#include "Http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoro/QCoroTask>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

bool post(QCoreApplication &app, FloopUploader &uploader, const char *file)
{
    QObject::connect(&uploader, &FloopUploader::isUploadingChanged, &app, [&] {
        if (!uploader.isUploading())
            app.quit();
    });
    uploader.postFloop(QString::fromLocal8Bit(file), QStringLiteral("bench-token"), QString(),
                       QStringLiteral("unlisted"));
    if (uploader.isUploading())
        app.exec();
    if (uploader.uploadStatus() != QLatin1String("Posted!")) {
        fprintf(stderr, "upload ended with: %s\n", qPrintable(uploader.uploadStatus()));
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--start-only") == 0) {
        Endpoints::reload();
        FloopUploader uploader;
        const HttpReply reply = QCoro::waitFor(Http::get(Http::request(QUrl::fromEncoded(argv[2]))));
        return reply.isSuccess() ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "--running") == 0) {
        Endpoints::reload();
        FloopUploader uploader;
        if (!QCoro::waitFor(Http::get(Http::request(QUrl::fromEncoded(argv[2])))).isSuccess())
            return 1;
        QElapsedTimer clock;
        const double cpuBefore = cpuSeconds();
        clock.start();
        if (!post(app, uploader, argv[3]))
            return 1;
        const double wall = clock.nsecsElapsed() / 1e9;
        const double cpu = cpuSeconds() - cpuBefore;
        FILE *out = std::fopen(argv[4], "w");
        if (!out)
            return 1;
        std::fprintf(out, "%.6f %.6f\n", wall, cpu);
        return std::fclose(out) == 0 ? 0 : 1;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: fg_upload_driver <video file> | --start-only <url> | --running <url> <video file> "
                        "<result file>\n");
        return 2;
    }
    Endpoints::reload();
    FloopUploader uploader;
    return post(app, uploader, argv[1]) ? 0 : 1;
}
