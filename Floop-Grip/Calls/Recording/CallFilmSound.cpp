/*
 * Brings together the two halves of a stopped recording, the ended pictures and the page's sound,
 * which may come in either order. Each recording has an entry in m_films under its generation;
 * arrivals and timeouts set flags there and call advance(), which picks the next step once the
 * pictures have ended and no step is running. Steps run on the AvBackground pool and report back
 * to stepDone() on the GUI thread. A film whose sound is late is saved silent first, and the sound
 * is joined if it comes before the hand-over limit.
 */
#include "CallFilmSound.h"

#include "AvBackground.h"
#include "LargeBuffer.h"
#include "Log.h"
#include "PageWav.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <utility>

namespace {
const QString kComponent = QStringLiteral("CallManager");

// Runs `work` on the GUI thread after what is already queued there.
void onMainThread(std::function<void()> work)
{
    // The application object lives on the GUI thread, so the queued call runs there even when it
    // is made from a worker.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}
} // namespace

CallFilmSound::CallFilmSound(Timing timing, QObject *parent)
    : QObject(parent)
    , m_timing(timing)
{
}

// Sounds still held are given to the pool to be freed there. Steps still running hold a guarded
// pointer and drop their results once this object is gone.
CallFilmSound::~CallFilmSound()
{
    for (auto &[generation, film] : m_films)
        LargeBuffer::releaseOn(AvBackground::pool(), std::move(film.sound));
}

int CallFilmSound::handOverLimitMs(const Film &film) const
{
    // The limit grows with the recording: with a base of 10000 ms and 20 ms per second, a
    // 60-second film would get 11200 ms.
    return m_timing.handOverLimitMs + film.recordedSeconds * m_timing.handOverLimitPerRecordedSecondMs;
}

// How long the film waits before it is saved without sound. With a probe the whole hand-over limit
// can be allowed, because a page that stops answering ends the wait earlier; without one, time is
// the only sign.
int CallFilmSound::budgetMs(const Film &film) const
{
    if (film.probePage)
        return handOverLimitMs(film);
    return std::max(m_timing.finishDelayMs, m_timing.audioWaitMs)
         + film.recordedSeconds * m_timing.audioWaitPerRecordedSecondMs;
}

int CallFilmSound::waitBudgetMs(quint64 generation) const
{
    const auto it = m_films.find(generation);
    return it == m_films.end() ? 0 : budgetMs(it->second);
}

int CallFilmSound::longestWaitMs() const
{
    // Starting at zero keeps the result from going negative when each film is past its limit.
    qint64 longest = 0;
    for (const auto &[generation, film] : m_films)
        longest = std::max(longest, handOverLimitMs(film) - film.sinceStop.elapsed());
    return int(longest);
}

bool CallFilmSound::hasThumbnail(quint64 generation) const
{
    const auto it = m_films.find(generation);
    return it != m_films.end() && it->second.film.thumbnail.has_value();
}

// False once a silent film is saved and idle, even if a late sound may still be joined to it.
bool CallFilmSound::finishing(quint64 generation) const
{
    const auto it = m_films.find(generation);
    return it != m_films.end() && (!it->second.savedSilent || it->second.busy);
}

void CallFilmSound::stopped(quint64 generation, Stop stop, CallRecorder &recorder)
{
    // The entry must exist before endFilm() is called, since filmEnded() ignores a generation it
    // does not find.
    Film &film = m_films[generation];
    film.recordedSeconds = stop.recordedSeconds;
    film.soundAwaited = stop.soundAwaited;
    // A page that cannot be asked hands nothing over: the film is saved
    // with what has come once it is finished.
    film.waitOver = !film.soundAwaited;
    film.soundLost = stop.soundLost;
    film.lostAs = stop.lostAs;
    // soundCame means that the question of the sound is settled, not that there is any: a lost
    // sound sets it, and so does one without samples, which is then not stored.
    film.soundCame = stop.soundLost;
    film.probePage = std::move(stop.probePage);
    film.pictureEndMs = stop.pictureEndMs;
    if (stop.sound) {
        film.soundCame = true;
        if (PageWav::hasSamples(*stop.sound)) {
            film.sound = std::move(stop.sound);
            film.soundStartedAtMs = stop.soundStartedAtMs;
        }
    } else if (!stop.soundFile.isEmpty()) {
        film.soundCame = true;
        film.soundFile = stop.soundFile;
        film.encodedSoundFile = stop.encodedSoundFile;
    }
    film.sinceStop.start();
    film.sinceSign.start();
    if (film.soundAwaited) {
        film.watch = new QTimer(this);
        film.watch->setTimerType(Qt::PreciseTimer);
        // With a probe the timer asks the page at short intervals; without one it first fires when
        // the budget has run out.
        film.watch->setInterval(film.probePage ? m_timing.pageProbeMs : budgetMs(film));
        connect(film.watch, &QTimer::timeout, this, [this, generation] { checkWait(generation); });
        film.watch->start();
    }
    const bool probing = film.soundAwaited && film.probePage;
    // The pictures end here, however long the sound takes to come.
    QPointer<CallFilmSound> self(this);
    recorder.endFilm([self, generation](CallRecorder::EndedFilm ended) {
        if (self)
            self->filmEnded(generation, ended);
    });
    if (probing)
        checkWait(generation);
}

// Ends only the wait before the silent save. The watch keeps running, so a sound that comes before
// the hand-over limit is still joined.
void CallFilmSound::stopWaiting(quint64 generation)
{
    const auto film = m_films.find(generation);
    if (film == m_films.end())
        return;
    film->second.waitOver = true;
    advance(generation);
}

// The first answer counts: a sound that has already come, or is already known to be lost, is left
// as it is. The result tells whether the recording is known here, not whether this call changed
// anything.
bool CallFilmSound::soundWillNotCome(quint64 generation, Sound lostAs)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return false;
    Film &film = it->second;
    if (film.soundCame)
        return true;
    film.soundCame = true;
    film.soundLost = true;
    film.lostAs = lostAs;
    film.waitOver = true;
    dropWatch(film);
    advance(generation);
    emit changed();
    return true;
}

