/*
 * Uploads one video at a time to the platform: postFloop checks the file and starts the runPost
 * coroutine, which creates the floop, prepares a thumbnail, sends the parts in a few parallel
 * lanes and asks the platform to complete it. A step that fails sets the status text and then
 * clears the uploading flag; that order matters, because setIsUploading records the status as the
 * post's failure reason. The coroutines hold a QPointer to the uploader, since it may be deleted
 * while they wait. Outcomes stay readable by post ID in two bounded lists.
 */
#include "FloopUploader.h"

#include "Endpoints.h"
#include "FileRangeDevice.h"
#include "Http.h"
#include "Json.h"
#include "Log.h"
#include "Text.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace {
const QString kComponent = QStringLiteral("FloopUploader");

// One drawer for the whole process, atomic so that it can be set on one thread and loaded on
// another. While it is null, a post without its own picture goes up without a thumbnail.
std::atomic<FloopUploader::PlaceholderDrawer> s_placeholderDrawer{nullptr};

// Whole kilobytes, rounded down: 1536 gives "1" and 1023 gives "0".
QString kb(qint64 bytes) { return QString::number(bytes / 1024); }

// Presigned URLs carry their signature in the query; a log line keeps only the
// part before it. JSON may escape the slashes.
QString withoutUrlQueries(const QString &text)
{
    static const QRegularExpression url(QStringLiteral(R"((https?:(?:\\?/){2}[^"\s?]*)\?[^"\s]*)"));
    QString out = text;
    out.replace(url, QStringLiteral("\\1"));
    return out;
}

// The first `count` characters of a reply body as UTF-8 text (empty when it is
// not valid UTF-8), with presigned queries removed.
QString bodyPreview(const QByteArray &body, int count)
{
    // The count applies to the text after the queries are removed, so long signatures do not use
    // up the preview.
    return withoutUrlQueries(Text::decodeUtf8Strict(body).value_or(QString())).left(count);
}

// Only http and https addresses with a host are sent to.
std::optional<QUrl> fetchableUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

QNetworkRequest platformRequest(const QUrl &url, const QString &token, int timeoutMs)
{
    QNetworkRequest r = Http::request(url, timeoutMs);
    r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return r;
}

QByteArray createBody(const QString &privacy, qint64 size)
{
    QJsonObject o;
    o.insert(QStringLiteral("privacy"), privacy);
    o.insert(QStringLiteral("video_size"), size);
    return Json::compact(o);
}

