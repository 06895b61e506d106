/*
 * Keeps the state of the current call and announces it through one change signal. Creating or
 * joining a call sets its ID, link and waiting state; page events then move it to connected or
 * ended, and a repeating timer counts the duration while connected. Ending a call here also calls
 * the page's hang-up hook and schedules a delayed return to idle, which is skipped if the state is
 * no longer ended by then.
 */
#include "CallManager.h"

#include "Endpoints.h"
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
{
}

CallManager::~CallManager() = default;

void CallManager::setShowRecordingPicker(bool show)
{
    // An unchanged value emits nothing, so a view that writes back what it was just told cannot
    // start a loop.
    if (m_showRecordingPicker == show)
        return;
    m_showRecordingPicker = show;
    emit changed();
}

QString CallManager::callLink(const QString &id) const
{
    const QString label = hostUsername.isEmpty() ? QStringLiteral("call") : hostUsername;
    const QString webHost = QUrl(Endpoints::current().programWeb).host();
    // Our own IDs are UUID texts; a joined ID comes from a link and is kept to
    // one path segment so it cannot point the link elsewhere.
    return QStringLiteral("https://") + label + QLatin1Char('.') + webHost + QStringLiteral("/call/")
        + Text::pathSegment(id);
}

void CallManager::createCall()
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    m_callID = id;
    m_callURL = callLink(id);
    m_callState = CallState::waiting;
    m_callDuration = 0;
    m_isRecording = false;
    m_isMuted = false;
    m_isCameraOff = false;
    // endCall() picks its delay by whether recording data is held, so data of an earlier call must
    // not remain.
    m_recordingData.reset();
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    m_recordingStatus.clear();
    emit changed();
    // Called last, so the receiver finds the new call's state complete and observers already told.
    if (onCallCreated)
        onCallCreated(*m_callURL);
}

void CallManager::joinCall(const QString &id)
{
    m_callID = id;
    m_callURL = callLink(id);
    m_callState = CallState::waiting;
    emit changed();
}

void CallManager::endCall()
{
    // A running recording is stopped by the recording side before the page
    // hangs up (stopRecording() joins here).
    if (jsEndCall)
        jsEndCall();
    m_callState = CallState::ended;
    // The timer is null if the call never connected; deleting null does nothing.
    delete m_durationTimer;
    m_durationTimer = nullptr;
    emit changed();

    // Chosen once, at the end of the call: with the default timing a held recording stays for 30
    // seconds, otherwise the reset comes after 3.
    const int delay = m_recordingData ? m_timing.resetDelayWithRecordingMs : m_timing.resetDelayMs;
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
    m_recordingData.reset();
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    m_recordingStatus.clear();
    emit changed();
}

void CallManager::toggleMute() {}
void CallManager::toggleCamera() {}
void CallManager::promptRecording() {}

void CallManager::handleWebEvent(const QString &event, const QVariantMap &data)
{
    Q_UNUSED(data);
    if (event == QLatin1String("connected")) {
        m_callState = CallState::connected;
        startDurationTimer();
        m_recordingStatus.clear();
        emit changed();
    } else if (event == QLatin1String("disconnected")) {
        m_callState = CallState::ended;
        delete m_durationTimer;
        m_durationTimer = nullptr;
        emit changed();
        // The panel pointer turns null by itself when the window is destroyed, so a panel already
        // gone is passed over.
        if (callPanel)
            callPanel->close();
    }
    // "recordingComplete" is handled by the recording side; others are ignored.
}

void CallManager::startDurationTimer()
{
    // A repeated "connected" event replaces the running timer, so the count restarts at 0 instead
    // of advancing twice per tick.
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
    // Minutes run past 59: 3725 seconds gives "62:05".
    return QString::asprintf("%02lld:%02lld", seconds / 60, seconds % 60);
}

QString CallManager::formattedDuration() const
{
    return formatMinutesSeconds(qint64(m_callDuration));
}

QString CallManager::formattedRecordingDuration() const
{
    return formatMinutesSeconds(m_recordingSeconds);
}
