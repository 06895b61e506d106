#include "CallRecordingController.h"

#include "AtomicFile.h"
#include "AvBackground.h"
#include "LargeBuffer.h"
#include "Log.h"
#include "PageWav.h"
#include "RecentRecordingList.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QWidget>
#include <QThreadPool>
#include <utility>

namespace {
const QString kComponent = QStringLiteral("CallManager");

bool writeFile(const QString &path, const QByteArray &bytes, QString *error = nullptr)
{
    QFile file(path);
    const bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
                 && file.flush();
    if (!ok && error)
        *error = file.errorString();
    file.close();
    return ok && file.error() == QFileDevice::NoError;
}

// Runs `work` on the GUI thread after what is already queued there.
void onMainThread(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// Keeps `value` in `held`. What it replaces may be a long recording: its
// memory goes back on the media pool, as freeing hundreds of megabytes here
// would hold up the GUI thread.
void replace(std::optional<QByteArray> &held, std::optional<QByteArray> value = std::nullopt)
{
    LargeBuffer::releaseOn(AvBackground::pool(), std::exchange(held, std::move(value)));
}

// Strict standard Base64 (a string, or its raw bytes): anything outside the alphabet fails.
std::optional<QByteArray> decodeBase64(const QVariant &value)
{
    if (value.typeId() == QMetaType::QByteArray)
        return LargeBuffer::decodeBase64(QByteArrayView(*static_cast<const QByteArray *>(value.constData())));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return LargeBuffer::decodeBase64(QStringView(*static_cast<const QString *>(value.constData())));
}
} // namespace

const QString CallRecordingController::pageRecordingMode = QStringLiteral("mixed");
const QString CallRecordingController::noFramesStatus =
    QStringLiteral("Recording failed: the film showed nothing and got no sound");
const QStringList CallRecordingController::windowButtonNames{
    QStringLiteral("windowCloseButton"), QStringLiteral("windowMinimizeButton"), QStringLiteral("windowZoomButton")};

CallRecordingController::CallRecordingController(QObject *parent)
    : CallRecordingController(Timing{}, parent)
{
}

CallRecordingController::CallRecordingController(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
}

CallRecordingController::~CallRecordingController()
{
    replace(m_recordingData);
    replace(m_jsAudioData);
}

void CallRecordingController::setShowRecordingPicker(bool show)
{
    m_showRecordingPicker = show;
    emit changed();
}

void CallRecordingController::setRecordingData(const std::optional<QByteArray> &data)
{
    replace(m_recordingData, data);
    emit changed();
}

void CallRecordingController::setRecordingThumbnail(const std::optional<QByteArray> &jpeg)
{
    m_recordingThumbnail = jpeg;
    emit changed();
}

void CallRecordingController::setRecordingStatus(const QString &status)
{
    m_recordingStatus = status;
    emit changed();
}

void CallRecordingController::setSavedRecordingPath(const std::optional<QString> &path)
{
    m_savedRecordingPath = path;
    emit changed();
}

void CallRecordingController::setPostedFloopURL(const std::optional<QString> &url)
{
    m_postedFloopURL = url;
    emit changed();
}

void CallRecordingController::setIsPosting(bool posting)
{
    m_isPosting = posting;
    emit changed();
}

QString CallRecordingController::formattedRecordingDuration() const
{
    return QString::asprintf("%02d:%02d", m_recordingSeconds / 60, m_recordingSeconds % 60);
}

QString CallRecordingController::savedStatus(qint64 bytes)
{
    return QStringLiteral("Saved ") + QString::asprintf("%.1f", double(bytes) / 1000000.0) + QStringLiteral("MB");
}

QString CallRecordingController::soundOnlyStatus(qint64 bytes)
{
    return QStringLiteral("Film showed nothing \u2014 sound saved as audio, ")
        + QString::asprintf("%.1f", double(bytes) / 1000000.0) + QStringLiteral("MB");
}

QString CallRecordingController::silentFilmStatus(qint64 bytes)
{
    return QStringLiteral("No sound from the page \u2014 film saved silent, ")
        + QString::asprintf("%.1f", double(bytes) / 1000000.0) + QStringLiteral("MB");
}

QString CallRecordingController::soundGapsStatus(qint64 bytes)
{
    return savedStatus(bytes) + QStringLiteral(" \u2014 the sound has gaps");
}

QString CallRecordingController::notSavedStatus()
{
    QString folder = RecentRecordingList::callsDirectory();
    const QString home = QDir::homePath();
    if (folder.startsWith(home + QLatin1Char('/')))
        folder = QLatin1Char('~') + folder.mid(home.size());
    return QStringLiteral("Not saved: cannot write to ") + folder;
}

bool CallRecordingController::isFinishing() const
{
    return !m_isRecording && (m_awaitingPage || m_pageWork > 0 || m_filmPending);
}

int CallRecordingController::audioWaitMs() const
{
    return m_audioWaitMs;
}

void CallRecordingController::beginNewCall()
{
    if (m_filmPending && !m_filmFinishing) {
        m_awaitingPage = false;
        m_pageWork = 0;
        finishWindowRecording(m_generation, true);
    }
    ++m_generation;
    m_filmPending = false;
    m_filmFinishing = false;
    m_awaitingPage = false;
    m_pageWork = 0;
    m_filming = false;
    m_soundOnly = false;
    m_soundHasGaps = false;
    replace(m_recordingData);
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    replace(m_jsAudioData);
    m_recordingStatus.clear();
    m_postedFloopURL.reset();
    // A post of the earlier call goes on (the uploader shows it); this call
    // has nothing being posted.
    m_isPosting = false;
    emit changed();
}

void CallRecordingController::startRecording(RecordingMode mode, QWidget *callPanel, const PageHooks &hooks)
{
    // A film still waiting for the last recording's audio is finished now, with
    // what has arrived, so this recording can film the panel.
    if (m_filmPending && !m_filmFinishing) {
        m_awaitingPage = false;
        m_pageWork = 0;
        finishWindowRecording(m_generation);
    }
    m_filmPending = false;
    m_filmFinishing = false;
    m_recordingMode = mode;
    m_showRecordingPicker = false;
    m_isRecording = true;
    m_postedFloopURL.reset();
    replace(m_recordingData);
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    m_isPosting = false;
    replace(m_jsAudioData);
    m_filming = false;
    m_soundOnly = false;
    m_soundHasGaps = false;
    ++m_generation;
    m_awaitingPage = false;
    m_pageWork = 0;
    m_recordingStatus = RecordingModes::rawValue(mode) + QStringLiteral("...");
    emit changed();

    startRecordingTimer();

    if (mode == RecordingMode::fullAV) {
        if (hooks.setCleanMode)
            hooks.setCleanMode(true);
        if (callPanel)
            setWindowButtonsVisible(callPanel, false);
    }
    if (RecordingModes::capturesWindow(mode) && callPanel) {
        if (const std::optional<QString> future = m_callRecorder.start(callPanel)) {
            m_filming = true;
            m_savedRecordingPath = *future;
            emit changed();
        }
    }
    if (hooks.startRecording)
        hooks.startRecording(pageRecordingMode);
}

void CallRecordingController::startRecordingTimer()
{
    m_recordingSeconds = 0;
    delete m_recordingTimer;
    m_recordingTimer = new QTimer(this);
    m_recordingTimer->setInterval(m_timing.recordingTickMs);
    connect(m_recordingTimer, &QTimer::timeout, this, [this] {
        ++m_recordingSeconds;
        emit changed();
    });
    m_recordingTimer->start();
    emit changed();
}

void CallRecordingController::stopRecording(QWidget *callPanel, const PageHooks &hooks)
{
    if (!m_isRecording)
        return;
    const bool filming = m_filming;
    m_isRecording = false;
    delete m_recordingTimer;
    m_recordingTimer = nullptr;
    m_recordingStatus = QStringLiteral("Processing...");
    emit changed();

    if (m_recordingMode == RecordingMode::fullAV) {
        if (hooks.setCleanMode)
            hooks.setCleanMode(false);
        if (callPanel)
            setWindowButtonsVisible(callPanel, true);
    }
    m_awaitingPage = bool(hooks.stopRecording);
    m_audioWaitMs = std::max(m_timing.finishDelayMs, m_timing.audioWaitMs)
                  + m_recordingSeconds * m_timing.audioWaitPerRecordedSecondMs;
    m_sinceStop.start();
    if (hooks.stopRecording)
        hooks.stopRecording();
    if (filming && m_callRecorder.isRecording()) {
        m_filmPending = true;
        m_filmFinishing = false;
        QPointer<CallRecordingController> self(this);
        const quint64 generation = m_generation;
        QTimer::singleShot(m_timing.finishDelayMs, this, [self, generation] {
            if (self)
                self->finishWindowRecording(generation);
        });
        if (m_awaitingPage)
            QTimer::singleShot(m_audioWaitMs, this, [self, generation] {
                if (self)
                    self->finishWindowRecording(generation, true);
            });
    }
    emit changed();
}

void CallRecordingController::finishWindowRecording(quint64 generation, bool waitOver)
{
    if (!m_filmPending || m_filmFinishing || generation != m_generation)
        return;
    // The page's audio is still on its way: the film waits for it (its arrival
    // finishes the film), up to the wait that fits the recording's length.
    if (!waitOver && (m_awaitingPage || m_pageWork > 0) && m_sinceStop.elapsed() < m_audioWaitMs)
        return;
    m_filmFinishing = true;
    // A page whose audio starved sends a WAV of its header alone: that is no
    // sound to join, and the film is kept silent.
    const std::optional<QByteArray> audio =
        m_jsAudioData && PageWav::hasSamples(*m_jsAudioData) ? m_jsAudioData : std::nullopt;
    QPointer<CallRecordingController> self(this);
    // The recorder holds the audio until the film is joined; the completion
    // runs on the GUI thread and keeps none (it would be the last copy there).
    m_callRecorder.stop(audio, [self, generation](std::optional<QString> videoPath,
                                                  std::optional<QByteArray> thumbnail) {
        if (!self)
            return;
        if (generation != self->m_generation) {
            // An earlier recording's film: it is on disk, only the list learns of it.
            if (videoPath && self->onRecordingSaved)
                self->onRecordingSaved();
            emit self->changed();
            return;
        }
        // Counted once the film has stopped (no new one started since: same
        // generation), so a picture taken up to the stop is never missed. A
        // film whose pictures all show nothing is no film either.
        const bool noFrames = !videoPath && !self->m_callRecorder.showsAnything();
        self->windowRecordingFinished(generation, noFrames, videoPath, thumbnail);
    });
}

void CallRecordingController::windowRecordingFinished(quint64 generation, bool noFrames,
                                                      const std::optional<QString> &videoPath,
                                                      const std::optional<QByteArray> &thumbnail)
{
    // Late page audio is not joined to this film any more.
    m_awaitingPage = false;
    m_filmPending = false;
    m_filmFinishing = false;
    if (noFrames) {
        // No picture means no film: the page's audio is the recording, kept as
        // an audio recording is (and posted as one, over a picture).
        const std::optional<QByteArray> audio = std::exchange(m_jsAudioData, std::nullopt);
        if (audio && PageWav::hasSamples(*audio)) {
            m_recordingMode = RecordingMode::audioOverThumbnail;
            m_filming = false;
            m_soundOnly = true;
            saveRecordingData(*audio);
        } else {
            m_savedRecordingPath.reset();
            m_recordingStatus = noFramesStatus;
            Log::line(kComponent, QStringLiteral("recording failed: the film got no picture and no audio"));
            emit changed();
        }
        return;
    }
    if (thumbnail)
        m_recordingThumbnail = thumbnail;
    const bool withSound = m_jsAudioData && PageWav::hasSamples(*m_jsAudioData);
    replace(m_jsAudioData);
    if (!videoPath) {
        m_recordingStatus = QStringLiteral("Mux failed");
        emit changed();
        return;
    }
    // A long film is a large file: it is read on a worker.
    ++m_pageWork;
    emit changed();
    QPointer<CallRecordingController> self(this);
    const bool gaps = withSound && m_soundHasGaps;
    AvBackground::pool()->start([self, generation, withSound, gaps, path = *videoPath] {
        std::optional<QByteArray> bytes;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray all = file.readAll();
            if (file.error() == QFileDevice::NoError)
                bytes = std::move(all);
        }
        onMainThread([self, generation, withSound, gaps, path, bytes = std::move(bytes)]() mutable {
            // A film of an earlier recording is on disk; its bytes go back off the GUI thread.
            if (!self || generation != self->m_generation) {
                LargeBuffer::releaseOn(AvBackground::pool(), std::move(bytes));
                return;
            }
            self->m_pageWork = std::max(0, self->m_pageWork - 1);
            if (bytes) {
                replace(self->m_recordingData, bytes);
                self->m_savedRecordingPath = path;
                self->m_recordingStatus = !withSound ? silentFilmStatus(bytes->size())
                                        : gaps       ? soundGapsStatus(bytes->size())
                                                     : savedStatus(bytes->size());
            } else {
                self->m_recordingStatus = QStringLiteral("Mux failed");
            }
            emit self->changed();
            if (bytes && self->onRecordingSaved)
                self->onRecordingSaved();
        });
    });
}

