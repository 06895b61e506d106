/*
 * Runs a call recording from start to saved file. The bytes come from two sources: a film of the
 * call panel made by m_callRecorder, and a recording the page hands over as Base64 text.
 * startRecording clears the state, starts the timer and sets m_filming, which decides the rest of
 * the path. When it is false, handleRecordingComplete saves the page's bytes itself. When it is
 * true, the bytes wait in m_jsAudioData until finishWindowRecording, delayed by stopRecording,
 * hands them to the recorder. Observers follow the state through changed().
 */
#include "CallRecordingController.h"

#include "RecentRecordingList.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QWidget>

namespace {
// A write that takes fewer bytes than given counts as a failure, and an empty array succeeds
// because 0 equals 0.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Strict standard Base64: anything outside the alphabet fails.
std::optional<QByteArray> decodeBase64(const QVariant &value)
{
    // A key missing from the map gives an invalid QVariant, so absent and wrongly typed fields
    // both end here.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    // Without the abort flag Qt skips bad characters and would return wrong bytes instead of an
    // error.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}
} // namespace

// The page is asked for this mode whatever RecordingMode was given to startRecording.
const QString CallRecordingController::pageRecordingMode = QStringLiteral("mixed");
// Object names that setWindowButtonsVisible looks up below the call panel; they must match the
// names set on the buttons, or the buttons stay as they are.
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

void CallRecordingController::setShowRecordingPicker(bool show)
{
    m_showRecordingPicker = show;
    emit changed();
}

void CallRecordingController::setRecordingData(const std::optional<QByteArray> &data)
{
    m_recordingData = data;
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
    // Minutes are not wrapped into hours: 75 gives 01:15 and 3725 gives 62:05.
    return QString::asprintf("%02d:%02d", m_recordingSeconds / 60, m_recordingSeconds % 60);
}

QString CallRecordingController::savedStatus(qint64 bytes)
{
    // Megabytes are decimal, so 2540000 bytes read "Saved 2.5MB" and anything below 50000 bytes
    // reads 0.0MB.
    return QStringLiteral("Saved ") + QString::asprintf("%.1f", double(bytes) / 1000000.0) + QStringLiteral("MB");
}

void CallRecordingController::startRecording(RecordingMode mode, QWidget *callPanel, const PageHooks &hooks)
{
    // The results of the previous recording are cleared before the first changed(), so no observer
    // sees an old path or picture beside the new mode.
    m_recordingMode = mode;
    m_showRecordingPicker = false;
    m_isRecording = true;
    m_postedFloopURL.reset();
    m_recordingData.reset();
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    m_isPosting = false;
    m_jsAudioData.reset();
    m_filming = false;
    m_recordingStatus = RecordingModes::rawValue(mode) + QStringLiteral("...");
    emit changed();

    startRecordingTimer();

    // The buttons are hidden before the recorder starts on the same panel, so that the film does
    // not open with them. stopRecording undoes both steps for this mode.
    if (mode == RecordingMode::fullAV) {
        if (hooks.setCleanMode)
            hooks.setCleanMode(true);
        if (callPanel)
            setWindowButtonsVisible(callPanel, false);
    }
    // When start gives no path, m_filming stays false and the page's recording is saved alone. The
    // path is known while the film is still being made; its bytes follow in
    // windowRecordingFinished.
    if (RecordingModes::capturesWindow(mode) && callPanel) {
        if (const std::optional<QString> future = m_callRecorder.start(callPanel)) {
            m_filming = true;
            m_savedRecordingPath = *future;
            emit changed();
        }
    }
    // The page records in the film modes too, because its data is passed to the recorder when the
    // film is stopped.
    if (hooks.startRecording)
        hooks.startRecording(pageRecordingMode);
}

void CallRecordingController::startRecordingTimer()
{
    m_recordingSeconds = 0;
    // An earlier timer must go first, or a second start would leave two timers raising the same
    // count. Deleting null does nothing.
    delete m_recordingTimer;
    m_recordingTimer = new QTimer(this);
    m_recordingTimer->setInterval(m_timing.recordingTickMs);
    // The count goes up once per tick and is not read from a clock, so it means seconds only while
    // recordingTickMs is 1000.
    connect(m_recordingTimer, &QTimer::timeout, this, [this] {
        ++m_recordingSeconds;
        emit changed();
    });
    m_recordingTimer->start();
    emit changed();
}

void CallRecordingController::stopRecording(QWidget *callPanel, const PageHooks &hooks)
{
    // A repeated stop ends here, so the finish is scheduled once per recording.
    if (!m_isRecording)
        return;
    // Copied before changed() is emitted, because a slot may alter the member. m_filming itself
    // stays set, so page data arriving after the stop still goes to the film.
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
    if (hooks.stopRecording)
        hooks.stopRecording();
    // The delay gives the page time to deliver its recording to handleRecordingComplete. When it
    // ends, the recorder gets whatever m_jsAudioData holds by then, which may be nothing.
    if (filming && m_callRecorder.isRecording()) {
        QPointer<CallRecordingController> self(this);
        QTimer::singleShot(m_timing.finishDelayMs, this, [self] {
            if (self)
                self->finishWindowRecording();
        });
    }
}

void CallRecordingController::finishWindowRecording()
{
    QPointer<CallRecordingController> self(this);
    // The callback holds a guarded pointer, so a result that comes after the controller is
    // destroyed is dropped.
    m_callRecorder.stop(m_jsAudioData, [self](std::optional<QString> videoPath, std::optional<QByteArray> thumbnail) {
        if (self)
            self->windowRecordingFinished(videoPath, thumbnail);
    });
}

void CallRecordingController::windowRecordingFinished(const std::optional<QString> &videoPath,
                                                      const std::optional<QByteArray> &thumbnail)
{
    // A film without a thumbnail keeps the one the page sent.
    if (thumbnail)
        m_recordingThumbnail = thumbnail;
    bool saved = false;
    if (videoPath) {
        QFile file(*videoPath);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // readAll returns what it could read even after an error, so the error is checked
            // before data, path and status are set together.
            if (file.error() == QFileDevice::NoError) {
                m_recordingData = bytes;
                m_savedRecordingPath = *videoPath;
                m_recordingStatus = savedStatus(bytes.size());
                saved = true;
            }
        }
    }
    if (!saved)
        m_recordingStatus = QStringLiteral("Mux failed");
    m_jsAudioData.reset();
    emit changed();
    if (saved && onRecordingSaved)
        onRecordingSaved();
}

