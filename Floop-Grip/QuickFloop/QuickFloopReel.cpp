#include "QuickFloopReel.h"

#include "FloopPostHandOver.h"
#include "FloopUploader.h"
#include "Log.h"
#include "QuickFloopRecorder.h"
#include "QuickFloopReelHUD.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {
const QString kComponent = QStringLiteral("QuickFloopReel");

QString withExtension(const QString &path, const QString &extension)
{
    const QFileInfo info(path);
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.') + extension;
}
} // namespace

const QString QuickFloopReel::needsSignInStatus = QStringLiteral("POSTING NEEDS SIGN-IN");
const QString QuickFloopReel::waitingForPostStatus = QStringLiteral("Waiting for another post to finish");
const QString QuickFloopReel::postFailedStatus = QStringLiteral("POST FAILED: ");

QuickFloopReel::QuickFloopReel(QObject *parent) : QuickFloopReel(nullptr, Timing{}, parent) {}

QuickFloopReel::QuickFloopReel(ReelCaptureSource *source, Timing timing, QObject *parent)
    : ReelKeyTarget(parent), m_timing(timing)
{
    m_recorder = source ? new QuickFloopRecorder(source, this) : new QuickFloopRecorder(this);
    m_hud = new QuickFloopReelHUD(timing.hud, this);
}

QuickFloopReel::~QuickFloopReel()
{
    stopPoll();
}

void QuickFloopReel::setPhase(Phase phase)
{
    if (m_phase == phase)
        return;
    const bool wasBusy = isBusy();
    m_phase = phase;
    emit phaseChanged();
    if (wasBusy != isBusy())
        emit busyChanged();
}

void QuickFloopReel::activate()
{
    if (m_phase != Phase::idle)
        return;
    setPhase(Phase::previewing);
    m_recorder->startPreview();
    showPreviewPanel();
}

void QuickFloopReel::showPreviewPanel()
{
    QPointer<QuickFloopReel> self(this);
    m_hud->showPreview(
        m_recorder,
        [self] {
            if (self)
                self->toggleRecording();
        },
        [self] {
            if (self)
                self->cancelAll();
        });
}

void QuickFloopReel::handleSpace()
{
    if (m_phase == Phase::previewing || m_phase == Phase::recording)
        toggleRecording();
}

void QuickFloopReel::handleEscape()
{
    if (m_phase == Phase::previewing || m_phase == Phase::recording || m_phase == Phase::reviewing)
        cancelAll();
}

void QuickFloopReel::toggleRecording()
{
    if (m_phase == Phase::previewing) {
        setPhase(Phase::recording);
        m_recorder->startRecording();
        return;
    }
    if (m_phase != Phase::recording)
        return;
    setPhase(Phase::reviewing);
    QPointer<QuickFloopReel> self(this);
    const quint64 generation = m_reelGeneration;
    m_recorder->stopRecording([self, generation](std::optional<QString> url) {
        if (!self)
            return;
        if (generation != self->m_reelGeneration || self->m_phase != Phase::reviewing) {
            // The reel was cancelled while the movie was being finished.
            if (url)
                QFile::remove(*url);
            return;
        }
        if (!url) {
            Log::line(kComponent, QStringLiteral("No URL — cancelling"));
            self->cancelAll();
            return;
        }
        self->m_recordedURL = *url;
        self->showReviewPanel();
    });
}

void QuickFloopReel::showReviewPanel()
{
    if (!m_recordedURL)
        return;
    QPointer<QuickFloopReel> self(this);
    m_hud->showReview(
        *m_recordedURL,
        [self](const QString &privacy) {
            if (self)
                self->performUpload(privacy);
        },
        [self] {
            if (self)
                self->retake();
        },
        [self] {
            if (self)
                self->cancelAll();
        },
        m_chosenPrivacy);
}

void QuickFloopReel::dropRecording()
{
    if (m_recordedURL)
        QFile::remove(*m_recordedURL);
    m_recordedURL.reset();
    m_chosenPrivacy.reset();
}

void QuickFloopReel::retake()
{
    dropRecording();
    setPhase(Phase::previewing);
    showPreviewPanel();
}

