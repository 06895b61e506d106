#pragma once
#include "Http.h"

#include <QAudioBuffer>
#include <QAudioFormat>
#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <QCoro/QCoroTask>

// Posts a finished MP4 as a floop (create, thumbnail, parts, complete, then a
// note to the local agent server) and assembles such an MP4 from a recorded
// audio file and one still picture. One instance is shared by every poster;
// only one post runs at a time. Each accepted post gets its own id, and a poster
// follows its post by that id, never by the shared state another post may own.
class FloopUploader : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString uploadStatus READ uploadStatus WRITE setUploadStatus NOTIFY uploadStatusChanged)
    Q_PROPERTY(bool isUploading READ isUploading WRITE setIsUploading NOTIFY isUploadingChanged)
    Q_PROPERTY(QStringList logs READ logs WRITE setLogs NOTIFY logsChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)

public:
    struct Timing {
        int requestTimeoutMs = 60000; // create, thumbnail, complete; a part's bound grows from it
        int partStallMs = 60000;      // a part during which nothing moved this long fails
        int notifyTimeoutMs = 5000;   // the agent server's /clip/<id>
    };
    // One recorded buffer and its time (microseconds from the start).
    struct TimedAudioBuffer {
        QAudioBuffer buffer;
        qint64 timeUs = 0;
    };

    static constexpr int maxLogLines = 50;
    // Parts sent at once, one connection each; a part's file opens when its turn comes.
    static constexpr int maxPartsInFlight = 6;
    static constexpr int videoWidth = 1080;
    static constexpr int videoHeight = 1920;
    static constexpr int audioSampleRate = 44100;
    static constexpr int audioChannels = 1;
    static constexpr qint64 audioBitRate = 128000;

    explicit FloopUploader(QObject *parent = nullptr);
    explicit FloopUploader(Timing timing, QObject *parent = nullptr);

    QString uploadStatus() const { return m_uploadStatus; }
    void setUploadStatus(const QString &status);
    bool isUploading() const { return m_isUploading; }
    void setIsUploading(bool uploading);
    QStringList logs() const { return m_logs; }
    void setLogs(const QStringList &logs);
    double progress() const { return m_progress; }
    void setProgress(double progress);
    std::optional<QString> floopURL() const { return m_floopURL; }
    void setFloopURL(const std::optional<QString> &url);

    // JPEG bytes the next post sends as its thumbnail; none: the placeholder.
    std::optional<QByteArray> photoThumbnailData() const { return m_photoThumbnailData; }
    void setPhotoThumbnailData(const std::optional<QByteArray> &jpeg) { m_photoThumbnailData = jpeg; }

    // One console line now; one entry of `logs` on the owner's thread (at once
    // when called there, else queued). Safe from any thread.
    void log(const QString &message);

    // The placeholder thumbnail: a loudspeaker glyph centred on black, 1080x1920,
    // JPEG at quality 90; none without a GUI application. Safe on any thread.
    static std::optional<QByteArray> createThumbnail();
    // What draws the placeholder for a post with no thumbnail of its own, on a
    // worker thread. The GUI program installs createThumbnail at start; where
    // none is installed (a process that posts without a GUI), such a post goes
    // without a thumbnail. Install it before the first post.
    using PlaceholderDrawer = std::optional<QByteArray> (*)();
    static void setPlaceholderDrawer(PlaceholderDrawer drawer);

    // Nothing uses it: there is no thumbnail-only video. Always false.
    bool createThumbnailVideo(const QString &outputPath);
    // Starts loading the media libraries the assembly needs on a worker, if
    // they are not loaded yet, and returns at once. A caller that will assemble
    // soon calls it first and prepares its picture meanwhile: the load (a
    // hundred shared objects, a tenth of a second on a quiet machine, several
    // times that on a busy one) then no longer holds up the assembly.
    static void prepareVideoAssembly();
    // Writes the MP4 of `audioAssetPath` and `photoFrame` (null: black) to
    // `outputPath`; without an audio file, false and nothing is written. The
    // buffers and format are not used. Blocks: never call it on the GUI thread.
    bool createVideoFromAudio(const QList<TimedAudioBuffer> &buffers, const std::optional<QAudioFormat> &format,
                              const QString &outputPath, const QImage &photoFrame,
                              const std::optional<QString> &audioAssetPath);
    // The same on the thread pool, awaited.
    QCoro::Task<bool> createVideoFromAudioInBackground(QString outputPath, QImage photoFrame, QString audioAssetPath);
    // The same without an uploader, for a worker: each log line goes to the
    // console at once and into `lines` (when given), for the caller to add to
    // an uploader's `logs` on that uploader's thread with appendLog().
    // `seams`, when given, are the sound frames (of 1024 samples) where its
    // pieces start, in place of where free threads happen to split it: the
    // output of one layout, reproduced.
    static bool muxToVideo(const QString &audioPath, const QString &outputPath, const QImage &photoFrame,
                           QStringList *lines, const QList<qint64> &seams = {});
    // One entry of `logs` without a console line. The owner's thread only.
    void appendLog(const QString &message);

    // Starts a post of the MP4 at `videoPath` with the access token `password`
    // and returns its id (counting up from 1); refused while a post runs, then
    // 0. `username` plays no part.
    quint64 postFloop(const QString &videoPath, const QString &password, const QString &username,
                      const QString &privacy);

    // The id of the post under way, 0 when none runs.
    quint64 runningPostId() const { return m_runningPostId; }
    bool isPostRunning(quint64 postId) const { return postId != 0 && postId == m_runningPostId; }
    // The id of the post that published `floopURL`; 0 when none did (an
    // earlier post's link stays up until a later post publishes its own).
    quint64 floopURLPostId() const { return m_floopURLPostId; }
    // The link the post `postId` published; none while it runs, when it ended
    // without one, or when it is too old to be remembered.
    std::optional<QString> floopURLOfPost(quint64 postId) const;
    // Why the post `postId` ended without a link (the status line it ended
    // on); none while it runs, when it published a link, or when it is too old
    // to be remembered.
    std::optional<QString> failureOfPost(quint64 postId) const;
    // The status line of the latest post when it ended without a link; none
    // once another post starts.
    std::optional<QString> lastFailure() const { return m_lastFailure; }

    // "/v3" under the platform API.
    static QString apiBase();
    // The status of a create the platform answered with an HTTP error: an
    // expired session, a refusal and a server fault each say which they are.
    static QString createRefusedStatus(int httpStatus);

