#pragma once
#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <optional>

// Films in the call writer's shape, laid by hand so that any field of them
// can be made wrong: the file type, an index with one picture track and its
// fragment defaults, room after it, then a fragment per list of sample sizes.
namespace CraftedFilm {

inline void put(QByteArray &b, quint64 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.append(char((v >> (8 * i)) & 0xff));
}

inline QByteArray box(const char *type, const QByteArray &body)
{
    QByteArray b;
    put(b, quint64(body.size()) + 8, 4);
    return b + QByteArray(type, 4) + body;
}

inline QByteArray fullBox(const char *type, int version, quint32 flags, const QByteArray &body)
{
    QByteArray head;
    put(head, quint64(version) << 24 | flags, 4);
    return box(type, head + body);
}

constexpr quint32 kTrack = 1;
constexpr quint32 kScale = 15360;
constexpr quint32 kSampleTicks = 512; // 30 pictures a second

inline QByteArray fileType()
{
    QByteArray body("isom", 4);
    put(body, 0x200, 4);
    body += QByteArray("isomiso6mp41", 12);
    return box("ftyp", body);
}

// The index: `extra` goes into the moov after its track (boxes to make wrong).
inline QByteArray filmIndex(const QByteArray &extra = {}, quint32 trexSize = 0)
{
    QByteArray mvhd;
    put(mvhd, 0, 8);
    put(mvhd, 1000, 4);
    put(mvhd, 0, 4);
    put(mvhd, 0x00010000, 4);
    put(mvhd, 0x0100, 2);
    put(mvhd, 0, 10);
    for (quint32 v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        put(mvhd, v, 4);
    put(mvhd, 0, 24);
    put(mvhd, kTrack + 1, 4);

    QByteArray tkhd;
    put(tkhd, 0, 8);
    put(tkhd, kTrack, 4);
    put(tkhd, 0, 8);
    put(tkhd, 0, 8);
    put(tkhd, 0, 8);
    for (quint32 v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        put(tkhd, v, 4);
    put(tkhd, 320u << 16, 4);
    put(tkhd, 240u << 16, 4);

    QByteArray mdhd;
    put(mdhd, 0, 8);
    put(mdhd, kScale, 4);
    put(mdhd, 0, 4);
    put(mdhd, 0x55c4, 2);
    put(mdhd, 0, 2);

    QByteArray hdlr;
    put(hdlr, 0, 4);
    hdlr += QByteArray("vide", 4);
    put(hdlr, 0, 12);
    hdlr += QByteArray("VideoHandler", 13);

    QByteArray trex;
    put(trex, kTrack, 4);
    put(trex, 1, 4);
    put(trex, kSampleTicks, 4);
    put(trex, trexSize, 4);
    put(trex, 0x01010000, 4);

    // Sample tables with no sample: the fragments hold them all. The
    // pictures of a kind no reader knows: no reader parses them.
    QByteArray none;
    put(none, 0, 4);
    QByteArray entry;
    put(entry, 0, 6);
    put(entry, 1, 2); // data reference
    put(entry, 0, 16);
    put(entry, 320, 2);
    put(entry, 240, 2);
    put(entry, 0x00480000, 4);
    put(entry, 0x00480000, 4);
    put(entry, 0, 4);
    put(entry, 1, 2); // pictures a sample
    put(entry, 0, 32);
    put(entry, 0x18, 2);
    put(entry, 0xffff, 2);
    QByteArray stsd;
    put(stsd, 1, 4);
    stsd += box("ukwn", entry);
    QByteArray stsz;
    put(stsz, 0, 8);
    const QByteArray stbl = box("stbl", fullBox("stsd", 0, 0, stsd) + fullBox("stts", 0, 0, none)
                                            + fullBox("stsc", 0, 0, none) + fullBox("stsz", 0, 0, stsz)
                                            + fullBox("stco", 0, 0, none));
    const QByteArray trak =
        box("trak", fullBox("tkhd", 0, 3, tkhd)
                        + box("mdia", fullBox("mdhd", 0, 0, mdhd) + fullBox("hdlr", 0, 0, hdlr) + box("minf", stbl)));
    return box("moov", fullBox("mvhd", 0, 0, mvhd) + trak + extra + box("mvex", fullBox("trex", 0, 0, trex)));
}

inline QByteArray room(int size = 4096)
{
    QByteArray free;
    put(free, quint64(size), 4);
    free += QByteArray("free", 4);
    free.resize(size, '\0');
    return free;
}

// A fragment of `sizes.size()` pictures (the first a keyframe) beginning at
// `begins`; `count` overrides the run's sample count as it is written.
// With no `facts`, the run gives its samples none of their own (the track's
// defaults hold for each).
inline QByteArray fragment(quint32 sequence, quint64 begins, const QList<quint32> &sizes,
                           std::optional<quint32> count = std::nullopt, bool facts = true)
{
    QByteArray mfhd;
    put(mfhd, sequence, 4);
    QByteArray tfhd;
    put(tfhd, kTrack, 4);
    QByteArray tfdt;
    put(tfdt, begins, 8);
    QByteArray run;
    put(run, count.value_or(quint32(sizes.size())), 4);
    put(run, 0, 4); // the data offset, set below
    qint64 payload = 0;
    for (int i = 0; i < sizes.size(); ++i) {
        if (facts) {
            put(run, kSampleTicks, 4);
            put(run, sizes[i], 4);
            put(run, i == 0 ? 0x02000000 : 0x01010000, 4);
        }
        payload += sizes[i];
    }
    QByteArray moof = box("moof", fullBox("mfhd", 0, 0, mfhd)
                                      + box("traf", fullBox("tfhd", 0, 0x020000, tfhd) + fullBox("tfdt", 1, 0, tfdt)
                                                        + fullBox("trun", 0, facts ? 0x001 | 0x100 | 0x200 | 0x400 : 0x001, run)));
    QByteArray offset;
    put(offset, quint64(moof.size()) + 8, 4);
    moof.replace(moof.size() - run.size() + 4, 4, offset);
    QByteArray data(qMin<qint64>(payload, 1 << 20), Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 % 251);
    return moof + box("mdat", data);
}

// A whole film: one fragment per list of sample sizes, each followed by a
// free box `gap` bytes long when it is not 0.
inline QByteArray film(const QList<QList<quint32>> &fragments, const QByteArray &indexBytes = filmIndex(), int gap = 0,
                       int indexRoom = 4096)
{
    QByteArray out = fileType() + indexBytes + room(indexRoom);
    quint64 begins = 0;
    quint32 sequence = 0;
    for (const QList<quint32> &sizes : fragments) {
        out += fragment(++sequence, begins, sizes);
        if (gap > 0)
            out += room(gap);
        begins += quint64(sizes.size()) * kSampleTicks;
    }
    return out;
}

// Sound as its encoder lays it: `frames` AAC frames at 48 kHz in stereo, each
// behind its ADTS header (their payload need not decode for the join).
inline QByteArray adts(int frames, int payload = 200)
{
    QByteArray out;
    const int length = payload + 7;
    for (int i = 0; i < frames; ++i) {
        out.append(char(0xff));
        out.append(char(0xf1));
        out.append(char(0x40 | (3 << 2)));
        out.append(char((2 << 6) | ((length >> 11) & 3)));
        out.append(char((length >> 3) & 0xff));
        out.append(char(((length & 7) << 5) | 0x1f));
        out.append(char(0xfc));
        out.append(QByteArray(payload, char(i & 0x7f)));
    }
    return out;
}

} // namespace CraftedFilm