void CallRecordingController::handleRecordingComplete(std::optional<QVariantMap> data)
{
    // A film mode whose film never started has only the page's recording:
    // it is saved like one of an audio mode rather than waiting for a film.
    const bool filming = m_filming;
    const quint64 generation = m_generation;
    ++m_pageWork;
    emit changed();
    // A long call's recording is hundreds of megabytes of Base64: it is decoded
    // (and, in an audio mode, written) on a worker, never on the GUI thread.
    const std::optional<QByteArray> knownThumbnail = m_recordingThumbnail;
    const std::optional<QByteArray> audio = m_jsAudioData;
    QPointer<CallRecordingController> self(this);
    AvBackground::pool()->start([self, data = std::move(data), filming, generation, knownThumbnail,
                                          audio]() mutable {
        PageRecording page;
        QVariant text = data ? data->take(QStringLiteral("data")) : QVariant();
        page.bytes = data ? decodeBase64(text) : std::nullopt;
        if (text.typeId() == QMetaType::QString) {
            QString held = std::move(*static_cast<QString *>(text.data()));
            text = QVariant();
            LargeBuffer::release(held);
        } else if (text.typeId() == QMetaType::QByteArray) {
            QByteArray held = std::move(*static_cast<QByteArray *>(text.data()));
            text = QVariant();
            LargeBuffer::release(held);
        }
        if (page.bytes) {
            page.thumbnail = decodeBase64(data->value(QStringLiteral("thumbnail")));
            page.soundHasGaps = PageWav::hasGaps(*page.bytes);
        }
        if (page.bytes && !filming && PageWav::hasSamples(*page.bytes))
            page.savedPath = writeRecordingFolder(*page.bytes, audio, page.thumbnail ? page.thumbnail : knownThumbnail);
        onMainThread([self, generation, filming, page = std::move(page)]() mutable {
            if (self)
                self->pageRecordingDecoded(generation, filming, page);
            // Of an earlier recording's, this is the last copy.
            LargeBuffer::releaseOn(AvBackground::pool(), std::move(page.bytes));
        });
    });
}

