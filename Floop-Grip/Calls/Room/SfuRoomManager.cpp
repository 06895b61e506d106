/*
 * Keeps the state of one room at a time and turns the user's actions into calls of the page's
 * hooks. createRoom() sets up the state and links, endRoom() stops a recording, leaves and
 * schedules a reset, and delayedReset() clears what is left. Work that finishes later carries a
 * generation number, of the room or of the recording, and is dropped when that number has moved
 * on. When the page goes away in the middle of a recording, pageGone() settles what can be kept:
 * streamed sound, a film without it, or nothing.
 */
#include "SfuRoomManager.h"

#include "AvBackground.h"
#include "Endpoints.h"
#include "LargeBuffer.h"
#include "PageSoundWriter.h"
#include "RecordingOutcomeText.h"
#include "SfuRoomCallRecorder.h"

#include "Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUuid>

SfuRoomManager::SfuRoomManager(std::unique_ptr<SfuRoomRecorder> recorder, QObject *parent)
    : SfuRoomManager(Timing{}, std::move(recorder), parent)
{
}

// A null recorder means the real window recorder; a caller can hand in another one behind the same
// interface.
SfuRoomManager::SfuRoomManager(Timing timing, std::unique_ptr<SfuRoomRecorder> recorder, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
    , m_callRecorder(recorder ? std::move(recorder) : std::make_unique<SfuRoomCallRecorder>())
{
}

SfuRoomManager::~SfuRoomManager()
{
    // The recorded sound can be large, so its release is handed to the background pool instead of
    // being done here.
    LargeBuffer::releaseOn(AvBackground::pool(), std::move(m_recordingWavData));
}

void SfuRoomManager::setIsMuted(bool muted) { publish(m_isMuted, muted); }
void SfuRoomManager::setIsCameraOff(bool off) { publish(m_isCameraOff, off); }
namespace {
using Outcome = RecordingOutcome;
using Kind = RecordingOutcome::Kind;
QString noted(const Outcome &outcome) { return RecordingOutcomeText::roomNote(outcome); }
} // namespace

// Built by the same noted() as postStatus(), so equal outcomes read the same in both.
const QString SfuRoomManager::filmShowedNothingNote = noted(Outcome::of(Kind::soundOnly));
const QString SfuRoomManager::filmFailedNote = noted(Outcome::of(Kind::filmFailed));
const QString SfuRoomManager::silentFilmNote = noted(Outcome::of(Kind::silentFilm));
const QString SfuRoomManager::soundUnreadableNote = noted(Outcome::of(Kind::soundUnreadable));
const QString SfuRoomManager::nothingRecordedNote = noted(Outcome::of(Kind::noFrames));
const QString SfuRoomManager::emptySoundNote = noted(Outcome::of(Kind::emptySound));
const QString SfuRoomManager::soundGapsNote = noted(Outcome::of(Kind::soundGaps));
const QString SfuRoomManager::notOwnNote = noted(Outcome::of(Kind::notOwn));

// The switch has no default, so a compiler can warn when a new PageEnd has no case; the return
// after it serves reloaded.
RecordingOutcome::PageEnd SfuRoomManager::ended(PageEnd end)
{
    switch (end) {
    case PageEnd::crashed: return Outcome::PageEnd::crashed;
    case PageEnd::unanswered: return Outcome::PageEnd::unanswered;
    case PageEnd::reloaded: break;
    }
    return Outcome::PageEnd::reloaded;
}

QString SfuRoomManager::pageGoneFilmNote(PageEnd end) { return noted(Outcome::pageEnded(Kind::soundCut, ended(end))); }
QString SfuRoomManager::pageGoneLostNote(PageEnd end) { return noted(Outcome::pageEnded(Kind::pageGone, ended(end))); }
QString SfuRoomManager::soundEndsNote(PageEnd end, qint64 atMs)
{
    return noted(Outcome::pageEnded(Kind::pageCut, ended(end), 0, atMs));
}
QString SfuRoomManager::diskFullNote(qint64 atMs) { return noted(Outcome::diskFullAt(true, atMs)); }
QString SfuRoomManager::writeFailedNote(const QString &folder, const QString &why, qint64 atMs)
{
    return noted(Outcome::writeFailedAt(true, atMs, folder, why));
}
QString SfuRoomManager::postStatus() const { return noted(m_post); }
RecordingOutcome SfuRoomManager::cutOutcome() const { return m_end.cut(0, !m_filmFolder.isEmpty()); }
QString SfuRoomManager::pageGoneNote() const { return noted(m_pageGone); }

void SfuRoomManager::pageGone(PageEnd end)
{
    // A reload brings the page back; only an ended renderer leaves it stopped.
    if (m_pageStopped != (end != PageEnd::reloaded))
        publish(m_pageStopped, end != PageEnd::reloaded);
    // Either one is enough to go on: the film can still be running when m_isRecording is already
    // false.
    const bool filming = m_callRecorder && m_callRecorder->isRecording();
    // A recording the page has handed over is the room's already.
    if ((!m_isRecording && !filming) || m_pageHandedOver)
        return;
    // What the page held goes with it; nothing more comes for this recording.
    m_pageAskedToStop = false;
    // Taken now for the film's completion below, which may come when a later recording has begun.
    const quint64 generation = m_recordingGeneration;
    // The generation is compared first, so sound left from an earlier recording does not reach
    // pageWentWith() and is not taken for this one's.
    if (m_soundGeneration == generation && m_end.pageWentWith(ended(end), m_soundSession)) {
        // What it handed over before it went is on disk: the recording keeps it.
        // Said at once, in the panel's place of the page too: where the
        // sound it handed over ends.
        m_pageGone = m_end.saving();
        Log::line(QStringLiteral("SfuRoomManager"),
                  QStringLiteral("the room page went with its recording: ") + noted(m_pageGone));
        setPostOutcome(m_pageGone);
        // Set before completing, so that another pageGone() for this recording returns at the
        // check above.
        m_pageHandedOver = true;
        emit changed();
        // The page can give no closing answer any more, so an empty one takes its place.
        completeFromStream(QJsonObject());
        return;
    }
    publish(m_isRecording, false);
    // Marks the recording as on its way; an endRoom() in the meantime then picks the longer reset
    // delay.
    if (!m_recordingPending)
        publish(m_recordingPending, true);
    m_pageGone = RecordingEnd::lostWithPage(ended(end), filming);
    Log::line(QStringLiteral("SfuRoomManager"),
              QStringLiteral("the room page went with its recording: ") + noted(m_pageGone));
    setPostOutcome(m_pageGone);
    // With no film running there is nothing to wait for, so the loss is reported at once, without
    // a path.
    if (!filming) {
        recordingSaved(generation, std::nullopt, m_pageGone);
        return;
    }
    // The film's completion can outlive this manager; the guarded pointer turns null instead of
    // dangling.
    QPointer<SfuRoomManager> self(this);
    m_callRecorder->stop(std::nullopt, [self, generation, end](std::optional<QString> videoPath,
                                                               std::optional<QByteArray>, bool) {
        // Queued on the application object, so the manager is looked at and changed on that
        // object's thread, from its event loop, whichever thread the recorder answers on.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, end, videoPath] {
                if (!self || generation != self->m_recordingGeneration)
                    return;
                // The first note counted on a film. Without a path there is none, so the outcome
                // is worked out again as a recording without film.
                if (!videoPath) {
                    self->m_pageGone = RecordingEnd::lostWithPage(ended(end), false);
                    self->setPostOutcome(self->m_pageGone);
                }
                self->recordingSaved(generation, videoPath, self->m_pageGone);
            },
            Qt::QueuedConnection);
    });
}

