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
#include <QFileInfo>
#include <algorithm>
#include <cmath>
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
const QString CallRecordingController::pageGoneStatus =
    QStringLiteral("Recording failed: the call page reloaded or closed before it handed over the sound");
const QString CallRecordingController::postWaitsNote = QStringLiteral("Waiting for the film's sound...");
const QString CallRecordingController::postSilentNote = QStringLiteral("Posting the film without its sound...");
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
    if (!posting)
        m_postNote.clear();
    emit changed();
}

QString CallRecordingController::formattedRecordingDuration() const
{
    return QString::asprintf("%02d:%02d", m_recordingSeconds / 60, m_recordingSeconds % 60);
}

namespace {
QString megabytes(qint64 bytes)
{
    return QString::asprintf("%.1f", double(bytes) / 1000000.0) + QStringLiteral("MB");
}

// "Film saved silent, <MB>MB — <why>".
QString silentFilmBecause(qint64 bytes, const QString &why)
{
    return QStringLiteral("Film saved silent, ") + megabytes(bytes) + QStringLiteral(" \u2014 ") + why;
}
} // namespace

QString CallRecordingController::savedStatus(qint64 bytes)
{
    return QStringLiteral("Saved ") + megabytes(bytes);
}

QString CallRecordingController::soundOnlyStatus(qint64 bytes)
{
    return QStringLiteral("Film showed nothing \u2014 sound saved as audio, ") + megabytes(bytes);
}

QString CallRecordingController::silentFilmStatus(qint64 bytes)
{
    return QStringLiteral("No sound from the page \u2014 film saved silent, ") + megabytes(bytes);
}

QString CallRecordingController::soundOnItsWayStatus(qint64 bytes)
{
    return silentFilmBecause(bytes, QStringLiteral("its sound is joined when the page hands it over"));
}

QString CallRecordingController::soundBesideStatus(qint64 bytes)
{
    return silentFilmBecause(bytes, QStringLiteral("its sound was saved beside it as audio.wav"));
}

QString CallRecordingController::soundUnreadableStatus(qint64 bytes)
{
    return silentFilmBecause(bytes, QStringLiteral("the page's sound could not be read; it was kept beside it as audio.wav"));
}

QString CallRecordingController::soundLostStatus(qint64 bytes)
{
    return silentFilmBecause(bytes, QStringLiteral("the call page reloaded or closed before it handed over the sound"));
}

QString CallRecordingController::filmStatus(qint64 bytes, FilmSound sound)
{
    switch (sound) {
    case FilmSound::inFilm: return savedStatus(bytes);
    case FilmSound::noneFromPage: return silentFilmStatus(bytes);
    case FilmSound::onItsWay: return soundOnItsWayStatus(bytes);
    case FilmSound::besideIt: return soundBesideStatus(bytes);
    case FilmSound::unreadable: return soundUnreadableStatus(bytes);
    case FilmSound::lost: return soundLostStatus(bytes);
    }
    return silentFilmStatus(bytes);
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
    if (m_isRecording)
        return false;
    const auto film = m_films.find(m_generation);
    if (film != m_films.end())
        return !film->second.savedSilent || film->second.busy;
    return m_awaitingPage || m_pageWork > 0;
}

int CallRecordingController::audioWaitMs() const
{
    return m_audioWaitMs;
}

bool CallRecordingController::awaitsPageSound() const
{
    return !m_films.empty();
}

int CallRecordingController::handOverLimitMs(const Film &film) const
{
    return m_timing.handOverLimitMs + film.recordedSeconds * m_timing.handOverLimitPerRecordedSecondMs;
}

int CallRecordingController::pageSoundWaitMs() const
{
    qint64 longest = 0;
    for (const auto &[generation, film] : m_films)
        longest = std::max(longest, handOverLimitMs(film) - film.sinceStop.elapsed());
    return int(longest);
}

void CallRecordingController::setPostNote(const QString &note)
{
    m_postNote = note;
    emit changed();
}

bool CallRecordingController::soundPending() const
{
    return !m_isRecording && m_films.count(m_generation) > 0;
}

void CallRecordingController::whenSoundSettled(std::function<void(bool joined)> then)
{
    if (!m_films.count(m_generation)) {
        then(true);
        return;
    }
    m_settled.emplace(m_generation, std::move(then));
}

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
    QTimer::singleShot(0, this, [self, generation, joined, waiting = std::move(waiting)] {
        for (const auto &then : waiting)
            if (self && generation == self->m_generation)
                then(joined);
    });
}

