#include "CallRecordingPoster.h"

#include "RecordingOutcomeText.h"

#include "AvBackground.h"
#include "AvInput.h"
#include "CallRecorder.h"
#include "CallRecordingController.h"
#include "CameraManager.h"
#include "FloopPostHandOver.h"
#include "FloopUploader.h"
#include "Log.h"
#include "Paths.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QTimer>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// Runs `work` on the GUI thread after what is already queued there. The
// worker names no object of that thread: `work` checks what it needs there.
void postOnMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}
// Whether the staged file is a film without its sound (one that cannot be
// read as a film is not judged).
bool isSilentFilm(const QString &path)
{
    RegularFile file;
    AvInput film;
    QString error;
    return file.open(path) && film.open(file.pinnedPath(), AvInput::Kind::Film, &error)
        && film.firstStream(AVMEDIA_TYPE_VIDEO) >= 0 && !CallRecorder::hasSound(path);
}

} // namespace

// The recording to post: its bytes, or its file (copied a slice at a time,
// never read whole), by name or opened already.
struct CallRecordingPoster::Source {
    std::optional<QByteArray> bytes;
    std::optional<QString> file;
    std::shared_ptr<const RegularFile> opened;

    // Writes it at `to`, made new.
    bool put(const QString &to) const
    {
        QFile::remove(to);
        if (bytes)
            return writeAll(to, *bytes);
        if (opened)
            return opened->copyTo(to);
        RegularFile source;
        return file && source.open(*file) && source.copyTo(to);
    }
};

namespace {
using Recording = CallRecordingPoster::Source;

// Joins the film `film` and its sound `sound` (beginning `soundOffsetMs` into
// it) into `video`, by way of files in the staging folder `folder`.
bool joinSound(const Recording &film, const QByteArray &sound, qint64 soundOffsetMs, const QString &folder,
               const QString &video)
{
    const QString silent = folder + QStringLiteral("/_silent_video.mp4");
    const QString wav = folder + QStringLiteral("/_sound.wav");
    const bool joined = film.put(silent) && writeAll(wav, sound)
                     && CallRecorder::muxVideoAndAudio(silent, wav, video, -1, soundOffsetMs);
    QFile::remove(silent);
    QFile::remove(wav);
    return joined;
}
} // namespace

QString CallRecordingPoster::stagingFolder(const QString &stamp)
{
    return Paths::home() + QStringLiteral("/Downloads/floop/floopcall-") + stamp;
}

void CallRecordingPoster::postAsFloop(CallRecordingController *model, const QString &password, const QString &username,
                                      CameraManager *cameraManager, FloopUploader *uploader, const QString &privacy,
                                      const std::optional<QByteArray> &recordingOverride,
                                      const std::optional<QByteArray> &thumbOverride) const
{
    if (!recordingOverride) {
        post(model, password, username, cameraManager, uploader, privacy, nullptr, thumbOverride);
        return;
    }
    Source recent;
    recent.bytes = recordingOverride;
    post(model, password, username, cameraManager, uploader, privacy, &recent, thumbOverride);
}

void CallRecordingPoster::postFileAsFloop(CallRecordingController *model, const QString &password,
                                          const QString &username, CameraManager *cameraManager,
                                          FloopUploader *uploader, const QString &privacy,
                                          std::shared_ptr<const RegularFile> recording,
                                          const std::optional<QByteArray> &thumbOverride) const
{
    Source recent;
    if (recording && recording->isOpen())
        recent.opened = std::move(recording);
    post(model, password, username, cameraManager, uploader, privacy, &recent, thumbOverride);
}