// Runs in two phases. Until waitOver is set it probes the page and watches for a stall or a spent
// budget, either of which lets the film be saved silent. After that it only waits for the
// hand-over limit, at which the sound is given up and the film settles.
void CallFilmSound::checkWait(quint64 generation)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    Film &film = it->second;
    if (film.soundCame) {
        dropWatch(film);
        return;
    }
    const qint64 sinceStop = film.sinceStop.elapsed();
    if (film.waitOver) {
        // Saved (or being saved) silent; the sound is joined if it comes by the limit.
        if (sinceStop < handOverLimitMs(film))
            return;
        Log::line(kComponent, QStringLiteral("no sound came from the page for recording-") + QString::number(generation)
                                  + QStringLiteral("; its film stays silent"));
        if (onGaveUp)
            onGaveUp(generation);
        film.soundCame = true;
        dropWatch(film);
        advance(generation);
        emit changed();
        return;
    }
    // Only an answer to a probe restarts sinceSign after the stop, so this measures the page's
    // silence and not the time since the last question.
    const bool stalled = film.probePage && film.sinceSign.elapsed() >= m_timing.pageStallMs;
    if (stalled || sinceStop >= budgetMs(film)) {
        Log::line(kComponent, stalled ? QStringLiteral("the page stopped answering; the film is saved without its sound for now")
                                      : QStringLiteral("the page's sound is late; the film is saved without it for now"));
        film.waitOver = true;
        // The watch now runs for what is left of the limit: with a limit of 60000 ms and a stall
        // noticed at 12000 ms, that is 48000 ms. Past the limit it is zero, and the sound is given
        // up on the next timeout.
        if (film.watch)
            film.watch->start(int(std::max<qint64>(0, handOverLimitMs(film) - sinceStop)));
        advance(generation);
        emit changed();
        return;
    }
    if (film.probePage) {
        QPointer<CallFilmSound> self(this);
        film.probePage([self, generation] {
            if (!self)
                return;
            // The answer may come after the film has settled, so the entry is looked up again.
            const auto answered = self->m_films.find(generation);
            if (answered != self->m_films.end())
                answered->second.sinceSign.restart();
        });
    }
}

void CallFilmSound::dropWatch(Film &film)
{
    if (film.watch) {
        film.watch->stop();
        film.watch->deleteLater(); // it may be the one calling
        film.watch = nullptr;
    }
}

void CallFilmSound::erase(std::map<quint64, Film>::iterator film, bool joined)
{
    // The generation is copied first because erasing the entry invalidates the iterator. The
    // handler runs last, when the recording is no longer listed.
    const quint64 generation = film->first;
    dropWatch(film->second);
    LargeBuffer::releaseOn(AvBackground::pool(), std::move(film->second.sound));
    m_films.erase(film);
    if (onSettled)
        onSettled(generation, joined);
}

