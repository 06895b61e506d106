// Saving the room's audio and posting the room recording through the uploader.
#include "SfuRoomManager.h"

#include "CallRecorder.h"

#include "AtomicFile.h"
#include "AvBackground.h"
#include "CameraManager.h"
#include "FloopPostHandOver.h"
#include "FloopUploader.h"
#include "Log.h"
#include "Paths.h"
#include "RoomSoundMark.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>
#include <fcntl.h>
#include <unistd.h>

namespace {
const QString kPostingComponent = QStringLiteral("SfuRoomManager");

QString stamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")); }

// One staging folder per post: a second post in the same second gets its own
// folder, so it never rewrites the file an upload is still reading.
QString makeStagingFolder()
{
    const QString parent = Paths::home() + QStringLiteral("/Downloads/floop");
    QDir().mkpath(parent);
    const QString base = parent + QStringLiteral("/flooproom-") + stamp();
    // mkdir fails on an existing folder, so two stagings never share one.
    QString folder = base;
    for (int n = 2; !QDir().mkdir(folder) && n < 100; ++n)
        folder = base + QLatin1Char('-') + QString::number(n);
    return folder;
}

struct StagingResult {
    bool ok = false;
    QString videoPath;
    // Lines for the uploader's log, added on its thread.
    QStringList uploaderLines;
};

// The film's own sound where it was kept apart from it: beside it as
// audio.wav, or at `apart` (in rooms/, where the recording said it lies) when
// the film's folder marks that very sound as its own; never another file.
QString ownSoundOf(const QString &film, const QString &apart)
{
    const QString folder = QFileInfo(film).absolutePath();
    const QString beside = folder + QStringLiteral("/audio.wav");
    if (QFileInfo(beside).isFile() || apart.isEmpty())
        return beside;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return beside;
    const QByteArray marked = RoomSoundMark::readAt(fd);
    ::close(fd);
    const QFileInfo sound(apart);
    const bool own = !marked.isEmpty() && QFile::encodeName(sound.fileName()) == marked
                  && sound.absolutePath() == QDir::cleanPath(Paths::recordings() + QStringLiteral("/rooms"));
    return own ? apart : beside;
}

StagingResult stage(bool isVideo, const QString &recordingPath, const QString &soundApart, const QImage &stillFrame,
                    const std::optional<QByteArray> &thumbnail)
{
    const QString folder = makeStagingFolder();
    StagingResult result;
    result.videoPath = folder + QStringLiteral("/video.mp4");
    if (!isVideo) {
        result.ok = FloopUploader::muxToVideo(recordingPath, result.videoPath, stillFrame, &result.uploaderLines);
    } else {
        QFile::remove(result.videoPath);
        // A film kept silent with its sound beside it (the disk filled, or
        // the join failed) goes out with that sound, as the call's does; so
        // does one whose sound stayed in rooms/ for want of room beside it.
        const QString beside = ownSoundOf(recordingPath, soundApart);
        QString failure;
        if (QFileInfo(beside).isFile() && !CallRecorder::hasSound(recordingPath)
            && CallRecorder::muxVideoAndAudio(recordingPath, beside, result.videoPath, -1, 0, nullptr, &failure)) {
            result.ok = true;
        } else {
            if (!failure.isEmpty())
                Log::line(kPostingComponent, QStringLiteral("the film's sound beside it could not be joined: ") + failure);
            QFile::remove(result.videoPath);
            QFile source(recordingPath);
            result.ok = source.copy(result.videoPath);
            if (!result.ok)
                Log::line(kPostingComponent, QStringLiteral("copy MP4 failed: ") + source.errorString());
        }
    }
    if (thumbnail) {
        QFile thumb(folder + QStringLiteral("/thumbnail.jpeg"));
        if (thumb.open(QIODevice::WriteOnly))
            thumb.write(*thumbnail);
    }
    return result;
}
} // namespace

std::optional<QString> SfuRoomManager::writeWavToDisk(const QByteArray &data)
{
    return writeWav(data, m_mode);
}

QString SfuRoomManager::wavBase(SfuRoomMode mode)
{
    const QString folder = Paths::recordings() + QStringLiteral("/rooms");
    QDir().mkpath(folder);
    return folder + QStringLiteral("/room_") + sfuRoomModeRawValue(mode) + QLatin1Char('_') + stamp();
}

std::optional<QString> SfuRoomManager::writeWav(const QByteArray &data, SfuRoomMode mode)
{
    const QString base = wavBase(mode);
    // Names go down to the second: a recording that ends in the same second as
    // the last one takes the next free name instead of replacing it. The name
    // is taken by the finished file, so a crash never leaves it empty or cut.
    QString error;
    const std::optional<QString> path =
        AtomicFile::writeNew(AtomicFile::numberedNames(base + QStringLiteral(".wav")), data, AtomicFile::defaultMode,
                             &error);
    if (!path)
        Log::line(kPostingComponent, QStringLiteral("write WAV failed: ") + error);
    return path;
}

