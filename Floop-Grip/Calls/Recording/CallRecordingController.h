#pragma once
#include "CallFilmSound.h"
#include "CallRecorder.h"
#include "PageSoundWriter.h"
#include "RecordingEnd.h"
#include "RecordingSession.h"
#include "RecordingMode.h"
#include "RecordingOutcome.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWidget;

// The recording side of a one-to-one call: starting and stopping a recording in
// one of the four modes, the page's finished recording, the files under the
// calls folder and the status line. A stopped film's wait for its sound and
// its join are CallFilmSound's; this says what became of them. Publishes its
// state through one changed() signal after every write.
class CallRecordingController : public QObject {
    Q_OBJECT

public:
    // The film's waits are CallFilmSound's; the recording clock is the controller's.
    struct Timing : CallFilmSound::Timing {
        int recordingTickMs = 1000;
        // How far ahead of the time recorded the page's sound may be laid
        // (tests that feed sound faster than it lasts allow more).
        qint64 soundAheadMs = 10000;
    };
    // The call page's functions, as the web-view bridge fills them in; unset
    // ones are skipped.
    struct PageHooks {
        // `recordingId` names the recording; the page hands it back with the
        // recording's sound ("recordingId" in "recordingComplete").
        std::function<void(const QString &pageMode, const QString &recordingId)> startRecording;
        std::function<void()> stopRecording;
        std::function<void(bool clean)> setCleanMode;
        // Asks the page for a sign of life: `answered` runs once it answers,
        // never when it is stuck or gone.
        std::function<void(std::function<void()> answered)> probePage;
        // Which loaded page the hooks speak to (see pageGone()); 0 for any.
        quint64 page = 0;
    };
    // The page mode asked for in every recording mode.
    static const QString pageRecordingMode;
    // Object names of the call panel's window buttons, hidden during a Full A/V
    // film so they stay out of the picture.
    static const QStringList windowButtonNames;

    explicit CallRecordingController(QObject *parent = nullptr);
    explicit CallRecordingController(Timing timing, QObject *parent = nullptr);
    ~CallRecordingController() override;

    bool isRecording() const { return m_isRecording; }
    RecordingMode recordingMode() const { return m_recordingMode; }
    bool showRecordingPicker() const { return m_showRecordingPicker; }
    void setShowRecordingPicker(bool show);
    int recordingSeconds() const { return m_recordingSeconds; }
    // The recording's bytes: those kept in memory, or else the saved file
    // read now (a film or sound written as it came stays on disk only).
    std::optional<QByteArray> recordingData() const;
    // Whether there is a recording, and where it is when it is kept on disk only.
    bool hasRecording() const { return m_recordingData.has_value() || m_recordingFile.has_value(); }
    std::optional<QString> recordingFile() const { return m_recordingFile; }
    void setRecordingData(const std::optional<QByteArray> &data);
    // The recording is the file at `path`, kept on disk only (a post reads it from there).
    void setRecordingFile(const QString &path);
    std::optional<QByteArray> recordingThumbnail() const { return m_recordingThumbnail; }
    void setRecordingThumbnail(const std::optional<QByteArray> &jpeg);
    // What became of the current recording, and the panel's words for it.
    RecordingOutcome recordingOutcome() const { return m_outcome; }
    void setRecordingOutcome(const RecordingOutcome &outcome);
    QString recordingStatus() const;
    std::optional<QString> savedRecordingPath() const { return m_savedRecordingPath; }
    void setSavedRecordingPath(const std::optional<QString> &path);
    std::optional<QString> postedFloopURL() const { return m_postedFloopURL; }
    void setPostedFloopURL(const std::optional<QString> &url);
    bool isPosting() const { return m_isPosting; }
    void setIsPosting(bool posting);
    // Page audio of a film recording, kept until the film is finished.
    std::optional<QByteArray> jsAudioData() const { return m_jsAudioData; }
    // A stopped recording whose result is not in yet: the page's recording is
    // awaited, decoded or written, or the film is being finished.
    bool isFinishing() const;
    // The longest the finishing of the last recording waits for the page's audio.
    int audioWaitMs() const;
    // A stopped recording, the last or an earlier one, still expects its sound
    // from the page (its film may already be saved silent).
    bool awaitsPageSound() const;
    // How long, at most, from now until every recording has its sound or no
    // longer expects it.
    int pageSoundWaitMs() const;
    // Runs `then` once the last recording's sound has been joined to its film
    // or is no longer expected (at once when nothing is awaited); `joined`
    // tells whether the film holds the page's sound. Never runs when a new
    // recording or call has begun by then.
    void whenSoundSettled(std::function<void(bool joined)> then);
    // The last recording's film is saved but its sound is still to come.
    bool soundPending() const;
    // A post waits for the film's sound; what the panel says meanwhile ("" when none).
    QString postNote() const { return m_postNote; }
    void setPostNote(const QString &note);
    static const QString postWaitsNote;
    static const QString postSilentNote;

