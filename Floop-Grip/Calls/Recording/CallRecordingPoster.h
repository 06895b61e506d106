#pragma once
#include "RecordingOutcome.h"
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

class CallRecordingController;
class CameraManager;
class FloopUploader;
class RegularFile;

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
    // "unlisted". The override bytes (another recording held in memory) win
    // over the model's own recording and thumbnail. Returns at once.
    // `cameraManager` may be null (no camera thumbnail or still picture).
    void postAsFloop(CallRecordingController *model, const QString &password, const QString &username,
                     CameraManager *cameraManager, FloopUploader *uploader, const QString &privacy,
                     const std::optional<QByteArray> &recordingOverride,
                     const std::optional<QByteArray> &thumbOverride) const;
    // The same for a recent recording's file, opened already: what is posted
    // is that very file (whatever its name leads to by then), copied a slice
    // at a time, never read whole.
    void postFileAsFloop(CallRecordingController *model, const QString &password, const QString &username,
                         CameraManager *cameraManager, FloopUploader *uploader, const QString &privacy,
                         std::shared_ptr<const RegularFile> recording,
                         const std::optional<QByteArray> &thumbOverride) const;

    // The call panel's status after a post that ended without a link; the
    // reason is the uploader's status line it ended on.
    static QString failedStatus(const std::optional<QString> &reason);
    static RecordingOutcome failedOutcome(const std::optional<QString> &reason);

    // What a post stages: the recording's bytes or its file.
    struct Source;

private:
    // Posts `override` (a recent recording) or, when null, the model's own.
    void post(CallRecordingController *model, const QString &password, const QString &username,
              CameraManager *cameraManager, FloopUploader *uploader, const QString &privacy, const Source *override,
              const std::optional<QByteArray> &thumbOverride) const;
    // Follows the uploader's post `postId` of the recording `generation` until
    // it ends; a post that got its link ends as `postedOutcome`.
    void watchForPostCompletion(CallRecordingController *model, FloopUploader *uploader, quint64 postId,
                                quint64 generation, const RecordingOutcome &postedOutcome) const;

    Timing m_timing;
};
