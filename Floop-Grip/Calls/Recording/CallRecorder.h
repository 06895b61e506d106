#pragma once
#include "CallRecorderCapture.h"
#include "CallVideoWriter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QWidget;

// Films one window of the program (the call or room panel) 24 times a second
// into a portrait film in its own folder under the calls folder, and on stop
// joins the page's audio to it and writes a thumbnail beside it. The pages
// record the sound themselves; the recorder only adds the picture and the join.
class CallRecorder : public QObject {
    Q_OBJECT

public:
    // The finished film (none when the join failed or nothing ran), the
    // thumbnail JPEG (none when it could not be made), and whether the sound
    // given was no WAV the film could take (the film is then silent, the bytes
    // beside it as audio.wav).
    using Completion = std::function<void(std::optional<QString> videoPath, std::optional<QByteArray> thumbnail,
                                          bool soundUnreadable)>;
    // Where the sound of a film's stop ended up: in the film, beside the
    // silent film as audio.wav because the join failed, or beside it because
    // it was no WAV the film could take. `filmFailure`, when given, says why
    // a film that ran with pictures could not be finished at all (no
    // videoPath): what it filmed and its sound are left in its folder.
    enum class SoundLeft { inFilm, beside, unreadable };
    using SoundFileCompletion =
        std::function<void(std::optional<QString> videoPath, std::optional<QByteArray> thumbnail, SoundLeft sound,
                           std::optional<QString> filmFailure)>;

    static constexpr int thumbnailEveryFrames = 120;
    static constexpr int thumbnailQuality = 90;

    struct Timing {
        // How fast the film's writer may go (tests slow it down).
        CallVideoWriter::Pace writerPace;
        // How long after a recording began elsewhere (a page's own Record)
        // its start may be heard of and still be believed: a busy machine
        // takes a second at most.
        qint64 latestHeardStartMs = 5000;
    };

    explicit CallRecorder(QObject *parent = nullptr);
    explicit CallRecorder(Timing timing, QObject *parent = nullptr);
    ~CallRecorder() override;

    // True exactly while a film runs (a writer exists).
    bool isRecording() const { return m_writer != nullptr; }
    // Pictures handed to the running film so far (the last film's after a stop),
    // whichever thread takes them.
    long long frameCount() const;
    // Whether a picture of the running film (the last film's after a stop)
    // shows anything.
    bool showsAnything() const;
    CallVideoWriter *writer() const { return m_writer.get(); }

    // Starts filming `window` into a new folder "call_<local time>" and returns
    // the path of the future video.mp4 there; none when a film is already
    // running (nothing changes) or the writer cannot be made. Each file takes
    // its listed name only when whole, so a crash never leaves a broken one
    // listed: the running film is ".video_only.mp4.part", the finished film
    // "video_only.mp4" until the joined "video.mp4" is in place.
    // The film's time begins in this call, right after `atTimeZero` (when
    // given and the film starts) has run: whatever that starts begins no
    // earlier than the film. The encoder and the capture are set up on a
    // thread of their own; the first picture, once taken, is shown from the
    // film's start.
    // `beganAtMs` (wall clock, ms since the epoch), when given: the recording
    // began before this call, at a press the caller heard of only now (a page
    // with a Record of its own). The film's time then begins at that press,
    // as it would have had the press been the caller's: the first picture is
    // shown from it, and sound placed against the film's start lies with the
    // pictures of its time. A time to come, or further back than
    // Timing::latestHeardStartMs, is no press: the film begins now.
    std::optional<QString> start(QWidget *window, const std::function<void()> &atTimeZero = {},
                                 qint64 beganAtMs = 0);
    // Stops the clock and finishes the film off the GUI thread; the completion
    // runs exactly once, on the GUI thread: at once with nothing when no film
    // runs, else once the film (and the join, when audio bytes are given) is done.
    // A film that never got a picture, or whose pictures all show nothing
    // (the same flat colour throughout: a window the screen holds nothing
    // of), is no film: it
    // comes back as none and leaves no files behind (the audio is the caller's
    // to keep). A film the writer could not finish comes back as none too.
    // `pictureEndMs`, when not negative, ends the pictures at that time of the
    // film (a page that stopped before the film was told to); never past the
    // film's own end, whatever the page says.
    void stop(const std::optional<QByteArray> &audioData, Completion completion, qint64 pictureEndMs = -1);
    // The same with the sound written to disk as it came (`soundPath`, a WAV;
    // `encodedPath`, when not empty, the same sound encoded as AAC), which
    // becomes the film's audio.wav by a rename: nothing of it is held in memory.
    void stopWithSoundFile(const QString &soundPath, const QString &encodedPath, SoundFileCompletion completion,
                           qint64 pictureEndMs = -1);
    // The wall-clock time (ms since the epoch) of the running or last film's
    // time zero; 0 before the first film.
    qint64 filmStartedAtMs() const { return m_startedAtMs; }

