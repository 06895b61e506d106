/*
 * Runs a call recording from the press to the saved file: it starts the window capture and the
 * page's own recording, takes the page's sound whole or in pieces, has film and sound joined by
 * m_films, and turns the result into m_outcome, whose text is the status. Each recording has a
 * number, m_generation; jobs on the media pool carry theirs back to the GUI thread, where it is
 * compared with the current one before state changes. m_pageHolds tells which page still owes
 * which recording. startRecording() comes first, then stopRecording(), then the page's sound or
 * pageGone(); beginNewCall() clears the rest.
 */
#include "CallRecordingController.h"

#include "AtomicFile.h"
#include "AvBackground.h"
#include "LargeBuffer.h"
#include "Log.h"
#include "RecordingSession.h"
#include "PageWav.h"
#include "RecentRecordingList.h"
#include "RecordingCommit.h"
#include "RecordingOutcomeText.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QWidget>
#include <QThreadPool>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {
const QString kControllerComponent = QStringLiteral("CallManager");

// Runs `work` on the GUI thread after what is already queued there.
void backOnMainThread(std::function<void()> work)
{
    // The application object is the receiver, so the work runs even when the controller is gone by
    // then. That is why the callers capture a QPointer and test it inside `work`.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// Keeps `value` in `held`. What it replaces may be a long recording: its
// memory goes back on the media pool, as freeing hundreds of megabytes here
// would hold up the GUI thread.
void replace(std::optional<QByteArray> &held, std::optional<QByteArray> value = std::nullopt)
{
    // `held` has its new value before the old one is passed on. Called without a value, this
    // empties it.
    LargeBuffer::releaseOn(AvBackground::pool(), std::exchange(held, std::move(value)));
}

// Strict standard Base64 (a string, or its raw bytes): anything outside the alphabet fails.
std::optional<QByteArray> decodeBase64(const QVariant &value)
{
    // The type is tested rather than converted: toString() would accept a number too. The value is
    // read in place through constData(), so a long recording is not copied before decoding. A key
    // missing from the page's map gives an invalid variant, which ends in nullopt.
    if (value.typeId() == QMetaType::QByteArray)
        return LargeBuffer::decodeBase64(QByteArrayView(*static_cast<const QByteArray *>(value.constData())));
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return LargeBuffer::decodeBase64(QStringView(*static_cast<const QString *>(value.constData())));
}
} // namespace

// Sent to the page by startRecording() whatever mode was picked. The picked mode decides on this
// side whether the window is filmed.
const QString CallRecordingController::pageRecordingMode = QStringLiteral("mixed");
const QString CallRecordingController::pageGoneStatus =
    RecordingOutcomeText::callStatus(RecordingOutcome::of(RecordingOutcome::Kind::pageGone));
const QString CallRecordingController::postedSilentStatus =
    RecordingOutcomeText::callStatus(RecordingOutcome::of(RecordingOutcome::Kind::postedSilent));
const QString CallRecordingController::postWaitsNote = QStringLiteral("Waiting for the film's sound...");
const QString CallRecordingController::postSilentNote = QStringLiteral("Posting the film without its sound...");
const QString CallRecordingController::noFramesStatus =
    RecordingOutcomeText::callStatus(RecordingOutcome::of(RecordingOutcome::Kind::noFrames));
// Object names that setWindowButtonsVisible() looks up in the call panel. A name the panel does
// not have is passed over.
const QStringList CallRecordingController::windowButtonNames{
    QStringLiteral("windowCloseButton"), QStringLiteral("windowMinimizeButton"), QStringLiteral("windowZoomButton")};

CallRecordingController::CallRecordingController(QObject *parent)
    : CallRecordingController(Timing{}, parent)
{
}

CallRecordingController::CallRecordingController(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
    , m_films(new CallFilmSound(timing, this))
{
    connect(m_films, &CallFilmSound::changed, this, &CallRecordingController::changed);
    // A film can finish after a newer recording has begun, so the callbacks bring the number of
    // the recording they speak of. Here a late thumbnail of an earlier film must not replace the
    // picture of the current one.
    m_films->onPicturesEnded = [this](quint64 generation, const std::optional<QByteArray> &thumbnail) {
        if (generation == m_generation && thumbnail)
            m_recordingThumbnail = thumbnail;
    };
    // The sound of a film without pictures comes either as bytes or as a file on disk. Both
    // callbacks end in filmHasNoPicture(), which gets one of the two and an empty value for the
    // other.
    m_films->onNoPicture = [this](quint64 generation, std::optional<QByteArray> sound) {
        filmHasNoPicture(generation, std::move(sound), QString());
    };
    m_films->onNoPictureSoundFile = [this](quint64 generation, const QString &soundFile) {
        filmHasNoPicture(generation, std::nullopt, soundFile);
    };
    m_films->onSaved = [this](quint64 generation, CallFilmSound::Saved saved) { filmSaved(generation, std::move(saved)); };
    m_films->onStaysSilent = [this](quint64 generation, FilmSound said) {
        if (generation != m_generation)
            return;
        // The flag is set even before the film is saved, as postedOutcome() reads it. The status
        // is reworded only when a saved path and a recording are both there; before that
        // filmSaved() will set it.
        m_filmSilent = true;
        if (m_savedRecordingPath && hasRecording())
            m_outcome = filmOutcome(recordingSize(), said);
    };
    // With the hold gone, sound that still comes for this recording matches nothing in
    // handleRecordingComplete() and is dropped there.
    m_films->onGaveUp = [this](quint64 generation) { m_pageHolds.erase(generation); };
    m_films->onSettled = [this](quint64 generation, bool joined) { filmSettled(generation, joined); };
}

CallRecordingController::~CallRecordingController()
{
    replace(m_unsavedSound);
    keepRecording(std::nullopt);
    replace(m_jsAudioData);
    m_jsSoundFile.clear();
    m_jsEncodedSoundFile.clear();
}

void CallRecordingController::setShowRecordingPicker(bool show)
{
    m_showRecordingPicker = show;
    emit changed();
}

// Takes the bytes as the recording in place of whatever was kept, a file included. nullopt leaves
// no recording.
void CallRecordingController::setRecordingData(const std::optional<QByteArray> &data)
{
    keepRecording(data);
    emit changed();
}

// The size is read from disk once, here, and then remembered. A path with no file behind it gives
// size 0.
void CallRecordingController::setRecordingFile(const QString &path)
{
    keepRecordingFile(path, QFileInfo(path).size());
    emit changed();
}

// Bytes in memory come first; otherwise the kept file is read whole, anew at each call, on the
// caller's thread. For the length alone recordingSize() is the cheap way.
std::optional<QByteArray> CallRecordingController::recordingData() const
{
    if (m_recordingData || !m_recordingFile)
        return m_recordingData;
    return RegularFile::read(*m_recordingFile);
}

// Keeps the rule that the recording is either bytes in memory or a file, not both. Given nullopt
// it clears the two of them. The file itself stays on disk; only the path is forgotten.
void CallRecordingController::keepRecording(std::optional<QByteArray> bytes)
{
    replace(m_recordingData, std::move(bytes));
    m_recordingFile.reset();
    m_recordingFileSize = 0;
}

void CallRecordingController::keepRecordingFile(const QString &path, qint64 size)
{
    // Must come before the two assignments below, because it resets the path and size as well as
    // the bytes.
    keepRecording(std::nullopt);
    m_recordingFile = path;
    m_recordingFileSize = size;
}

// The file's size is the one noted when it was kept, so this does not touch the disk. With no
// recording the answer is 0.
qint64 CallRecordingController::recordingSize() const
{
    return m_recordingData ? m_recordingData->size() : m_recordingFile ? m_recordingFileSize : 0;
}

void CallRecordingController::setRecordingThumbnail(const std::optional<QByteArray> &jpeg)
{
    m_recordingThumbnail = jpeg;
    emit changed();
}

void CallRecordingController::setRecordingOutcome(const RecordingOutcome &outcome)
{
    m_outcome = outcome;
    emit changed();
}

QString CallRecordingController::recordingStatus() const { return RecordingOutcomeText::callStatus(m_outcome); }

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
    // The note belongs to a running post, so it goes when the post ends. Starting a post leaves a
    // note that was set just before.
    if (!posting)
        m_postNote.clear();
    emit changed();
}