void CallRecordingController::pageRecordingDecoded(quint64 generation, bool filming, const PageRecording &page)
{
    if (generation != m_generation) {
        // An earlier recording's: it is on disk, only the list learns of it.
        if (page.savedPath && onRecordingSaved)
            onRecordingSaved();
        return;
    }
    m_pageWork = std::max(0, m_pageWork - 1);
    m_awaitingPage = false;
    // Without a film, a page recording with no sound in it is no recording.
    if (!page.bytes || (!filming && !PageWav::hasSamples(*page.bytes))) {
        if (!filming)
            m_recordingStatus = QStringLiteral("Recording failed: no data");
        emit changed();
        return;
    }
    if (page.thumbnail)
        m_recordingThumbnail = page.thumbnail;
    m_soundHasGaps = page.soundHasGaps;
    if (filming) {
        replace(m_jsAudioData, page.bytes);
        emit changed();
        // The film only waited for this audio.
        finishWindowRecording(generation);
        return;
    }
    replace(m_recordingData, page.bytes);
    recordingWritten(generation, page.bytes->size(), page.savedPath);
}

std::optional<QString> CallRecordingController::writeRecordingFolder(const QByteArray &bytes,
                                                                     const std::optional<QByteArray> &audio,
                                                                     const std::optional<QByteArray> &thumbnail)
{
    const QString folder = RecentRecordingList::makeRecordingFolder();
    const QString video = folder + QStringLiteral("/video.mp4");
    QString error;
    // Written whole under a name no list takes, then renamed into place.
    if (!AtomicFile::write(video, bytes, AtomicFile::defaultMode, &error)) {
        Log::line(kComponent, QStringLiteral("save failed: ") + video + QStringLiteral(": ") + error);
        QDir().rmdir(folder);
        return std::nullopt;
    }
    if (audio && !audio->isEmpty())
        AtomicFile::write(folder + QStringLiteral("/audio.wav"), *audio, AtomicFile::defaultMode);
    if (thumbnail)
        writeFile(folder + QStringLiteral("/thumbnail.jpg"), *thumbnail);
    return video;
}

