/*
 * Turns an outcome into the words two views show. callStatus() and roomNote() look first at
 * stoppedBy, then hand over to callEnd() or roomEnd(), which are one switch over the kind each and
 * fill in sizes, times, folders and causes through the small helpers. The call panel puts a
 * write's stop in front of the end, while the room page replaces the end by the stop. everyShape()
 * makes the sample outcomes to run through both.
 */
#include "RecordingOutcomeText.h"

#include <QDir>
#include <algorithm>

using Kind = RecordingOutcome::Kind;
using PageEnd = RecordingOutcome::PageEnd;

QString RecordingOutcomeText::clock(qint64 ms)
{
    // Part seconds are dropped and a negative time counts as zero, so the -1 of "all of it" reads
    // 00:00. 65000 gives 01:05, 59999 gives 00:59 and 6000000 gives 100:00.
    const qint64 seconds = std::max<qint64>(0, ms) / 1000;
    return QString::asprintf("%02lld:%02lld", seconds / 60, seconds % 60);
}

QString RecordingOutcomeText::megabytes(qint64 bytes)
{
    // A megabyte is a million bytes here, not 1048576: 1234567 bytes give "1.2MB".
    return QString::asprintf("%.1f", double(bytes) / 1000000.0) + QStringLiteral("MB");
}

QString RecordingOutcomeText::shownFolder(const QString &path)
{
    const QString home = QDir::homePath();
    // The slash is part of the test so that with the home "/home/user" a path in "/home/user2"
    // stays as it is. mid() keeps that slash, so "/home/user/x" becomes "~/x". The home folder
    // itself, without a slash after it, is shown in full.
    return path.startsWith(home + QLatin1Char('/')) ? QLatin1Char('~') + path.mid(home.size()) : path;
}