// Minutes are not carried over into hours: 3725 seconds give 62 minutes and 5 seconds, shown as
// 62:05.
QString CallRecordingController::formattedRecordingDuration() const
{
    return QString::asprintf("%02d:%02d", m_recordingSeconds / 60, m_recordingSeconds % 60);
}

namespace {
using Outcome = RecordingOutcome;
using Kind = RecordingOutcome::Kind;

// Translates this class's reason into the one outcomes use. The last return serves `reloaded` and
// would also catch a value outside the enum.
Outcome::PageEnd ended(CallRecordingController::PageEnd why)
{
    switch (why) {
    case CallRecordingController::PageEnd::crashed: return Outcome::PageEnd::crashed;
    case CallRecordingController::PageEnd::unanswered: return Outcome::PageEnd::unanswered;
    case CallRecordingController::PageEnd::reloaded: break;
    }
    return Outcome::PageEnd::reloaded;
}

QString said(const Outcome &outcome) { return RecordingOutcomeText::callStatus(outcome); }

// The film's wording when its sound fails to come after the Stop; soundWillNotCome() passes it on
// to m_films. Its counterpart cutAs() is for a page that went while the recording still ran.
CallFilmSound::Sound lostAs(CallRecordingController::PageEnd why)
{
    switch (why) {
    case CallRecordingController::PageEnd::crashed: return CallFilmSound::Sound::lostInCrash;
    case CallRecordingController::PageEnd::unanswered: return CallFilmSound::Sound::lostUnanswered;
    case CallRecordingController::PageEnd::reloaded: break;
    }
    return CallFilmSound::Sound::lost;
}

// Used by stopRecording() when pageGone() has set m_cutBy, that is, when the page went in
// mid-recording with no pieces of sound on disk.
CallFilmSound::Sound cutAs(CallRecordingController::PageEnd why)
{
    switch (why) {
    case CallRecordingController::PageEnd::crashed: return CallFilmSound::Sound::cutByCrash;
    case CallRecordingController::PageEnd::unanswered: return CallFilmSound::Sound::cutUnanswered;
    case CallRecordingController::PageEnd::reloaded: break;
    }
    return CallFilmSound::Sound::cutByReload;
}
} // namespace

// This and the static texts below build an outcome and word it through callStatus(), the same path
// recordingStatus() takes, so their wording cannot drift from what the panel shows.
QString CallRecordingController::savedStatus(qint64 bytes) { return said(Outcome::of(Kind::saved, bytes)); }
QString CallRecordingController::soundOnlyStatus(qint64 bytes) { return said(Outcome::of(Kind::soundOnly, bytes)); }
QString CallRecordingController::silentFilmStatus(qint64 bytes) { return said(Outcome::of(Kind::silentFilm, bytes)); }
QString CallRecordingController::soundOnItsWayStatus(qint64 bytes)
{
    return said(Outcome::of(Kind::soundOnItsWay, bytes));
}
QString CallRecordingController::soundBesideStatus(qint64 bytes) { return said(Outcome::of(Kind::soundBeside, bytes)); }
QString CallRecordingController::soundUnreadableStatus(qint64 bytes)
{
    return said(Outcome::of(Kind::soundUnreadable, bytes));
}
QString CallRecordingController::soundLostStatus(qint64 bytes, PageEnd why)
{
    return said(Outcome::pageEnded(Kind::soundLost, ended(why), bytes));
}
QString CallRecordingController::soundCutStatus(qint64 bytes, PageEnd why)
{
    return said(Outcome::pageEnded(Kind::soundCut, ended(why), bytes));
}
QString CallRecordingController::soundNotSavedStatus(qint64 bytes, const QString &why)
{
    return said(Outcome::because(Kind::soundNotSaved, why, bytes));
}
QString CallRecordingController::pageGoneStatusFor(PageEnd why)
{
    return said(Outcome::pageEnded(Kind::pageGone, ended(why)));
}
QString CallRecordingController::recordingCutStatus(PageEnd why)
{
    return said(Outcome::pageEnded(Kind::recordingCut, ended(why)));
}
QString CallRecordingController::soundGapsStatus(qint64 bytes) { return said(Outcome::of(Kind::soundGaps, bytes)); }
QString CallRecordingController::writeFailedStatus(bool film, qint64 atMs, const QString &folder, const QString &why)
{
    return said(Outcome::writeFailedAt(film, atMs, folder, why));
}
QString CallRecordingController::filmFailedStatus(const QString &why) { return said(filmFailedOutcome(why)); }
QString CallRecordingController::notSavedStatus() { return said(notSavedOutcome()); }

// m_filmSilent says whether the film as it now stands lacks its sound; filmSaved() works it out
// again at each save of the current film.
RecordingOutcome CallRecordingController::postedOutcome() const
{
    return Outcome::of(m_filmSilent ? Kind::postedSilent : Kind::posted);
}

// Maps what became of the film's sound to the outcome shown with the film's size. The cases with a
// page's end spell out the reason, as FilmSound folds the fate of the sound and the cause into one
// value.
RecordingOutcome CallRecordingController::filmOutcome(qint64 bytes, FilmSound sound)
{
    switch (sound) {
    case FilmSound::inFilm: return Outcome::of(Kind::saved, bytes);
    case FilmSound::noneFromPage: return Outcome::of(Kind::silentFilm, bytes);
    case FilmSound::onItsWay: return Outcome::of(Kind::soundOnItsWay, bytes);
    case FilmSound::besideIt: return Outcome::of(Kind::soundBeside, bytes);
    case FilmSound::unreadable: return Outcome::of(Kind::soundUnreadable, bytes);
    // The reason here is a general one. filmSaved() knows the actual error and builds this outcome
    // itself with that text instead.
    case FilmSound::notWritten: return Outcome::because(Kind::soundNotSaved, QStringLiteral("cannot write audio.wav"), bytes);
    case FilmSound::lost: return Outcome::pageEnded(Kind::soundLost, Outcome::PageEnd::reloaded, bytes);
    case FilmSound::lostInCrash: return Outcome::pageEnded(Kind::soundLost, Outcome::PageEnd::crashed, bytes);
    case FilmSound::cutByReload: return Outcome::pageEnded(Kind::soundCut, Outcome::PageEnd::reloaded, bytes);
    case FilmSound::cutByCrash: return Outcome::pageEnded(Kind::soundCut, Outcome::PageEnd::crashed, bytes);
    case FilmSound::lostUnanswered: return Outcome::pageEnded(Kind::soundLost, Outcome::PageEnd::unanswered, bytes);
    case FilmSound::cutUnanswered: return Outcome::pageEnded(Kind::soundCut, Outcome::PageEnd::unanswered, bytes);
    }
    return Outcome::of(Kind::silentFilm, bytes);
}

RecordingOutcome CallRecordingController::filmFailedOutcome(const QString &why)
{
    return RecordingEnd::filmNotFinished(why);
}

RecordingOutcome CallRecordingController::cutOutcome(qint64 bytes) const
{
    return m_end.cut(bytes, m_filming);
}

RecordingOutcome CallRecordingController::notSavedOutcome()
{
    Outcome o = Outcome::of(Kind::notSaved);
    o.folder = RecentRecordingList::callsDirectory();
    return o;
}

// The order of the tests matters. A running recording is not finishing; a film that m_films holds
// knows its own state; without one, work is left while the page's answer is awaited or a job is
// counted in m_pageWork. After the Stop of an audio recording, m_awaitingPage is true; the
// handover raises m_pageWork to 1; pageRecordingDecoded() clears both.
bool CallRecordingController::isFinishing() const
{
    if (m_isRecording)
        return false;
    if (m_films->has(m_generation))
        return m_films->finishing(m_generation);
    return m_awaitingPage || m_pageWork > 0;
}

int CallRecordingController::audioWaitMs() const
{
    return m_audioWaitMs;
}

// Covers films of earlier recordings too, unlike soundPending(), which asks about the current one.
bool CallRecordingController::awaitsPageSound() const
{
    return !m_films->empty();
}

int CallRecordingController::pageSoundWaitMs() const
{
    return m_films->longestWaitMs();
}

