#pragma once
#include "Recording.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

// Walks the recordings folder and builds one Recording per media file. Pure
// file-system work with no shared state, so it runs on any thread.
class RecordingScanner {
public:
    // Receives the records found so far in a part of the folder, newest first,
    // on the scanning thread.
    using Batch = std::function<void(QList<Recording> batch)>;
    // Media files in the root and up to two folders below it, newest first (ties
    // keep the listing order). None when the root itself cannot be listed.
    // Empty files (a save cut off at its start) are left out; files still being
    // written carry a ".part" name, which is no media name. With `onBatch` the
    // records are also handed over part by part as they are found, a small first
    // part first, so a large library can show before it is whole.
    static std::optional<QList<Recording>> scan(const QString &root, const Batch &onBatch = {});
    // Settles what saves cut off by a kill or a power cut left behind, in the
    // folders the program's writers save to (rooms/, calls/call_<stamp>/,
    // nimbo/nimbo-<stamp>/) and only the hidden files of their shapes
    // (".<name>.<wav or mp4>.part", or with a random tail of six letters and
    // digits before ".part"), last changed before `startedAt` (with one
    // running copy, started since, no writer of its own has them open) or
    // stamped in the future. A leftover is judged by what it holds: one that
    // is whole (a WAV or an MP4 whose structure runs to its last byte, as when
    // the kill came between the last write and the rename) takes the name it
    // was to take, or the first free "-2", "-3"... form of it, and is listed
    // again, except a call folder's whole "video.mp4", which replaces the
    // film there (a finished join killed before its rename: the film with its
    // sound) and removes the silent "video_only.mp4" it was made from; one
    // already standing under such a name (killed between the link
    // and the unlink of a claim) loses its hidden name; the rest could not be
    // read (a film's index is written last) and are removed. One that cannot
    // be judged quickly is left as it is. A call or quick floop folder a
    // cut-off save left empty is removed. Stops early, safely, once `stop` is
    // set. Returns the paths kept.
    //
    // A hidden joined film (".video.mp4.part") takes the place of the call's
    // film only when it is that film joined with its sound: it has a sound
    // track, and it begins with the same coded picture as the silent film
    // that stands as "video_only.mp4" or "video.mp4" (each there silent).
    // Anything else whole is kept under a name of its own.
    //
    // A call recording cut off while it ran (its film still the fragmented
    // ".video_only.mp4.part", its sound the film-aligned ".audio.wav.part"),
    // or while its stop joined it (the silent "video_only.mp4", or a silent
    // "video.mp4" beside a cut-off ".video.mp4.part", with its sound as the
    // part or already "audio.wav"), is joined up to its last piece: the film
    // trimmed to its last whole fragment, the sound to its last whole frame
    // (its header set to match), both joined with `recovery->join` under a
    // hidden name, synced, and renamed to "video.mp4" (over the recording's
    // own silent film; beside anything else, as the first free "video-2.mp4"
    // form), the sound kept as the first free "audio.wav" form; only then do
    // the parts it was made from go, so a kill at any step leaves what the
    // next start goes on from (a film already joined from them is not joined
    // again). Pictures alone are rewritten as a plain film the same way;
    // a sound alone becomes the folder's audio recording (its WAV bytes as
    // "video.mp4", as an audio mode saves it). A recovered film gets a
    // thumbnail.jpg from `recovery->thumbnail` where it has none, and every
    // recording so made is dated when its writers last wrote and named in
    // `recovery->recovered`. A room's sound cut off beside its film (a
    // ".room_<mode>_<stamp>.wav.part" in rooms/ written until within
    // kRoomSoundSlackMs of a cut-off call film's pictures, begun after it)
    // is moved into that film's folder as its sound first.
    struct Recovery {
        // Joins the pictures of the film `film` with the WAV `sound` (from the
        // film's time zero; none: the pictures alone) into a new plain film
        // `output`; false when it could not.
        // Unset, a cut film is kept as it was written, its sound beside it.
        std::function<bool(const QString &film, const QString &sound, const QString &output)> join;
        // A JPEG of a picture of the film `film`; none when it cannot be made.
        std::function<std::optional<QByteArray>(const QString &film)> thumbnail;
        QStringList recovered;
    };
    static constexpr qint64 kRoomSoundSlackMs = 10000;
    static QStringList settleLeftoverParts(const QString &root, const QDateTime &startedAt,
                                           const std::atomic<bool> *stop = nullptr, Recovery *recovery = nullptr);
    // What the user is told of a recording `path` recovered by the settling.
    static QString recoveredText(const QString &path);
    // One record for a media file path, reading the folder beside it.
    static Recording makeRecording(const QString &path);
    // The display title for base name `base` in a folder named `parent`.
    static QString displayTitle(const QString &parent, const QString &base);
    static bool isMediaExtension(const QString &lowerCaseExtension);

    static const QString callPrefix;
    static const QString roomPrefix;
    static const QString agentPrefix;
    static const QString motifPrefix;
};