void SfuRoomManager::setPostOutcome(const RecordingOutcome &outcome) { publish(m_post, outcome); }

// Goes to the page alone: m_post, which postStatus() reads, stays as it is.
void SfuRoomManager::postProgress(const RecordingOutcome &outcome)
{
    if (jsPostProgress)
        jsPostProgress(noted(outcome), outcome.severity());
}
void SfuRoomManager::setIsPosting(bool posting) { publish(m_isPosting, posting); }

// A hook that is not set is skipped, so callers need not check for a page first.
void SfuRoomManager::callHook(const std::function<void()> &hook) const
{
    if (hook)
        hook();
}

void SfuRoomManager::callHook(const std::function<void(const QString &)> &hook, const QString &text) const
{
    if (hook)
        hook(text);
}

QString SfuRoomManager::formattedDuration() const
{
    // Fractions are cut off and minutes are not turned into hours: 3725.9 gives 3725, shown as
    // "62:05".
    const qint64 seconds = qint64(m_roomDuration);
    return QString::asprintf("%02lld:%02lld", seconds / 60, seconds % 60);
}

// " @Demo.User " becomes "demo.user" and goes in front of the web host with a dot. A name that
// cannot be used gives the web host alone, so there is still a host for the link.
QString SfuRoomManager::linkHost(const QString &hostUsername)
{
    const QUrl web(Endpoints::current().programWeb);
    QString webHost = web.host();
    // QUrl gives -1 when the address names no port; one that is named has to be kept in the link.
    if (web.port() != -1)
        webHost += QLatin1Char(':') + QString::number(web.port());
    QString name = hostUsername.trimmed().toLower();
    name.remove(QLatin1Char('@'));
    // The name becomes part of a host name: only characters a host label can hold,
    // so no user name can point the link at another site.
    static const QRegularExpression hostLabel(QStringLiteral("^[a-z0-9._-]+$"));
    // The pattern lets dots through, so the places where they would leave an empty label are
    // refused apart: ".a", "a." and "a..b".
    if (name.isEmpty() || !hostLabel.match(name).hasMatch() || name.startsWith(QLatin1Char('.'))
        || name.endsWith(QLatin1Char('.')) || name.contains(QStringLiteral("..")))
        return webHost;
    return name + QLatin1Char('.') + webHost;
}

