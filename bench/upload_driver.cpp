// The product's side of the upload benchmark as a process of its own, as the
// program posts: one floop post of the file named on the command line through
// FloopUploader, to the platform the environment names. Exits 0 when posted.
//
// "--start-only <url>" starts up as for a post, fetches <url> once through the
// program's HTTP layer (which loads and sets up the HTTP library, as a post's
// first request does) and exits: the fixed cost of the process alone, 0 when
// the reply was a success.
#include "Endpoints.h"
#include "FloopUploader.h"
#include "Http.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--start-only") == 0) {
        Endpoints::reload();
        FloopUploader uploader;
        const HttpReply reply = QCoro::waitFor(Http::get(Http::request(QUrl::fromEncoded(argv[2]))));
        return reply.isSuccess() ? 0 : 1;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: fg_upload_driver <video file> | --start-only <url>\n");
        return 2;
    }
    Endpoints::reload();
    FloopUploader uploader;
    QObject::connect(&uploader, &FloopUploader::isUploadingChanged, &app, [&] {
        if (!uploader.isUploading())
            app.quit();
    });
    uploader.postFloop(QString::fromLocal8Bit(argv[1]), QStringLiteral("bench-token"), QString(),
                       QStringLiteral("unlisted"));
    if (uploader.isUploading())
        app.exec();
    if (uploader.uploadStatus() != QLatin1String("Posted!")) {
        fprintf(stderr, "upload ended with: %s\n", qPrintable(uploader.uploadStatus()));
        return 1;
    }
    return 0;
}
