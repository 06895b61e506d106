/*
 * Records camera and microphone into a movie file, using one thread for the capture session and
 * another for writing. Control calls are queued to the session thread and report back through
 * queued calls that change the published state and emit changed(). Captured frames and sound go
 * through forwardFrame() and forwardAudio(), which queue them to the writer thread while
 * m_activeWriter is set. startRecording() sets that writer, and stopRecording() takes it away,
 * finishes it on the writer thread and delivers the result. startRecording() does nothing until
 * startPreview() has brought the session up.
 */
#include "QuickFloopRecorder.h"

#include "AvBackground.h"
#include "Log.h"
#include "Paths.h"
#include "MediaModule.h"
#include "ReelMovieCropper.h"
#include "ReelMovieWriter.h"
#include "ReelCaptureSource.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

namespace {
const QString kRecorderComponent = QStringLiteral("QuickFloopRecorder");
}

QuickFloopRecorder::QuickFloopRecorder(QObject *parent) : QuickFloopRecorder(MediaModule::reelCaptureSource(), parent) {}

QuickFloopRecorder::QuickFloopRecorder(ReelCaptureSource *source, QObject *parent)
    : QObject(parent), m_session(source)
{
    m_sessionThread = new QThread;
    m_sessionThread->setObjectName(QStringLiteral("QuickFloopRecorder session"));
    m_writerThread = new QThread;
    m_writerThread->setObjectName(QStringLiteral("QuickFloopRecorder writer"));
    m_writerContext = new QObject;
    // Qt refuses to move an object that has a parent to another thread, so the source is detached
    // first. From here the recorder owns it and deletes it in the destructor.
    m_session->setParent(nullptr);
    m_session->moveToThread(m_sessionThread);
    m_writerContext->moveToThread(m_writerThread);
    // Frames are handed on from whatever thread captured them.
    connect(m_session, &ReelCaptureSource::videoFrame, this,
            [this](const QImage &frame, qint64 us) { forwardFrame(frame, us); }, Qt::DirectConnection);
    connect(m_session, &ReelCaptureSource::audioData, this,
            [this](const QByteArray &pcm, const ReelSoundFormat &format, qint64 us) {
                forwardAudio(pcm, format.toAudioFormat(), us);
            },
            Qt::DirectConnection);
    m_sessionThread->start();
    m_writerThread->start();
}

// Tears down in the order the data flows: no active writer, no more signals, then the session,
// then the writer thread. Each thread is waited for before its QThread is deleted, as deleting a
// running one is fatal.
QuickFloopRecorder::~QuickFloopRecorder()
{
    {
        QMutexLocker lock(&m_writerLock);
        m_activeWriter.reset();
    }
    disconnect(m_session, nullptr, this, nullptr);
    ReelCaptureSource *session = m_session;
    // The session is stopped and deleted on its own thread, and the wait ensures it is gone before
    // that thread quits. Destroying the recorder from the session thread would deadlock here.
    QMetaObject::invokeMethod(
        session, [session]() {
            session->stop();
            delete session;
        },
        Qt::BlockingQueuedConnection);
    m_sessionThread->quit();
    m_sessionThread->wait();
    delete m_sessionThread;
    QObject *context = m_writerContext;
    // The deletion is queued behind the writing jobs already posted to this context.
    QMetaObject::invokeMethod(context, [context]() { delete context; }, Qt::QueuedConnection);
    m_writerThread->quit();
    m_writerThread->wait();
    delete m_writerThread;
}

void QuickFloopRecorder::setIsRunning(bool running)
{
    if (m_isRunning == running)
        return;
    // Stored before the signal, so a slot that calls isRunning() reads the new value.
    m_isRunning = running;
    emit changed();
}

void QuickFloopRecorder::setIsRecording(bool recording)
{
    if (m_isRecording == recording)
        return;
    m_isRecording = recording;
    emit changed();
}

void QuickFloopRecorder::configure()
{
    if (m_configured)
        return;
    m_session->configure();
    m_configured = true;
}