QString CallRecordingController::recordingId(quint64 generation)
{
    return QStringLiteral("recording-") + QString::number(generation);
}

void CallRecordingController::pageGone(quint64 page)
{
    std::vector<quint64> gone;
    for (auto it = m_pageHolds.begin(); it != m_pageHolds.end();) {
        if (it->second == page) {
            gone.push_back(it->first);
            it = m_pageHolds.erase(it);
        } else {
            ++it;
        }
    }
    for (const quint64 generation : gone) {
        Log::line(kComponent, QStringLiteral("the call page reloaded or closed before it handed over ")
                                  + recordingId(generation) + QStringLiteral("; its sound will not come"));
        // The running recording learns it at its stop.
        if (!(m_isRecording && generation == m_generation))
            soundWillNotCome(generation);
    }
}

void CallRecordingController::soundWillNotCome(quint64 generation)
{
    const auto it = m_films.find(generation);
    if (it != m_films.end()) {
        Film &film = it->second;
        if (film.soundCame)
            return;
        film.soundCame = true;
        film.soundLost = true;
        film.waitOver = true;
        dropWatch(film);
        advanceFilm(generation);
        emit changed();
        return;
    }
    if (generation == m_generation && m_awaitingPage) {
        m_awaitingPage = false;
        m_recordingStatus = pageGoneStatus;
        emit changed();
    }
}

int CallRecordingController::waitBudgetMs(const Film &film) const
{
    if (film.probePage)
        return m_timing.handOverLimitMs + film.recordedSeconds * m_timing.handOverLimitPerRecordedSecondMs;
    return std::max(m_timing.finishDelayMs, m_timing.audioWaitMs)
         + film.recordedSeconds * m_timing.audioWaitPerRecordedSecondMs;
}

void CallRecordingController::stopWaitingForSound()
{
    const auto film = m_films.find(m_generation);
    if (film == m_films.end())
        return;
    film->second.waitOver = true;
    advanceFilm(m_generation);
}

void CallRecordingController::beginNewCall()
{
    // A film still waiting for its sound is saved now with what has come;
    // sound that comes later is joined to it all the same.
    stopWaitingForSound();
    ++m_generation;
    m_startedOnPage = false;
    m_pageHandedOver = false;
    m_postNote.clear();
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
    // A film still waiting for the last recording's sound is saved now with
    // what has come: the panel shows the new recording from here on.
    stopWaitingForSound();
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
    m_startedOnPage = false;
    m_pageHandedOver = false;
    m_postNote.clear();
    m_awaitingPage = false;
    m_pageWork = 0;
    m_recordingStatus = RecordingModes::rawValue(mode) + QStringLiteral("...");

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
    const auto tellPage = [&] {
        told = true;
        if (!hooks.startRecording)
            return;
        m_startedOnPage = true;
        m_pageHolds[m_generation] = hooks.page;
        hooks.startRecording(pageRecordingMode, recordingId(m_generation));
    };
    if (RecordingModes::capturesWindow(mode) && callPanel) {
        if (const std::optional<QString> future = m_callRecorder.start(callPanel, tellPage)) {
            m_filming = true;
            m_savedRecordingPath = *future;
        }
    }
    if (!told)
        tellPage();
    startRecordingTimer();
    // One notice for the whole start: each one redraws the panel.
    emit changed();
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
    const quint64 generation = m_generation;
    // Only the page that was given this recording, and still holds it, is
    // asked for its sound: one that handed it over already (it ended the
    // recording itself) or was loaded anew since has none to give.
    const bool onPage = m_pageHolds.count(generation) > 0;
    const bool soundIn = bool(m_jsAudioData);
    const bool lost = m_startedOnPage && !onPage && !soundIn && !m_pageHandedOver;
    m_awaitingPage = bool(hooks.stopRecording) && onPage;
    m_audioWaitMs = std::max(m_timing.finishDelayMs, m_timing.audioWaitMs)
                  + m_recordingSeconds * m_timing.audioWaitPerRecordedSecondMs;
    if (filming && m_callRecorder.isRecording()) {
        Film &film = m_films[generation];
        film.recordedSeconds = m_recordingSeconds;
        film.soundAwaited = m_awaitingPage;
        // A page that cannot be asked hands nothing over: the film is saved
        // with what has come once it is finished.
        film.waitOver = !film.soundAwaited;
        film.soundLost = lost;
        film.soundCame = lost;
        film.probePage = hooks.probePage;
        if (soundIn) {
            film.soundCame = true;
            if (PageWav::hasSamples(*m_jsAudioData)) {
                film.sound = m_jsAudioData;
                film.soundStartedAtMs = m_jsAudioStartedAtMs;
            }
            replace(m_jsAudioData);
        }
        film.sinceStop.start();
        film.sinceSign.start();
        m_audioWaitMs = waitBudgetMs(film);
        if (film.soundAwaited) {
            film.watch = new QTimer(this);
            film.watch->setTimerType(Qt::PreciseTimer);
            film.watch->setInterval(film.probePage ? m_timing.pageProbeMs : waitBudgetMs(film));
            connect(film.watch, &QTimer::timeout, this, [this, generation] { checkWait(generation); });
            film.watch->start();
        }
        const bool probing = film.soundAwaited && film.probePage;
        // The pictures end here, however long the sound takes to come.
        QPointer<CallRecordingController> self(this);
        m_callRecorder.endFilm([self, generation](CallRecorder::EndedFilm ended) {
            if (self)
                self->filmEnded(generation, ended);
        });
        if (probing)
            checkWait(generation);
    } else if (!m_awaitingPage && !m_pageHandedOver) {
        // Nothing to save will come: say so rather than process for ever.
        m_recordingStatus = lost ? pageGoneStatus : QStringLiteral("Recording failed: no data");
        if (lost)
            Log::line(kComponent, QStringLiteral("the call page reloaded during the recording; it has no sound to hand over"));
    }
    if (hooks.stopRecording)
        hooks.stopRecording();
    emit changed();
}