    // A film whose pictures have ended, finished silent, waiting for its sound.
    struct EndedFilm {
        bool ran = false;      // a film was running when it was ended
        bool whole = false;    // the silent film was finished and is on disk
        bool noFrames = false; // no picture that shows anything: no film, no files left
        qint64 filmMs = 0;     // how long the window was filmed
        QString videoOnlyPath; // the silent film
        QString finalOutputPath; // video.mp4, where the finished film goes
        std::optional<QByteArray> thumbnail;
        qint64 startedAtMs = 0; // wall-clock time of the film's time zero
        QString failure; // why the silent film could not be finished (e.g. the disk is full)
        // Where in the film a sound that began at `soundStartedAtMs` (wall
        // clock) goes. A page starts recording after the film has started,
        // by as much as it is slow to start; a time before the film's start,
        // or past its end, is no placement that can be right: such a sound is
        // laid from the film's start.
        qint64 soundOffsetMs(std::optional<qint64> soundStartedAtMs) const;
    };
    using FilmEnded = std::function<void(EndedFilm film)>;
    // Ends the film's pictures now and finishes the silent film (and its
    // thumbnail) off the GUI thread; `ended` runs once, on the GUI thread. The
    // sound is joined later with finishFilm(), however long it takes to come.
    void endFilm(FilmEnded ended);
    // What finishFilm() learnt on the way.
    struct FinishNotes {
        // The sound given was no WAV the film could take: the film is silent
        // and audio.wav holds the bytes.
        bool soundUnreadable = false;
        // audio.wav now holds the sound given (an audio.wav that was there
        // before is never taken for it).
        bool soundWritten = false;
        // Why the sound given could not be written (none of it is on disk).
        QString soundWriteError;
        // Why the film could not be joined or read (e.g. its name leads to no plain file).
        QString filmError;
    };
    // Blocks: call it off the GUI thread. Makes video.mp4 of an ended film:
    // with `audio` (written beside it as audio.wav) joined to its silent film,
    // or to the silent video.mp4 it was already saved as; without audio the
    // silent film becomes video.mp4. The finished film, or none when there is
    // no film, the sound could not be written or the join failed (the silent
    // film then stays as it was). `soundOffsetMs` is where in the film the
    // sound begins (silence before it). Only plain files are read.
    static std::optional<QString> finishFilm(const EndedFilm &film, const std::optional<QByteArray> &audio,
                                             qint64 pictureEndMs = -1, qint64 soundOffsetMs = 0,
                                             FinishNotes *notes = nullptr);
    // finishFilm() with the sound written as it came at `soundPath` (renamed
    // to the film's audio.wav) and its encoded copy at `encodedPath` (copied
    // into the film, then removed), never read into memory.
    static std::optional<QString> finishFilmWithSoundFile(const EndedFilm &film, const QString &soundPath,
                                                          const QString &encodedPath, qint64 pictureEndMs = -1,
                                                          qint64 soundOffsetMs = 0, FinishNotes *notes = nullptr);
    // finishFilmWithSoundFile() when `soundFile` is given, else finishFilm();
    // where the join fails or its sound cannot be written, the silent film is
    // kept where the recordings list looks all the same (its sound beside it
    // as audio.wav, when it was put there). Whether the film was finished
    // with its sound. One ending for the call's films and the room's.
    static bool finishFilmOrKeepItSilent(const EndedFilm &film, const std::optional<QByteArray> &sound,
                                         const QString &soundFile, const QString &encodedSoundFile,
                                         qint64 pictureEndMs, qint64 soundOffsetMs, FinishNotes *notes);
    // Whether the file at `path` holds a sound track with some length.
    static bool hasSound(const QString &path);
    // A film that is no recording (a file of it was refused for what was
    // there): the film at `path` and its thumbnail go, only as the plain
    // files the recorder made in the folder it made, and the folder when
    // nothing else is left in it.
    static void dropFilm(const QString &path);