namespace {
// Functions, not constants: the table is read while other files' constants are made.
QString dash() { return QStringLiteral(" \u2014 "); }
// Parts the clauses of a room note, as dash() does those of a call status.
QString dot() { return QStringLiteral(" \u00b7 "); }
// The name a recording kept as its part goes by, for the user to find it.
QString partName(const RecordingOutcome &o) { return o.soundPath.mid(o.soundPath.lastIndexOf(QLatin1Char('/')) + 1); }

// A clause without capital or full stop, since callEnd() sets it in the middle of its sentences.
// An outcome whose pageEnd was never set reads as a reload, the field's default.
QString callPageWent(PageEnd end)
{
    switch (end) {
    case PageEnd::crashed: return QStringLiteral("the call page crashed");
    case PageEnd::unanswered: return QStringLiteral("the call page stopped answering and was ended");
    case PageEnd::reloaded: break;
    }
    return QStringLiteral("the call page reloaded or closed");
}

QString roomPageWent(PageEnd end)
{
    switch (end) {
    case PageEnd::crashed: return QStringLiteral("THE PAGE STOPPED");
    case PageEnd::unanswered: return QStringLiteral("THE PAGE STOPPED ANSWERING AND WAS ENDED");
    case PageEnd::reloaded: break;
    }
    return QStringLiteral("THE PAGE RELOADED");
}

// "Film saved silent, <MB>MB — <why>".
QString silentFilmBecause(qint64 bytes, const QString &why)
{
    return QStringLiteral("Film saved silent, ") + RecordingOutcomeText::megabytes(bytes) + dash() + why;
}

// What was kept when a write stopped the recording at `atMs`.
QString keptUntil(bool film, qint64 atMs)
{
    // Film and sound take a plural verb and sound alone a singular one, so the whole clause is
    // chosen by `film`, not just its noun.
    const QString at = RecordingOutcomeText::clock(atMs);
    return film ? QStringLiteral("the film and sound until ") + at + QStringLiteral(" are kept")
                : QStringLiteral("the sound until ") + at + QStringLiteral(" is kept");
}

// The stop alone, without what was kept: callStatus() lets the end that follows say that. An empty
// `why` means a full disk, the same rule by which stoppedByWrite() picks stoppedBy, so the two
// have to change together. The folder is not shown in that case.
QString callWriteCause(const QString &folder, const QString &why)
{
    return why.isEmpty() ? QStringLiteral("Recording stopped: the disk is full")
                         : QStringLiteral("Recording stopped: could not write to ")
                               + RecordingOutcomeText::shownFolder(folder) + QStringLiteral(" (") + why
                               + QLatin1Char(')');
}

QString callEnd(const RecordingOutcome &o)
{
    const QString mb = RecordingOutcomeText::megabytes(o.bytes);
    // There is no default case, so a compiler that checks enum switches can point out a kind
    // without words. The return after the switch serves only a value outside the enum.
    switch (o.kind) {
    case Kind::none: return QString();
    case Kind::processing: return QStringLiteral("Processing...");
    // The cause holds the name of the running mode here, not an error.
    case Kind::recording: return o.cause + QStringLiteral("...");
    case Kind::saved: return QStringLiteral("Saved ") + mb;
    case Kind::soundGaps: return QStringLiteral("Saved ") + mb + dash() + QStringLiteral("the sound has gaps");
    case Kind::soundOnly: return QStringLiteral("Film showed nothing") + dash() + QStringLiteral("sound saved as audio, ") + mb;
    case Kind::silentFilm: return QStringLiteral("No sound from the page") + dash() + QStringLiteral("film saved silent, ") + mb;
    case Kind::soundOnItsWay:
        return silentFilmBecause(o.bytes, QStringLiteral("its sound is joined when the page hands it over"));
    case Kind::soundBeside: return silentFilmBecause(o.bytes, QStringLiteral("its sound was saved beside it as audio.wav"));
    case Kind::soundUnreadable:
        return silentFilmBecause(o.bytes,
                                 QStringLiteral("the page's sound could not be read; it was kept beside it as audio.wav"));
    case Kind::soundNotSaved:
        return silentFilmBecause(o.bytes, QStringLiteral("its sound was not saved (") + o.cause
                                              + QStringLiteral("); Post Floop still adds it"));
    case Kind::soundLost:
        return silentFilmBecause(o.bytes, callPageWent(o.pageEnd) + QStringLiteral(" before it handed over the sound"));
    case Kind::soundCut:
        return silentFilmBecause(o.bytes,
                                 callPageWent(o.pageEnd) + QStringLiteral(" during the recording; its sound is lost"));
    case Kind::pageCut:
        return QStringLiteral("Saved ") + mb + dash() + callPageWent(o.pageEnd) + QStringLiteral(" at ")
             + RecordingOutcomeText::clock(o.keptUntilMs) + QStringLiteral("; the sound after it is lost");
    case Kind::savingCut:
        return QStringLiteral("Saving...") + dash() + callPageWent(o.pageEnd) + QStringLiteral(" at ")
             + RecordingOutcomeText::clock(o.keptUntilMs) + QStringLiteral("; the sound after it is lost");
    case Kind::recordingCut:
        return QStringLiteral("Recording stopped: ") + callPageWent(o.pageEnd) + QStringLiteral("; the sound so far is lost");
    case Kind::pageGone:
        return QStringLiteral("Recording failed: ") + callPageWent(o.pageEnd)
             + QStringLiteral(" before it handed over the sound");
    case Kind::diskFull: return QStringLiteral("Recording stopped: the disk is full; ") + keptUntil(o.film, o.keptUntilMs);
    // The end is built from keptUntilMs: 0 or less, which takes in the default -1, says that
    // nothing was kept, and 65000 with a film says "the film and sound until 01:05 are kept". An
    // outcome of this kind therefore needs its time set whenever something was kept.
    case Kind::writeFailed:
        return QStringLiteral("Recording stopped: could not write to ") + RecordingOutcomeText::shownFolder(o.folder)
             + QStringLiteral(" (") + o.cause + QStringLiteral("); ")
             + (o.keptUntilMs <= 0 ? QStringLiteral("nothing was kept") : keptUntil(o.film, o.keptUntilMs));
    case Kind::filmDiskFull:
        return QStringLiteral("Film not saved: the disk is full; what was filmed is recovered at the next start");
    // The panel words both kinds alike and shows the cause only when there is one, so no colon is
    // left hanging. The room page tells them apart, because after filmFailed the sound is still
    // there as an audio recording.
    case Kind::muxFailed:
    case Kind::filmFailed:
        return o.cause.isEmpty() ? QStringLiteral("Mux failed") : QStringLiteral("Mux failed: ") + o.cause;
    case Kind::notSaved:
        return QStringLiteral("Not saved: cannot write to ") + RecordingOutcomeText::shownFolder(o.folder);
    // Needs `folder` and `soundPath` as keptAsPart() sets them: the sentence says "there" for the
    // folder and then gives only the part's file name.
    case Kind::partKept:
        return QStringLiteral("Not saved: cannot write to ") + RecordingOutcomeText::shownFolder(o.folder)
             + QStringLiteral(" (") + o.cause + QStringLiteral("); the recording is kept there as ") + partName(o)
             + QStringLiteral(" and saved at the next start");
    case Kind::notOwn: return QStringLiteral("Recording stopped: ") + o.cause + QStringLiteral("; nothing more was written");
    case Kind::noFrames: return QStringLiteral("Recording failed: the film showed nothing and got no sound");
    case Kind::noData:
    case Kind::emptySound:
    case Kind::noRecording:
        return QStringLiteral("Recording failed: no data");
    case Kind::cantRead: return QStringLiteral("Can't read ") + o.filmPath + dash() + QStringLiteral("not posted");
    // The panel has no words for a post under way; roomEnd() has them for the same two kinds.
    case Kind::preparing:
    case Kind::uploading:
        return QString();
    case Kind::posted: return QStringLiteral("Posted!");
    case Kind::postedSilent: return QStringLiteral("Posted without its sound");
    case Kind::postFailed: return QStringLiteral("Post failed: ") + o.cause;
    }
    return QString();
}

QString roomEnd(const RecordingOutcome &o)
{
    // An empty note means the room page has nothing to add for these kinds. Like callEnd(), this
    // switch lists its kinds without a default, so a new kind needs a case in both.
    switch (o.kind) {
    case Kind::none:
    case Kind::processing:
    case Kind::recording:
    case Kind::saved:
    case Kind::cantRead:
        return QString();
    case Kind::soundGaps: return QStringLiteral("SAVED") + dot() + QStringLiteral("THE SOUND HAS GAPS");
    case Kind::soundOnly:
        return QStringLiteral("FILM SHOWED NOTHING") + dot() + QStringLiteral("SOUND SAVED AS AN AUDIO RECORDING");
    case Kind::filmFailed: return QStringLiteral("FILM FAILED") + dot() + QStringLiteral("SOUND SAVED AS AN AUDIO RECORDING");
    // These three differ in what becomes of the sound later, which only the call panel tells; the
    // room says just that the film is silent.
    case Kind::silentFilm:
    case Kind::soundOnItsWay:
    case Kind::soundNotSaved:
        return QStringLiteral("NO SOUND FROM THE PAGE") + dot() + QStringLiteral("FILM SAVED SILENT");
    case Kind::soundBeside:
        return QStringLiteral("FILM SAVED SILENT") + dot() + QStringLiteral("ITS SOUND WAS SAVED BESIDE IT AS AUDIO.WAV");
    case Kind::soundUnreadable:
        return QStringLiteral("THE PAGE'S SOUND COULD NOT BE READ") + dot()
             + QStringLiteral("FILM SAVED SILENT, THE SOUND KEPT BESIDE IT AS AUDIO.WAV");
    case Kind::soundLost:
    case Kind::soundCut:
        return roomPageWent(o.pageEnd) + dot() + QStringLiteral("RECORDING STOPPED, FILM SAVED WITH NO SOUND");
    case Kind::pageCut:
    case Kind::savingCut:
        return roomPageWent(o.pageEnd) + QStringLiteral(" AT ") + RecordingOutcomeText::clock(o.keptUntilMs) + dot()
             + QStringLiteral("THE SOUND AFTER IT IS LOST");
    case Kind::recordingCut:
    case Kind::pageGone:
        return roomPageWent(o.pageEnd) + dot() + QStringLiteral("RECORDING FAILED, ITS SOUND IS LOST");
    case Kind::diskFull:
        return QStringLiteral("THE DISK IS FULL") + dot() + QStringLiteral("RECORDING STOPPED, KEPT UNTIL ")
             + RecordingOutcomeText::clock(o.keptUntilMs);
    case Kind::writeFailed:
        // Only the cause is put in capitals. The folder keeps its case, since on a case-sensitive
        // file system a path in capitals would name another place.
        return QStringLiteral("COULD NOT WRITE TO ") + RecordingOutcomeText::shownFolder(o.folder) + QStringLiteral(" (")
             + o.cause.toUpper() + QStringLiteral(")") + dot() + QStringLiteral("RECORDING STOPPED, KEPT UNTIL ")
             + RecordingOutcomeText::clock(o.keptUntilMs);
    case Kind::notOwn:
        return QStringLiteral("A FILE OF THE RECORDING WAS NOT ITS OWN") + dot()
             + QStringLiteral("RECORDING STOPPED, NOTHING WRITTEN THERE");
    case Kind::noFrames: return QStringLiteral("RECORDING FAILED: THE FILM SHOWED NOTHING AND GOT NO SOUND");
    case Kind::emptySound:
    case Kind::noData:
        return QStringLiteral("RECORDING FAILED: THE PAGE'S SOUND WAS EMPTY");
    case Kind::filmDiskFull:
    case Kind::muxFailed:
        return QStringLiteral("MUX FAILED");
    case Kind::notSaved:
    case Kind::noRecording:
        return QStringLiteral("NO RECORDING");
    case Kind::partKept:
        // The part's name keeps its case like the folder, so that the user can find the file by
        // it.
        return QStringLiteral("COULD NOT WRITE TO ") + RecordingOutcomeText::shownFolder(o.folder) + QStringLiteral(" (")
             + o.cause.toUpper() + QStringLiteral(")") + dot() + QStringLiteral("THE SOUND IS KEPT THERE AS ") + partName(o)
             + QStringLiteral(" AND SAVED AT THE NEXT START");
    case Kind::preparing: return QStringLiteral("PREPARING");
    case Kind::uploading: return QStringLiteral("UPLOADING");
    case Kind::posted:
    // The room does not tell a silent post from a whole one in words; severityOf() still ranks the
    // silent one as a warning.
    case Kind::postedSilent:
        return QStringLiteral("POSTED");
    case Kind::postFailed: return QStringLiteral("FAILED: ") + o.cause.toUpper();
    }
    return QString();
}
} // namespace