void CallRecordingController::setPostNote(const QString &note)
{
    m_postNote = note;
    emit changed();
}

bool CallRecordingController::soundPending() const
{
    return !m_isRecording && m_films->has(m_generation);
}

// With no film held for the current recording, `then` runs at once, inside this call. Otherwise it
// is stored under the recording's number and runs later from runSettled(). It is dropped without a
// call if another recording or call has begun by then.
void CallRecordingController::whenSoundSettled(std::function<void(bool joined)> then)
{
    if (!m_films->has(m_generation)) {
        then(true);
        return;
    }
    m_settled.emplace(m_generation, std::move(then));
}

// Callbacks are taken out of m_settled first, so that one which registers a new callback cannot
// disturb the loop. They are removed even when the recording is no longer the current one; in that
// case none of them runs.
void CallRecordingController::runSettled(quint64 generation, bool joined)
{
    std::vector<std::function<void(bool)>> waiting;
    const auto [from, to] = m_settled.equal_range(generation);
    for (auto it = from; it != to; ++it)
        waiting.push_back(std::move(it->second));
    m_settled.erase(from, to);
    if (waiting.empty() || generation != m_generation)
        return;
    // After the film's step has been published, never inside it.
    QPointer<CallRecordingController> self(this);
    // The controller and the number are tested again before each callback, since the one before it
    // may have destroyed the controller or started another recording.
    QTimer::singleShot(0, this, [self, generation, joined, waiting = std::move(waiting)] {
        for (const auto &then : waiting)
            if (self && generation == self->m_generation)
                then(joined);
    });
}

// The id the page is given at the start and must send back with its sound: number 7 gives
// "recording-7".
QString CallRecordingController::recordingId(quint64 generation)
{
    return QStringLiteral("recording-") + QString::number(generation);
}

void CallRecordingController::pageGone(quint64 page, PageEnd why)
{
    // The numbers are collected and their holds removed before anything is handled. The handling
    // below changes m_pageHolds itself, which would upset the iteration, and stopRecording() must
    // find the page no longer holding the recording.
    std::vector<quint64> gone;
    for (auto it = m_pageHolds.begin(); it != m_pageHolds.end();) {
        if (it->second == page) {
            gone.push_back(it->first);
            it = m_pageHolds.erase(it);
        } else {
            ++it;
        }
    }
    const QString how = why == PageEnd::crashed      ? QStringLiteral("crashed")
                      : why == PageEnd::unanswered ? QStringLiteral("stopped answering and was ended")
                                                   : QStringLiteral("reloaded or closed");
    for (const quint64 generation : gone) {
        if (m_isRecording && generation == m_generation) {
            // A recording whose voice is gone does not count on as if it were
            // kept: it stops now, and says so.
            const Stream *stream = streamFor(generation);
            // What it handed over is on disk: the recording keeps it, and
            // the status names where that sound ends.
            const bool kept = m_end.pageWentWith(ended(why), stream ? stream->session : nullptr);
            Log::line(kControllerComponent, QStringLiteral("the call page ") + how + QStringLiteral(" during ")
                                      + recordingId(generation)
                                      + (kept ? QStringLiteral("; the recording stops with the sound it handed over")
                                              : QStringLiteral("; the recording stops, its sound so far is lost")));
            // With pieces on disk the hold is put back, so stopRecording() does not count the
            // sound as lost; it is removed again once the stop is through. Without pieces, m_cutBy
            // must be set before the stop, because stopRecording() words the outcome and the
            // film's sound from it.
            if (kept)
                m_pageHolds[generation] = page;
            else
                m_cutBy = why;
            // The page may be going with its panel: the panel's hidden buttons
            // come back in a later turn, and only if the panel is still there.
            const QPointer<QWidget> panel = m_callPanel;
            const bool buttonsHidden = m_recordingMode == RecordingMode::fullAV;
            // Neither a panel nor hooks are passed: the page that would answer is gone, and the
            // buttons are dealt with below in a later turn.
            stopRecording(nullptr, PageHooks());
            if (m_end.isCut()) {
                // The page will send no closing message, so the stream is finished here without
                // one: no thumbnail and no mute spans from the page. The outcome is written after
                // stopRecording(), which had set its own.
                m_pageHolds.erase(generation);
                completeFromStream(generation, m_filming, std::nullopt);
                m_outcome = m_end.saving();
                emit changed();
            }
            if (panel && buttonsHidden)
                QTimer::singleShot(0, panel, [panel] {
                    if (panel)
                        setWindowButtonsVisible(panel, true);
                });
            continue;
        }
        Log::line(kControllerComponent, QStringLiteral("the call page ") + how + QStringLiteral(" before it handed over ")
                                  + recordingId(generation) + QStringLiteral("; its sound will not come"));
        // Reached for recordings that were already stopped, or that belong to an earlier press,
        // whose sound this page still owed.
        soundWillNotCome(generation, why);
    }
}

// Changes only the status, ahead of the page's end. The hold and the recording are left as they
// are, so pageGone() still finds them and does the stopping. A page that does not hold the current
// recording changes nothing.
void CallRecordingController::pageGoing(quint64 page, PageEnd why)
{
    const auto held = m_pageHolds.find(m_generation);
    if (held == m_pageHolds.end() || held->second != page)
        return;
    const Stream *stream = streamFor(m_generation);
    const std::optional<Outcome> said = RecordingEnd::going(ended(why), stream ? stream->session : nullptr);
    if (!said)
        return;
    m_outcome = *said;
    emit changed();
}

// Tries three ways in turn. Pieces already on disk are finished into a recording; failing that, a
// film waiting for the sound is told it is lost; failing that, the current recording, which waited
// for the page alone, ends as pageGone.
void CallRecordingController::soundWillNotCome(quint64 generation, PageEnd why)
{
    if (const Stream *stream = streamFor(generation); stream && stream->session->hasPieces()) {
        // The sound it handed over before it went is on disk.
        const bool current = generation == m_generation && m_end.pageWentWith(ended(why), stream->session);
        completeFromStream(generation, stream->filming, std::nullopt);
        if (current) {
            m_outcome = m_end.saving();
            emit changed();
        }
        return;
    }
    if (m_films->soundWillNotCome(generation, lostAs(why)))
        return;
    if (generation == m_generation && m_awaitingPage) {
        m_awaitingPage = false;
        m_outcome = Outcome::pageEnded(Outcome::Kind::pageGone, ended(why));
        emit changed();
    }
}

void CallRecordingController::stopWaitingForSound()
{
    m_films->stopWaiting(m_generation);
}

void CallRecordingController::beginNewCall()
{
    // A film still waiting for its sound is saved now with what has come;
    // sound that comes later is joined to it all the same.
    stopWaitingForSound();
    // Raised after stopWaitingForSound(), which finds its film by the current number. From here on
    // results of earlier jobs fail the comparison and leave this call's state alone. m_pageHolds
    // and m_streams are not cleared, so an earlier recording's sound can still reach its film or
    // its file.
    ++m_generation;
    m_startedOnPage = false;
    m_pageHandedOver = false;
    m_postNote.clear();
    m_awaitingPage = false;
    // Jobs of the earlier recording may still be running, but they return at the number check
    // before they would count down, so starting from 0 keeps the count right.
    m_pageWork = 0;
    m_cutBy.reset();
    m_end = {};
    m_hooks = PageHooks();
    m_filmSilent = false;
    replace(m_unsavedSound);
    m_filming = false;
    m_soundOnly = false;
    m_soundHasGaps = false;
    keepRecording(std::nullopt);
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    replace(m_jsAudioData);
    m_jsSoundFile.clear();
    m_jsEncodedSoundFile.clear();
    m_outcome = {};
    m_postedFloopURL.reset();
    // A post of the earlier call goes on (the uploader shows it); this call
    // has nothing being posted.
    m_isPosting = false;
    emit changed();
}