void CallRecordingPoster::post(CallRecordingController *model, const QString &password, const QString &username,
                               CameraManager *cameraManager, FloopUploader *uploader, const QString &privacy,
                               const Source *override, const std::optional<QByteArray> &thumbOverride) const
{
    // The model's own recording, when it is kept on disk, is posted from its file.
    Recording recording;
    if (override)
        recording = *override;
    else if (model->recordingFile())
        recording.file = model->recordingFile();
    else
        recording.bytes = model->recordingData();
    if (!recording.bytes && !recording.file && !recording.opened) {
        uploader->log(QStringLiteral("No recording data to post"));
        return;
    }
    // A film saved silent while its sound is still to come is posted once the
    // sound is joined, or, when it does not come, silent and said so.
    if (!override && model->soundPending()) {
        model->setIsPosting(true);
        model->setPostedFloopURL(std::nullopt);
        model->setPostNote(CallRecordingController::postWaitsNote);
        QPointer<CallRecordingController> weakModel(model);
        QPointer<FloopUploader> up(uploader);
        QPointer<CameraManager> camera(cameraManager);
        const CallRecordingPoster poster = *this;
        model->whenSoundSettled([=](bool joined) {
            if (!weakModel || !up)
                return;
            weakModel->setPostNote(joined ? QString() : CallRecordingController::postSilentNote);
            if (!joined)
                Log::line(QStringLiteral("CallManager"),
                          QStringLiteral("the call page did not hand the film's sound over; posting it silent"));
            poster.post(weakModel, password, username, camera, up, privacy, nullptr, thumbOverride);
        });
        return;
    }
    model->setIsPosting(true);
    model->setPostedFloopURL(std::nullopt);
    // The outcome is shown only while the recording it belongs to is the one
    // on screen (no new recording or call since).
    const quint64 generation = model->recordingGeneration();
    // While another post runs, the shared link, log and progress are its own;
    // this post takes them over when the uploader accepts it.
    const bool uploaderFree = !uploader->isUploading();
    if (uploaderFree) {
        uploader->setFloopURL(std::nullopt);
        uploader->setProgress(0);
    }

    std::optional<QByteArray> thumbnail = thumbOverride ? thumbOverride : model->recordingThumbnail();
    if (!thumbnail && cameraManager)
        thumbnail = cameraManager->thumbnailJPEG(0.9);
    const RecordingMode mode = model->recordingMode();
    // A film whose sound could not be written goes out with it all the same.
    const std::optional<QByteArray> unsavedSound = override ? std::nullopt : model->unsavedSound();
    const qint64 soundOffsetMs = model->unsavedSoundOffsetMs();
    const RecordingOutcome postedOutcome =
        override ? RecordingOutcome::of(RecordingOutcome::Kind::posted) : model->postedOutcome();
    const QImage still = cameraManager ? cameraManager->pixelBuffer1080x1920().value_or(QImage()) : QImage();

    if (uploaderFree) {
        uploader->setLogs({});
        uploader->setUploadStatus(QStringLiteral("Preparing call recording..."));
        uploader->setProgress(0);
    }

    QPointer<FloopUploader> up(uploader);
    QPointer<CallRecordingController> weakModel(model);
    const CallRecordingPoster poster = *this;
    auto staging = [up, weakModel, poster, generation, recording, thumbnail, mode, still, password, username,
                    privacy, unsavedSound, soundOffsetMs, postedOutcome]() {
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
        const QString folder = stagingFolder(stamp);
        QDir().mkpath(folder);
        const QString video = folder + QStringLiteral("/video.mp4");
        const QString tempAudio = folder + QStringLiteral("/_temp_audio.mp4");

        QString logLine;
        QStringList assemblyLines;
        // A film whose sound could not be joined here (no room for it on the
        // disk) goes out silent.
        bool soundLeftOut = false;
        switch (mode) {
        case RecordingMode::guestVideo:
        case RecordingMode::fullAV:
            if (!unsavedSound || !joinSound(recording, *unsavedSound, soundOffsetMs, folder, video)) {
                soundLeftOut = unsavedSound.has_value();
                recording.put(video);
            }
            logLine = QStringLiteral("Video: ") + QString::number(QFileInfo(video).size() / 1024) + QStringLiteral("KB");
            break;
        case RecordingMode::audioOverThumbnail: {
            recording.put(tempAudio);
            const bool made = FloopUploader::muxToVideo(tempAudio, video, still, &assemblyLines);
            QFile::remove(tempAudio);
            if (!made)
                recording.put(video);
            logLine = QStringLiteral("Video created from audio + photo");
            break;
        }
        case RecordingMode::audioOnly:
            recording.put(tempAudio);
            QFile::remove(video);
            QFile::copy(tempAudio, video);
            QFile::remove(tempAudio);
            logLine = QStringLiteral("Audio-only recording");
            break;
        }
        if (thumbnail)
            writeFile(folder + QStringLiteral("/thumbnail.jpeg"), *thumbnail);
        // What the post says once it has its link is what the staged film
        // holds, whatever it was taken for: never a plain "Posted!" for a film
        // without its sound (a recent one saved silent, or one left silent here).
        const bool silent = soundLeftOut || isSilentFilm(video);
        postOnMainThread([up, assemblyLines, logLine, weakModel, poster, generation, thumbnail, video, password, username,
                      privacy, soundLeftOut, silent,
                      postedOutcome = silent ? RecordingOutcome::of(RecordingOutcome::Kind::postedSilent) : postedOutcome] {
            if (!up)
                return;
            for (const QString &line : assemblyLines)
                up->appendLog(line);
            up->log(logLine);
            if (soundLeftOut)
                Log::line(QStringLiteral("CallManager"),
                          QStringLiteral("the film's sound could not be joined for the post; posting it silent"));
            if (silent && weakModel && weakModel->recordingGeneration() == generation && weakModel->isPosting()
                && weakModel->postNote().isEmpty())
                weakModel->setPostNote(CallRecordingController::postSilentNote);
            // Lives with the uploader: the post goes on without the call model.
            auto *handOver = new FloopPostHandOver(up, {video, thumbnail, password, username, privacy}, up);
            QObject::connect(handOver, &FloopPostHandOver::accepted, up,
                             [up, weakModel, poster, generation, postedOutcome](quint64 postId) {
                if (weakModel && up)
                    poster.watchForPostCompletion(weakModel, up, postId, generation, postedOutcome);
            });
            handOver->start();
        });
    };
    AvBackground::run(std::move(staging));
}