    // Why a page went: `unanswered`, the program ended its renderer for not
    // answering when told to stop its camera and microphone.
    enum class PageEnd { reloaded, crashed, unanswered };
    // The page `page` (as in PageHooks::page) is loading anew, is gone or its
    // renderer ended: the recordings it was given will get no sound from it.
    // A recording still running on it stops at once (its sound so far is
    // lost); one waiting for its sound ends its wait at once. Each says so.
    void pageGone(quint64 page, PageEnd why = PageEnd::reloaded);
    // The page is going (pageGone() follows once what it sent before is
    // taken): a recording of it that kept sound says at once where that ends.
    void pageGoing(quint64 page, PageEnd why);
    // The text the page is given as the id of the recording of `generation`.
    static QString recordingId(quint64 generation);

    // What a film recording's file holds of its sound; the panel's status
    // says it (filmOutcome).
    using FilmSound = CallFilmSound::Sound;
    // The end of a saved film of `bytes` bytes: the one place where it is
    // made, from what its file holds.
    static RecordingOutcome filmOutcome(qint64 bytes, FilmSound sound);

    CallRecorder *callRecorder() { return &m_callRecorder; }
    // "mm:ss" of recordingSeconds; minutes are not wrapped.
    QString formattedRecordingDuration() const;

    // Runs after every saved recording (the owner rescans its recent recordings).
    std::function<void()> onRecordingSaved;

    // A new call begins: nothing of an earlier call's recording (its bytes,
    // file, status, post or posted link) is shown for it, and what an earlier
    // recording still delivers goes to disk and the recent list only. A film
    // still waiting for its audio is finished now with what has arrived.
    void beginNewCall();
    // Changes with every new recording and every new call: a result meant for
    // an earlier one is not taken for the current one.
    quint64 recordingGeneration() const { return m_generation; }

    // `callPanel` is the open call panel window, or null.
    void startRecording(RecordingMode mode, QWidget *callPanel, const PageHooks &hooks);
    void stopRecording(QWidget *callPanel, const PageHooks &hooks);
    // The page's event "recordingComplete" with its data object (keys "data"
    // and "thumbnail", Base64 text as a string or as raw bytes, and
    // "recordingId"), or none. Only a recording the page was given and has not
    // handed over yet takes it; anything else is dropped. The
    // data moves on to a worker: given as an rvalue, the worker holds the only
    // reference to the text and gives its memory back in slices.
    // `page` is the page (as in PageHooks::page) that sent it: a recording's
    // sound is taken only from the page it was given to.
    void handleRecordingComplete(std::optional<QVariantMap> data, quint64 page = 0);
    // The page's event "recordingSound": a piece of the sound of a recording
    // it was given ("recordingId"), "at" frames into it, at "rate" frames a
    // second, its samples in "data" (16-bit mono PCM in Base64). It goes to
    // the recording's folder as it comes; "recordingComplete" then carries no
    // sound and the recording takes what was written.
    void handleRecordingSound(QVariantMap data, quint64 page = 0);
    // The current recording's film is saved silent because its sound could
    // not be written: the sound, kept until the next recording or call, and
    // where in the film it begins. A post joins it to the film.
    std::optional<QByteArray> unsavedSound() const { return m_unsavedSound; }
    qint64 unsavedSoundOffsetMs() const { return m_unsavedSoundOffsetMs; }
    // What the current recording became once posted.
    RecordingOutcome postedOutcome() const;
    static const QString postedSilentStatus;