void CallRecordingController::startRecording(RecordingMode mode, QWidget *callPanel, const PageHooks &hooks)
{
    // A film still waiting for the last recording's sound is saved now with
    // what has come: the panel shows the new recording from here on.
    stopWaitingForSound();
    m_recordingMode = mode;
    m_showRecordingPicker = false;
    m_isRecording = true;
    m_callPanel = callPanel;
    m_cutBy.reset();
    m_end = {};
    m_hooks = hooks;
    m_filmSilent = false;
    replace(m_unsavedSound);
    m_postedFloopURL.reset();
    keepRecording(std::nullopt);
    m_recordingThumbnail.reset();
    m_savedRecordingPath.reset();
    m_isPosting = false;
    replace(m_jsAudioData);
    m_jsSoundFile.clear();
    m_jsEncodedSoundFile.clear();
    m_filming = false;
    m_soundOnly = false;
    m_soundHasGaps = false;
    // As in beginNewCall(), the number changes after the earlier film was told to stop waiting,
    // and before the page is given the new id.
    ++m_generation;
    m_startedOnPage = false;
    m_pageHandedOver = false;
    m_postNote.clear();
    m_awaitingPage = false;
    m_pageWork = 0;
    m_outcome = Outcome::because(Outcome::Kind::recording, RecordingModes::rawValue(mode));

    // Done before the capture starts, so the panel's buttons are already hidden by then.
    // stopRecording() undoes both steps, given the hooks and the panel.
    if (mode == RecordingMode::fullAV) {
        if (hooks.setCleanMode)
            hooks.setCleanMode(true);
        if (callPanel)
            setWindowButtonsVisible(callPanel, false);
    }
    // The page records from the press: it is told just before the film's time
    // begins, so the film's sound begins with its pictures (the page's stamp
    // places its sound in the film) and words said right after the press are
    // kept. What takes longer for the film (the encoder, the capture's
    // connection and threads) is set up off the GUI thread.
    bool told = false;
    // Passed to the recorder, which calls it at its own moment. `told` is set even without a page
    // hook, so the fallback after the capture does not run it a second time.
    const auto tellPage = [&] {
        told = true;
        if (!hooks.startRecording)
            return;
        m_startedOnPage = true;
        // The hold is entered before the page is called, so that an answer arriving within that
        // call already finds its recording.
        m_pageHolds[m_generation] = hooks.page;
        hooks.startRecording(pageRecordingMode, recordingId(m_generation));
    };
    if (RecordingModes::capturesWindow(mode) && callPanel) {
        // The path comes back while the film is still being made; until filmSaved() it names where
        // the film is to be. When the capture does not start, m_filming stays false and the page's
        // sound alone is the recording.
        if (const std::optional<QString> future = m_callRecorder.start(callPanel, tellPage)) {
            m_filming = true;
            m_savedRecordingPath = *future;
        }
    }
    // The recorder did not call tellPage, either because nothing is filmed or because the start
    // ended before that point. The page still has to be told, as its sound is then the whole
    // recording.
    if (!told)
        tellPage();
    // Plans of recordings the page no longer holds are done with.
    for (auto it = m_streamPlans.begin(); it != m_streamPlans.end();)
        it = m_pageHolds.count(it->first) || m_streams.count(it->first) ? std::next(it) : m_streamPlans.erase(it);
    // Notes what handleRecordingSound() will need if the page sends its sound in pieces, as the
    // stream is opened only with the first piece. A film's folder is known now and takes the sound
    // too; an audio recording gets a folder when that piece arrives, so none is made for a page
    // that sends no pieces.
    if (m_startedOnPage) {
        StreamPlan plan;
        plan.filming = m_filming;
        plan.clock.start();
        if (m_filming) {
            plan.folder = QFileInfo(*m_savedRecordingPath).absolutePath();
            plan.filmStartedAtMs = m_callRecorder.filmStartedAtMs();
        }
        m_streamPlans[m_generation] = plan;
    }
    startRecordingTimer();
    // One notice for the whole start: each one redraws the panel.
    emit changed();
}

void CallRecordingController::startRecordingTimer()
{
    m_recordingSeconds = 0;
    // Deleting the old timer also ends its connection, so two timers cannot both count. Deleting a
    // null pointer does nothing.
    delete m_recordingTimer;
    m_recordingTimer = new QTimer(this);
    m_recordingTimer->setInterval(m_timing.recordingTickMs);
    connect(m_recordingTimer, &QTimer::timeout, this, [this] {
        // One tick counts as one recorded second, whatever recordingTickMs is. stopRecording()
        // bases its waiting time on this count.
        ++m_recordingSeconds;
        emit changed();
    });
    m_recordingTimer->start();
}

void CallRecordingController::stopRecording(QWidget *callPanel, const PageHooks &hooks)
{
    if (!m_isRecording)
        return;
    // Both lines come before the first changed(): a listener that calls stopRecording() again in
    // answer to it then returns at the top.
    const bool filming = m_filming;
    m_isRecording = false;
    delete m_recordingTimer;
    m_recordingTimer = nullptr;
    // A first answer for the panel. When the page's end has already cost the sound, that is said
    // right away; otherwise the text is replaced once the film or the page's sound is in.
    m_outcome = m_cutBy ? RecordingEnd::lostWithPage(ended(*m_cutBy), false) : Outcome::of(Outcome::Kind::processing);
    emit changed();

    if (m_recordingMode == RecordingMode::fullAV) {
        if (hooks.setCleanMode)
            hooks.setCleanMode(false);
        if (callPanel)
            setWindowButtonsVisible(callPanel, true);
    }
    const quint64 generation = m_generation;
    // Only the page that was given this recording, and still holds it, is
    // asked for its sound: one that handed it over already (it ended the
    // recording itself) or was loaded anew since has none to give.
    const bool onPage = m_pageHolds.count(generation) > 0;
    // Sound can be here before the Stop, when the page ended the recording itself and its sound
    // was decoded while the film still ran. pageRecordingDecoded() leaves it in these fields for
    // this moment.
    const bool soundIn = bool(m_jsAudioData) || !m_jsSoundFile.isEmpty();
    const bool streamed = m_end.byPage();
    // The sound is lost when the page was told to record, yet no longer holds the recording, and
    // nothing came from it. m_pageHandedOver covers a handover whose decoding is still under way:
    // the hold is gone and no sound is here yet, but it is on its way.
    const bool lost = m_startedOnPage && !onPage && !soundIn && !m_pageHandedOver && !streamed;
    // True when the page is about to be asked and can answer, or when pieces of a page that went
    // are still being finished. isFinishing() and the film's wait both go by it.
    m_awaitingPage = (bool(hooks.stopRecording) && onPage) || streamed;
    // A longer recording takes the page longer to hand over, so the wait grows with it. Were the
    // two fixed times 500 and 4000 ms and the rate 20 ms a second, 60 seconds would give 4000 + 60
    // * 20 = 5200 ms. For a film the value is replaced below by the budget m_films works out.
    m_audioWaitMs = std::max(m_timing.finishDelayMs, m_timing.audioWaitMs)
                  + m_recordingSeconds * m_timing.audioWaitPerRecordedSecondMs;
    if (filming && m_callRecorder.isRecording()) {
        CallFilmSound::Stop stop;
        stop.recordedSeconds = m_recordingSeconds;
        stop.soundAwaited = m_awaitingPage;
        stop.soundLost = lost;
        if (m_cutBy)
            stop.lostAs = cutAs(*m_cutBy);
        stop.probePage = hooks.probePage;
        // A write error keeps the film and sound up to the last sound
        // written: the pictures end there too, not seconds past it.
        if (m_end.byWrite())
            stop.pictureEndMs = m_end.keptMs();
        if (soundIn) {
            stop.sound = m_jsAudioData;
            stop.soundStartedAtMs = m_jsAudioStartedAtMs;
            replace(m_jsAudioData);
        } else if (!m_jsSoundFile.isEmpty()) {
            // Emptied in the same step, so the files have one owner from here on and a later stop
            // cannot hand them over again.
            stop.soundFile = std::exchange(m_jsSoundFile, QString());
            stop.encodedSoundFile = std::exchange(m_jsEncodedSoundFile, QString());
        }
        // The film now belongs to m_films, and its end comes back through the callbacks set in the
        // constructor. Until then the outcome set above stands.
        m_films->stopped(generation, std::move(stop), m_callRecorder);
        m_audioWaitMs = m_films->waitBudgetMs(generation);
    } else if (!m_awaitingPage && !m_pageHandedOver) {
        // Nothing to save will come: say so rather than process for ever.
        m_outcome = !lost   ? Outcome::of(Outcome::Kind::noData)
                    : m_cutBy ? RecordingEnd::lostWithPage(ended(*m_cutBy), false)
                              : Outcome::pageEnded(Outcome::Kind::pageGone, ended(PageEnd::reloaded));
        if (lost)
            Log::line(kControllerComponent, QStringLiteral("the call page reloaded during the recording; it has no sound to hand over"));
    }
    // Called last, when m_awaitingPage is set and m_films knows the film, so a page that answers
    // within this call finds both ready. The hook runs whenever it is set; whether an answer is
    // counted on was settled above.
    if (hooks.stopRecording)
        hooks.stopRecording();
    emit changed();
}