QString RecordingOutcomeText::callStatus(const RecordingOutcome &o)
{
    if (o.stoppedBy == Kind::none)
        return callEnd(o);
    // Both halves are said, the stop first: a soundBeside film stopped by a full disk reads
    // "Recording stopped: the disk is full", a dash, then "Film saved silent, ...". The dash is
    // written even when callEnd() returns nothing, so a stop belongs on a kind that has words
    // there.
    return callWriteCause(o.stopFolder, o.stopCause) + dash() + callEnd(o);
}

QString RecordingOutcomeText::roomNote(const RecordingOutcome &o)
{
    if (o.stoppedBy == Kind::none)
        return roomEnd(o);
    // The room says the stop, with what it kept.
    RecordingOutcome stop = o.stoppedBy == Kind::diskFull
                                ? RecordingOutcome::diskFullAt(o.film, o.keptUntilMs)
                                : RecordingOutcome::writeFailedAt(o.film, o.keptUntilMs, o.stopFolder, o.stopCause);
    // The stop is a fresh outcome with only `film` and the time carried over, so the kind, size
    // and page end of `o` do not reach the note. A soundCut film stopped by a full disk at 65000
    // ms says that the disk is full and the recording is kept until 01:05, and nothing about the
    // page.
    return roomEnd(stop);
}