void CallRecordingController::checkWait(quint64 generation)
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
        Log::line(kComponent, QStringLiteral("no sound came from the page for ") + recordingId(generation)
                                  + QStringLiteral("; its film stays silent"));
        m_pageHolds.erase(generation);
        film.soundCame = true;
        dropWatch(film);
        advanceFilm(generation);
        emit changed();
        return;
    }
    const bool stalled = film.probePage && film.sinceSign.elapsed() >= m_timing.pageStallMs;
    if (stalled || sinceStop >= waitBudgetMs(film)) {
        Log::line(kComponent, stalled ? QStringLiteral("the page stopped answering; the film is saved without its sound for now")
                                      : QStringLiteral("the page's sound is late; the film is saved without it for now"));
        film.waitOver = true;
        if (film.watch)
            film.watch->start(int(std::max<qint64>(0, handOverLimitMs(film) - sinceStop)));
        advanceFilm(generation);
        emit changed();
        return;
    }
    if (film.probePage) {
        QPointer<CallRecordingController> self(this);
        film.probePage([self, generation] {
            if (!self)
                return;
            const auto answered = self->m_films.find(generation);
            if (answered != self->m_films.end())
                answered->second.sinceSign.restart();
        });
    }
}

void CallRecordingController::dropWatch(Film &film)
{
    if (film.watch) {
        film.watch->stop();
        film.watch->deleteLater(); // it may be the one calling
        film.watch = nullptr;
    }
}

void CallRecordingController::eraseFilm(std::map<quint64, Film>::iterator film, bool joined)
{
    const quint64 generation = film->first;
    dropWatch(film->second);
    LargeBuffer::releaseOn(AvBackground::pool(), std::move(film->second.sound));
    m_films.erase(film);
    // The film's business with the page is over, whether or not it answered.
    if (generation == m_generation)
        m_awaitingPage = false;
    runSettled(generation, joined);
}

void CallRecordingController::filmEnded(quint64 generation, const CallRecorder::EndedFilm &ended)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    it->second.ended = true;
    it->second.film = ended;
    if (generation == m_generation && ended.thumbnail)
        m_recordingThumbnail = ended.thumbnail;
    advanceFilm(generation);
    emit changed();
}

void CallRecordingController::soundArrived(quint64 generation, const std::optional<QByteArray> &sound,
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
    advanceFilm(generation);
    emit changed();
}

