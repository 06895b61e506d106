/*
 * Plays the upload service and the agent server on two fake HTTP servers, and points the endpoints
 * at them through environment variables. The handlers read the public fields when a request
 * arrives, so a test can change them between steps. createReply() hands out URLs on the same
 * server, which brings the part and thumbnail uploads back to the routes set here. The variables
 * belong to the whole process and the destructor unsets them, so only one instance should live at
 * a time.
 */
#include "FakeUploadPlatform.h"

#include "Endpoints.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {
// The constructor fills these by index, so their order matters.
const char *const kEnvironment[] = {"FG_PLATFORM_API_URL", "FG_PLATFORM_WEB_URL", "FG_AGENT_SERVER_URL"};
}

FakeUploadPlatform::FakeUploadPlatform()
{
    server.onHandler("PUT", QStringLiteral("/v3/floop"), [this](const FakeRequest &) {
        if (createStatus != 200)
            return FakeResponse::json(createStatus, QByteArray(R"({"error":"nope"})"));
        return FakeResponse::json(200, createReply());
    });
    server.onHandler("PUT", QStringLiteral("/upload/*"), [this](const FakeRequest &r) {
        lastPart = r.body;
        // A status set for the path wins over partStatus. From 400 up the reply has an error body
        // and no ETag; otherwise "/upload/3" answers "etag3", with the quotes as part of the
        // header's value.
        FakeResponse resp = FakeResponse::text(partStatusAt.value(r.path, partStatus), "");
        if (resp.status >= 400)
            resp.body = "<Error>AccessDenied</Error>";
        else if (etagHeaderName.value(r.path) == "two spellings")
            resp.headers << qMakePair(QByteArray("ETag"), QByteArray("\"etag1\""))
                         << qMakePair(QByteArray("etag"), QByteArray("\"other\""));
        else
            resp.headers.append({etagHeaderName.value(r.path, "ETag"),
                                 "\"etag" + r.path.section(QLatin1Char('/'), -1).toUtf8() + "\""});
        resp.delayMs = partDelayMs.value(r.path, 0);
        return resp;
    });
    server.on("PUT", QStringLiteral("/thumb"), FakeResponse::text(200, ""));
    // A handler, because on() would copy `complete` now and miss a later change to it.
    server.onHandler("POST", QStringLiteral("/v3/floop/*"), [this](const FakeRequest &) { return complete; });
    agent.on("POST", QStringLiteral("/clip/*"), FakeResponse::json(200, QByteArray("{}")));

    qputenv(kEnvironment[0], server.baseUrl().toUtf8());
    qputenv(kEnvironment[1], "https://web.example");
    qputenv(kEnvironment[2], agent.baseUrl().toUtf8());
    Endpoints::reload();
}

FakeUploadPlatform::~FakeUploadPlatform()
{
    for (const char *name : kEnvironment)
        qunsetenv(name);
    Endpoints::reload();
}

QString FakeUploadPlatform::url(const QString &path) const
{
    // `urlQuery` is given without its question mark: "a=1" turns "/upload/1" into "/upload/1?a=1".
    // Routes compare the path alone, so they still match.
    return server.baseUrl() + path + (urlQuery.isEmpty() ? QString() : QLatin1Char('?') + urlQuery);
}

QJsonObject FakeUploadPlatform::createReply() const
{
    QJsonArray urls;
    for (const Part &p : parts) {
        QJsonObject o;
        // An undefined number leaves the field out, while a null one is sent as JSON null.
        if (!p.number.isUndefined())
            o.insert(QStringLiteral("part_number"), p.number);
        // With no path, a null `rawUrl` leaves the field out, but an empty string that is not null
        // is sent.
        if (!p.path.isEmpty())
            o.insert(QStringLiteral("url"), url(p.path));
        else if (!p.rawUrl.isNull())
            o.insert(QStringLiteral("url"), p.rawUrl);
        urls.append(o);
    }
    QJsonObject video{{QStringLiteral("multipart_upload_urls"), urls}, {QStringLiteral("chunk_size"), chunkSize}};
    QJsonObject floop{{QStringLiteral("id"), floopId}, {QStringLiteral("video"), video}};
    if (thumbnail)
        floop.insert(QStringLiteral("thumbnail"), QJsonObject{{QStringLiteral("upload_url"), url(QStringLiteral("/thumb"))}});
    return QJsonObject{{QStringLiteral("floop"), floop}};
}