    // "Saved <MB>MB" for a byte count.
    static QString savedStatus(qint64 bytes);
    // The status of a recording that could not be written: it names the folder.
    static QString notSavedStatus();
    // The status of a film recording that got no picture and no page audio.
    static const QString noFramesStatus;
    // A film whose pictures showed nothing, kept as its sound alone; a film
    // the page sent no sound for, kept silent.
    static QString soundOnlyStatus(qint64 bytes);
    static QString silentFilmStatus(qint64 bytes);
    static QString soundOnItsWayStatus(qint64 bytes);
    static QString soundBesideStatus(qint64 bytes);
    static QString soundUnreadableStatus(qint64 bytes);
    static QString soundLostStatus(qint64 bytes, PageEnd why = PageEnd::reloaded);
    // A film whose page went during the recording.
    static QString soundCutStatus(qint64 bytes, PageEnd why);
    // A film whose late sound could not be written (`why`).
    static QString soundNotSavedStatus(qint64 bytes, const QString &why);
    // An audio recording whose page went before it handed the sound over.
    static const QString pageGoneStatus;
    static QString pageGoneStatusFor(PageEnd why);
    // A recording stopped at once because its page went while it ran.
    static QString recordingCutStatus(PageEnd why);
    // A recording whose page sound lost stretches on the way (PageWav::hasGaps).
    static QString soundGapsStatus(qint64 bytes);
    // The same for any other write error (a read-only folder, permissions, an
    // I/O error): it names the folder and the reason.
    static QString writeFailedStatus(bool film, qint64 atMs, const QString &folder, const QString &why);
    // A film that could not be saved or read (`why`), said as it is.
    static QString filmFailedStatus(const QString &why);
    static RecordingOutcome filmFailedOutcome(const QString &why);
    static RecordingOutcome notSavedOutcome();

signals:
    void changed();

private:
    // What the worker made of the page's recording.
    struct PageRecording {
        std::optional<QByteArray> bytes;
        // The sound written as it came, left on disk: a film's to join, or
        // (audio modes) saved as the recording, `savedSize` bytes.
        QString soundFile;
        QString encodedSoundFile;
        qint64 soundFrames = 0;
        qint64 savedSize = -1;
        std::optional<QByteArray> thumbnail;
        std::optional<QString> savedPath; // the written video.mp4 (audio modes)
        std::optional<RecordingOutcome> kept; // not saved, kept as its part where it was written
        bool soundHasGaps = false;
        // When the page's sound began (wall clock, ms since the epoch), as the
        // page says: where its sound goes in the film.
        std::optional<qint64> startedAtMs;
    };
    void startRecordingTimer();
    void pageRecordingDecoded(quint64 generation, bool filming, const PageRecording &page);
    // Writes an audio-mode recording off the GUI thread; the status follows the write.
    void saveRecordingData(const QByteArray &bytes);
    // The same for a recording that is the sound file `sound`: moved into a
    // folder of its own and kept as that file, never read whole.
    void saveRecordingFile(const QString &sound);
    // What a save off the GUI thread made: the folder's recording (none: not
    // saved), its size, and the file the recording is kept as (none: its bytes).
    struct Written {
        std::optional<QString> path;
        qint64 size = 0;
        std::optional<QString> file;
    };
    // Runs `save` on a worker with the recording's thumbnail; the status follows.
    void saveRecording(std::function<Written(const std::optional<QByteArray> &thumbnail)> save);
    void recordingWritten(quint64 generation, const RecordingSession::Kept &kept);
    static std::optional<QString> writeRecordingFolder(const QByteArray &bytes,
                                                       const std::optional<QByteArray> &audio,
                                                       const std::optional<QByteArray> &thumbnail);
    // The recording's own sound file `sound` becomes the recording of a folder
    // of its own, moved there rather than read; `size` gets its size.
    static std::optional<QString> moveIntoRecordingFolder(const QString &sound,
                                                          const std::optional<QByteArray> &thumbnail, qint64 *size);
    // What became of a stopped recording's film (see CallFilmSound).
    void filmSaved(quint64 generation, CallFilmSound::Saved saved);
    // The film showed nothing: its sound, as bytes or as the file `soundFile`
    // (empty: none), is the recording.
    void filmHasNoPicture(quint64 generation, std::optional<QByteArray> sound, const QString &soundFile);
    void filmSettled(quint64 generation, bool joined);
    // The wait is over for the current film: it is saved with what has come.
    void stopWaitingForSound();
    // The page will hand nothing over for `generation`: the recording learns it now.
    void soundWillNotCome(quint64 generation, PageEnd why);
    void runSettled(quint64 generation, bool joined);
    static void setWindowButtonsVisible(QWidget *callPanel, bool visible);
    // The sound the page handed over in pieces, as it came.
    struct Stream {
        RecordingSession *session = nullptr;
        QString folder;
        bool filming = false;
    };
    Stream *streamFor(quint64 generation);
    // The recording of `generation` takes what its page's pieces left on disk
    // (`data`: what "recordingComplete" said besides, if it came).
    void completeFromStream(quint64 generation, bool filming, std::optional<QVariantMap> data);
    // The sound of the recording `generation` took no more (`failure`).
    void soundWriteFailed(quint64 generation, const RecordingSession::Failure &failure);
    // An audio recording's streamed sound becomes its folder's recording;
    // when it cannot, it stays where it is and `kept` says so.
    static std::optional<QString> commitStream(const QString &folder, const QString &stream,
                                               const std::optional<QByteArray> &thumbnail,
                                               std::optional<RecordingOutcome> *kept = nullptr);
    // The current recording's cut, as its outcome (m_filming says whether it is a film's).
    RecordingOutcome cutOutcome(qint64 bytes) const;

