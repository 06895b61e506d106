/*
 * Builds boxes in memory, and reads them back from files or held bytes with each size checked
 * against the room left. To read a fragment, wholeFragmentAt finds the moof and its mdat, loads
 * the moof and hands it to readFragment, which fills in whatever a sample leaves out from the
 * table made by readTrackDefaults. freeLeftFragments instead walks a file's outermost boxes,
 * collects the leftover fragment headers and renames them in place.
 */
#include "Mp4Boxes.h"

#include "PositionalIo.h"

#include <algorithm>
#include <optional>
#include <unistd.h>

namespace {
// tfhd flags
constexpr quint32 kBaseDataOffset = 0x000001;
constexpr quint32 kSampleDescriptionIndex = 0x000002;
constexpr quint32 kDefaultDuration = 0x000008;
constexpr quint32 kDefaultSize = 0x000010;
constexpr quint32 kDefaultFlags = 0x000020;
// trun flags
constexpr quint32 kDataOffset = 0x001;
constexpr quint32 kFirstSampleFlags = 0x004;
constexpr quint32 kSampleDuration = 0x100;
constexpr quint32 kSampleSize = 0x200;
constexpr quint32 kSampleFlags = 0x400;
constexpr quint32 kSampleCto = 0x800;
} // namespace

namespace Mp4Boxes {

// The cast to quint8 keeps bytes from 0x80 up from being sign-extended. The bytes 00 00 01 10 give
// 272; at most 8 bytes fit the result.
quint64 be(const char *p, int bytes)
{
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

void setBe(char *p, quint64 v, int bytes)
{
    // Filled from the last byte backwards: 0x0102 in 4 bytes becomes 00 00 01 02. Higher bits that
    // do not fit are dropped.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = char(v & 0xff);
}

void put(QByteArray &b, quint64 v, int bytes)
{
    const qsizetype at = b.size();
    b.resize(at + bytes);
    setBe(b.data() + at, v, bytes);
}

QByteArray box(const char *type, const QByteArray &body)
{
    QByteArray b;
    b.reserve(body.size() + 8);
    // The size counts the 8 header bytes too, so a body of 4 bytes gives 12. It is written in 32
    // bits, so the whole box must stay below 4 GiB.
    put(b, quint64(body.size()) + 8, 4);
    b.append(type, 4);
    return b + body;
}

QByteArray fullBox(const char *type, int version, quint32 flags, const QByteArray &body)
{
    QByteArray head;
    // Version 1 with flags 5 is stored as 0x01000005; the mask keeps stray flag bits out of the
    // version.
    put(head, quint64(version) << 24 | (flags & 0xffffff), 4);
    return box(type, head + body);
}

QByteArray freeBox(qint64 size)
{
    QByteArray free;
    put(free, quint64(size), 4);
    free.append("free", 4);
    free.resize(std::max<qint64>(size, 8), '\0');
    return free;
}

QByteArray freeHeader(qint64 size)
{
    QByteArray free;
    put(free, quint64(size), 4);
    free.append("free", 4);
    return free;
}

bool boxAt(const ReadAt &read, qint64 at, qint64 end, Box *b)
{
    char head[16];
    if (at < 0 || end - at < 8)
        return false;
    // A small last box may have fewer than 16 bytes left before the end. Asking only for what is
    // there keeps a short read a sign of failure.
    const qint64 want = std::min<qint64>(16, end - at);
    if (read(head, want, at) != want)
        return false;
    quint64 n = be(head, 4);
    int header = 8;
    if (n == 1) {
        if (end - at < 16)
            return false;
        n = be(head + 8, 8);
        header = 16;
    }
    // Compared with the room left instead of adding to the position, so a huge 64-bit size cannot
    // overflow. The lower bound also guarantees that a walk from box to box moves forward.
    if (n < quint64(header) || n > quint64(end - at))
        return false;
    b->type = QByteArray(head + 4, 4);
    b->at = at;
    b->size = qint64(n);
    b->header = header;
    return true;
}

bool boxAt(int fd, qint64 at, qint64 end, Box *b)
{
    return boxAt([fd](char *into, qint64 size, qint64 offset) { return PositionalIo::readAt(fd, into, size, offset); },
                 at, end, b);
}

bool childrenOf(const QByteArray &bytes, qint64 from, qint64 to, QList<Box> *out)
{
    out->clear();
    if (from < 0 || to > bytes.size() || from > to)
        return false;
    for (qint64 at = from; at < to;) {
        // One to seven bytes left over cannot hold a header and fail the whole list, while an
        // empty range succeeds with no boxes.
        if (to - at < 8)
            return false;
        quint64 n = be(bytes.constData() + at, 4);
        int header = 8;
        if (n == 1) {
            if (to - at < 16)
                return false;
            n = be(bytes.constData() + at + 8, 8);
            header = 16;
        }
        if (n < quint64(header) || n > quint64(to - at))
            return false;
        out->append(Box{bytes.mid(at + 4, 4), at, qint64(n), header});
        at += qint64(n);
    }
    return true;
}

// The result points into the list, so it holds only while that list lives unchanged.
const Box *find(const QList<Box> &boxes, const char *type)
{
    for (const Box &b : boxes)
        if (b.type == type)
            return &b;
    return nullptr;
}

int versionOf(const QByteArray &bytes, const Box &b)
{
    return b.size > b.header && b.bodyAt() < bytes.size() ? quint8(bytes.at(b.bodyAt())) : 0;
}

bool readTrackDefaults(const QByteArray &moov, const Box &mvex, QHash<quint32, TrackDefaults> *into)
{
    QList<Box> children;
    if (!childrenOf(moov, mvex.bodyAt(), mvex.end(), &children))
        return false;
    for (const Box &t : children) {
        // The 24 body bytes are version and flags, track, sample description index, duration, size
        // and flags, 4 bytes each. The index is not used. If a track appears twice, the later
        // entry wins.
        if (t.type != "trex" || t.size < 8 + 24)
            continue;
        const char *p = moov.constData() + t.bodyAt();
        into->insert(quint32(be(p + 4, 4)),
                     TrackDefaults{quint32(be(p + 12, 4)), quint32(be(p + 16, 4)), quint32(be(p + 20, 4))});
    }
    return true;
}

bool readFragment(const QByteArray &moof, qint64 moofAt, qint64 dataFrom, qint64 dataTo,
                  const QHash<quint32, TrackDefaults> &trex, Fragment *f)
{
    // Summed over all runs: several runs could each point at the same bytes, and only the total
    // shows that they claim more than the payload holds.
    qint64 bytes = 0;
    QList<Box> top;
    // Children are read from byte 8, so the moof must have the short header; wholeFragmentAt
    // checks this before calling.
    if (!childrenOf(moof, 8, moof.size(), &top))
        return false;
    const Box *mfhd = find(top, "mfhd");
    if (!mfhd || mfhd->size < 16)
        return false;
    f->sequence = quint32(be(moof.constData() + mfhd->bodyAt() + 4, 4));
    int trafs = 0;
    for (const Box &traf : top) {
        if (traf.type != "traf")
            continue;
        if (++trafs > 1)
            return false; // the writer gives each fragment one track
        QList<Box> parts;
        if (!childrenOf(moof, traf.bodyAt(), traf.end(), &parts))
            return false;
        const Box *tfhd = find(parts, "tfhd");
        if (!tfhd || tfhd->size < 16)
            return false;
        const char *h = moof.constData() + tfhd->bodyAt();
        const quint32 tfFlags = quint32(be(h, 4)) & 0xffffff;
        f->track = quint32(be(h + 4, 4));
        // Version, flags and track take the first 8 bytes. The optional fields follow in a fixed
        // order, each present only if its flag is set, so p must move past every one that is
        // there.
        qint64 p = 8;
        const auto need = [&](int n) { return tfhd->header + p + n <= tfhd->size; };
        // Without an explicit base, data offsets count from the start of the moof: a moof at 1000
        // with an offset of 108 puts the first sample at 1108.
        qint64 base = moofAt;
        if (tfFlags & kBaseDataOffset) {
            if (!need(8))
                return false;
            base = qint64(be(h + p, 8));
            p += 8;
        }
        if (tfFlags & kSampleDescriptionIndex)
            p += 4;
        // Defaults apply in layers: the track's own, then this fragment's, then each sample's
        // fields. A track missing from the table starts with zeros.
        TrackDefaults d = trex.value(f->track);
        for (const auto &[flag, into] : {std::pair{kDefaultDuration, &d.duration}, std::pair{kDefaultSize, &d.size},
                                         std::pair{kDefaultFlags, &d.flags}}) {
            if (tfFlags & flag) {
                if (!need(4))
                    return false;
                *into = quint32(be(h + p, 4));
                p += 4;
            }
        }
        if (const Box *tfdt = find(parts, "tfdt")) {
            const bool wide = versionOf(moof, *tfdt) == 1;
            if (tfdt->size < tfdt->header + 4 + (wide ? 8 : 4))
                return false;
            f->timed = true;
            f->begins = be(moof.constData() + tfdt->bodyAt() + 4, wide ? 8 : 4);
        }
        // Kept across runs, so a run without its own offset continues where the previous one
        // ended.
        qint64 dataAt = base;
        for (const Box &trun : parts) {
            if (trun.type != "trun")
                continue;
            const char *r = moof.constData() + trun.bodyAt();
            const qint64 length = trun.size - trun.header;
            if (length < 8)
                return false;
            const quint32 flags = quint32(be(r, 4)) & 0xffffff;
            const quint32 count = quint32(be(r + 4, 4));
            qint64 q = 8;
            if (flags & kDataOffset) {
                if (q + 4 > length)
                    return false;
                // The offset is signed, hence the step through qint32 before it is widened.
                dataAt = base + qint32(quint32(be(r + q, 4)));
                q += 4;
            }
            std::optional<quint32> firstFlags;
            if (flags & kFirstSampleFlags) {
                if (q + 4 > length)
                    return false;
                firstFlags = quint32(be(r + q, 4));
                q += 4;
            }
            // Bytes each sample takes in the table. With flags 0x301 (data offset, duration, size)
            // this is 8, so 100 samples need 800 bytes after the first 12.
            const int each = 4 * (!!(flags & kSampleDuration) + !!(flags & kSampleSize) + !!(flags & kSampleFlags)
                                  + !!(flags & kSampleCto));
            if (q + qint64(count) * each > length)
                return false;
            // When samples carry no fields of their own, each is 0 and the length check above
            // passes any count. This cap is then what bounds the list.
            if (f->samples.size() + qint64(count) > maxFragmentSamples)
                return false;
            for (quint32 i = 0; i < count; ++i) {
                Sample s{d.duration, d.size, d.flags, 0, dataAt};
                // Replaces the default for the first sample only; flags stored with the sample
                // itself still override it below.
                if (i == 0 && firstFlags)
                    s.flags = *firstFlags;
                if (flags & kSampleDuration)
                    s.duration = quint32(be(r + q, 4)), q += 4;
                if (flags & kSampleSize)
                    s.size = quint32(be(r + q, 4)), q += 4;
                if (flags & kSampleFlags)
                    s.flags = quint32(be(r + q, 4)), q += 4;
                if (flags & kSampleCto)
                    s.cto = qint32(quint32(be(r + q, 4))), q += 4;
                bytes += s.size;
                // The position is checked first, so the room left after it cannot be negative when
                // the size is compared with it.
                if (s.dataAt < dataFrom || s.dataAt > dataTo || qint64(s.size) > dataTo - s.dataAt
                    || bytes > dataTo - dataFrom)
                    return false;
                dataAt += s.size;
                f->duration += s.duration;
                f->samples.append(s);
            }
        }
    }
    // A moof without any track fails here as well.
    return trafs == 1;
}

bool wholeFragmentAt(int fd, qint64 at, qint64 end, const QHash<quint32, TrackDefaults> &trex, Fragment *f)
{
    Box moof, data;
    if (!boxAt(fd, at, end, &moof) || moof.type != "moof" || moof.header != 8 || moof.size > maxHeaderBox
        || !boxAt(fd, moof.end(), end, &data) || data.type != "mdat")
        return false;
    // The size was capped by maxHeaderBox above, so a damaged file cannot force a huge allocation.
    QByteArray bytes(moof.size, Qt::Uninitialized);
    *f = Fragment();
    if (PositionalIo::readAt(fd, bytes.data(), moof.size, moof.at) != moof.size
        || !readFragment(bytes, moof.at, data.bodyAt(), data.end(), trex, f) || f->samples.isEmpty())
        return false;
    // Set only on success; after a failure the fragment may be partly filled and must not be used.
    f->at = moof.at;
    f->end = data.end();
    return true;
}

qint64 freeLeftFragments(int fd, qint64 end, int maxBoxes, const std::atomic<bool> *stop)
{
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    Box b;
    QList<qint64> headers;
    bool plain = false;
    // The walk ends at the first position without a whole box. A tail cut off there does not
    // prevent the headers found before it from being freed.
    for (qint64 at = 0, boxes = 0; boxAt(fd, at, end, &b); at = b.end(), ++boxes) {
        if (boxes >= maxBoxes || (boxes == 0 && b.type != "ftyp") || stopped())
            return 0;
        if (b.type == "moov" && !plain) {
            if (b.size > maxHeaderBox)
                return 0;
            QByteArray moov(b.size, Qt::Uninitialized);
            QList<Box> children;
            if (PositionalIo::readAt(fd, moov.data(), b.size, b.at) != b.size
                || !childrenOf(moov, b.header, b.size, &children) || find(children, "mvex") || !find(children, "trak"))
                return 0;
            // Only the first moov is examined; later ones are passed over.
            plain = true;
        } else if (b.type == "moof") {
            // A fragment ahead of the complete index means this is not the interrupted film looked
            // for, so it is left alone.
            if (!plain)
                return 0;
            headers.append(b.at);
        }
    }
    // Writing starts only after the whole walk has passed, so a film refused above is unchanged.
    qint64 freed = 0;
    for (qint64 header : std::as_const(headers)) {
        if (stopped())
            break;
        // Only the type, 4 bytes into the header, is overwritten. The size stays, so no other box
        // moves, and a later run finds just the headers still named moof.
        if (!PositionalIo::writeAt(fd, "free", 4, header + 4))
            return -1;
        ++freed;
    }
    // Also reached after a stop, so the headers freed so far are synced; if none were, there is
    // nothing to sync.
    if (freed > 0 && ::fdatasync(fd) != 0)
        return -1;
    return freed;
}

} // namespace Mp4Boxes
