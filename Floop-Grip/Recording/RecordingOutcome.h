#pragma once
#include <QString>
#include <QtGlobal>

// What became of a recording, as a value: how it ended (kind), how bad that is
// (severity), how much was kept and where, and why. The call panel, the room
// page and the tray word and colour it through RecordingOutcomeText and
// severity(), never by reading the words back.
struct RecordingOutcome {
    enum class Severity { ok, warning, failure };
    enum class Kind {
        none,            // nothing to say (no recording yet, or its status cleared)
        recording,       // running, in the mode named by `cause`
        processing,      // stopped, the result is on its way
        saved,           // kept whole, with its sound
        soundGaps,       // kept, its sound lost stretches on the way
        soundOnly,       // the film showed nothing: its sound is the recording
        silentFilm,      // the page sent no sound: the film kept silent
        soundOnItsWay,   // the film saved silent, its sound joined when it comes
        soundBeside,     // the join failed: the sound is beside the film
        soundUnreadable, // the page's sound was no WAV: kept beside the silent film
        soundNotSaved,   // the film's late sound could not be written (cause)
        soundLost,       // the page went before it handed the sound over: film silent
        soundCut,        // the page went during the recording: film silent
        pageCut,         // the page went: kept with its sound until keptUntilMs
        savingCut,       // the same, said at once while the film is finished
        recordingCut,    // the page went before any sound: stopped, nothing kept
        pageGone,        // an audio recording whose page went before the hand-over
        diskFull,        // stopped: the disk is full, kept until keptUntilMs
        writeFailed,     // stopped: the folder took no more (cause), kept until keptUntilMs
        filmDiskFull,    // the film could not be finished for a full disk
        muxFailed,       // the film could not be written or read back (cause)
        filmFailed,      // the film failed: its sound kept as an audio recording
        notSaved,        // the recording could not be written to `folder`
        partKept,        // it could not take its name (cause): kept as `soundPath` in `folder` for the next start
        notOwn,          // a file of the recording was refused for what was there (cause)
        noFrames,        // the film showed nothing and got no sound
        noData,          // the page recorded nothing
        emptySound,      // the page's sound held nothing
        noRecording,     // nothing to post
        cantRead,        // a recent recording chosen for posting could not be read (film)
        preparing,       // a post is staged
        uploading,       // a post is uploaded
        posted,          // posted whole
        postedSilent,    // a film posted without its sound
        postFailed,      // a post ended without a link (cause)
    };
    // Why a page went.
    enum class PageEnd { reloaded, crashed, unanswered };

    Kind kind = Kind::none;
    PageEnd pageEnd = PageEnd::reloaded;
    // A film recording (film and sound kept), else one of sound alone.
    bool film = false;
    // The size of what was saved.
    qint64 bytes = 0;
    // How far into the recording what was kept reaches (-1: all of it).
    qint64 keptUntilMs = -1;
    QString filmPath;
    QString soundPath;
    // The folder a write failed in, and why (as the system said it).
    QString folder;
    QString cause;
    // A write error stopped the recording before it ended as `kind` (diskFull
    // or writeFailed; none when nothing did): the stop is said first.
    Kind stoppedBy = Kind::none;
    QString stopFolder;
    QString stopCause;

    Severity severity() const;
    static Severity severityOf(Kind kind);
    bool operator==(const RecordingOutcome &) const = default;

    // The ends as the recording code meets them.
    static RecordingOutcome of(Kind kind, qint64 bytes = 0);
    static RecordingOutcome pageEnded(Kind kind, PageEnd end, qint64 bytes = 0, qint64 atMs = -1);
    static RecordingOutcome diskFullAt(bool film, qint64 atMs);
    static RecordingOutcome writeFailedAt(bool film, qint64 atMs, const QString &folder, const QString &why);
    static RecordingOutcome because(Kind kind, const QString &why, qint64 bytes = 0);
    // The recording stayed as its part `part`, which could not take its name (`why`).
    static RecordingOutcome keptAsPart(const QString &part, const QString &why);
    // `end` stopped by a write error: "" for a full disk, else `why` in `folder`.
    static RecordingOutcome stoppedByWrite(RecordingOutcome end, const QString &folder, const QString &why);
};