void SfuRoomManager::joinRoom(const QString &id, SfuRoomMode mode) { createRoom(mode, id); }

void SfuRoomManager::createRoom(SfuRoomMode mode, const std::optional<QString> &existingID)
{
    // Makes a reset still waiting for the former room fall through in delayedReset(), so it cannot
    // clear the new one.
    ++m_roomGeneration;
    m_pageAskedToStop = false;
    m_pageHandedOver = false;
    m_pageGone = {};
    // The room's page is still to come.
    publish(m_pageStopped, false);
    publish(m_mode, mode);
    // An ID that was given is used as it stands; otherwise a random one is made, in lower case and
    // without braces.
    publish(m_roomID, std::optional<QString>(existingID ? *existingID : QUuid::createUuid().toString(QUuid::WithoutBraces).toLower()));
    publish(m_state, SfuRoomState::waiting);
    publish(m_participants, {});
    publish(m_audienceCount, qint64(0));
    publish(m_chatMessages, {});
    publish(m_isRecording, false);
    publish(m_isMuted, false);
    publish(m_isCameraOff, false);
    setRecordingWavData(std::nullopt);
    publish(m_recordingThumbnail, {});
    publish(m_recordingDurationSec, qint64(0));
    publish(m_savedRecordingPath, {});
    forgetPendingRecording();
    publish(m_isPosting, false);
    publish(m_postedFloopURL, {});
    publish(m_post, RecordingOutcome());
    publish(m_roomDuration, 0.0);

    const QString host = linkHost(hostUsername);
    // The ID may come from a link: it goes into the path as one encoded segment.
    const QString id = QString::fromUtf8(QUrl::toPercentEncoding(*m_roomID));
    const bool voice = mode == SfuRoomMode::voice;
    // For a voice room with the ID "a/b c" the path is "/voice/a%2Fb%20c", and listeners get the
    // same with "/listen" added. Encoding the slash keeps the ID from adding a path segment.
    const QString base = QStringLiteral("https://") + host + (voice ? QStringLiteral("/voice/") : QStringLiteral("/room/")) + id;
    publish(m_participantLink, std::optional<QString>(base));
    publish(m_audienceLink, std::optional<QString>(base + (voice ? QStringLiteral("/listen") : QStringLiteral("/watch"))));
}