    Timing m_timing;
    bool m_isRecording = false;
    // The panel the running recording films and hides buttons of.
    QPointer<QWidget> m_callPanel;
    std::optional<QByteArray> m_unsavedSound;
    qint64 m_unsavedSoundOffsetMs = 0;
    // The current recording's film was saved without the page's sound.
    bool m_filmSilent = false;
    // The page of the running recording went (and how): it stopped at once.
    std::optional<PageEnd> m_cutBy;
    // The current or last recording films the panel (a film mode whose film started).
    bool m_filming = false;
    // The current recording's film showed nothing: its sound is the recording.
    bool m_soundOnly = false;
    // The current recording's page sound has gaps.
    bool m_soundHasGaps = false;
    RecordingMode m_recordingMode = RecordingMode::fullAV;
    bool m_showRecordingPicker = false;
    int m_recordingSeconds = 0;
    QTimer *m_recordingTimer = nullptr;
    std::optional<QByteArray> m_recordingData;
    std::optional<QByteArray> m_recordingThumbnail;
    std::optional<QByteArray> m_jsAudioData;
    std::optional<qint64> m_jsAudioStartedAtMs; // the page's stamp of m_jsAudioData's start
    // The page's sound on disk, handed over while the film still runs.
    QString m_jsSoundFile;
    QString m_jsEncodedSoundFile;
    // The recording as saved, when it is kept on disk only (not in m_recordingData).
    std::optional<QString> m_recordingFile;
    qint64 m_recordingFileSize = 0;
    void keepRecording(std::optional<QByteArray> bytes);
    void keepRecordingFile(const QString &path, qint64 size);
    qint64 recordingSize() const;
    RecordingOutcome m_outcome;
    std::optional<QString> m_savedRecordingPath;
    std::optional<QString> m_postedFloopURL;
    bool m_isPosting = false;
    // Each start begins a new recording; late results of an earlier one are
    // not taken for it.
    quint64 m_generation = 0;
    bool m_awaitingPage = false; // the page was asked to stop and has not answered
    int m_pageWork = 0;          // page recordings being decoded or written
    int m_audioWaitMs = 0;
    // Stopped film recordings until each has its sound or is done without it.
    CallFilmSound *m_films = nullptr;
    // Recordings the page was given and has not handed over yet, with the
    // page (PageHooks::page) they were given to.
    std::map<quint64, quint64> m_pageHolds;
    // The current recording was given to a page; the page handed it over.
    bool m_startedOnPage = false;
    bool m_pageHandedOver = false;
    // Waiting for a recording's sound to settle, by generation.
    std::multimap<quint64, std::function<void(bool)>> m_settled;
    QString m_postNote;
    std::map<quint64, Stream> m_streams;
    // Where each recording given to the page puts its sound, from its start
    // on: a page may hand its first piece over only after the stop.
    struct StreamPlan {
        bool filming = false;
        QString folder; // the film's folder; empty: one is made for the sound
        qint64 filmStartedAtMs = 0;
        QElapsedTimer clock; // from the recording's start
    };
    std::map<quint64, StreamPlan> m_streamPlans;
    // Where the current recording ends before its stop, and why.
    RecordingEnd m_end;
    // The hooks of the page the running recording was given, to stop it when
    // the program must.
    PageHooks m_hooks;
    CallRecorder m_callRecorder;
};