void CallFilmSound::filmEnded(quint64 generation, const CallRecorder::EndedFilm &ended)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    it->second.ended = true;
    it->second.film = ended;
    if (onPicturesEnded)
        onPicturesEnded(generation, ended.thumbnail);
    advance(generation);
    emit changed();
}

void CallFilmSound::soundArrived(quint64 generation, const std::optional<QByteArray> &sound,
                                 std::optional<qint64> startedAtMs)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    Film &film = it->second;
    if (film.soundCame)
        return;
    film.soundCame = true;
    if (sound && PageWav::hasSamples(*sound)) {
        film.sound = sound;
        film.soundStartedAtMs = startedAtMs;
    }
    dropWatch(film);
    advance(generation);
    emit changed();
}

// Keeps the earliest end reported; a negative stored value means none is set. From -1, reports of
// 5000, 7000 and 4000 leave 5000, 5000 and 4000. A step already running keeps the value it was
// started with.
void CallFilmSound::endPicturesAt(quint64 generation, qint64 ms)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end() || ms <= 0)
        return;
    Film &film = it->second;
    if (film.pictureEndMs < 0 || ms < film.pictureEndMs)
        film.pictureEndMs = ms;
}

void CallFilmSound::soundFileArrived(quint64 generation, const QString &soundFile, const QString &encodedSoundFile)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    Film &film = it->second;
    if (film.soundCame)
        return;
    film.soundCame = true;
    film.soundFile = soundFile;
    film.encodedSoundFile = encodedSoundFile;
    dropWatch(film);
    advance(generation);
    emit changed();
}

// Does nothing until the pictures have ended, or while a step runs, so it can be called after any
// change. It may erase the entry, so a caller must not use its Film reference afterwards; that is
// why the watch is dropped before this is called.
void CallFilmSound::advance(quint64 generation)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    Film &film = it->second;
    if (!film.ended || film.busy)
        return;
    if (film.film.noFrames || !film.film.ran) {
        // No picture means no film: the page's sound is the recording.
        if (!film.soundCame && !film.waitOver)
            return;
        // Taken out before erase(), which destroys the entry that `film` refers to.
        std::optional<QByteArray> sound = std::exchange(film.sound, std::nullopt);
        const QString soundFile = film.soundFile;
        const QString encoded = film.encodedSoundFile;
        erase(it, true);
        if (!soundFile.isEmpty()) {
            // Without a film the sound alone is the recording: it stays on
            // disk as it is; its encoded copy is of no more use.
            QPointer<CallFilmSound> self(this);
            AvBackground::pool()->start([self, generation, soundFile, encoded] {
                if (!encoded.isEmpty())
                    QFile::remove(encoded);
                // If this object is gone, or has no handler for the sound file, nothing will take
                // the file and it is removed, again on a worker.
                onMainThread([self, generation, soundFile] {
                    if (self && self->onNoPictureSoundFile)
                        self->onNoPictureSoundFile(generation, soundFile);
                    else
                        AvBackground::pool()->start([soundFile] { QFile::remove(soundFile); });
                });
            });
            return;
        }
        if (onNoPicture)
            onNoPicture(generation, std::move(sound));
        return;
    }
    Step step;
    // Sound that is there before the first save goes straight into a join, with no silent save
    // before it. If the wait ends first, the film is saved silent, and a later call either joins
    // the sound or, if none came, settles the film.
    if (film.soundCame && film.hasSound())
        // Into its own film, whichever recording the panel shows by now.
        step = Step::join;
    else if (!film.savedSilent && (film.soundCame || film.waitOver))
        step = Step::silent;
    else if (film.savedSilent && film.soundCame)
        step = Step::silent; // the page answered without sound: nothing more will come
    else
        return;
    // The silent film is already on disk, so settling it needs no worker. The reason is read
    // before the entry is erased.
    if (step == Step::silent && film.savedSilent) {
        const Sound said = film.soundLost ? film.lostAs : Sound::noneFromPage;
        erase(it, false);
        if (onStaysSilent)
            onStaysSilent(generation, said);
        emit changed();
        return;
    }
    // The worker gets copies, since the entry may change or go while it runs. A sound that arrives
    // meanwhile only sets its flags, because advance() returns while busy is set; stepDone() picks
    // it up.
    film.busy = true;
    const CallRecorder::EndedFilm ended = film.film;
    const std::optional<QByteArray> sound = step == Step::silent ? std::nullopt : film.sound;
    const QString soundFile = step == Step::silent ? QString() : film.soundFile;
    const QString encodedSoundFile = film.encodedSoundFile;
    const qint64 soundOffsetMs = film.film.soundOffsetMs(film.soundStartedAtMs);
    const qint64 pictureEndMs = film.pictureEndMs;
    QPointer<CallFilmSound> self(this);
    // Joining, moving and checking a long film are file and media work: on a worker.
    AvBackground::pool()->start([self, generation, step, ended, sound, soundFile, encodedSoundFile, soundOffsetMs,
                                 pictureEndMs] {
        StepResult result;
        CallRecorder::FinishNotes notes;
        const bool withSound = sound || !soundFile.isEmpty();
        CallRecorder::finishFilmOrKeepItSilent(ended, sound, soundFile, encodedSoundFile, pictureEndMs, soundOffsetMs,
                                               &notes);
        result.soundUnreadable = notes.soundUnreadable;
        result.soundWriteError = notes.soundWriteError;
        // Why the film is not there: the join's, else the film writer's own.
        result.failure = !notes.filmError.isEmpty() ? notes.filmError : ended.failure;
        // A folder whose name leads elsewhere now holds none of this film.
        const bool own = RegularFile::isMadeFolder(QFileInfo(ended.finalOutputPath).absolutePath(), &result.failure);
        if (own && (QFileInfo::exists(ended.finalOutputPath) || QFileInfo(ended.finalOutputPath).isSymLink())) {
            result.path = ended.finalOutputPath;
            // Only a plain file is read back: a name that leads to a device
            // or a FIFO would never end, or never answer.
            QString error;
            RegularFile file;
            // The film stays on disk: only its size and what it holds are taken.
            if (file.open(ended.finalOutputPath, &error)) {
                result.size = file.size();
                // The status tells what the file holds, not what was meant to go in.
                result.withSound = CallRecorder::hasSound(file.pinnedPath());
            }
            if (result.size < 0 && result.failure.isEmpty())
                result.failure = error;
        }
        // A sound that could not go into the film is kept beside it, when it
        // was written there now.
        if (withSound)
            result.soundBeside = !result.withSound && notes.soundWritten;
        onMainThread([self, generation, step, result = std::move(result)]() mutable {
            if (self)
                self->stepDone(generation, step, std::move(result));
        });
    });
}