void CallRecordingController::filmSettled(quint64 generation, bool joined)
{
    // The film's business with the page is over, whether or not it answered.
    if (generation == m_generation)
        m_awaitingPage = false;
    runSettled(generation, joined);
}

// Takes the sound as bytes or as a file, or neither. For the current recording it becomes an audio
// recording through saveRecordingData() or saveRecordingFile(). An earlier recording's sound is
// saved without touching this object's state.
void CallRecordingController::filmHasNoPicture(quint64 generation, std::optional<QByteArray> sound,
                                               const QString &soundFile)
{
    // No picture means no film: the page's sound is the recording, kept as an
    // audio recording is (and posted as one, over a picture).
    if (generation != m_generation) {
        if (sound || !soundFile.isEmpty()) {
            QPointer<CallRecordingController> self(this);
            // The two functions used here are given what they need and no member is read on the
            // worker; `self` is looked at only once back on the GUI thread.
            AvBackground::pool()->start([self, sound = std::move(sound), soundFile] {
                const std::optional<QString> saved = sound ? writeRecordingFolder(*sound, std::nullopt, std::nullopt)
                                                           : moveIntoRecordingFolder(soundFile, std::nullopt, nullptr);
                backOnMainThread([self, saved] {
                    if (self && saved && self->onRecordingSaved)
                        self->onRecordingSaved();
                });
            });
        }
        return;
    }
    if (sound || !soundFile.isEmpty()) {
        // From here the recording counts as an audio one. m_filming false keeps later steps from
        // waiting for a film, and m_soundOnly makes recordingWritten() say that only the sound was
        // kept.
        m_recordingMode = RecordingMode::audioOverThumbnail;
        m_filming = false;
        m_soundOnly = true;
        if (sound)
            saveRecordingData(*sound);
        else
            saveRecordingFile(soundFile);
    } else {
        // startRecording() had set the path ahead of the film. No film came, so it must not go on
        // naming one.
        m_savedRecordingPath.reset();
        // A write that stopped the recording before its first picture or
        // sound is why there is nothing: that is what is said.
        m_outcome = m_end.byWrite() ? cutOutcome(0) : Outcome::of(Outcome::Kind::noFrames);
        Log::line(kControllerComponent, QStringLiteral("recording failed: the film got no picture and no audio"));
        emit changed();
    }
}

// Runs at each save of a film, so it may come again for the same film when late sound is joined.
// For the current recording it sets the file, the path and the outcome; for an earlier one it just
// logs and tells the list.
void CallRecordingController::filmSaved(quint64 generation, CallFilmSound::Saved saved)
{
    const bool current = generation == m_generation;
    if (!current && saved.joinedLate)
        Log::line(kControllerComponent, (saved.sound == FilmSound::inFilm
                                   ? QStringLiteral("the page's late sound was joined into its film: ")
                                   : QStringLiteral("the page's late sound could not be joined; kept beside its film as audio.wav: "))
                                  + saved.film);
    if (current) {
        if (saved.path && saved.size >= 0) {
            // The film stays on disk; a post reads it from there.
            keepRecordingFile(*saved.path, saved.size);
            m_savedRecordingPath = saved.path;
            // Sound that could not be written does not count as silence, as it is kept in memory
            // and a post can still join it. Sound lying beside the film does count. Set afresh at
            // each save: a film first saved with its sound on the way is silent, and one saved
            // again with the sound in it is not.
            m_filmSilent = saved.sound != FilmSound::inFilm && saved.sound != FilmSound::notWritten;
            if (saved.sound == FilmSound::notWritten) {
                // The sound stays with the recording: a post joins it to the film.
                replace(m_unsavedSound, std::move(saved.unsavedSound));
                m_unsavedSoundOffsetMs = saved.soundOffsetMs;
                // Built here rather than by filmOutcome() so that it carries the actual error.
                // stoppedByWrite() then gets its say, since the recording may itself have been
                // ended by a failed write.
                m_outcome = Outcome::because(Outcome::Kind::soundNotSaved, saved.failure, recordingSize());
                m_outcome = m_end.stoppedByWrite(m_outcome);
                Log::line(kControllerComponent, QStringLiteral("the film's sound could not be written: ") + saved.failure);
            } else {
                // The plain result is passed through m_end, which knows whether the recording was
                // cut short. m_soundHasGaps was set by pageRecordingDecoded() before it gave the
                // film its sound.
                m_outcome = m_end.filmSaved(filmOutcome(recordingSize(), saved.sound), m_filming, m_soundHasGaps);
            }
        } else {
            m_outcome = m_end.filmSaved(filmFailedOutcome(saved.failure), m_filming, m_soundHasGaps);
            Log::line(kControllerComponent, QStringLiteral("the film could not be joined or read: ") + saved.failure);
        }
        if (m_end.refused()) {
            // What it filmed until the refusal is no recording: neither
            // offered for posting nor listed.
            const std::optional<QString> film = saved.path ? saved.path : m_savedRecordingPath;
            // Copied before the lines below clear m_savedRecordingPath. A film that did not get as
            // far as a saved path is found by the one set at the start.
            keepRecording(std::nullopt);
            m_savedRecordingPath.reset();
            if (film)
                CallRecorder::dropFilm(*film);
        }
    } else {
        if (saved.sound == FilmSound::notWritten)
            Log::line(kControllerComponent, QStringLiteral("the late sound of an earlier film could not be written: ") + saved.failure);
        // For an earlier film there is no post to join the sound to, so its memory is given back
        // on the pool.
        LargeBuffer::releaseOn(AvBackground::pool(), std::move(saved.unsavedSound));
    }
    emit changed();
    if (saved.path && onRecordingSaved)
        onRecordingSaved();
}

