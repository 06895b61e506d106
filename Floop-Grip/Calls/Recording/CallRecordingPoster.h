#pragma once
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

class CallRecordingController;
class CameraManager;
class FloopUploader;

// Posts a call recording as a floop: stages it as an MP4 in its own folder
// under ~/Downloads/floop (off the GUI thread), hands it to the shared uploader
// with a thumbnail once the uploader is free, and follows that post, and no
// other, until it ends.
class CallRecordingPoster {
public:
    struct Timing {
        int watchIntervalMs = 500;
    };

    CallRecordingPoster() = default;
    explicit CallRecordingPoster(Timing timing)
        : m_timing(timing)
    {
    }

    // ~/Downloads/floop/floopcall-<stamp>, the staging folder of one post.
    static QString stagingFolder(const QString &stamp);

    // `password` is the platform access token; `privacy` "public" or
    // "unlisted". The override bytes (a recent recording read from disk) win
    // over the model's own recording and thumbnail. Returns at once.
    // `cameraManager` may be null (no camera thumbnail or still picture).
    void postAsFloop(CallRecordingController *model, const QString &password, const QString &username,
                     CameraManager *cameraManager, FloopUploader *uploader, const QString &privacy,
                     const std::optional<QByteArray> &recordingOverride,
                     const std::optional<QByteArray> &thumbOverride) const;

    // The call panel's status after a post that ended without a link; the
    // reason is the uploader's status line it ended on.
    static QString failedStatus(const std::optional<QString> &reason);

private:
    // Follows the uploader's post `postId` of the recording `generation` until
    // it ends; a post that got its link says `postedStatus`.
    void watchForPostCompletion(CallRecordingController *model, FloopUploader *uploader, quint64 postId,
                                quint64 generation, const QString &postedStatus) const;

    Timing m_timing;
};
