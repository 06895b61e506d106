#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

// The start-up recovery: what saves cut off by a kill, a power cut or a
// failing disk left in the recordings folder, made into recordings again.
// Pure file-system work with no shared state, so it runs on any thread.
class RecordingRecovery {
public:
    // Settles what saves cut off by a kill or a power cut, or left by a disk
    // that failed their last step, left behind, in the folders the program's
    // writers save to (rooms/, calls/call_<stamp>/, nimbo/nimbo-<stamp>/) and
    // only the hidden files of their shapes (".<name>.<wav or mp4>.part", or
    // with a random tail of six letters and digits before ".part"), last
    // changed before `startedAt` (with one running copy, started since, no
    // writer of its own has them open) or stamped in the future. A leftover
    // is judged by what it holds: one that is whole (a WAV or an MP4 whose
    // structure runs to its last byte) takes the name it was to take, or the
    // first free "-2", "-3"... form of it, and is listed again; one already
    // standing under such a name (killed between the link and the unlink of
    // a claim) loses its hidden name; the rest could not be read (a film's
    // index is written last) and are removed. One that cannot be judged
    // quickly is left as it is. A call or quick floop folder a cut-off save
    // left empty is removed. Stops early, safely, once `stop` is set. Returns
    // the paths kept.
    //
    // A whole hidden film under a call's film name (".video.mp4.part", the
    // join's part) is never taken as the recording nor listed: the join is
    // made again from what it was made from, and only a film the recovery
    // noted in `recovery->notes` as its own stands for a join already made.
    //
    // A call recording cut off while it ran (its film still the fragmented
    // ".video_only.mp4.part", its sound the film-aligned ".audio.wav.part"),
    // or while its stop joined it (the silent "video_only.mp4", or a silent
    // "video.mp4" beside a cut-off ".video.mp4.part", with its sound as the
    // part or already "audio.wav"), is joined up to its last piece: the film
    // trimmed to its last whole fragment, the sound to its last whole frame
    // (its header set to match), both joined with `recovery->join` under a
    // hidden name, synced, noted, and renamed to "video.mp4" (over the silent
    // film it was made from; beside anything else, as the first free
    // "video-2.mp4" form), the sound kept as the first free "audio.wav" form;
    // only then do the parts it was made from go, so a kill at any step
    // leaves what the next start goes on from. Pictures alone are rewritten
    // as a plain film the same way; a sound alone becomes the folder's audio
    // recording (its WAV bytes as "video.mp4", as an audio mode saves it). A
    // recovered film gets a thumbnail.jpg from `recovery->thumbnail` where it
    // has none, and every recording so made is dated when it
    // started (its folder's name), marked as recovered (recoveredMarkName) and
    // named in `recovery->recovered`. A room's sound cut off beside
    // its film (the ".room_<mode>_<stamp>.wav.part" in rooms/ that the film
    // folder's RoomSoundMark names) is moved into that film's folder as its
    // sound first; no other sound is.
    struct Recovery {
        // Joins the pictures of the film `film` with the WAV `sound` (from the
        // film's time zero; none: the pictures alone) into a new plain film
        // `output`; false when it could not.
        // Unset, a cut film is kept as it was written, its sound beside it.
        std::function<bool(const QString &film, const QString &sound, const QString &output)> join;
        // A JPEG of a picture of the film `film`; none when it cannot be made.
        std::function<std::optional<QByteArray>(const QString &film)> thumbnail;
        // A folder of the program's own (private data, never the recordings
        // folder), where the recovery notes the films it made. Empty: a film
        // is never taken for one the recovery made (a kill after a join took
        // its name makes it again, beside it).
        QString notes;
        QStringList recovered;
        // Of those, the films kept silent for want of room to join their
        // sound, which lies beside them: a later start joins them (with notes).
        QStringList soundBeside;
        // Folders of room films whose sound still lies in rooms/, hidden,
        // for want of room to move it beside them: a later start with room
        // moves and joins it.
        QStringList soundKeptApart;
    };
    static QStringList settleLeftoverParts(const QString &root, const QDateTime &startedAt,
                                           const std::atomic<bool> *stop = nullptr, Recovery *recovery = nullptr);
    // Notes in the notes folder `notes` that the film in `folder` is kept
    // silent, its sound beside it as audio.wav, for want of room to join
    // them: the next start with room joins them. False when it could not.
    static bool oweJoin(const QString &notes, const QString &folder);
    // What the user is told of a room film in `folder` whose sound waits in
    // rooms/ (Recovery::soundKeptApart).
    static QString keptApartText(const QString &folder);
    // What the user is told of a recording `path` recovered by the settling.
    static QString recoveredText(const QString &path, bool soundBeside = false);
    // The name of the mark beside a recording (file name `recording`) the
    // recovery made, by which the Library shows it as recovered.
    static QByteArray recoveredMarkName(const QByteArray &recording);
    // The notes folder for the program's private data folder `applicationSupport`.
    static QString notesFolder(const QString &applicationSupport);
};