void CallRecordingController::advanceFilm(quint64 generation)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end())
        return;
    Film &film = it->second;
    if (!film.ended || film.busy)
        return;
    const bool current = generation == m_generation;
    if (film.film.noFrames || !film.film.ran) {
        // No picture means no film: the page's sound is the recording, kept
        // as an audio recording is (and posted as one, over a picture).
        if (!film.soundCame && !film.waitOver)
            return;
        std::optional<QByteArray> sound = std::exchange(film.sound, std::nullopt);
        eraseFilm(it, true);
        if (!current) {
            if (sound) {
                QPointer<CallRecordingController> self(this);
                AvBackground::pool()->start([self, sound = std::move(*sound)] {
                    const std::optional<QString> saved = writeRecordingFolder(sound, std::nullopt, std::nullopt);
                    onMainThread([self, saved] {
                        if (self && saved && self->onRecordingSaved)
                            self->onRecordingSaved();
                    });
                });
            }
            return;
        }
        if (sound) {
            m_recordingMode = RecordingMode::audioOverThumbnail;
            m_filming = false;
            m_soundOnly = true;
            saveRecordingData(*sound);
        } else {
            m_savedRecordingPath.reset();
            m_recordingStatus = noFramesStatus;
            Log::line(kComponent, QStringLiteral("recording failed: the film got no picture and no audio"));
            emit changed();
        }
        return;
    }
    FilmStep step;
    if (film.soundCame && film.sound)
        // Into its own film, whichever recording the panel shows by now.
        step = FilmStep::join;
    else if (!film.savedSilent && (film.soundCame || film.waitOver))
        step = FilmStep::silent;
    else if (film.savedSilent && film.soundCame)
        step = FilmStep::silent; // the page answered without sound: nothing more will come
    else
        return;
    if (step == FilmStep::silent && film.savedSilent) {
        const FilmSound said = film.soundLost ? FilmSound::lost : FilmSound::noneFromPage;
        eraseFilm(it, false);
        if (current && m_savedRecordingPath && m_recordingData)
            m_recordingStatus = filmStatus(m_recordingData->size(), said);
        emit changed();
        return;
    }
    film.busy = true;
    const CallRecorder::EndedFilm ended = film.film;
    const std::optional<QByteArray> sound = step == FilmStep::silent ? std::nullopt : film.sound;
    const qint64 soundOffsetMs = film.film.soundOffsetMs(film.soundStartedAtMs);
    QPointer<CallRecordingController> self(this);
    // Joining, moving and reading back a long film are file and media work: on a worker.
    AvBackground::pool()->start([self, generation, step, ended, sound, soundOffsetMs] {
        FilmResult result;
        const QString folder = QFileInfo(ended.finalOutputPath).absolutePath();
        const QString beside = folder + QStringLiteral("/audio.wav");
        if (!CallRecorder::finishFilm(ended, sound, -1, soundOffsetMs, &result.soundUnreadable) && sound) {
            // The join failed: the silent film is kept where the recordings
            // list looks.
            CallRecorder::finishFilm(ended, std::nullopt);
        }
        if (QFile::exists(ended.finalOutputPath)) {
            result.path = ended.finalOutputPath;
            QFile file(ended.finalOutputPath);
            if (file.open(QIODevice::ReadOnly)) {
                QByteArray all = file.readAll();
                if (file.error() == QFileDevice::NoError)
                    result.bytes = std::move(all);
            }
            // The status tells what the file holds, not what was meant to go in.
            result.withSound = result.bytes && CallRecorder::hasSound(ended.finalOutputPath);
        }
        // A sound that could not go into the film is kept beside it.
        if (sound)
            result.soundBeside = !result.withSound && QFile::exists(beside);
        onMainThread([self, generation, step, result = std::move(result)]() mutable {
            if (self)
                self->filmStepDone(generation, step, std::move(result));
            else
                LargeBuffer::releaseOn(AvBackground::pool(), std::move(result.bytes));
        });
    });
}