QList<RecordingOutcome> RecordingOutcomeText::everyShape()
{
    QList<RecordingOutcome> all;
    const QString folder = QDir::homePath() + QStringLiteral("/Downloads/floop-grip/calls");
    const auto add = [&all](const RecordingOutcome &o) {
        // Equality compares all fields, so two outcomes that read the same but differ in, say,
        // pageEnd both stay in the list.
        if (!all.contains(o))
            all << o;
    };
    // Counts on the enum running without gaps from `none` to `postFailed`. A kind put between them
    // is picked up by itself; one added after `postFailed` is missed until this bound moves.
    for (int k = int(Kind::none); k <= int(Kind::postFailed); ++k) {
        for (const PageEnd end : {PageEnd::reloaded, PageEnd::crashed, PageEnd::unanswered}) {
            for (const bool film : {true, false}) {
                // A write error may have kept nothing; a full disk keeps what it had.
                for (const qint64 kept : {qint64(0), qint64(65000)}) {
                    // Zero is tried for writeFailed alone, whose call status changes its words
                    // there. It so gets twelve outcomes from three page ends, two film settings
                    // and two times, where another kind gets six before any stops are added.
                    if (kept == 0 && Kind(k) != Kind::writeFailed)
                        continue;
                    // pageEnded() serves as the base for all kinds, also those no page ended,
                    // because it fills the size, page end and time in one call. The fields set
                    // below are filled whether or not the kind's words use them.
                    RecordingOutcome o = RecordingOutcome::pageEnded(Kind(k), end, 1234567, kept);
                    o.film = film;
                    o.folder = folder;
                    o.cause = QStringLiteral("No space left on device");
                    o.filmPath = QStringLiteral("call_2026-01-01_00-00-00");
                    // Put inside `folder`, as keptAsPart() would have it, so that the folder and
                    // the part's name in the words belong together.
                    if (Kind(k) == Kind::partKept)
                        o.soundPath = folder + QStringLiteral("/.audio.wav.part");
                    if (Kind(k) == Kind::notOwn)
                        o.cause = QStringLiteral("audio.wav in the recording's folder is not the recording's own");
                    add(o);
                    // A write's stop is said before the end of a film that
                    // did not get its sound.
                    static const QList<Kind> filmEnds{Kind::silentFilm,    Kind::soundOnItsWay, Kind::soundBeside,
                                                      Kind::soundUnreadable, Kind::soundNotSaved, Kind::soundLost,
                                                      Kind::soundCut,      Kind::filmDiskFull,  Kind::muxFailed};
                    if (film && kept > 0 && filmEnds.contains(Kind(k))) {
                        // An empty reason gives the full-disk stop and the text on the next line
                        // the writeFailed one. stoppedByWrite() takes its outcome by value, so `o`
                        // stays without a stop and can be used for both.
                        add(RecordingOutcome::stoppedByWrite(o, folder, QString()));
                        add(RecordingOutcome::stoppedByWrite(o, folder, QStringLiteral("Read-only file system")));
                    }
                }
            }
        }
    }
    return all;
}