void CallRecordingController::handleRecordingComplete(std::optional<QVariantMap> data, quint64 page)
{
    // The sound belongs to the recording whose id it carries, and only to
    // one the page was given and has not handed over yet: a sound for no such
    // recording is not kept (a long one is hundreds of megabytes).
    const QVariant id = data ? data->value(QStringLiteral("recordingId")) : QVariant();
    // Page and id must both match. With number 7 held by page 3, "recording-7" from page 3 is
    // taken and the same id from page 4 is not. An id that is not a string matches nothing.
    const auto held = std::find_if(m_pageHolds.begin(), m_pageHolds.end(), [&id, page](const auto &hold) {
        return hold.second == page && id.typeId() == QMetaType::QString && id.toString() == recordingId(hold.first);
    });
    if (held == m_pageHolds.end()) {
        Log::line(kControllerComponent, QStringLiteral("dropped a recording from the page that no recording awaits"));
        // The job does nothing but own the data, so the memory is freed on the pool when the job
        // is destroyed.
        AvBackground::pool()->start([dropped = std::move(data)] {});
        return;
    }
    const quint64 generation = held->first;
    // Removing the hold makes a second handover of the same recording a dropped one.
    // m_pageHandedOver then keeps stopRecording() from calling the sound lost while it is still
    // being decoded.
    m_pageHolds.erase(held);
    if (generation == m_generation)
        m_pageHandedOver = true;
    // A film mode whose film never started has only the page's recording:
    // it is saved like one of an audio mode rather than waiting for a film.
    const bool filming = m_films->has(generation) || (generation == m_generation && m_filming);
    // A message without "data" closes a recording whose sound came in pieces. It brings only what
    // goes with the sound, such as the thumbnail and the mute spans.
    if (const Stream *stream = streamFor(generation);
        stream && stream->session->hasPieces() && data && !data->contains(QStringLiteral("data"))) {
        completeFromStream(generation, filming, std::move(data));
        return;
    }
    // Sound handed over whole makes what came in pieces redundant.
    m_streamPlans.erase(generation);
    if (auto stream = m_streams.find(generation); stream != m_streams.end()) {
        stream->second.session->discard();
        m_streams.erase(stream);
    }
    // Counted down again in pageRecordingDecoded(). Until then isFinishing() stays true for a
    // recording without a film, though m_awaitingPage may already be false.
    if (generation == m_generation)
        ++m_pageWork;
    emit changed();
    // A long call's recording is hundreds of megabytes of Base64: it is decoded
    // (and, in an audio mode, written) on a worker, never on the GUI thread.
    const std::optional<QByteArray> knownThumbnail = m_recordingThumbnail;
    // Copies taken on the GUI thread, so the worker reads no member that a new recording could be
    // changing meanwhile.
    const std::optional<QByteArray> audio = m_jsAudioData;
    QPointer<CallRecordingController> self(this);
    AvBackground::pool()->start([self, data = std::move(data), filming, generation, knownThumbnail,
                                          audio]() mutable {
        PageRecording page;
        // Taken out of the map, so this variant is what holds the text and it can be freed as soon
        // as it is decoded.
        QVariant text = data ? data->take(QStringLiteral("data")) : QVariant();
        page.bytes = data ? decodeBase64(text) : std::nullopt;
        // The text is moved out of the variant and freed now rather than at the job's end, because
        // it outweighs the sound. Base64 needs 4 characters for 3 bytes and a QString 2 bytes a
        // character: 300 MB of sound come as 800 MB of text.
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
            page.soundHasGaps =
                PageWav::hasGaps(*page.bytes, PageWav::mutedSpans(data->value(QStringLiteral("mutes"))));
            const QVariant startedAt = data->value(QStringLiteral("startedAt"));
            // A start time in another form, such as a string, is left out. The limits make the
            // conversion to qint64 well defined: no NaN, no infinity, nothing too big to fit.
            // Fractions are cut off, so 1234.7 becomes 1234.
            if (startedAt.typeId() == QMetaType::Double || startedAt.typeId() == QMetaType::LongLong
                || startedAt.typeId() == QMetaType::Int) {
                const double ms = startedAt.toDouble();
                if (std::isfinite(ms) && ms > 0 && ms < 1e15)
                    page.startedAtMs = qint64(ms);
            }
        }
        // With a film the sound is not written here, as it goes to m_films to be joined. Sound
        // without samples gets no folder. The page's own thumbnail is preferred to the one known
        // at the handover.
        if (page.bytes && !filming && PageWav::hasSamples(*page.bytes))
            page.savedPath = writeRecordingFolder(*page.bytes, audio, page.thumbnail ? page.thumbnail : knownThumbnail);
        backOnMainThread([self, generation, filming, page = std::move(page)]() mutable {
            if (self)
                self->pageRecordingDecoded(generation, filming, page);
            // Of an earlier recording's, this is the last copy.
            LargeBuffer::releaseOn(AvBackground::pool(), std::move(page.bytes));
        });
    });
}

// Where both routes of the page's sound meet, on the GUI thread: bytes decoded by
// handleRecordingComplete(), or files written by completeFromStream(). It goes on to the film if
// there is one, and otherwise becomes the recording itself.
void CallRecordingController::pageRecordingDecoded(quint64 generation, bool filming, const PageRecording &page)
{
    // Tells the two routes apart. For sound in pieces without a film the size is filled in even
    // when saving failed, as 0, so such a recording is still treated as one on disk, with no saved
    // path.
    const bool onDisk = !page.soundFile.isEmpty() || page.savedSize >= 0;
    if (generation != m_generation) {
        // An earlier recording's film takes its sound; an earlier audio
        // recording is on disk, only the list learns of it.
        if (filming && !page.soundFile.isEmpty())
            m_films->soundFileArrived(generation, page.soundFile, page.encodedSoundFile);
        else if (filming)
            m_films->soundArrived(generation, page.bytes, page.startedAtMs);
        else if (page.savedPath && onRecordingSaved)
            onRecordingSaved();
        return;
    }
    m_pageWork = std::max(0, m_pageWork - 1);
    m_awaitingPage = false;
    // Without a film, a page recording with no sound in it is no recording.
    if (onDisk ? page.soundFrames <= 0 : !page.bytes || (!filming && !PageWav::hasSamples(*page.bytes))) {
        // An audio recording ends here as not saved. A film is told that no sound is coming, so
        // that it stops waiting and is finished without.
        if (!filming)
            m_outcome = m_end.soundAlone(false, {}, m_filming, false, notSavedOutcome());
        else
            m_films->soundArrived(generation, std::nullopt);
        emit changed();
        return;
    }
    // The film's own thumbnail, once there, is kept over the page's.
    if (page.thumbnail && !m_films->hasThumbnail(generation))
        m_recordingThumbnail = page.thumbnail;
    // Set before the film gets its sound below, because filmSaved() reads it for the outcome.
    m_soundHasGaps = page.soundHasGaps;
    // Sound for a film goes one of two ways. If the film is stopped, m_films has it and takes the
    // sound now. If it still runs, the sound waits in the m_js fields until stopRecording() passes
    // it on.
    if (filming) {
        if (!page.soundFile.isEmpty() && m_films->has(generation)) {
            m_films->soundFileArrived(generation, page.soundFile, page.encodedSoundFile);
        } else if (!page.soundFile.isEmpty()) {
            m_jsSoundFile = page.soundFile; // the film still runs
            m_jsEncodedSoundFile = page.encodedSoundFile;
        } else if (m_films->has(generation)) {
            m_films->soundArrived(generation, page.bytes, page.startedAtMs); // the film only waited for this
        } else {
            replace(m_jsAudioData, page.bytes); // the film still runs
            m_jsAudioStartedAtMs = page.startedAtMs;
        }
        emit changed();
        return;
    }
    if (onDisk) {
        if (page.savedPath)
            keepRecordingFile(*page.savedPath, page.savedSize);
        recordingWritten(generation, {page.savedPath, std::max<qint64>(0, page.savedSize), page.kept});
        return;
    }
    // The bytes stay in memory whether or not the worker could save them, so a recording that
    // failed to save can still be posted.
    keepRecording(page.bytes);
    recordingWritten(generation, {page.savedPath, page.bytes->size(), std::nullopt});
}

namespace {
// A new folder of its own holding the recording that `put` writes as its
// `video.mp4`, with what goes beside it.
std::optional<QString> saveInRecordingFolder(const std::function<bool(const QString &video, QString *error)> &put,
                                             const std::optional<QByteArray> &audio,
                                             const std::optional<QByteArray> &thumbnail)
{
    const QString folder = RecentRecordingList::makeRecordingFolder();
    const QString video = folder + QStringLiteral("/video.mp4");
    QString error;
    if (!put(video, &error)) {
        Log::line(kControllerComponent, QStringLiteral("save failed: ") + video + QStringLiteral(": ") + error);
        // Removes the folder only if it is empty; whatever else lies in it is kept.
        QDir().rmdir(folder);
        return std::nullopt;
    }
    // The recording itself is saved; what goes beside it is told when it cannot be.
    if (audio && !audio->isEmpty()
        && !AtomicFile::write(folder + QStringLiteral("/audio.wav"), *audio, AtomicFile::defaultMode, &error))
        Log::line(kControllerComponent, QStringLiteral("could not write the sound beside ") + video + QStringLiteral(": ") + error);
    if (thumbnail && !AtomicFile::write(folder + QStringLiteral("/thumbnail.jpg"), *thumbnail, AtomicFile::defaultMode, &error))
        Log::line(kControllerComponent, QStringLiteral("could not write the thumbnail beside ") + video + QStringLiteral(": ") + error);
    return video;
}

// Moves the recording's own sound file `sound` to `video` in the folder the
// program just made: renamed (never over a name there) where the two folders
// allow it, else copied a slice at a time; never read whole. Only a plain
// file in a folder the program made is moved.
bool moveSound(const QString &sound, const QString &video, qint64 *size, QString *error)
{
    // Both folders are checked and the file opened before anything moves. The size is taken from
    // the open file, and the copy below reads through it too.
    RegularFile file;
    if (!RegularFile::isMadeFolder(QFileInfo(sound).absolutePath(), error)
        || !RegularFile::isMadeFolder(QFileInfo(video).absolutePath(), error) || !file.open(sound, error))
        return false;
    *size = file.size();
    // The folder it leaves, emptied, is no recording's any more.
    const auto leave = [&sound] { QDir().rmdir(QFileInfo(sound).absolutePath()); };
    // errno is read right after this fails, so no other call may come between. A successful rename
    // leaves nothing to clean up but the old folder, which goes only if it is empty.
    if (AtomicFile::claimAt(AT_FDCWD, QFile::encodeName(sound), {QFile::encodeName(video)}) == 0) {
        leave();
        return true;
    }
    // EXDEV means the two folders are on different file systems, where a rename cannot work but a
    // copy can. Another error ends the move with the sound still in its old place.
    if (errno != EXDEV) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Copied under a part name first and renamed when complete, so that `video` does not appear
    // half written.
    const QString part = AtomicFile::partName(video);
    bool notOwn = false;
    if (!file.copyTo(part, error, &notOwn)) {
        // A part file that the copy reports as not its own is left alone; otherwise the unfinished
        // copy is removed.
        if (!notOwn)
            QFile::remove(part);
        return false;
    }
    if (!AtomicFile::claim(part, {video}, error)) {
        QFile::remove(part);
        return false;
    }
    // The source goes last, once the copy has its final name. A failure before this leaves the
    // sound where it was.
    QFile::remove(sound);
    leave();
    return true;
}
} // namespace