signals:
    void uploadStatusChanged();
    void isUploadingChanged();
    void logsChanged();
    void progressChanged();
    void floopURLChanged();

private:
    struct PartEntry {
        std::optional<qint64> number;
        std::optional<QString> url;
    };
    struct PartsState;
    struct CreateReply;

    QCoro::Task<> runPost(QString videoPath, QString token, QByteArray body);
    QCoro::Task<> uploadThumbnail(QString urlString, QString floopId);
    QCoro::Task<> sendThumbnail(QUrl url, QByteArray jpeg);
    // The ETag list by ascending part number, or none when the post failed here.
    QCoro::Task<std::optional<QList<QPair<qint64, QString>>>> uploadVideoParts(
        QString videoPath, QList<PartEntry> parts, qint64 chunkSize, QString floopId, QString token, int totalParts);
    QCoro::Task<> sendPart(QUrl url, qint64 number, QString videoPath, qint64 start, qint64 end,
                           std::shared_ptr<PartsState> state);
    QCoro::Task<> sendPartsInTurn(QString videoPath, std::shared_ptr<PartsState> state);
    QCoro::Task<> completeUpload(QString floopId, QList<QPair<qint64, QString>> parts, QString token);
    QCoro::Task<> notifyNimboServer(QString clipId);

    Timing m_timing;
    QString m_uploadStatus;
    bool m_isUploading = false;
    QStringList m_logs;
    double m_progress = 0.0;
    std::optional<QString> m_floopURL;
    std::optional<QByteArray> m_photoThumbnailData;
    quint64 m_lastPostId = 0;
    quint64 m_runningPostId = 0;
    quint64 m_floopURLPostId = 0;
    // The links of the latest finished posts by id, so a watcher that looks late
    // still finds its own after another post has begun.
    QList<QPair<quint64, QString>> m_postedLinks;
    QList<QPair<quint64, QString>> m_failedPosts;
    std::optional<QString> m_lastFailure;
    static constexpr int rememberedLinks = 32;
};
