#include "CallManager.h"

#include "Endpoints.h"
#include "FloopUploader.h"
#include "Log.h"
#include "Text.h"

#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QWidget>

CallManager::CallManager(QObject *parent)
    : CallManager(Timing{}, parent)
{
}

CallManager::CallManager(const Timing &timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
    , m_recording(timing.recording)
    , m_poster(timing.posting)
    , m_recent(timing.recent)
{
    connect(&m_recording, &CallRecordingController::changed, this, &CallManager::changed);
    connect(&m_recent, &RecentRecordingList::recentRecordingsChanged, this, &CallManager::changed);
    m_recording.onRecordingSaved = [this] { scanRecentRecordings(); };
}

CallManager::~CallManager() = default;

void CallManager::setShowRecordingPicker(bool show)
{
    if (m_recording.showRecordingPicker() == show)
        return;
    m_recording.setShowRecordingPicker(show);
}

CallRecordingController::PageHooks CallManager::pageHooks() const
{
    return CallRecordingController::PageHooks{jsStartRecording, jsStopRecording, jsSetCleanMode, jsProbePage, jsPage};
}

void CallManager::startRecording(RecordingMode mode)
{
    // A stopped page can give a recording no sound, and the panel shows no
    // call to film: the film would be of the notice in the page's place.
    if (m_pageStopped) {
        Log::line(QStringLiteral("CallManager"),
                  QStringLiteral("no recording starts: the call page has stopped and is not loaded again"));
        return;
    }
    m_recording.startRecording(mode, callPanel, pageHooks());
}

void CallManager::pageOpened(quint64 page)
{
    m_panelPage = page;
    if (m_pageStopped) {
        m_pageStopped = false;
        emit changed();
    }
}

void CallManager::pageGone(quint64 page, CallRecordingController::PageEnd why)
{
    pageGoing(page, why);
    m_recording.pageGone(page, why);
}

void CallManager::pageRecordingGone(quint64 page, CallRecordingController::PageEnd why)
{
    m_recording.pageGone(page, why);
}

void CallManager::pageGoing(quint64 page, CallRecordingController::PageEnd why)
{
    // Only the panel's own page stands for the call: a page kept out of sight
    // for a sound still to come is no longer what the user records from.
    const bool stopped = page == m_panelPage && why != CallRecordingController::PageEnd::reloaded;
    if (page == m_panelPage && stopped != m_pageStopped) {
        m_pageStopped = stopped;
        // The mode picker was for the page that went.
        if (stopped)
            m_recording.setShowRecordingPicker(false);
        emit changed();
    }
    m_recording.pageGoing(page, why);
}

void CallManager::stopRecording()
{
    m_recording.stopRecording(callPanel, pageHooks());
}

void CallManager::postAsFloop(const QString &password, const QString &username, CameraManager *cameraManager,
                              FloopUploader *uploader, const QString &privacy,
                              const std::optional<QByteArray> &recordingOverride,
                              const std::optional<QByteArray> &thumbOverride)
{
    m_poster.postAsFloop(&m_recording, password, username, cameraManager, uploader, privacy, recordingOverride,
                         thumbOverride);
}

void CallManager::postRecentAsFloop(const QString &password, const QString &username, CameraManager *cameraManager,
                                    FloopUploader *uploader, const QString &privacy,
                                    std::shared_ptr<const RegularFile> recording,
                                    const std::optional<QByteArray> &thumbOverride)
{
    m_poster.postFileAsFloop(&m_recording, password, username, cameraManager, uploader, privacy, std::move(recording),
                             thumbOverride);
}

void CallManager::reportUnreadableRecording(const RecentRecording &recording, const QString &error,
                                            FloopUploader *uploader)
{
    Log::line(QStringLiteral("CallManager"), QStringLiteral("Can't read recording ") + recording.path
                                                 + QStringLiteral(": ") + error);
    if (uploader)
        uploader->log(QStringLiteral("ERROR: Can't read recording ") + recording.filename + QStringLiteral(": ")
                      + error);
    // A post that failed before it began: like any failed post it leaves no
    // link on the panel, so the failure is what shows, not an earlier clip's link.
    m_recording.setPostedFloopURL(std::nullopt);
    RecordingOutcome unread = RecordingOutcome::of(RecordingOutcome::Kind::cantRead);
    unread.filmPath = recording.filename;
    m_recording.setRecordingOutcome(unread);
}

void CallManager::scanRecentRecordings()
{
    m_recent.scanRecentRecordings();
}

void CallManager::startFolderMonitor()
{
    m_recent.startFolderMonitor();
}

void CallManager::clearRecordingResults()
{
    m_recording.setRecordingData(std::nullopt);
    m_recording.setRecordingThumbnail(std::nullopt);
    m_recording.setSavedRecordingPath(std::nullopt);
    m_recording.setRecordingOutcome({});
}

QString CallManager::callLink(const QString &id) const
{
    const QString label = hostUsername.isEmpty() ? QStringLiteral("call") : hostUsername;
    const QUrl web(Endpoints::current().programWeb);
    QString webHost = web.host();
    if (web.port() != -1)
        webHost += QLatin1Char(':') + QString::number(web.port());
    // Our own IDs are UUID texts; a joined ID comes from a link and is kept to
    // one path segment so it cannot point the link elsewhere.
    return QStringLiteral("https://") + label + QLatin1Char('.') + webHost + QStringLiteral("/call/")
        + Text::pathSegment(id);
}

void CallManager::beginCall(const QString &id)
{
    // A recording still running from the last call (the other side left while
    // it ran) is finished and saved rather than left filming a gone panel.
    if (isRecording())
        stopRecording();
    // A stopped page was the last call's: the new call's page is still to come.
    m_pageStopped = false;
    // The new call shows nothing of the last one's recording: neither its
    // status nor its bytes, which a post would otherwise send again.
    m_recording.beginNewCall();
    m_callID = id;
    m_callURL = callLink(id);
    m_callState = CallState::waiting;
    m_callDuration = 0;
    m_isMuted = false;
    m_isCameraOff = false;
    emit changed();
}

void CallManager::createCall()
{
    beginCall(QUuid::createUuid().toString(QUuid::WithoutBraces).toLower());
    if (onCallCreated)
        onCallCreated(*m_callURL);
}

void CallManager::joinCall(const QString &id)
{
    beginCall(id);
}

void CallManager::endCall()
{
    if (isRecording())
        stopRecording();
    if (jsEndCall)
        jsEndCall();
    m_callState = CallState::ended;
    delete m_durationTimer;
    m_durationTimer = nullptr;
    emit changed();

    const int delay = hasRecording() ? m_timing.resetDelayWithRecordingMs : m_timing.resetDelayMs;
    QPointer<CallManager> self(this);
    QTimer::singleShot(delay, this, [self] {
        if (self)
            self->resetAfterEnd();
    });
}

void CallManager::resetAfterEnd()
{
    // A call created or joined in the meantime keeps its state.
    if (m_callState != CallState::ended)
        return;
    m_callState = CallState::idle;
    m_callID.reset();
    m_callURL.reset();
    m_callDuration = 0;
    m_isMuted = false;
    m_isCameraOff = false;
    clearRecordingResults();
    emit changed();
}

void CallManager::toggleMute() {}
void CallManager::toggleCamera() {}
void CallManager::promptRecording() {}

void CallManager::handleWebEvent(const QString &event, QVariantMap data, quint64 page)
{
    if (event == QLatin1String("connected")) {
        m_callState = CallState::connected;
        startDurationTimer();
        m_recording.setRecordingOutcome({});
        emit changed();
    } else if (event == QLatin1String("disconnected")) {
        m_callState = CallState::ended;
        delete m_durationTimer;
        m_durationTimer = nullptr;
        emit changed();
        if (callPanel)
            callPanel->close();
    } else if (event == QLatin1String("recordingComplete")) {
        m_recording.handleRecordingComplete(std::move(data), page);
    } else if (event == QLatin1String("recordingSound")) {
        m_recording.handleRecordingSound(std::move(data), page);
    }
}

void CallManager::startDurationTimer()
{
    delete m_durationTimer;
    m_callDuration = 0;
    m_durationTimer = new QTimer(this);
    m_durationTimer->setInterval(m_timing.durationTickMs);
    connect(m_durationTimer, &QTimer::timeout, this, [this] {
        m_callDuration += 1;
        emit changed();
    });
    m_durationTimer->start();
}

QString CallManager::formatMinutesSeconds(qint64 seconds)
{
    return QString::asprintf("%02lld:%02lld", seconds / 60, seconds % 60);
}

QString CallManager::formattedDuration() const
{
    return formatMinutesSeconds(qint64(m_callDuration));
}

QString CallManager::formattedRecordingDuration() const
{
    return m_recording.formattedRecordingDuration();
}