    // Joins the first video track of `videoPath` (copied as it is) and the
    // first audio track of the WAV file `audioPath` (whole, as AAC) into an MP4
    // at `outputPath`; sound longer than the film holds its last picture to the
    // end. Audio that cannot be read as a WAV leaves the film silent (and sets
    // `soundUnreadable` when given); false only when the film itself cannot be
    // read or the output not written. `videoEndMs`, when not negative, drops
    // the pictures from that time on; the sound begins `audioStartMs` into the
    // film, silence before it. Either input that is no plain file (a device,
    // a FIFO, a folder, whatever a link leads to) is not read: a film that is
    // none fails (`failure` says why), a sound that is none leaves it silent.
    // `encodedAudioPath`, when given, is the same sound already encoded (AAC
    // in ADTS frames): its packets are copied rather than the WAV encoded.
    static bool muxVideoAndAudio(const QString &videoPath, const QString &audioPath, const QString &outputPath,
                                 qint64 videoEndMs = -1, qint64 audioStartMs = 0, bool *soundUnreadable = nullptr,
                                 QString *failure = nullptr, const QString &encodedAudioPath = QString());
    // A 1080x1920 JPEG of `picture` filling the frame over black; none for a
    // null picture or a failed encoding.
    static std::optional<QByteArray> generateThumbnailJPEG(const QImage &picture);
    // The thumbnail of a saved film (a recording recovered at a start): its
    // last keyframe up to thumbnailOfFilmAtMs in, as generateThumbnailJPEG
    // makes it. Only a plain file is read; none when no picture can be had.
    static std::optional<QByteArray> thumbnailOfFilm(const QString &path);
    static constexpr qint64 thumbnailOfFilmAtMs = 5000;

private:
    // muxVideoAndAudio() with the film's index before its samples, in a room
    // reckoned for it (`indexFirst`; `roomTooSmall` is set when the index
    // did not fit it), or after them.
    static bool mux(const QString &videoPath, const QString &audioPath, const QString &outputPath, qint64 videoEndMs,
                    qint64 audioStartMs, bool *soundUnreadable, QString *failure, const QString &encodedAudioPath,
                    bool indexFirst, bool *roomTooSmall);
    // What the set-up thread of a film made.
    struct SetUp {
        std::unique_ptr<CallRecorderCapture> capture;
    };
    // Takes what the set-up thread of film `serial` made, waiting for it to
    // end if it still runs; nothing for another film's.
    void takeSetUp(quint64 serial);
    // The film as the in-place join left it made an ordinary film, or kept
    // as it is when that cannot be done.
    static void makePlain(const QString &film);
    // Joins the sound at `audioPath` (its encoded copy `encoded`, when given)
    // to the silent film `source` into the film's video.mp4.
    static std::optional<QString> joinBeside(const EndedFilm &film, const QString &source, const QString &audioPath,
                                             const QString &encoded, qint64 pictureEndMs, qint64 soundOffsetMs,
                                             FinishNotes *notes);
    void scheduleNextTick();
    void captureFrame();
    // The 1/24 s step of the film nearest to the recording clock's time.
    long long frameTimeNow() const;
    static QImage grabWindow(QWidget *window);

    Timing m_timing;
    std::unique_ptr<CallVideoWriter> m_writer;
    // Takes the pictures off the GUI thread where the window is on an X
    // server; elsewhere the capture timer takes them on the GUI thread.
    std::unique_ptr<CallRecorderCapture> m_capture;
    std::thread m_setUpThread;
    std::shared_ptr<SetUp> m_setUp;
    quint64 m_serial = 0; // of the running or last film
    QTimer m_captureTimer;
    QTimer m_windowWatch;
    static constexpr int windowWatchMs = 100;
    QElapsedTimer m_clock;
    // How long the film's time had run when m_clock started (a film begun
    // at an earlier press).
    qint64 m_aheadNs = 0;
    qint64 m_startedAtMs = 0;
    long long m_ticks = 0;
    long long m_frameCount = 0;
    FilmContent m_content; // of the pictures taken on the GUI thread
    bool m_showsAnything = false;
    long long m_lastFrameTime = -1;
    std::optional<QString> m_videoOnlyPath;
    std::optional<QString> m_finalOutputPath;
    QImage m_thumbnailImage;
    QPointer<QWidget> m_targetWindow;
    std::optional<QString> m_callsDir;
};