void SfuRoomManager::endRoom()
{
    if (m_isRecording) {
        publish(m_isRecording, false);
        // Asked once is enough (a close that waited for the recording asked
        // already): a second stop could end a recording the page began since.
        if (!m_pageAskedToStop)
            callHook(jsStopRecording);
    }
    m_pageAskedToStop = false;
    // Comes after the stop above, so the page is asked to end its recording before it is asked to
    // leave.
    callHook(jsLeave);
    publish(m_state, SfuRoomState::ended);
    if (m_durationTimer) {
        m_durationTimer->stop();
        m_durationTimer->deleteLater();
        m_durationTimer = nullptr;
    }
    // A recording still on its way counts as held: the reset must not drop it.
    const int delay = m_recordingWavData || m_recordingPending ? m_timing.resetDelayWithRecordingMs
                                                               : m_timing.resetDelayMs;
    // The reset is this room's: a room created since (and perhaps ended too)
    // keeps its state until its own reset.
    const quint64 room = m_roomGeneration;
    // Having `this` as context cancels the call if the manager is destroyed first.
    QTimer::singleShot(delay, this, [this, room] { delayedReset(room); });
}

void SfuRoomManager::delayedReset(quint64 room)
{
    // Both checks are needed. If room 3 ends and room 4 is created and ended before the first
    // timer fires, the state is ended again, but 3 is not 4, so room 4 waits for its own reset.
    if (m_state != SfuRoomState::ended || room != m_roomGeneration)
        return;
    publish(m_state, SfuRoomState::idle);
    publish(m_roomID, {});
    publish(m_participantLink, {});
    publish(m_audienceLink, {});
    publish(m_participants, {});
    publish(m_audienceCount, qint64(0));
    publish(m_chatMessages, {});
    setRecordingWavData(std::nullopt);
    publish(m_recordingThumbnail, {});
    publish(m_savedRecordingPath, {});
    forgetPendingRecording();
    publish(m_isPosting, false);
    publish(m_postedFloopURL, {});
    publish(m_post, RecordingOutcome());
    publish(m_roomDuration, 0.0);
}

void SfuRoomManager::startDurationTimer()
{
    // A timer still running is replaced; two at once would count the duration twice as fast.
    if (m_durationTimer) {
        m_durationTimer->stop();
        m_durationTimer->deleteLater();
    }
    m_durationTimer = new QTimer(this);
    m_durationTimer->setInterval(m_timing.clockIntervalMs);
    // Adds one per tick without measuring the time passed, so clockIntervalMs sets how fast the
    // shown duration runs.
    connect(m_durationTimer, &QTimer::timeout, this, [this] { publish(m_roomDuration, m_roomDuration + 1.0); });
    m_durationTimer->start();
}

// Asks the page and changes nothing here; m_isMuted is published through setIsMuted().
void SfuRoomManager::toggleMute() { callHook(jsToggleMute); }
void SfuRoomManager::toggleCamera() { callHook(jsToggleCamera); }
void SfuRoomManager::startRecording()
{
    // The hooks still name the stopped page, which would swallow the start
    // unseen: the log says why nothing records.
    if (m_pageStopped) {
        Log::line(QStringLiteral("SfuRoomManager"),
                  QStringLiteral("no recording starts: the room page has stopped and is not loaded again"));
        return;
    }
    // A request too: m_isRecording is not touched here.
    callHook(jsStartRecording);
}
void SfuRoomManager::stopRecording()
{
    // Without a hook no page was asked, so the flag must stay unset.
    if (!jsStopRecording)
        return;
    // Tells endRoom() not to send a second stop. It is set before the hook runs, so it already
    // holds if the hook leads back into this class.
    m_pageAskedToStop = true;
    jsStopRecording();
}
