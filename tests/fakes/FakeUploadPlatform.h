#pragma once
#include "FakeHttpServer.h"

#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

// The video platform's four upload steps (create, part uploads, thumbnail,
// complete) on one fake server whose create reply points the presigned URLs
// back at itself, and the local agent server that hears of each posted floop.
// While it lives the endpoints point at both, with https://web.example as the
// platform's web site.
class FakeUploadPlatform {
public:
    struct Part {
        QJsonValue number;
        QString path;   // under the fake platform; empty: `rawUrl` is given as it is
        QString rawUrl;
    };

    FakeUploadPlatform();
    ~FakeUploadPlatform();
    FakeUploadPlatform(const FakeUploadPlatform &) = delete;
    FakeUploadPlatform &operator=(const FakeUploadPlatform &) = delete;

    FakeHttpServer server;
    FakeHttpServer agent;

    // What the create step answers.
    int createStatus = 200; // anything else is refused with a JSON error
    QString floopId = QStringLiteral("floop-1");
    qint64 chunkSize = 5242880;
    QList<Part> parts{{1, QStringLiteral("/upload/1"), {}}};
    bool thumbnail = true;
    QString urlQuery; // appended to every presigned URL, as a signature is

    // How part uploads answer: a status (per part path, else for all), a delay,
    // and the header naming the ETag ("two spellings": ETag and etag, the first
    // one right). A part answers the ETag "etag<N>" for /upload/<N>.
    int partStatus = 200;
    QMap<QString, int> partStatusAt;
    QMap<QString, int> partDelayMs;
    QMap<QString, QByteArray> etagHeaderName;
    QByteArray lastPart; // the body of the latest part upload

    FakeResponse complete = FakeResponse::json(200, QByteArray(R"({"success":true})"));

    QString url(const QString &path) const;
    QJsonObject createReply() const;
};
