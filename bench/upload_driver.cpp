// The product's side of the upload benchmark as a process of its own, as the
// program posts: one floop post of the file named on the command line through
// FloopUploader, to the platform the environment names. Exits 0 when posted.
#include "Endpoints.h"
#include "FloopUploader.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: fg_upload_driver <video file>\n");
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