void CallRecordingController::handleRecordingComplete(const std::optional<QVariantMap> &data)
{
    // A film mode whose film never started has only the page's recording:
    // it is saved like one of an audio mode rather than waiting for a film.
    const bool filming = m_filming;
    // bytes can only be set when data is, which is what makes the later uses of data-> valid.
    const std::optional<QByteArray> bytes = data ? decodeBase64(data->value(QStringLiteral("data"))) : std::nullopt;
    // While filming, missing page data is not reported, since the film can still finish and sets
    // the status itself.
    if (!bytes) {
        if (!filming)
            setRecordingStatus(QStringLiteral("Recording failed: no data"));
        return;
    }
    // Taken before the paths split: saveRecordingData writes it to disk, and a film's own
    // thumbnail may replace it later.
    if (const std::optional<QByteArray> thumbnail = decodeBase64(data->value(QStringLiteral("thumbnail"))))
        m_recordingThumbnail = thumbnail;
    if (filming) {
        m_jsAudioData = bytes;
        emit changed();
        return;
    }
    const QString status = savedStatus(bytes->size());
    saveRecordingData(*bytes);
    setRecordingStatus(status);
}

void CallRecordingController::saveRecordingData(const QByteArray &bytes)
{
    m_recordingData = bytes;
    // Hyphens stand in for the colons of a clock time, which Windows does not allow in file names.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    const QString folder = RecentRecordingList::callsDirectory() + QStringLiteral("/call_") + stamp;
    QDir().mkpath(folder);
    const QString video = folder + QStringLiteral("/video.mp4");
    writeFile(video, bytes);
    m_savedRecordingPath = video;
    if (m_jsAudioData && !m_jsAudioData->isEmpty())
        writeFile(folder + QStringLiteral("/audio.wav"), *m_jsAudioData);
    if (m_recordingThumbnail)
        writeFile(folder + QStringLiteral("/thumbnail.jpg"), *m_recordingThumbnail);
    emit changed();
    if (onRecordingSaved)
        onRecordingSaved();
}

void CallRecordingController::setWindowButtonsVisible(QWidget *callPanel, bool visible)
{
    // findChild searches all levels below the panel, and a name without a widget is skipped.
    for (const QString &name : windowButtonNames)
        if (QWidget *button = callPanel->findChild<QWidget *>(name))
            button->setVisible(visible);
}
