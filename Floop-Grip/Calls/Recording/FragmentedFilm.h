#pragma once
#include <QString>
#include <optional>

class RegularFile;

// The call film as its writer lays it: an index with no samples ("moov", its
// "mvex" saying fragments follow), room left after it ("free"), then a
// fragment ("moof" and its "mdat") per keyframe interval. The sound encoded
// while recording joins such a film in the film's own file: its packets go
// after the pictures as fragments of a second track and the index is
// rewritten in its room to declare that track and the lengths. Only the sound
// and the film's last fragment are written, however long the film is.
namespace FragmentedFilm {

// Room left after the index for the sound's track and the lengths, and at
// the stop for an ordinary index of every sample (about 1.2 MB an hour of
// pictures and sound): a film longer than it holds is kept in fragments.
// Written as a hole, it takes no disk blocks until used; at the stop what the
// ordinary index leaves of it is cut out of the file (see makePlain), so a
// short film carries no megabytes of nothing. Where the disk cannot cut a
// file's range, the room is small and only a short film is made ordinary.
constexpr qint64 indexRoom = 2 * 1024 * 1024;
constexpr qint64 smallIndexRoom = 48 * 1024;
// The index room ends on this boundary (a multiple of any disk block), so
// the part cut out of it ends right where the pictures begin.
constexpr qint64 indexRoomAlignment = 64 * 1024;

// The room after the index for a film whose index ends at `at` of the open
// file `fd`: its size, so that the room ends on a block boundary where the
// disk can cut a file's range, else the small room.
qint64 indexRoomFor(int fd, qint64 at);

// Room left after each picture fragment for the sound of its time: the
// bytes the sound's encoder wrote since the room before (its frames lose
// their ADTS headers in the film, which pays for their fragment's sizes),
// and a fragment's header. No sound written, no room.
constexpr qint64 soundRoomHeader = 128;
constexpr qint64 soundRoomMost = 1024 * 1024;
// Sound a room takes ahead of the pictures that follow it: the room holds
// the sound written before its pictures were, which may run a little ahead
// of them.
constexpr qint64 soundRoomAheadMs = 500;

struct JoinNotes {
    // Bytes written into the film (the sound's fragments, the last picture
    // fragment when it changed, the index).
    qint64 bytesWritten = 0;
    // Why the film could not be joined in place.
    QString failure;
};

// Joins the sound at `encodedPath` (AAC in ADTS frames, laid from the film's
// start) to the film at `filmPath` in place; with no `encodedPath`, the
// pictures alone are finished so (their length declared, cut where asked). The sound begins `soundOffsetMs`
// into the film; `pictureEndMs`, when not negative, drops the pictures from
// that time on (the first stays); sound longer than the pictures holds the
// last picture to its end. A film joined before, or cut off while it was
// joined, is joined again from its pictures. False when the film is no such
// film or cannot be written, with the film's pictures as they were (its last
// fragment may have been laid anew), and whatever was written of the sound
// cut off again where that could be done.
bool joinSound(const QString &filmPath, const QString &encodedPath, qint64 pictureEndMs, qint64 soundOffsetMs,
               JoinNotes *notes = nullptr);

// Makes the film at `filmPath`, in fragments as joinSound() leaves it, an
// ordinary film without copying a sample: one index that holds every sample
// of every track where it lies (64-bit chunk offsets into the fragments'
// mdats) takes the room after the fragments' index, and the fragments'
// headers become "free". The new index is written whole and synced, under
// "free", before it is named; then it is named "moov" (the old index, first,
// still the one a reader takes), the old one is freed, then each fragment's
// header. False, with the film as it was, when it is no such film or the
// index does not fit the room. What the new index leaves of the room is
// first cut out of the file where the disk can do that (a range removed, no
// byte moved), the film still one in fragments after each step.
bool makePlain(const QString &filmPath, JoinNotes *notes = nullptr);

// Whether the open film, when its index comes first (a film in fragments,
// or one makePlain() made), declares a sound track with some length: told by
// its index alone, without going through its fragments. None for a film of
// another shape.
std::optional<bool> declaresSound(const RegularFile &film);

} // namespace FragmentedFilm