void QuickFloopReel::performUpload(const QString &privacy)
{
    FloopUploader *shared = uploader;
    if (!m_recordedURL || !shared) {
        cancelAll();
        return;
    }
    if (m_phase != Phase::reviewing)
        return;
    const QString token = floopToken ? floopToken() : QString();
    const QString username = floopUsername ? floopUsername() : QString();
    if (token.isEmpty()) {
        Log::line(kComponent, QStringLiteral("No token"));
        // The clip stays under review: the user can sign in and post it, or
        // download it.
        m_hud->setReviewStatus(needsSignInStatus);
        return;
    }
    m_chosenPrivacy = privacy;
    // The uploader's link is not cleared here: it may belong to a post that
    // still runs. This reel follows its own post by id.
    setPhase(Phase::uploading);
    m_hud->showUploading(shared);

    const QString recording = *m_recordedURL;
    const QString output = withExtension(recording, QStringLiteral("mp4"));
    QPointer<QuickFloopReel> self(this);
    QPointer<FloopUploader> target(shared);
    const quint64 generation = m_reelGeneration;
    m_recorder->cropTo9x16(recording, output,
                           [self, target, generation, recording, output, token, username, privacy](bool ok) {
        // On the export thread: the thumbnail is made here, off the GUI thread.
        const QString toPost = ok ? output : recording;
        const std::optional<QByteArray> thumb = QuickFloopRecorder::thumbnail(toPost);
        // Back to the main thread through the application object, which outlives
        // the controller; the controller is looked at only there.
        QMetaObject::invokeMethod(QCoreApplication::instance(),
                                  [self, target, generation, toPost, thumb, token, username, privacy]() {
            // A reel cancelled while its clip was being cut posts nothing.
            if (!self || !target || generation != self->m_reelGeneration)
                return;
            self->handOver(target, toPost, thumb, token, username, privacy);
        }, Qt::QueuedConnection);
    });
}

void QuickFloopReel::handOver(FloopUploader *shared, const QString &videoPath,
                              const std::optional<QByteArray> &thumbnail, const QString &token,
                              const QString &username, const QString &privacy)
{
    // No thumbnail of its own: the uploader's placeholder, never the picture
    // an earlier post left behind.
    auto *post = new FloopPostHandOver(shared, {videoPath, thumbnail, token, username, privacy}, this);
    m_handOver = post;
    QPointer<FloopUploader> target(shared);
    connect(post, &FloopPostHandOver::waiting, this, [this] { m_hud->setUploadingNote(waitingForPostStatus); });
    connect(post, &FloopPostHandOver::accepted, this, [this, target](quint64 postId) {
        m_postId = postId;
        m_hud->setUploadingNote(QString());
        startUploadPoll(target);
    });
    connect(post, &FloopPostHandOver::uploaderGone, this, [this] {
        m_hud->hide();
        finish();
    });
    post->start();
}

void QuickFloopReel::startUploadPoll(FloopUploader *shared)
{
    stopPoll();
    m_polledUploader = shared;
    m_uploadPollTimer = new QTimer(this);
    m_uploadPollTimer->setInterval(m_timing.uploadPollMs);
    connect(m_uploadPollTimer, &QTimer::timeout, this, [this] { pollUpload(m_polledUploader); });
    m_uploadPollTimer->start();
}

void QuickFloopReel::pollUpload(FloopUploader *shared)
{
    if (!shared) {
        stopPoll();
        m_hud->hide();
        finish();
        return;
    }
    // Only this reel's own post counts, never whatever the uploader shows.
    if (shared->isPostRunning(m_postId))
        return;
    stopPoll();
    if (shared->floopURLOfPost(m_postId)) {
        m_hud->showPosted();
        finish();
        return;
    }
    // Failed, at whatever step: the clip goes back on its review panel with
    // the reason, to be posted again or downloaded, until the user leaves it.
    const QString reason = shared->failureOfPost(m_postId).value_or(QStringLiteral("Upload failed"));
    m_postId = 0;
    Log::line(kComponent, QStringLiteral("Post failed: ") + reason);
    setPhase(Phase::reviewing);
    showReviewPanel();
    m_hud->setReviewStatus(postFailedStatus + reason);
}

void QuickFloopReel::stopPoll()
{
    if (m_uploadPollTimer) {
        m_uploadPollTimer->stop();
        m_uploadPollTimer->deleteLater();
        m_uploadPollTimer = nullptr;
    }
    m_polledUploader.clear();
}

void QuickFloopReel::cancelAll()
{
    // A post still waiting for the uploader is dropped with the reel.
    delete m_handOver.data();
    stopPoll();
    dropRecording();
    m_hud->hide();
    ++m_reelGeneration;
    setPhase(Phase::idle);
    m_recorder->stopPreview();
}

void QuickFloopReel::finish()
{
    dropRecording();
    ++m_reelGeneration;
    setPhase(Phase::idle);
    m_recorder->stopPreview();
}