void SfuRoomManager::postAsFloop(const QString &password, const QString &username, CameraManager *cameraManager,
                                 FloopUploader *uploader, const QString &privacy)
{
    if (!uploader)
        return;
    // A recording still on its way is not replaced by an older one.
    if (!m_savedRecordingPath || m_recordingPending) {
        QStringList logs = uploader->logs();
        logs.append(QStringLiteral("No recording to post — did recording finish?"));
        uploader->setLogs(logs);
        postProgress(RecordingOutcome::of(RecordingOutcome::Kind::noRecording));
        return;
    }
    // One recording goes up once: a second tap while its post runs is not a
    // second floop, and the page keeps following the first.
    if (m_isPosting && m_postingRecordingPath == m_savedRecordingPath) {
        Log::line(kPostingComponent, QStringLiteral("a post of this recording is under way; not posting it again"));
        return;
    }
    m_postingRecordingPath = m_savedRecordingPath;
    setIsPosting(true);
    setPostOutcome(RecordingOutcome::of(RecordingOutcome::Kind::preparing));
    postProgress(m_post);

    // While another post runs, the shared link, log and status are its own;
    // this post takes them over when the uploader accepts it.
    if (!uploader->isUploading()) {
        uploader->setFloopURL(std::nullopt);
        uploader->setProgress(0);
        uploader->setLogs({});
        uploader->setUploadStatus(QStringLiteral("Preparing room recording..."));
    }

    const std::optional<QByteArray> thumbnail =
        m_recordingThumbnail ? m_recordingThumbnail
                             : (cameraManager ? cameraManager->thumbnailJPEG(0.9) : std::optional<QByteArray>());
    const QImage stillFrame = cameraManager ? cameraManager->pixelBuffer1080x1920().value_or(QImage()) : QImage();
    const QString recordingPath = *m_savedRecordingPath;
    const bool isVideo = recordingPath.endsWith(QLatin1String(".mp4"));
    const QString soundApart = m_savedSoundApart;

    QPointer<SfuRoomManager> self(this);
    QPointer<FloopUploader> upl(uploader);
    const quint64 ticket = ++m_postsAsked;
    AvBackground::pool()->start([=] {
        const StagingResult staged = stage(isVideo, recordingPath, soundApart, stillFrame, thumbnail);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [=] {
                if (!self)
                    return;
                self->handOverInOrder(ticket, [=] {
                    if (!self || !upl)
                        return;
                    for (const QString &line : staged.uploaderLines)
                        upl->appendLog(line);
                    if (staged.ok) {
                        // Posted once the uploader is free; the room follows that post only.
                        auto *handOver = new FloopPostHandOver(
                            upl, {staged.videoPath, thumbnail, password, username, privacy}, self);
                        connect(handOver, &FloopPostHandOver::accepted, self, [self, upl](quint64 postId) {
                            if (!self || !upl)
                                return;
                            self->setIsPosting(true);
                            self->setPostOutcome(RecordingOutcome::of(RecordingOutcome::Kind::uploading));
                            self->postProgress(self->m_post);
                            self->watchForPostCompletion(upl, postId);
                        });
                        handOver->start();
                    } else {
                        self->setIsPosting(false);
                        self->setPostOutcome(RecordingOutcome::of(RecordingOutcome::Kind::muxFailed));
                        self->postProgress(self->m_post);
                        QStringList logs = upl->logs();
                        logs.append(QStringLiteral("Mux failed for SFU room recording"));
                        upl->setLogs(logs);
                    }
                });
            },
            Qt::QueuedConnection);
    });
}

void SfuRoomManager::handOverInOrder(quint64 ticket, std::function<void()> handOver)
{
    // Stagings run side by side and a film's copy ends long before a voice
    // recording's mux: the uploader still takes the posts in the order asked.
    m_stagedPosts.emplace(ticket, std::move(handOver));
    while (!m_stagedPosts.empty() && m_stagedPosts.begin()->first == m_postsHandedOver + 1) {
        std::function<void()> next = std::move(m_stagedPosts.begin()->second);
        m_stagedPosts.erase(m_stagedPosts.begin());
        ++m_postsHandedOver;
        next();
    }
}

void SfuRoomManager::watchForPostCompletion(FloopUploader *uploader, quint64 postId)
{
    // The watch lives with the uploader and stops itself.
    auto *timer = new QTimer(uploader);
    timer->setInterval(m_timing.postWatchIntervalMs);
    QPointer<SfuRoomManager> self(this);
    connect(timer, &QTimer::timeout, uploader, [self, uploader, timer, postId] {
        if (!self) {
            timer->deleteLater();
            timer->stop();
            return;
        }
        // Only this post's own outcome counts, never whatever the uploader shows.
        if (uploader->isPostRunning(postId))
            return;
        if (const std::optional<QString> link = uploader->floopURLOfPost(postId)) {
            self->publish(self->m_postedFloopURL, link);
            self->setIsPosting(false);
            self->setPostOutcome(RecordingOutcome::of(RecordingOutcome::Kind::posted));
            self->callHook(self->jsPostDone, *link);
            timer->stop();
            timer->deleteLater();
        } else {
            // Ended without a link, at whatever step: the page says why, as
            // the uploader's status does.
            const RecordingOutcome failed = RecordingOutcome::because(
                RecordingOutcome::Kind::postFailed, uploader->failureOfPost(postId).value_or(QStringLiteral("Upload failed")));
            self->setIsPosting(false);
            self->setPostOutcome(failed);
            self->postProgress(failed);
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}
