#pragma once
#include <QByteArray>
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

} // namespace Mp4Boxes