std::optional<QString> CallRecordingController::writeRecordingFolder(const QByteArray &bytes,
                                                                     const std::optional<QByteArray> &audio,
                                                                     const std::optional<QByteArray> &thumbnail)
{
    // Written whole under a name no list takes, then renamed into place.
    return saveInRecordingFolder(
        [&bytes](const QString &video, QString *error) {
            return AtomicFile::write(video, bytes, AtomicFile::defaultMode, error);
        },
        audio, thumbnail);
}

// Gives the new path, or nothing when the sound could not be moved. `size` may be null; if given,
// it is set to 0 on failure rather than left as it was.
std::optional<QString> CallRecordingController::moveIntoRecordingFolder(const QString &sound,
                                                                        const std::optional<QByteArray> &thumbnail,
                                                                        qint64 *size)
{
    qint64 moved = 0;
    const std::optional<QString> saved = saveInRecordingFolder(
        [&sound, &moved](const QString &video, QString *error) { return moveSound(sound, video, &moved, error); },
        std::nullopt, thumbnail);
    if (size)
        *size = saved ? moved : 0;
    return saved;
}

void CallRecordingController::saveRecordingData(const QByteArray &bytes)
{
    // Kept in memory before the save starts, so the recording is there to post while the worker
    // writes and also if that fails. No `file` is reported back, so these bytes remain the
    // recording afterwards.
    keepRecording(bytes);
    saveRecording([bytes](const std::optional<QByteArray> &thumbnail) {
        return Written{writeRecordingFolder(bytes, std::nullopt, thumbnail), bytes.size(), std::nullopt};
    });
}

void CallRecordingController::saveRecordingFile(const QString &sound)
{
    saveRecording([sound](const std::optional<QByteArray> &thumbnail) {
        Written written;
        written.path = moveIntoRecordingFolder(sound, thumbnail, &written.size);
        // On failure the size is that of the file left in its old place, since
        // moveIntoRecordingFolder() reports 0 then. The recording is kept from that file, while
        // the missing path makes the outcome say it was not saved.
        if (!written.path)
            written.size = QFileInfo(sound).size();
        // Not moved, the sound stays where it is (it can still be posted).
        written.file = written.path.value_or(sound);
        return written;
    });
}

// Runs `save` on the media pool with the thumbnail as it is now, then finishes on the GUI thread.
// `save` must not use members of this object, which may be gone or changed by then.
void CallRecordingController::saveRecording(std::function<Written(const std::optional<QByteArray> &thumbnail)> save)
{
    const quint64 generation = m_generation;
    ++m_pageWork;
    emit changed();
    const std::optional<QByteArray> thumbnail = m_recordingThumbnail;
    QPointer<CallRecordingController> self(this);
    AvBackground::pool()->start([self, save = std::move(save), thumbnail, generation] {
        const Written written = save(thumbnail);
        backOnMainThread([self, generation, written] {
            if (!self)
                return;
            // Another recording has begun: this one is on disk, so the list is told, but the count
            // and the kept recording belong to the new one.
            if (generation != self->m_generation) {
                if (written.path && self->onRecordingSaved)
                    self->onRecordingSaved();
                return;
            }
            self->m_pageWork = std::max(0, self->m_pageWork - 1);
            // Set when the recording is a file from now on. Unset, the bytes that
            // saveRecordingData() put in memory stay.
            if (written.file)
                self->keepRecordingFile(*written.file, written.size);
            self->recordingWritten(generation, {written.path, written.size, std::nullopt});
        });
    });
}

// The last step of a recording without a film, however its sound came. It sets the path and the
// outcome, then announces the change before telling the list, so a listener of the list finds the
// new state.
void CallRecordingController::recordingWritten(quint64 generation, const RecordingSession::Kept &kept)
{
    Q_UNUSED(generation);
    // Not saved, the recording stays in memory (it can still be posted) until the call is left.
    m_savedRecordingPath = kept.path;
    // A film that turned into sound alone has a text of its own once it is saved. In the other
    // cases m_end decides, as it knows of a cut or a failed write, and falls back on the not-saved
    // outcome.
    m_outcome = m_soundOnly && kept.path ? Outcome::of(Outcome::Kind::soundOnly, kept.size)
                                         : m_end.soundAlone(true, kept, m_filming, m_soundHasGaps, notSavedOutcome());
    emit changed();
    if (kept.path && onRecordingSaved)
        onRecordingSaved();
}

// `callPanel` must not be null; the callers test it first.
void CallRecordingController::setWindowButtonsVisible(QWidget *callPanel, bool visible)
{
    for (const QString &name : windowButtonNames)
        if (QWidget *button = callPanel->findChild<QWidget *>(name))
            button->setVisible(visible);
}

// The result points into m_streams and is null when there is no stream. It must not be used after
// completeFromStream(), which removes the entry.
CallRecordingController::Stream *CallRecordingController::streamFor(quint64 generation)
{
    const auto it = m_streams.find(generation);
    return it == m_streams.end() ? nullptr : &it->second;
}

// Takes one piece of sound while the page goes on recording. Unlike handleRecordingComplete() it
// leaves the hold in place, since more pieces and the closing message are still to come.
void CallRecordingController::handleRecordingSound(QVariantMap data, quint64 page)
{
    const QVariant id = data.value(QStringLiteral("recordingId"));
    const auto held = std::find_if(m_pageHolds.begin(), m_pageHolds.end(), [&id, page](const auto &hold) {
        return hold.second == page && id.typeId() == QMetaType::QString && id.toString() == recordingId(hold.first);
    });
    if (held == m_pageHolds.end())
        return;
    const quint64 generation = held->first;
    std::optional<RecordingSession::Piece> piece = RecordingSession::pieceOf(std::move(data));
    if (!piece)
        return;
    Stream *stream = streamFor(generation);
    if (!stream) {
        // No plan means the recording was not started on a page or its sound was already finished,
        // so a piece now has nowhere to go.
        const auto plan = m_streamPlans.find(generation);
        if (plan == m_streamPlans.end())
            return;
        Stream fresh;
        fresh.filming = plan->second.filming;
        // The sound of a film goes into the film's folder. An audio recording gets its folder
        // here, with its first piece.
        fresh.folder = fresh.filming ? plan->second.folder : RecentRecordingList::makeRecordingFolder();
        if (fresh.folder.isEmpty() || !QFileInfo(fresh.folder).isDir()) {
            // Said as the folder it would go in says it (read-only, no permission, full).
            const QString calls = RecentRecordingList::callsDirectory();
            // access() leaves its reason in errno, which is worded just below. If the calls folder
            // can be written to, errno says nothing useful and a general text is used.
            const bool writable = ::access(QFile::encodeName(calls).constData(), W_OK) == 0;
            soundWriteFailed(generation,
                             {writable ? QStringLiteral("cannot make the recording's folder")
                                       : QString::fromLocal8Bit(std::strerror(errno)),
                              0, false, calls});
            return;
        }
        // Written under a part name, so that an unfinished sound is not taken for a finished
        // recording. The film's start lets the session place the sound against the pictures; an
        // audio recording has no film and starts from 0.
        fresh.session = new RecordingSession(AtomicFile::partName(fresh.folder + QStringLiteral("/audio.wav")),
                                             fresh.filming ? plan->second.filmStartedAtMs : 0, plan->second.clock,
                                             m_timing.soundAheadMs, this);
        fresh.session->onFailed = [this, generation, folder = fresh.folder](RecordingSession::Failure failure) {
            failure.folder = folder;
            soundWriteFailed(generation, failure);
        };
        // `fresh` is a local, so the pointer is set to the copy in the map. The failure callback
        // is in place before the first piece is taken.
        stream = &(m_streams[generation] = fresh);
    }
    stream->session->takePiece(std::move(*piece));
}