void CallRecordingController::filmStepDone(quint64 generation, FilmStep step, FilmResult result)
{
    const auto it = m_films.find(generation);
    if (it == m_films.end()) {
        LargeBuffer::releaseOn(AvBackground::pool(), std::move(result.bytes));
        return;
    }
    Film &film = it->second;
    film.busy = false;
    if (step == FilmStep::silent)
        film.savedSilent = true;
    // Sound still to join: it has not come yet, or came while the film was
    // being saved without it.
    const bool soundToCome = !film.soundCame && film.soundAwaited;
    const bool soundToJoin = step == FilmStep::silent && film.soundCame && film.sound;
    const bool current = generation == m_generation;
    FilmSound sound = FilmSound::noneFromPage;
    if (result.withSound)
        sound = FilmSound::inFilm;
    else if (result.soundBeside)
        sound = result.soundUnreadable ? FilmSound::unreadable : FilmSound::besideIt;
    else if (soundToCome || soundToJoin)
        sound = FilmSound::onItsWay;
    else if (film.soundLost)
        sound = FilmSound::lost;
    if (!current && step == FilmStep::join)
        Log::line(kComponent, (result.withSound ? QStringLiteral("the page's late sound was joined into its film: ")
                                                : QStringLiteral("the page's late sound could not be joined; kept beside its film as audio.wav: "))
                                  + film.film.finalOutputPath);
    if (current) {
        if (result.bytes) {
            replace(m_recordingData, std::move(result.bytes));
            m_savedRecordingPath = result.path;
            m_recordingStatus = sound == FilmSound::inFilm && m_soundHasGaps
                ? soundGapsStatus(m_recordingData->size())
                : filmStatus(m_recordingData->size(), sound);
        } else {
            m_recordingStatus = QStringLiteral("Mux failed");
        }
    } else {
        LargeBuffer::releaseOn(AvBackground::pool(), std::move(result.bytes));
    }
    const bool saved = bool(result.path);
    if (!saved || sound != FilmSound::onItsWay)
        eraseFilm(it, result.withSound);
    else if (soundToJoin)
        advanceFilm(generation);
    emit changed();
    if (saved && onRecordingSaved)
        onRecordingSaved();
}

void CallRecordingController::handleRecordingComplete(std::optional<QVariantMap> data)
{
    // The sound belongs to the recording whose id it carries, and only to
    // one the page was given and has not handed over yet: a sound for no such
    // recording is not kept (a long one is hundreds of megabytes).
    const QVariant id = data ? data->value(QStringLiteral("recordingId")) : QVariant();
    const auto held = std::find_if(m_pageHolds.begin(), m_pageHolds.end(), [&id](const auto &hold) {
        return id.typeId() == QMetaType::QString && id.toString() == recordingId(hold.first);
    });
    if (held == m_pageHolds.end()) {
        Log::line(kComponent, QStringLiteral("dropped a recording from the page that no recording awaits"));
        AvBackground::pool()->start([dropped = std::move(data)] {});
        return;
    }
    const quint64 generation = held->first;
    m_pageHolds.erase(held);
    if (generation == m_generation)
        m_pageHandedOver = true;
    // A film mode whose film never started has only the page's recording:
    // it is saved like one of an audio mode rather than waiting for a film.
    const bool filming = m_films.count(generation) > 0 || (generation == m_generation && m_filming);
    if (generation == m_generation)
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
            page.soundHasGaps =
                PageWav::hasGaps(*page.bytes, PageWav::mutedSpans(data->value(QStringLiteral("mutes"))));
            const QVariant startedAt = data->value(QStringLiteral("startedAt"));
            if (startedAt.typeId() == QMetaType::Double || startedAt.typeId() == QMetaType::LongLong
                || startedAt.typeId() == QMetaType::Int) {
                const double ms = startedAt.toDouble();
                if (std::isfinite(ms) && ms > 0 && ms < 1e15)
                    page.startedAtMs = qint64(ms);
            }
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
        // An earlier recording's film takes its sound; an earlier audio
        // recording is on disk, only the list learns of it.
        if (filming)
            soundArrived(generation, page.bytes, page.startedAtMs);
        else if (page.savedPath && onRecordingSaved)
            onRecordingSaved();
        return;
    }
    m_pageWork = std::max(0, m_pageWork - 1);
    m_awaitingPage = false;
    // Without a film, a page recording with no sound in it is no recording.
    if (!page.bytes || (!filming && !PageWav::hasSamples(*page.bytes))) {
        if (!filming)
            m_recordingStatus = QStringLiteral("Recording failed: no data");
        else
            soundArrived(generation, std::nullopt);
        emit changed();
        return;
    }
    // The film's own thumbnail, once there, is kept over the page's.
    const auto film = m_films.find(generation);
    if (page.thumbnail && (film == m_films.end() || !film->second.film.thumbnail))
        m_recordingThumbnail = page.thumbnail;
    m_soundHasGaps = page.soundHasGaps;
    if (filming) {
        if (film != m_films.end()) {
            soundArrived(generation, page.bytes, page.startedAtMs); // the film only waited for this
        } else {
            replace(m_jsAudioData, page.bytes); // the film still runs
            m_jsAudioStartedAtMs = page.startedAtMs;
        }
        emit changed();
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
