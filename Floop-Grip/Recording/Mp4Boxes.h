#pragma once
#include <atomic>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QtGlobal>
#include <functional>

// MPEG-4 files as boxes: each a 32-bit size (1: a 64-bit size follows the
// type; 0 is refused, though the format lets a last box run to the file's
// end), a four-letter type, then its body; full boxes begin their body with
// a version and 24 bits of flags. Reading never trusts a size: a box that
// runs past its parent or the file is no box, so whatever the bytes, a reader
// holds no more than it reads. Numbers are big-endian throughout.
namespace Mp4Boxes {

// A box's place, in a file or in bytes held.
struct Box {
    QByteArray type;
    qint64 at = 0;
    qint64 size = 0;
    int header = 8;
    qint64 bodyAt() const { return at + header; }
    qint64 end() const { return at + size; }
};

// Reads up to `size` bytes at `offset`: how many were read, -1 on an error.
using ReadAt = std::function<qint64(char *into, qint64 size, qint64 offset)>;

// The box whose header is at `at` of a file `end` bytes long; false past the
// end, for a header cut off or a box that runs past the end.
bool boxAt(const ReadAt &read, qint64 at, qint64 end, Box *box);
// The same in the open file `fd`.
bool boxAt(int fd, qint64 at, qint64 end, Box *box);

// The boxes that fill `bytes` from `from` to `to`; false when one runs past `to`.
bool childrenOf(const QByteArray &bytes, qint64 from, qint64 to, QList<Box> *out);
// The first of `boxes` of `type`; none when there is none.
const Box *find(const QList<Box> &boxes, const char *type);
// A full box's version (0 for a box too short to have one).
int versionOf(const QByteArray &bytes, const Box &box);

quint64 be(const char *p, int bytes);
void setBe(char *p, quint64 v, int bytes);
// Appends `v` as `bytes` big-endian bytes.
void put(QByteArray &b, quint64 v, int bytes);

// A box around `body`.
QByteArray box(const char *type, const QByteArray &body);
// A full box (version and flags first) around `body`.
QByteArray fullBox(const char *type, int version, quint32 flags, const QByteArray &body);
// A "free" box `size` bytes long, zeros in its body (at least 8).
QByteArray freeBox(qint64 size);
// The header alone of a "free" box `size` bytes long: written before a seek
// past its body, a large room costs no disk blocks (a hole in the file).
QByteArray freeHeader(qint64 size);

// Fragments: an index first whose "mvex" gives each track's defaults
// ("trex"), then per fragment a "moof" saying where its samples lie in the
// "mdat" right after it. An index or a fragment's header larger than this is
// no film of this program's writers.
constexpr qint64 maxHeaderBox = 4 * 1024 * 1024;
// Samples in one fragment: a keyframe interval holds a few hundred; a run's
// count is the film's word, not a size to take.
constexpr qint64 maxFragmentSamples = 1 << 20;

struct TrackDefaults {
    quint32 duration = 0;
    quint32 size = 0;
    quint32 flags = 0;
};

struct Sample {
    quint32 duration = 0;
    quint32 size = 0;
    quint32 flags = 0;
    qint32 cto = 0;
    qint64 dataAt = 0;
};

// One fragment of one track.
struct Fragment {
    qint64 at = 0;  // its moof
    qint64 end = 0; // the end of its mdat
    quint32 track = 0;
    quint32 sequence = 0;
    bool timed = false; // it says when it begins (tfdt)
    quint64 begins = 0;
    quint64 duration = 0;
    QList<Sample> samples;
};

// The tracks' fragment defaults an index's "mvex" (a child of the index held
// in `moov`) gives; false when its boxes do not fill it.
bool readTrackDefaults(const QByteArray &moov, const Box &mvex, QHash<quint32, TrackDefaults> *into);

// Reads the moof held in `moof` (found at `moofAt` of the file), whose
// samples lie in the mdat payload from `dataFrom` to `dataTo`: a sample
// anywhere else, or more bytes of them than that payload holds, is no
// fragment of the writer's.
bool readFragment(const QByteArray &moof, qint64 moofAt, qint64 dataFrom, qint64 dataTo,
                  const QHash<quint32, TrackDefaults> &trex, Fragment *f);

// The whole fragment whose moof is at `at` of the open file `end` bytes
// long: its moof of one track, its mdat right after it holding every sample,
// and at least one sample. A fragment with none is a writer cut off between
// a fragment's header and its first sample, as much a cut as one whose mdat
// runs past the end. False for that and for anything else.
bool wholeFragmentAt(int fd, qint64 at, qint64 end, const QHash<quint32, TrackDefaults> &trex, Fragment *f);

// A film whose first index lists every sample itself (it has no "mvex")
// while fragment headers still follow it was cut off as it was being made an
// ordinary film: its readers refuse a fragment of no declared track, so each
// header left becomes "free" (a four-byte write each), and the film is
// synced. How many were freed; 0 for any other film or one of more than
// `maxBoxes` boxes; -1 when one could not be. Once `stop` is set it frees no
// more (a film half freed is finished the same way later).
qint64 freeLeftFragments(int fd, qint64 end, int maxBoxes, const std::atomic<bool> *stop = nullptr);

} // namespace Mp4Boxes
