#pragma once
#include "CallRecorder.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>

// The life of stopped window films until each holds the page's sound or is
// done without it: waiting for the page to hand the sound over (asking it
// for signs of life where it can), joining the sound to the film, keeping a
// sound the film could not take beside it, saving the film silent when the
// sound is late or will not come. Films are named by the generation of the
// recording they belong to; what became of each is told through the
// callbacks, always on the GUI thread.
class CallFilmSound : public QObject {
    Q_OBJECT

public:
    struct Timing {
        // The film's pictures end at the stop; its sound is the page's, which
        // comes later. Where the page cannot be asked for a sign of life, the
        // sound is waited for the longer of these two, plus this much per
        // recorded second (a long recording takes the page a while to hand
        // over); the film is then saved silent, and its sound joined to it when
        // it comes.
        int finishDelayMs = 2000;
        int audioWaitMs = 5000;
        int audioWaitPerRecordedSecondMs = 50;
        // Where it can, the page is asked this often whether it is still
        // there, and the wait goes on while it answers...
        int pageProbeMs = 1000;
        // ...unless it has not answered for this long (stuck or gone)...
        int pageStallMs = 15000;
        // ...or the wait has lasted this long plus this much per recorded second.
        // A film saved silent before its sound came takes the sound until
        // then too; after it, the sound is no longer expected.
        int handOverLimitMs = 120000;
        int handOverLimitPerRecordedSecondMs = 1000;
    };

    // What a saved film's file holds of its sound.
    enum class Sound {
        inFilm,       // the page's sound is joined to the film
        noneFromPage, // the page handed over no sound
        onItsWay,     // saved silent; the page's sound is joined when it comes
        besideIt,     // the film is silent; its sound is audio.wav beside it
        unreadable,   // the film is silent; the page's sound was no WAV, kept beside it
        notWritten,   // the film is silent; its sound could not be written, kept in memory
        lost,         // the page went (reloaded or closed) before it handed the sound over
        lostInCrash,  // the page crashed before it handed the sound over
        cutByReload,  // the page reloaded during the recording: its sound so far is lost
        cutByCrash,   // the page crashed during the recording: its sound so far is lost
        lostUnanswered, // the page stopped answering and was ended before it handed the sound over
        cutUnanswered,  // ... during the recording: its sound so far is lost
    };

    // A recording stopped while its film ran: what the film's wait starts from.
    struct Stop {
        int recordedSeconds = 0;
        // The page was asked for its sound and may still hand it over.
        bool soundAwaited = false;
        // The page went before it handed the sound over, and how.
        bool soundLost = false;
        Sound lostAs = Sound::lost;
        // The page's sound, when it came before the stop (with its stamp).
        std::optional<QByteArray> sound;
        std::optional<qint64> soundStartedAtMs;
        // ...or written to disk as it came (a WAV laid from the film's start,
        // and the same sound encoded beside it, when it was).
        QString soundFile;
        QString encodedSoundFile;
        // Asks the page for a sign of life; unset where it cannot be asked.
        std::function<void(std::function<void()>)> probePage;
        // Where the kept sound ends when a write error stopped the recording
        // (ms of the film): the pictures end there too. -1: at the stop.
        qint64 pictureEndMs = -1;
    };

    // A film saved with what it holds now.
    struct Saved {
        QString film; // where the film goes (its video.mp4)
        std::optional<QString> path; // video.mp4 as it is now; none when nothing could be saved
        qint64 size = -1; // of the file, when it is a plain file that can be read (else -1)
        Sound sound = Sound::noneFromPage;
        bool joinedLate = false; // the late sound was joined (or tried) into an earlier film
        // Why the film could not be joined or read; why its sound could not be written.
        QString failure;
        // The sound that could not be written, and where in the film it begins.
        std::optional<QByteArray> unsavedSound;
        qint64 soundOffsetMs = 0;
    };

    explicit CallFilmSound(Timing timing, QObject *parent = nullptr);
    ~CallFilmSound() override;

    // Ends the pictures of the film `recorder` runs and starts waiting for its
    // sound, for the recording `generation`.
    void stopped(quint64 generation, Stop stop, CallRecorder &recorder);