void CallRecordingController::soundWriteFailed(quint64 generation, const RecordingSession::Failure &failure)
{
    Log::line(kControllerComponent, QStringLiteral("the sound of ") + recordingId(generation)
                              + QStringLiteral(" could not be written: ") + failure.error);
    // Ignores a failure of another recording, and one that comes when the current recording is
    // already finished or was already cut. A run of failing pieces thus stops the recording once.
    if (generation != m_generation || (!m_isRecording && (!isFinishing() || m_end.isCut())))
        return;
    // Nothing is recorded that cannot be kept: the recording stops now, and
    // what reached the disk is kept.
    m_end.writeFailed(failure);
    if (!m_isRecording) {
        // A piece the page handed over after the Stop: the recording is
        // finished with what reached the disk, its pictures too, and says so.
        m_films->endPicturesAt(generation, m_end.keptMs());
        m_outcome = cutOutcome(0);
        emit changed();
        return;
    }
    // A copy, as stopRecording() takes the hooks by reference and announces changes on its way,
    // during which m_hooks could be replaced.
    const PageHooks hooks = m_hooks;
    stopRecording(m_callPanel, hooks);
    // Set again after the stop, because stopRecording() puts its own outcome in place.
    m_outcome = cutOutcome(0);
    emit changed();
}

// Gives a finished sound file its final name in the folder it was written in, then adds the
// thumbnail. Returns the path, or nothing; then `kept`, which may be null, says more where there
// is more to say. A thumbnail that cannot be written is logged and does not undo the save.
std::optional<QString> CallRecordingController::commitStream(const QString &folder, const QString &stream,
                                                             const std::optional<QByteArray> &thumbnail,
                                                             std::optional<RecordingOutcome> *kept)
{
    const QString video = folder + QStringLiteral("/video.mp4");
    // A folder swapped since the recording made it is not its own: nothing
    // there is renamed, or an older recording's file could take this one's name.
    QString notOwn;
    if (!RegularFile::isMadeFolder(folder, &notOwn)) {
        Log::line(kControllerComponent, QStringLiteral("save refused: ") + video + QStringLiteral(": ") + notOwn);
        if (kept)
            *kept = RecordingOutcome::because(RecordingOutcome::Kind::notOwn, notOwn);
        return std::nullopt;
    }
    const RecordingCommit::Result committed = RecordingCommit::commit(stream, video);
    if (!committed.path) {
        Log::line(kControllerComponent, QStringLiteral("save failed: ") + video + QStringLiteral(": ") + committed.error);
        // Filled only when the commit left a part file behind, so the user can be told of what is
        // still there. Otherwise the plain not-saved outcome applies.
        if (kept && !committed.keptPart.isEmpty())
            *kept = RecordingCommit::keptOutcome(committed);
        return std::nullopt;
    }
    QString error;
    if (thumbnail && !AtomicFile::write(folder + QStringLiteral("/thumbnail.jpg"), *thumbnail, AtomicFile::defaultMode, &error))
        Log::line(kControllerComponent, QStringLiteral("could not write the thumbnail beside ") + video + QStringLiteral(": ") + error);
    return video;
}

void CallRecordingController::completeFromStream(quint64 generation, bool filming, std::optional<QVariantMap> data)
{
    const auto found = m_streams.find(generation);
    if (found == m_streams.end())
        return;
    // Copied and removed from the map before the finish begins, so a second call for the same
    // recording finds nothing and returns. The copy keeps the session pointer and the folder for
    // the steps below.
    const Stream stream = found->second;
    m_streams.erase(found);
    m_streamPlans.erase(generation);
    if (generation == m_generation) {
        m_pageHandedOver = true;
        ++m_pageWork;
    }
    emit changed();
    const std::optional<QByteArray> knownThumbnail = m_recordingThumbnail;
    QPointer<CallRecordingController> self(this);
    stream.session->finish([self, stream, filming, generation, knownThumbnail,
                            data = std::move(data)](const PageSoundWriter::Result &written) mutable {
        // Where the kept sound of a page that went ends, now that all it
        // handed over is written.
        if (self && generation == self->m_generation && self->m_end.byPage() && written.error.isEmpty())
            self->m_films->endPicturesAt(generation, written.writtenMs());
        // How much sound reached the disk is known only now that the writer is done. The status is
        // reworded only while isSaying() accepts the present outcome, so another result set
        // meanwhile is not overwritten.
        if (self && generation == self->m_generation && written.error.isEmpty()
            && self->m_end.soundWritten(written.writtenMs())) {
            if (RecordingEnd::isSaying(self->m_outcome)) {
                self->m_outcome = self->m_end.saving();
                emit self->changed();
            }
        }
        AvBackground::pool()->start([self, stream, filming, generation, knownThumbnail, written,
                                     data = std::move(data)]() mutable {
            PageRecording page;
            // The thumbnail is decoded only when the written sound is this recording's own, as it
            // would otherwise have nothing to go with.
            if (RecordingSession::isOwn(written) && data)
                page.thumbnail = decodeBase64(data->value(QStringLiteral("thumbnail")));
            const std::optional<QByteArray> thumbnail = page.thumbnail ? page.thumbnail : knownThumbnail;
            // take() settles what becomes of the written sound and is handed the way to save it.
            // `filming` was decided at the handover and stream.filming at the start, so they can
            // differ: a film that was begun but is no longer expected leaves its sound in the
            // film's folder, from where it is moved.
            const RecordingSession::Taken taken = RecordingSession::take(
                written, data ? PageWav::mutedSpans(data->value(QStringLiteral("mutes"))) : PageWav::Spans(), filming,
                [&stream, &thumbnail](const QString &sound) {
                    RecordingSession::Kept kept;
                    if (stream.filming) {
                        // The film never started: the sound is moved into a folder of its own.
                        kept.path = moveIntoRecordingFolder(sound, thumbnail, &kept.size);
                    } else {
                        kept.path = commitStream(stream.folder, sound, thumbnail, &kept.kept);
                        kept.size = kept.path ? QFileInfo(*kept.path).size() : 0;
                    }
                    return kept;
                });
            // When the sound is not the recording's own, `page` goes back with neither bytes nor a
            // file, and pageRecordingDecoded() treats it as a recording without sound.
            if (taken.own) {
                page.soundFrames = written.frames;
                page.soundHasGaps = taken.gaps;
                page.soundFile = taken.sound.path;
                page.encodedSoundFile = taken.sound.encodedPath;
                // For a film the sound files alone are passed on, and m_films saves the joined
                // result.
                if (!filming) {
                    page.savedPath = taken.kept.path;
                    page.savedSize = taken.kept.size;
                    page.kept = taken.kept.kept;
                }
            }
            // The folder made for this recording has no use once its sound is dropped. One that
            // still holds something is not removed.
            if (!filming && taken.dropped)
                QDir().rmdir(stream.folder);
            backOnMainThread([self, generation, filming, page = std::move(page)]() mutable {
                if (self)
                    self->pageRecordingDecoded(generation, filming, page);
                LargeBuffer::releaseOn(AvBackground::pool(), std::move(page.bytes));
            });
        });
    });
}