void CallRecordingPoster::watchForPostCompletion(CallRecordingController *model, FloopUploader *uploader,
                                                 quint64 postId, quint64 generation, const RecordingOutcome &postedOutcome) const
{
    auto *timer = new QTimer(uploader);
    timer->setInterval(m_timing.watchIntervalMs);
    QPointer<CallRecordingController> weakModel(model);
    QObject::connect(timer, &QTimer::timeout, uploader, [timer, weakModel, uploader, postId, generation, postedOutcome] {
        // Only this post's own outcome counts, never whatever the uploader shows.
        if (weakModel && uploader->isPostRunning(postId))
            return;
        timer->stop();
        timer->deleteLater();
        // A new recording or call since: the outcome is the uploader's to show.
        if (!weakModel || weakModel->recordingGeneration() != generation)
            return;
        if (const std::optional<QString> link = uploader->floopURLOfPost(postId)) {
            weakModel->setPostedFloopURL(link);
            weakModel->setIsPosting(false);
            weakModel->setRecordingOutcome(postedOutcome);
            return;
        }
        // Ended without a link, whatever progress it had made: the panel says
        // so, with the uploader's reason.
        weakModel->setIsPosting(false);
        weakModel->setRecordingOutcome(failedOutcome(uploader->failureOfPost(postId)));
    });
    timer->start();
}

RecordingOutcome CallRecordingPoster::failedOutcome(const std::optional<QString> &reason)
{
    return RecordingOutcome::because(RecordingOutcome::Kind::postFailed, reason.value_or(QStringLiteral("Upload failed")));
}

QString CallRecordingPoster::failedStatus(const std::optional<QString> &reason)
{
    return RecordingOutcomeText::callStatus(failedOutcome(reason));
}