// Keeps the order of the list it is given; uploadVideoParts has already sorted that by part
// number. One part gives [{"etag":"abc","part_number":1}].
QByteArray partsPayload(const QList<QPair<qint64, QString>> &parts)
{
    QJsonArray a;
    for (const auto &p : parts) {
        QJsonObject o;
        o.insert(QStringLiteral("part_number"), p.first);
        o.insert(QStringLiteral("etag"), p.second);
        a.append(o);
    }
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

// The platform's header spellings, tried in this order by exact name. The
// network layer joins repeated headers whose names differ only in case into one
// ("\"a\", \"b\""); then the first quoted value is the part's.
std::optional<QString> findETag(const HttpReply &reply)
{
    static const QByteArray names[] = {"Etag", "ETag", "etag", "ETAG"};
    for (const QByteArray &name : names) {
        for (const auto &h : reply.headers) {
            if (h.first != name)
                continue;
            QByteArray value = h.second;
            // For "a", "b" the closing quote is at index 2 and the rest starts with a comma, so
            // the value is cut to "a" with its quotes. A value that does not start with a quote
            // gives -1 and is kept whole.
            const qsizetype close = value.startsWith('"') ? value.indexOf('"', 1) : -1;
            if (close > 0 && value.mid(close + 1).trimmed().startsWith(','))
                value.truncate(close + 1);
            return QString::fromUtf8(value);
        }
    }
    return std::nullopt;
}

QString headerNames(const HttpReply &reply)
{
    QStringList names;
    for (const auto &h : reply.headers)
        names.append(QString::fromUtf8(h.first));
    return names.join(QStringLiteral(", "));
}

// A completed upload: an HTTP status below 400 and a JSON object that says
// success: {"success": true} when it has that member, else the word "success"
// (or "successful", "successfully") standing on its own, so "unsuccessful"
// fails. Any other text (a captive portal's "Login successful" page) is no
// answer of the platform's.
bool completionSucceeded(int status, const QString &text)
{
    // The status outranks the body: a 404 that carries {"success": true} is still a failure.
    if (status >= 400)
        return false;
    const auto o = Json::parseObject(text.toUtf8());
    if (!o)
        return false;
    if (const auto flag = Json::optBoolean(*o, QStringLiteral("success")))
        return *flag;
    // Only a letter directly before the word rules it out, so {"status":"success"} matches after
    // the quote. The match is case-sensitive.
    static const QRegularExpression word(QStringLiteral(R"((?<![A-Za-z])success)"));
    return word.match(text).hasMatch();
}

QString watchLink(const QString &floopId)
{
    return Endpoints::current().platformWeb + QStringLiteral("/watch/") + Text::pathSegment(floopId);
}

QString fileError(const QString &path)
{
    // An empty result means stat found the file. Read permission is tested later, when
    // uploadVideoParts opens it.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return {};
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Offset of a part counted from 1: with a chunk size of 5, part 3 starts at byte 10. Callers pass
// a number of at least 1 and a positive chunk size, so the result is not negative.
qint64 partStart(qint64 number, qint64 chunkSize)
{
    qint64 start = 0;
    // An offset too large for 64 bits becomes the maximum, which is never below a file's size, so
    // uploadVideoParts skips the part instead of using a wrapped offset.
    if (__builtin_mul_overflow(number - 1, chunkSize, &start))
        return std::numeric_limits<qint64>::max();
    return start;
}
} // namespace

// The parts of the create reply that the later steps need. A missing ID, video object, URL list or
// usable chunk size rejects the whole reply; a missing thumbnail address only means that step is
// left out.
struct FloopUploader::CreateReply {
    QString floopId;
    qint64 chunkSize = 0;
    QList<PartEntry> parts;
    std::optional<QString> thumbnailUrl;

    static std::optional<CreateReply> parse(const QByteArray &body)
    {
        const auto top = Json::parseObject(body);
        if (!top)
            return std::nullopt;
        const auto floop = Json::optObject(*top, QStringLiteral("floop"));
        if (!floop)
            return std::nullopt;
        const auto id = Json::optString(*floop, QStringLiteral("id"));
        const auto video = Json::optObject(*floop, QStringLiteral("video"));
        if (!id || !video)
            return std::nullopt;
        const auto urls = Json::optArray(*video, QStringLiteral("multipart_upload_urls"));
        const auto chunk = Json::optInteger(*video, QStringLiteral("chunk_size"));
        // A chunk size of zero or less cannot place any part in the file.
        if (!urls || !chunk || *chunk <= 0)
            return std::nullopt;
        CreateReply r;
        r.floopId = *id;
        r.chunkSize = *chunk;
        for (const QJsonValue &v : *urls) {
            // An element that is not an object turns into an empty one, so its number and address
            // are both absent. The entry is kept here, and uploadVideoParts skips it with a
            // warning.
            const QJsonObject o = v.toObject();
            r.parts.append({Json::optInteger(o, QStringLiteral("part_number")), Json::optString(o, QStringLiteral("url"))});
        }
        if (const auto thumb = Json::optObject(*floop, QStringLiteral("thumbnail")))
            r.thumbnailUrl = Json::optString(*thumb, QStringLiteral("upload_url"));
        return r;
    }
};

// Progress shared by the lanes of one post. Each lane holds it through a shared pointer, so it
// outlives the uploader if that is deleted while a part is still being sent.
struct FloopUploader::PartsState {
    struct Job {
        QUrl url;
        qint64 number = 0;
        qint64 start = 0;
        qint64 end = 0;
    };
    QList<Job> jobs; // in the reply's order
    // Index of the first job no lane has taken yet; sendPartsInTurn advances it as it claims one.
    qsizetype next = 0;
    int total = 0;
    int completed = 0;
    QList<QPair<qint64, QString>> etags; // in the order the parts finished
    std::optional<QString> failure;      // the last failing reply's message
};

FloopUploader::FloopUploader(QObject *parent) : FloopUploader(Timing{}, parent) {}

FloopUploader::FloopUploader(Timing timing, QObject *parent) : QObject(parent), m_timing(timing) {}

void FloopUploader::setUploadStatus(const QString &status)
{
    if (m_uploadStatus == status)
        return;
    m_uploadStatus = status;
    emit uploadStatusChanged();
}

// Starts or ends the running post for everyone watching. Ending it settles the outcome and clears
// the running ID before the signal goes out, so a slot can already read floopURLOfPost or
// failureOfPost, or start the next post. Callers do nothing more with the post after passing
// false, which keeps them from disturbing one that a slot has just started.
void FloopUploader::setIsUploading(bool uploading)
{
    if (m_isUploading == uploading)
        return;
    m_isUploading = uploading;
    // Every way a post ends passes here.
    if (!uploading) {
        // A post succeeded exactly when setFloopURL stored a link under its ID. Every other ending
        // counts as a failure, with the status text at this moment as its reason.
        if (m_runningPostId != 0 && m_floopURLPostId != m_runningPostId) {
            const QString reason = m_uploadStatus.isEmpty() ? QStringLiteral("Upload failed") : m_uploadStatus;
            m_failedPosts.append(qMakePair(m_runningPostId, reason));
            while (m_failedPosts.size() > rememberedLinks)
                m_failedPosts.removeFirst();
            m_lastFailure = reason;
        }
        m_runningPostId = 0;
    }
    emit isUploadingChanged();
}

void FloopUploader::setLogs(const QStringList &logs)
{
    if (m_logs == logs)
        return;
    m_logs = logs;
    emit logsChanged();
}

void FloopUploader::setProgress(double progress)
{
    if (m_progress == progress)
        return;
    m_progress = progress;
    emit progressChanged();
}

// Publishes the link, or clears it with nullopt. To count for a post it must be called before
// setIsUploading(false), which resets the running ID and would by then have recorded a failure.
void FloopUploader::setFloopURL(const std::optional<QString> &url)
{
    // A link published while a post runs is that post's.
    m_floopURLPostId = url ? m_runningPostId : 0;
    // Recorded before the equality test below, so the post gets its entry even when the shown link
    // does not change. The oldest entries go first once the list is over its limit.
    if (url && m_runningPostId != 0) {
        m_postedLinks.append(qMakePair(m_runningPostId, *url));
        while (m_postedLinks.size() > rememberedLinks)
            m_postedLinks.removeFirst();
    }
    if (m_floopURL == url)
        return;
    m_floopURL = url;
    emit floopURLChanged();
}

// Gives no link while the post still runs, even if one is already published, so an answer means
// the post is over. Nullopt can also mean that it failed, that the ID is unknown or that its entry
// has been dropped from the list.
std::optional<QString> FloopUploader::floopURLOfPost(quint64 postId) const
{
    if (postId == 0 || postId == m_runningPostId)
        return std::nullopt;
    for (const auto &entry : m_postedLinks) {
        if (entry.first == postId)
            return entry.second;
    }
    return std::nullopt;
}

// The counterpart of floopURLOfPost for posts that ended without a link. Nullopt does not prove
// success: the post may still be running or its entry may have been dropped.
std::optional<QString> FloopUploader::failureOfPost(quint64 postId) const
{
    if (postId == 0 || postId == m_runningPostId)
        return std::nullopt;
    for (const auto &entry : m_failedPosts) {
        if (entry.first == postId)
            return entry.second;
    }
    return std::nullopt;
}

// Turns a create status outside 200 to 299 into text for the user. 401 and 403 have their own
// wording and 500 upwards blames the server; anything else, such as 422, gives "Bad API response
// (HTTP 422)".
QString FloopUploader::createRefusedStatus(int httpStatus)
{
    const QString code = QStringLiteral(" (HTTP ") + QString::number(httpStatus) + QLatin1Char(')');
    if (httpStatus == 401)
        return QStringLiteral("Session expired") + code + QStringLiteral(": sign in again");
    if (httpStatus == 403)
        return QStringLiteral("Refused by the platform") + code;
    if (httpStatus >= 500)
        return QStringLiteral("Server fault") + code;
    return QStringLiteral("Bad API response") + code;
}

QString FloopUploader::apiBase() { return Endpoints::current().platformApi + QStringLiteral("/v3"); }

void FloopUploader::log(const QString &message)
{
    Log::line(kComponent, message);
    // The list and its signal belong to the uploader's own thread. A call from another thread is
    // queued to it, and Qt drops the queued call if the uploader is destroyed first.
    if (QThread::currentThread() == thread())
        appendLog(message);
    else
        QMetaObject::invokeMethod(this, [this, message] { appendLog(message); }, Qt::QueuedConnection);
}

void FloopUploader::appendLog(const QString &message)
{
    m_logs.append(message);
    while (m_logs.size() > maxLogLines)
        m_logs.removeFirst();
    emit logsChanged();
}

// Takes effect for posts that reach their thumbnail step afterwards. The function runs on a thread
// pool thread, so it must not rely on being on the interface thread.
void FloopUploader::setPlaceholderDrawer(PlaceholderDrawer drawer)
{
    s_placeholderDrawer.store(drawer);
}

// Returns 0 when another post is running, otherwise a new ID. A returned ID does not mean success:
// if the file cannot be found, the post has already ended and its signals have been sent before
// the caller sees the ID, so the caller should then ask failureOfPost.
quint64 FloopUploader::postFloop(const QString &videoPath, const QString &password, const QString &username,
                                 const QString &privacy)
{
    Q_UNUSED(username);
    if (m_isUploading)
        return 0;
    const quint64 postId = ++m_lastPostId;
    m_runningPostId = postId;
    m_lastFailure.reset();
    // The link and outcome shown are this post's from now on, never an earlier one's.
    setFloopURL(std::nullopt);
    // Must come after the running ID is set and before the file check. setIsUploading(false) does
    // nothing when the flag is already false, so a failure found earlier would go unrecorded and
    // leave the running ID set.
    setIsUploading(true);
    setProgress(0.0);
    log(QStringLiteral("=== Starting Floop Upload ==="));
    const QString error = fileError(videoPath);
    if (!error.isEmpty()) {
        log(QStringLiteral("ERROR: Can't read file: ") + error);
        // The poster's preparing text would otherwise stay up after the post ended.
        setUploadStatus(QStringLiteral("Upload failed"));
        setIsUploading(false);
        return postId;
    }
    const qint64 size = QFileInfo(videoPath).size();
    log(QStringLiteral("Video file: ") + kb(size) + QStringLiteral("KB"));
    log(QStringLiteral("Step 1/4: Creating floop..."));
    setUploadStatus(QStringLiteral("Creating floop..."));

    const QString base = apiBase();
    log(QStringLiteral("PUT ") + Log::safeUrl(QUrl(base + QStringLiteral("/floop"))));
    log(QStringLiteral("Auth: Bearer ") + Log::secretPrefix(password));
    log(QStringLiteral("Body: privacy=") + privacy + QStringLiteral(", video_size=") + QString::number(size));
    // The task is dropped on purpose: a QCoro task starts at once and runs on without its handle.
    // Control comes back here at its first wait, with the create request under way.
    runPost(videoPath, password, createBody(privacy, size));
    return postId;
}

// Drives the steps in order. The arguments are taken by value because the coroutine outlives the
// call that started it, and references would dangle after the first wait.
QCoro::Task<> FloopUploader::runPost(QString videoPath, QString token, QByteArray body)
{
    QPointer<FloopUploader> self(this);
    const QUrl url(apiBase() + QLatin1String("/floop"));
    QCoro::Task<HttpReply> sending = Http::send(platformRequest(url, token, m_timing.requestTimeoutMs), "PUT", body);
    const HttpReply reply = co_await sending;
    if (!self)
        co_return;
    // No HTTP answer at all, such as a timeout or a failed connection; there is no status to
    // judge.
    if (!reply.hasResponse) {
        log(QLatin1String("ERROR: Create failed: ") + reply.errorString);
        setUploadStatus(QLatin1String("Create failed"));
        setIsUploading(false);
        co_return;
    }
    log(QLatin1String("Response: HTTP ") + QString::number(reply.status));
    if (reply.status < 200 || reply.status > 299) {
        log(QLatin1String("Body: ") + bodyPreview(reply.body, 500));
        log(QLatin1String("ERROR: HTTP ") + QString::number(reply.status));
        setUploadStatus(createRefusedStatus(reply.status));
        setIsUploading(false);
        co_return;
    }
    if (reply.body.isEmpty()) {
        log(QLatin1String("ERROR: No response data"));
        // The post is over: "Creating floop..." must not stay up as if it still ran.
        setUploadStatus(QLatin1String("Bad API response"));
        setIsUploading(false);
        co_return;
    }
    log(QLatin1String("Body: ") + bodyPreview(reply.body, 500));
    const std::optional<CreateReply> created = CreateReply::parse(reply.body);
    if (!created) {
        log(QLatin1String("ERROR: Unexpected response format"));
        setUploadStatus(QLatin1String("Bad API response"));
        setIsUploading(false);
        co_return;
    }
    log(QLatin1String("Floop ID: ") + created->floopId);
    log(QLatin1String("Parts: ") + QString::number(created->parts.size()) + QLatin1String(", chunk size: ")
        + kb(created->chunkSize) + QLatin1String("KB"));
    if (created->thumbnailUrl)
        log(QLatin1String("Thumbnail URL: present"));
    // Creating the floop is the first tenth of the bar. The parts then fill 0.1 to 0.8, the
    // finished upload shows 0.85, and 1.0 is left for a confirmed completion.
    setProgress(0.1);

    if (created->thumbnailUrl) {
        // Waits only for the picture to be ready; its upload runs beside the parts.
        QCoro::Task<> preparing = uploadThumbnail(*created->thumbnailUrl, created->floopId);
        co_await preparing;
        if (!self)
            co_return;
    }
    QCoro::Task<std::optional<QList<QPair<qint64, QString>>>> uploading = uploadVideoParts(
        videoPath, created->parts, created->chunkSize, created->floopId, token, int(created->parts.size()));
    const std::optional<QList<QPair<qint64, QString>>> etags = co_await uploading;
    // Without a list the post has already been ended by uploadVideoParts, or the uploader is gone,
    // so there is nothing to report here.
    if (!self || !etags)
        co_return;
    QCoro::Task<> completing = completeUpload(created->floopId, *etags, token);
    co_await completing;
}

// Gets a JPEG ready and starts sending it. Whatever goes wrong here is only logged and the post
// carries on without a thumbnail.
QCoro::Task<> FloopUploader::uploadThumbnail(QString urlString, QString floopId)
{
    Q_UNUSED(floopId);
    QPointer<FloopUploader> self(this);
    log(QLatin1String("Step 2/4: Uploading thumbnail (JPEG)..."));
    // Copied before the first wait, so a picture set later for another post cannot get into this
    // one.
    std::optional<QByteArray> jpeg = m_photoThumbnailData;
    const PlaceholderDrawer drawer = s_placeholderDrawer.load();
    if (!jpeg && drawer) {
        // Drawn on the thread pool, so the uploader's thread keeps handling events meanwhile.
        QFuture<std::optional<QByteArray>> drawing = QtConcurrent::run(drawer);
        jpeg = co_await drawing;
        if (!self)
            co_return;
    }
    if (!jpeg) {
        log(QLatin1String("WARNING: Thumbnail creation failed, skipping"));
        co_return;
    }
    const std::optional<QUrl> url = fetchableUrl(urlString);
    if (!url) {
        log(QLatin1String("WARNING: Invalid thumbnail URL, skipping"));
        co_return;
    }
    log(QLatin1String("Thumbnail size: ") + kb(jpeg->size()) + QLatin1String("KB"));
    sendThumbnail(*url, *jpeg); // not awaited: nothing later depends on it
}

// Reports to the log alone. It may finish after its post has ended and another has begun, so it
// must not touch the status, the progress or the uploading flag.
QCoro::Task<> FloopUploader::sendThumbnail(QUrl url, QByteArray jpeg)
{
    QPointer<FloopUploader> self(this);
    QNetworkRequest request = Http::request(url, m_timing.requestTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("image/jpeg"));
    QCoro::Task<HttpReply> sending = Http::send(request, "PUT", jpeg);
    const HttpReply reply = co_await sending;
    if (!self)
        co_return;
    if (reply.hasResponse) {
        log(QLatin1String("Thumbnail upload: HTTP ") + QString::number(reply.status));
        log(QLatin1String("Thumbnail uploaded (JPEG)"));
    } else {
        log(QLatin1String("Thumbnail upload error: ") + withoutUrlQueries(reply.errorString));
    }
}

// Plans the byte range of each part, sends them through the lanes and returns the part numbers
// with their ETags. When it returns nullopt it has already set the status and ended the post,
// unless the uploader was deleted.
QCoro::Task<std::optional<QList<QPair<qint64, QString>>>> FloopUploader::uploadVideoParts(
    QString videoPath, QList<PartEntry> parts, qint64 chunkSize, QString floopId, QString token, int totalParts)
{
    Q_UNUSED(floopId);
    Q_UNUSED(token);
    QPointer<FloopUploader> self(this);
    const QString total = QString::number(totalParts);
    log(QLatin1String("Step 3/4: Uploading video (") + total + QLatin1String(" parts)..."));
    setUploadStatus(QLatin1String("Uploading video..."));

    // Each part is read from the file while it is sent; here only its size is needed.
    QFile file(videoPath);
    if (!file.open(QIODevice::ReadOnly)) {
        log(QLatin1String("ERROR: Can't read video file"));
        setUploadStatus(QLatin1String("Upload failed"));
        setIsUploading(false);
        co_return std::nullopt;
    }
    const qint64 fileSize = file.size();
    file.close();
    log(QLatin1String("Video data loaded: ") + kb(fileSize) + QLatin1String("KB"));

    auto state = std::make_shared<PartsState>();
    state->total = totalParts;
    for (const PartEntry &entry : parts) {
        const std::optional<QUrl> url = entry.url ? fetchableUrl(*entry.url) : std::nullopt;
        // Numbers count from 1: a lower one would point before the file's start.
        if (!entry.number || *entry.number < 1 || !url) {
            log(QLatin1String("WARNING: Invalid part data, skipping"));
            continue;
        }
        const qint64 n = *entry.number;
        const qint64 start = partStart(n, chunkSize);
        // Drops parts that would hold no bytes: with a file of 10 bytes and a chunk size of 5,
        // part 3 starts at 10 and is skipped.
        if (start >= fileSize) {
            log(QLatin1String("WARNING: Part ") + QString::number(n) + QLatin1String(" start ")
                + QString::number(start) + QLatin1String(" beyond file size ") + QString::number(fileSize));
            continue;
        }
        // The last part is cut at the end of the file: with 12 bytes and a chunk size of 5, part 3
        // runs from 10 to 12. Comparing with the remaining bytes avoids adding a huge chunk size
        // to the start, which could overflow.
        const qint64 end = chunkSize > fileSize - start ? fileSize : start + chunkSize;
        log(QLatin1String("Part ") + QString::number(n) + QLatin1Char('/') + total + QLatin1String(": ")
            + kb(end - start) + QLatin1String("KB [bytes ") + QString::number(start) + QLatin1Char('-')
            + QString::number(end) + QLatin1Char(']'));
        state->jobs.append({*url, n, start, end});
    }
    // A few parts at a time, each opening its file only when it starts: a big
    // floop neither holds one open file per part nor queues them all at once.
    std::vector<QCoro::Task<>> lanes;
    // No more lanes than jobs, so a short video does not start idle ones. Each lane begins sending
    // as soon as it is created, before the loop that waits for them.
    const qsizetype laneCount = std::min<qsizetype>(maxPartsInFlight, state->jobs.size());
    for (qsizetype i = 0; i < laneCount; ++i)
        lanes.push_back(sendPartsInTurn(videoPath, state));
    // Every lane is awaited even after a part has failed, since the others go on with the
    // remaining jobs. Only then are the failure and the ETags final.
    for (const QCoro::Task<> &lane : lanes)
        co_await lane;
    if (!self)
        co_return std::nullopt;

    if (state->failure) {
        log(QLatin1String("ERROR: Upload failed: ") + *state->failure);
        setUploadStatus(QLatin1String("Upload failed"));
        setIsUploading(false);
        co_return std::nullopt;
    }
    log(QLatin1String("All ") + QString::number(state->etags.size()) + QLatin1String(" parts uploaded successfully"));
    setProgress(0.85);
    // Parts finish in whatever order the network allows, say 2, 1, 3; the completion request lists
    // them by ascending number.
    std::stable_sort(state->etags.begin(), state->etags.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    co_return state->etags;
}

// One lane: takes the next free job, sends it, and repeats until none are left or the uploader is
// gone. A failed part does not stop it, because sendPart notes the failure in the shared state.
QCoro::Task<> FloopUploader::sendPartsInTurn(QString videoPath, std::shared_ptr<PartsState> state)
{
    QPointer<FloopUploader> self(this);
    while (self && state->next < state->jobs.size()) {
        // The job is claimed before the wait. With no suspension between the test and the
        // increment, two lanes cannot take the same one.
        const PartsState::Job job = state->jobs.at(state->next++);
        QCoro::Task<> sending = sendPart(job.url, job.number, videoPath, job.start, job.end, state);
        co_await sending;
    }
}

// Sends the bytes from start up to but not including end. The outcome goes into the shared state:
// an ETag on success, or a failure message that makes uploadVideoParts end the whole post.
QCoro::Task<> FloopUploader::sendPart(QUrl url, qint64 number, QString videoPath, qint64 start, qint64 end,
                                      std::shared_ptr<PartsState> state)
{
    QPointer<FloopUploader> self(this);
    const QString n = QString::number(number);
    // Lives in the coroutine's frame, so it stays valid while the request reads from it during the
    // wait below.
    FileRangeDevice device(videoPath, start, end - start);
    if (!device.open(QIODevice::ReadOnly)) {
        state->failure = QLatin1String("Part ") + n + QLatin1String(": Can't read video file");
        log(QLatin1String("ERROR Part ") + n + QLatin1String(": Can't read video file"));
        co_return;
    }
    // A slow uplink shared by the parts in flight takes long over a part: it
    // fails on a stall, and within a bound that grows with the part's size.
    Http::LongTransfer timing;
    timing.stallMs = m_timing.partStallMs;
    timing.baseMs = m_timing.requestTimeoutMs;
    QNetworkRequest request = Http::longRequest(url, timing);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    // Must equal the length of the range the device was given above.
    request.setHeader(QNetworkRequest::ContentLengthHeader, end - start);
    QCoro::Task<HttpReply> sending = Http::sendDevice(request, "PUT", &device);
    const HttpReply reply = co_await sending;
    if (!self)
        co_return;
    if (!reply.hasResponse) {
        // Some transport errors quote the address, signature included.
        const QString reason = withoutUrlQueries(reply.errorString);
        state->failure = QLatin1String("Part ") + n + QLatin1String(": ") + reason;
        log(QLatin1String("ERROR Part ") + n + QLatin1String(": ") + reason);
        co_return;
    }
    log(QLatin1String("Part ") + n + QLatin1String(": HTTP ") + QString::number(reply.status));
    if (reply.status >= 400) {
        log(QLatin1String("ERROR Part ") + n + QLatin1String(" body: ") + bodyPreview(reply.body, 200));
        state->failure = QLatin1String("Part ") + n + QLatin1String(": HTTP ") + QString::number(reply.status);
        co_return;
    }
    // The completion request identifies each part by its ETag, so a part that was accepted without
    // one still counts as failed.
    const std::optional<QString> found = findETag(reply);
    if (!found) {
        log(QLatin1String("WARNING Part ") + n + QLatin1String(" no ETag. Headers: ") + headerNames(reply));
        state->failure = QLatin1String("Part ") + n + QLatin1String(": Missing ETag");
        co_return;
    }
    QString etag = *found;
    // The payload carries the bare value: "abc" with quotes becomes abc.
    etag.remove(QLatin1Char('"'));
    state->etags.append(qMakePair(number, etag));
    const int done = ++state->completed;
    log(QLatin1String("Part ") + n + QLatin1String(" OK. ETag: ") + etag.left(16) + QLatin1String("..."));
    // With 4 parts and 1 done this gives 0.25 * 0.7 + 0.1 = 0.275.
    setProgress(double(done) / state->total * 0.7 + 0.1);
    setUploadStatus(QLatin1String("Uploading: ") + QString::number(done) + QLatin1Char('/')
                    + QString::number(state->total) + QLatin1String(" parts"));
}

// Asks the platform to assemble the parts and decides the outcome of the post. An answer that
// completionSucceeded rejects publishes no link, so ending the post records it as failed.
QCoro::Task<> FloopUploader::completeUpload(QString floopId, QList<QPair<qint64, QString>> parts, QString token)
{
    QPointer<FloopUploader> self(this);
    log(QLatin1String("Step 4/4: Completing upload..."));
    setUploadStatus(QLatin1String("Completing upload..."));
    const QUrl url(apiBase() + QLatin1String("/floop/") + Text::pathSegment(floopId)
                   + QLatin1String("/complete-upload"));
    const QByteArray body = partsPayload(parts);
    log(QLatin1String("POST ") + Log::safeUrl(url));
    log(QLatin1String("Parts payload: ") + QString::fromUtf8(body).left(300));
    QCoro::Task<HttpReply> sending = Http::send(platformRequest(url, token, m_timing.requestTimeoutMs), "POST", body);
    const HttpReply reply = co_await sending;
    if (!self)
        co_return;
    if (!reply.hasResponse) {
        log(QLatin1String("ERROR: Complete failed: ") + reply.errorString);
        setUploadStatus(QLatin1String("Complete failed"));
        setIsUploading(false);
        co_return;
    }
    log(QLatin1String("Complete: HTTP ") + QString::number(reply.status));
    // A body that is not valid UTF-8 becomes empty text, which is no JSON object and so does not
    // count as success.
    const QString text = Text::decodeUtf8Strict(reply.body).value_or(QString());
    log(QLatin1String("Response: ") + withoutUrlQueries(text).left(300));
    if (completionSucceeded(reply.status, text)) {
        const QString link = watchLink(floopId);
        setProgress(1.0);
        setFloopURL(link);
        setUploadStatus(QLatin1String("Posted!"));
        log(QLatin1String("=== SUCCESS ==="));
        log(QLatin1String("Floop ") + floopId + QLatin1String(" posted as unlisted"));
        log(link);
        notifyNimboServer(floopId); // not awaited: the post is over either way
    } else {
        // The start of the platform's answer becomes the status and, through setIsUploading, the
        // recorded reason. It is cut by graphemes so that no visible character is split.
        setUploadStatus(QLatin1String("Response: ") + Text::graphemePrefix(text, 100));
    }
    setIsUploading(false);
}

// Tells the agent server about the new clip. The result is only logged, as the post has been
// settled by the time an answer arrives.
QCoro::Task<> FloopUploader::notifyNimboServer(QString clipId)
{
    QPointer<FloopUploader> self(this);
    const QUrl url(Endpoints::current().agentServer + QLatin1String("/clip/") + Text::pathSegment(clipId));
    // If the configured server gives no http or https address with a host, nothing is sent and
    // nothing is logged.
    if (!fetchableUrl(url.toString(QUrl::FullyEncoded)))
        co_return;
    QCoro::Task<HttpReply> sending = Http::send(Http::request(url, m_timing.notifyTimeoutMs), "POST", QByteArray());
    const HttpReply reply = co_await sending;
    if (!self)
        co_return;
    if (reply.hasResponse && reply.status == 200) {
        log(QLatin1String("Nimbo notified about clip ") + clipId);
        co_return;
    }
    // An HTTP status says more than the transport's text and replaces it. Only 200 counts as
    // success, so a 204 is logged as "HTTP 204".
    QString reason = reply.errorString.isEmpty() ? QString(QLatin1String("no response")) : reply.errorString;
    if (reply.hasResponse)
        reason = QLatin1String("HTTP ") + QString::number(reply.status);
    log(QLatin1String("Nimbo notify failed: ") + reason);
}

// Its meta-object in this object file, so a program that posts and links
// nothing else of this library does not pull in every class's.
#include "moc_FloopUploader.cpp"