// Takes a worker's result, works out what became of the sound, and either settles the film or
// keeps it for a sound still to be joined. The report is filled in completely before erase(),
// after which `film` is no longer valid.
void CallFilmSound::stepDone(quint64 generation, Step step, StepResult result)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    Film &film = it->second;
    // Must be cleared before advance() is called below, which would otherwise return at once.
    film.busy = false;
    if (step == Step::silent)
        film.savedSilent = true;
    // Sound still to join: it has not come yet, or came while the film was
    // being saved without it.
    const bool soundToCome = !film.soundCame && film.soundAwaited;
    const bool soundToJoin = step == Step::silent && film.soundCame && film.hasSound();
    Saved saved;
    saved.film = film.film.finalOutputPath;
    saved.path = std::move(result.path);
    saved.size = result.size;
    saved.joinedLate = step == Step::join;
    saved.failure = result.failure;
    // The order decides: what the finished file was found to hold comes first, then a copy beside
    // it, then a write error, and only then what is still expected. If the page answers without
    // sound during the silent save, neither soundToCome nor soundToJoin holds, and the film
    // settles now.
    if (result.withSound) {
        saved.sound = Sound::inFilm;
    } else if (result.soundBeside) {
        saved.sound = result.soundUnreadable ? Sound::unreadable : Sound::besideIt;
    } else if (!result.soundWriteError.isEmpty() && film.sound) {
        // Kept in memory: it can still go out with the film.
        saved.sound = Sound::notWritten;
        saved.failure = result.soundWriteError;
        saved.unsavedSound = film.sound;
        saved.soundOffsetMs = film.film.soundOffsetMs(film.soundStartedAtMs);
    } else if (!result.soundWriteError.isEmpty() && !film.soundFile.isEmpty()) {
        // It stays where it was written.
        saved.sound = Sound::notWritten;
        saved.failure = result.soundWriteError;
    } else if (soundToCome || soundToJoin) {
        saved.sound = Sound::onItsWay;
    } else if (film.soundLost) {
        saved.sound = film.lostAs;
    }
    // A film that is not on disk is not tried again, whatever its sound; one that is there stays
    // listed only while its sound is on its way.
    const bool done = !saved.path || saved.sound != Sound::onItsWay;
    if (done)
        erase(it, result.withSound);
    else if (soundToJoin)
        advance(generation);
    if (onSaved)
        onSaved(generation, std::move(saved));
    emit changed();
}