void CallRecordingController::saveRecordingData(const QByteArray &bytes)
{
    replace(m_recordingData, bytes);
    const quint64 generation = m_generation;
    ++m_pageWork;
    emit changed();
    const std::optional<QByteArray> thumbnail = m_recordingThumbnail;
    QPointer<CallRecordingController> self(this);
    AvBackground::pool()->start([self, bytes, thumbnail, generation] {
        const std::optional<QString> saved = writeRecordingFolder(bytes, std::nullopt, thumbnail);
        onMainThread([self, generation, size = bytes.size(), saved] {
            if (!self)
                return;
            if (generation != self->m_generation) {
                if (saved && self->onRecordingSaved)
                    self->onRecordingSaved();
                return;
            }
            self->m_pageWork = std::max(0, self->m_pageWork - 1);
            self->recordingWritten(generation, size, saved);
        });
    });
}

void CallRecordingController::recordingWritten(quint64 generation, qint64 size, const std::optional<QString> &savedPath)
{
    Q_UNUSED(generation);
    if (savedPath) {
        m_savedRecordingPath = savedPath;
        m_recordingStatus = m_soundOnly ? soundOnlyStatus(size) : m_soundHasGaps ? soundGapsStatus(size) : savedStatus(size);
    } else {
        // The recording stays in memory (it can still be posted) until the call is left.
        m_savedRecordingPath.reset();
        m_recordingStatus = notSavedStatus();
    }
    emit changed();
    if (savedPath && onRecordingSaved)
        onRecordingSaved();
}

void CallRecordingController::setWindowButtonsVisible(QWidget *callPanel, bool visible)
{
    for (const QString &name : windowButtonNames)
        if (QWidget *button = callPanel->findChild<QWidget *>(name))
            button->setVisible(visible);
}