    bool has(quint64 generation) const { return m_films.count(generation) > 0; }
    bool empty() const { return m_films.empty(); }
    // The film's pictures gave it a thumbnail.
    bool hasThumbnail(quint64 generation) const;
    // The film is not yet saved, or is being worked on.
    bool finishing(quint64 generation) const;
    // The longest the film's wait for its sound lasts before it is saved silent.
    int waitBudgetMs(quint64 generation) const;
    // How long, at most, until no film expects its sound any more.
    int longestWaitMs() const;

    // The page handed over the sound (none: it had no sound to give).
    void soundArrived(quint64 generation, const std::optional<QByteArray> &sound,
                      std::optional<qint64> startedAtMs = std::nullopt);
    // The same with the sound written to disk as it came: it is renamed
    // beside the film and joined from there, never read into memory.
    void soundFileArrived(quint64 generation, const QString &soundFile, const QString &encodedSoundFile);
    // The film's pictures end `ms` into it, where its sound ends (the page
    // went, and took the sound it still held with it), not where it was stopped.
    void endPicturesAt(quint64 generation, qint64 ms);
    // The page will hand nothing over (`lostAs` says why): the film is done
    // without it. False when no film of `generation` waits.
    bool soundWillNotCome(quint64 generation, Sound lostAs = Sound::lost);
    // The wait is over: the film is saved with what has come; sound that
    // comes later is still joined to it.
    void stopWaiting(quint64 generation);

    // The film's pictures are finished (its thumbnail, if any, is known).
    std::function<void(quint64 generation, const std::optional<QByteArray> &thumbnail)> onPicturesEnded;
    // The film showed nothing: the sound (if any) is the whole recording.
    std::function<void(quint64 generation, std::optional<QByteArray> sound)> onNoPicture;
    // The same when the sound is on disk: `soundFile` is the whole recording,
    // the callback's to keep (moved, never read whole) or remove.
    std::function<void(quint64 generation, const QString &soundFile)> onNoPictureSoundFile;
    // The film was saved, silent or with its sound.
    std::function<void(quint64 generation, Saved saved)> onSaved;
    // A film saved silent learnt that its sound will not come.
    std::function<void(quint64 generation, Sound sound)> onStaysSilent;
    // The page was not heard from in time: its sound is no longer taken.
    std::function<void(quint64 generation)> onGaveUp;
    // The film's business with the page is over; `joined` tells whether it
    // holds the page's sound.
    std::function<void(quint64 generation, bool joined)> onSettled;

signals:
    void changed();

private:
    struct Film {
        int recordedSeconds = 0;
        bool ended = false; // the silent film is finished
        CallRecorder::EndedFilm film;
        bool soundAwaited = false; // the page was asked for its sound
        bool soundCame = false;
        bool soundLost = false; // the page went before it handed the sound over
        Sound lostAs = Sound::lost;
        std::optional<QByteArray> sound; // with samples
        std::optional<qint64> soundStartedAtMs; // the page's stamp of the sound's start
        QString soundFile; // or the sound on disk, laid from the film's start
        QString encodedSoundFile;
        bool hasSound() const { return sound.has_value() || !soundFile.isEmpty(); }
        bool waitOver = false; // saved without its sound if it is not in by now
        bool savedSilent = false;
        bool busy = false; // being saved or joined on a worker
        std::function<void(std::function<void()>)> probePage;
        qint64 pictureEndMs = -1;
        QElapsedTimer sinceStop;
        QElapsedTimer sinceSign; // since the page last answered
        QTimer *watch = nullptr; // asks the page and ends the wait
    };
    enum class Step { join, silent };
    struct StepResult {
        std::optional<QString> path;
        qint64 size = -1;             // of the saved file, read as a plain file
        bool withSound = false;       // the file holds a sound track
        bool soundBeside = false;     // audio.wav is beside a silent film
        bool soundUnreadable = false; // the page's sound was no WAV the film could take
        QString soundWriteError;      // the sound could not be written
        QString failure;              // the film could not be joined or read
    };

    void filmEnded(quint64 generation, const CallRecorder::EndedFilm &film);
    void checkWait(quint64 generation);
    // Takes the film as far as what has come allows.
    void advance(quint64 generation);
    void stepDone(quint64 generation, Step step, StepResult result);
    static void dropWatch(Film &film);
    void erase(std::map<quint64, Film>::iterator film, bool joined);
    int budgetMs(const Film &film) const;
    int handOverLimitMs(const Film &film) const;

    Timing m_timing;
    std::map<quint64, Film> m_films;
};