void QuickFloopRecorder::startPreview()
{
    QPointer<QuickFloopRecorder> self(this);
    QMetaObject::invokeMethod(m_session, [self, session = m_session]() {
        if (!self)
            return;
        self->configure();
        if (session->isActive())
            return;
        if (!session->start())
            return; // nothing to show without a camera; the preview keeps waiting
        // Set on the session thread for startRecording() to check, hence atomic. The plain
        // m_isRunning is changed only by the call queued back to the recorder. After a failed
        // start both stay false.
        self->m_sessionRunning = true;
        QMetaObject::invokeMethod(self, [self]() {
            if (self)
                self->setIsRunning(true);
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void QuickFloopRecorder::stopPreview()
{
    QPointer<QuickFloopRecorder> self(this);
    QMetaObject::invokeMethod(m_session, [self, session = m_session]() {
        if (!self)
            return;
        if (session->isActive())
            session->stop();
        // Cleared even if the session was not active, so startRecording() is refused from here on.
        // A recording in progress keeps its writer until stopRecording() takes it.
        self->m_sessionRunning = false;
        QMetaObject::invokeMethod(self, [self]() {
            if (self)
                self->setIsRunning(false);
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void QuickFloopRecorder::startRecording()
{
    if (!m_configured || !m_sessionRunning)
        return;
    // The name has a resolution of one second, so two recordings begun within the same second
    // share a path, and the earlier file is removed.
    const QString url = Paths::privateTemp() + QStringLiteral("/quickfloop_")
                        + QString::number(QDateTime::currentSecsSinceEpoch()) + QStringLiteral(".mov");
    QFile::remove(url);
    m_recordingURL = url;
    auto writer = std::make_shared<ReelMovieWriter>(url, m_session->hasAudio(), true);
    {
        // The writer is fully built before it is published under the lock; from then on capture
        // threads send it frames.
        QMutexLocker lock(&m_writerLock);
        m_activeWriter = writer;
    }
    QPointer<QuickFloopRecorder> self(this);
    // Queued, so changed() arrives after startRecording() has returned, though frames may already
    // be on their way to the writer.
    QMetaObject::invokeMethod(this, [self]() {
        if (self)
            self->setIsRecording(true);
    }, Qt::QueuedConnection);
}

void QuickFloopRecorder::stopRecording(FinishCallback onFinish)
{
    m_onFinish = std::move(onFinish);
    std::shared_ptr<ReelMovieWriter> writer;
    {
        QMutexLocker lock(&m_writerLock);
        // Swapping with an empty pointer takes the writer and ends forwarding in one step: later
        // frames find none and are dropped.
        writer.swap(m_activeWriter);
    }
    // With nothing being recorded the callback runs at once, before stopRecording() returns, so
    // callers must be ready for that.
    if (!writer) {
        if (m_onFinish)
            m_onFinish(std::nullopt);
        return;
    }
    // Queued behind every frame already handed to the writer.
    QPointer<QuickFloopRecorder> self(this);
    QMetaObject::invokeMethod(m_writerContext, [self, writer]() {
        QString error;
        writer->finish(&error);
        const QString url = writer->path();
        if (self)
            QMetaObject::invokeMethod(self, [self, url, error]() {
                if (self)
                    self->fileOutputDidFinishRecording(url, error);
            }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void QuickFloopRecorder::fileOutputDidFinishRecording(const QString &url, const QString &error)
{
    setIsRecording(false);
    // Moved out before it is called, so a callback that starts and stops another recording can
    // store its own m_onFinish without it being wiped afterwards.
    FinishCallback callback = std::move(m_onFinish);
    m_onFinish = nullptr;
    if (!error.isEmpty()) {
        Log::line(kRecorderComponent, QStringLiteral("Recording error: ") + error);
        if (callback)
            callback(std::nullopt);
    } else if (callback) {
        callback(url);
    }
}

// Holds the lock only to copy the pointer, so capture never waits for encoding or disk. The queued
// job's own copy keeps the writer alive even after stopRecording() has taken it from
// m_activeWriter.
void QuickFloopRecorder::forwardFrame(const QImage &frame, qint64 timestampUs)
{
    std::shared_ptr<ReelMovieWriter> writer;
    {
        QMutexLocker lock(&m_writerLock);
        writer = m_activeWriter;
    }
    if (!writer)
        return;
    QMetaObject::invokeMethod(m_writerContext, [writer, frame, timestampUs]() { writer->addVideo(frame, timestampUs); },
                              Qt::QueuedConnection);
}

void QuickFloopRecorder::forwardAudio(const QByteArray &pcm, const QAudioFormat &format, qint64 timestampUs)
{
    std::shared_ptr<ReelMovieWriter> writer;
    {
        QMutexLocker lock(&m_writerLock);
        writer = m_activeWriter;
    }
    if (!writer)
        return;
    // Goes to the same context as the video, so one thread makes all calls on the writer; the
    // timestamp travels with the data because the job runs later.
    QMetaObject::invokeMethod(m_writerContext,
                              [writer, pcm, format, timestampUs]() { writer->addAudio(pcm, format, timestampUs); },
                              Qt::QueuedConnection);
}

void QuickFloopRecorder::cropTo9x16(const QString &inputURL, const QString &outputURL,
                                    std::function<void(bool)> completion)
{
    // Removed first, so a file from an earlier cut cannot pass for this one's result.
    QFile::remove(outputURL);
    if (!ReelMovieCropper::hasVideoTrack(inputURL)) {
        if (completion)
            completion(false);
        return;
    }
    (void)AvBackground::run([inputURL, outputURL, completion = std::move(completion)]() {
        QString error;
        const bool ok = ReelMovieCropper::crop(inputURL, outputURL, &error);
        if (!ok)
            Log::line(kRecorderComponent, QStringLiteral("Crop failed: ") + (error.isEmpty() ? QStringLiteral("unknown") : error));
        if (completion)
            completion(ok);
    });
}

std::optional<QByteArray> QuickFloopRecorder::thumbnail(const QString &movieURL)
{
    // Uses no recorder state and works on the caller's thread, which lets QuickFloopReel call it
    // from inside the crop's completion.
    return ReelMovieCropper::firstFrameJpeg(movieURL);
}
