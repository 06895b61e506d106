#include "FragmentedFilm.h"

#include "Log.h"
#include "Mp4Boxes.h"
#include "PositionalIo.h"
#include "RegularFile.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace FragmentedFilm {
namespace {

using Mp4Boxes::be;
using Mp4Boxes::Box;
using Mp4Boxes::box;
using Mp4Boxes::childrenOf;
using Mp4Boxes::find;
using Mp4Boxes::Fragment;
using Mp4Boxes::Sample;
using Mp4Boxes::TrackDefaults;
using Mp4Boxes::fullBox;
using Mp4Boxes::put;
using Mp4Boxes::setBe;
using Mp4Boxes::versionOf;

constexpr qint64 kMaxHeaderBox = Mp4Boxes::maxHeaderBox;
// The sound's fragments: about ten seconds each.
constexpr int kSoundFragmentFrames = 480;
constexpr quint32 kSamplesPerAacFrame = 1024;
constexpr qint64 kSoundSlice = 1024 * 1024;
// A sample that depends on no other (every AAC frame).
constexpr quint32 kIndependentSample = 0x02000000;

// Fragment header flags the writers here set.
constexpr quint32 kDefaultDuration = 0x000008;
constexpr quint32 kDefaultFlags = 0x000020;
constexpr quint32 kBaseIsMoof = 0x020000;
constexpr quint32 kDataOffset = 0x001;
constexpr quint32 kSampleDuration = 0x100;
constexpr quint32 kSampleSize = 0x200;
constexpr quint32 kSampleFlags = 0x400;
constexpr quint32 kSampleCto = 0x800;

// Each step of a film's finish is said once done: a film a kill cut off on
// the way tells by the log how far its finish got.
void stepDone(const QString &film, const char *step)
{
    Log::line(QStringLiteral("FragmentedFilm"), QLatin1String(step) + QStringLiteral(": ") + film);
}

// All `n` bytes at `at`; a short file is as much a failure as a read error.
bool readAt(int fd, char *into, qint64 n, qint64 at) { return PositionalIo::readAt(fd, into, n, at) == n; }

struct Writer {
    int fd = -1;
    qint64 *written = nullptr;

    bool at(qint64 offset, const QByteArray &bytes)
    {
        if (!PositionalIo::writeAt(fd, bytes.constData(), bytes.size(), offset))
            return false;
        *written += bytes.size();
        return true;
    }
};

// The index, parsed: what the join keeps of it and what it changes.
struct Index {
    qint64 at = 0;
    qint64 room = 0; // the index's size and the free box after it
    QByteArray bytes;
    QList<Box> children;
    quint32 movieScale = 0;
    quint32 videoTrack = 0;
    quint32 videoScale = 0;
    const Box *videoTrak = nullptr;
    QHash<quint32, TrackDefaults> trex;
};

bool parseIndex(Index *index)
{
    const QByteArray &m = index->bytes;
    if (!childrenOf(m, 8, m.size(), &index->children))
        return false;
    const Box *mvhd = find(index->children, "mvhd");
    if (!mvhd || mvhd->size < 8 + 100)
        return false;
    index->movieScale = quint32(be(m.constData() + mvhd->bodyAt() + (versionOf(m, *mvhd) == 1 ? 20 : 12), 4));
    for (const Box &child : index->children) {
        if (child.type == "trak" && !index->videoTrak) {
            QList<Box> trak, mdia;
            if (!childrenOf(m, child.bodyAt(), child.end(), &trak))
                return false;
            const Box *tkhd = find(trak, "tkhd");
            const Box *mdiaBox = find(trak, "mdia");
            if (!tkhd || !mdiaBox || tkhd->size < 8 + 84 || !childrenOf(m, mdiaBox->bodyAt(), mdiaBox->end(), &mdia))
                return false;
            const Box *hdlr = find(mdia, "hdlr");
            const Box *mdhd = find(mdia, "mdhd");
            if (!hdlr || !mdhd || hdlr->size < 8 + 12 || mdhd->size < 8 + 24)
                return false;
            if (m.mid(hdlr->bodyAt() + 8, 4) != "vide")
                continue;
            index->videoTrak = &child;
            index->videoTrack = quint32(be(m.constData() + tkhd->bodyAt() + (versionOf(m, *tkhd) == 1 ? 20 : 12), 4));
            index->videoScale = quint32(be(m.constData() + mdhd->bodyAt() + (versionOf(m, *mdhd) == 1 ? 20 : 12), 4));
        } else if (child.type == "mvex" && !Mp4Boxes::readTrackDefaults(m, child, &index->trex)) {
            return false;
        }
    }
    return index->videoTrak && index->movieScale > 0 && index->videoScale > 0 && index->trex.contains(index->videoTrack);
}

// The sound as its writer encoded it: AAC frames, each behind an ADTS header.
struct Adts {
    int fd = -1;
    qint64 size = 0;
    qint64 readTo = 0;
    QByteArray buffer;
    qint64 pos = 0;
    // What every frame must share.
    bool known = false;
    int profile = 0, rateIndex = 0, channels = 0;

    static int rateOf(int index)
    {
        static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
        return index >= 0 && index < int(std::size(rates)) ? rates[index] : 0;
    }
    int rate() const { return rateOf(rateIndex); }

    void rewind()
    {
        readTo = 0;
        buffer.clear();
        pos = 0;
    }

    bool fill(qint64 want)
    {
        if (buffer.size() - pos >= want)
            return true;
        buffer.remove(0, pos);
        pos = 0;
        while (buffer.size() < want && readTo < size) {
            const qint64 n = std::min(kSoundSlice, size - readTo);
            const qsizetype at = buffer.size();
            buffer.resize(at + n);
            if (!readAt(fd, buffer.data() + at, n, readTo))
                return false;
            readTo += n;
        }
        return buffer.size() >= want;
    }

    // The next frame's payload; false at the end (`bad` when the sound is no
    // such sound past that point).
    bool next(const char **payload, int *length, bool *bad)
    {
        *bad = false;
        if (!fill(7))
            return false; // what is left is less than a header: the end
        const char *h = buffer.constData() + pos;
        if (quint8(h[0]) != 0xff || (quint8(h[1]) & 0xf6) != 0xf0) {
            *bad = true;
            return false;
        }
        const bool crc = !(h[1] & 1);
        const int profile = quint8(h[2]) >> 6, rateIndex = (quint8(h[2]) >> 2) & 0xf,
                  channels = ((quint8(h[2]) & 1) << 2) | (quint8(h[3]) >> 6);
        const int frameLength = ((quint8(h[3]) & 3) << 11) | (quint8(h[4]) << 3) | (quint8(h[5]) >> 5);
        const int blocks = quint8(h[6]) & 3;
        const int header = crc ? 9 : 7;
        if (!known) {
            known = true;
            this->profile = profile;
            this->rateIndex = rateIndex;
            this->channels = channels;
        }
        if (blocks != 0 || frameLength <= header || profile != this->profile || rateIndex != this->rateIndex
            || channels != this->channels || channels == 0 || rateOf(rateIndex) == 0) {
            *bad = true;
            return false;
        }
        if (!fill(frameLength))
            return false; // a frame cut off at the end is left out
        *payload = buffer.constData() + pos + header;
        *length = frameLength - header;
        pos += frameLength;
        return true;
    }
};

// The sound's track, declared in the index: AAC, `rate` samples a second.
QByteArray soundTrak(quint32 track, const Adts &sound, quint64 movieDuration, quint64 leadMovieTime,
                     quint64 mediaDuration, quint32 largestFrame, quint32 averageBitRate)
{
    QByteArray tkhd;
    put(tkhd, 0, 8); // created
    put(tkhd, 0, 8); // modified
    put(tkhd, track, 4);
    put(tkhd, 0, 4);
    put(tkhd, movieDuration, 8);
    put(tkhd, 0, 8);
    put(tkhd, 0, 2);      // layer
    put(tkhd, 1, 2);      // the sound's alternate group
    put(tkhd, 0x0100, 2); // full volume
    put(tkhd, 0, 2);
    for (quint32 v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        put(tkhd, v, 4);
    put(tkhd, 0, 4);
    put(tkhd, 0, 4);

    QByteArray mdhd;
    put(mdhd, 0, 8);
    put(mdhd, 0, 8);
    put(mdhd, quint32(sound.rate()), 4);
    put(mdhd, mediaDuration, 8);
    put(mdhd, 0x55c4, 2); // "und"
    put(mdhd, 0, 2);

    QByteArray hdlr;
    put(hdlr, 0, 4);
    hdlr.append("soun", 4);
    put(hdlr, 0, 12);
    hdlr.append("SoundHandler", 13);

    // The decoder's set-up: object type, rate index, channels.
    const int objectType = sound.profile + 1;
    const quint16 config = quint16(objectType << 11 | sound.rateIndex << 7 | sound.channels << 3);
    QByteArray decoderConfig;
    put(decoderConfig, 0x40, 1); // MPEG-4 audio
    put(decoderConfig, 0x15, 1); // an audio stream
    put(decoderConfig, largestFrame, 3);
    put(decoderConfig, averageBitRate, 4);
    put(decoderConfig, averageBitRate, 4);
    put(decoderConfig, 0x05, 1);
    put(decoderConfig, 2, 1);
    put(decoderConfig, config, 2);
    QByteArray es;
    put(es, track, 2);
    put(es, 0, 1);
    put(es, 0x04, 1);
    put(es, quint64(decoderConfig.size()), 1);
    es += decoderConfig;
    put(es, 0x06, 1);
    put(es, 1, 1);
    put(es, 0x02, 1);
    QByteArray esds;
    put(esds, 0x03, 1);
    put(esds, quint64(es.size()), 1);
    esds += es;

    QByteArray mp4a;
    put(mp4a, 0, 6);
    put(mp4a, 1, 2); // data reference
    put(mp4a, 0, 8);
    put(mp4a, quint32(sound.channels), 2);
    put(mp4a, 16, 2);
    put(mp4a, 0, 4);
    put(mp4a, quint64(sound.rate() < 65536 ? sound.rate() : 0) << 16, 4);
    mp4a += fullBox("esds", 0, 0, esds);

    QByteArray stsd;
    put(stsd, 1, 4);
    stsd += box("mp4a", mp4a);
    QByteArray none;
    put(none, 0, 4);
    QByteArray stsz;
    put(stsz, 0, 8);
    const QByteArray stbl = fullBox("stsd", 0, 0, stsd) + fullBox("stts", 0, 0, none) + fullBox("stsc", 0, 0, none)
                          + fullBox("stsz", 0, 0, stsz) + fullBox("stco", 0, 0, none);
    QByteArray smhd;
    put(smhd, 0, 4);
    QByteArray dref;
    put(dref, 1, 4);
    dref += fullBox("url ", 0, 1, QByteArray());
    const QByteArray minf = fullBox("smhd", 0, 0, smhd) + box("dinf", fullBox("dref", 0, 0, dref)) + box("stbl", stbl);
    const QByteArray mdia = fullBox("mdhd", 1, 0, mdhd) + fullBox("hdlr", 0, 0, hdlr) + box("minf", minf);
    // Silence before the sound: an empty edit, then the sound from its start.
    QByteArray edits;
    if (leadMovieTime > 0) {
        QByteArray elst;
        put(elst, 2, 4);
        put(elst, leadMovieTime, 8);
        put(elst, quint64(-1), 8);
        put(elst, 0x00010000, 4);
        put(elst, movieDuration - std::min(movieDuration, leadMovieTime), 8);
        put(elst, 0, 8);
        put(elst, 0x00010000, 4);
        edits = box("edts", fullBox("elst", 1, 0, elst));
    }
    return box("trak", fullBox("tkhd", 1, 3, tkhd) + edits + box("mdia", mdia));
}

QByteArray trex(quint32 track, quint32 duration, quint32 flags)
{
    QByteArray t;
    put(t, track, 4);
    put(t, 1, 4);
    put(t, duration, 4);
    put(t, 0, 4);
    put(t, flags, 4);
    return fullBox("trex", 0, 0, t);
}

// Sets the duration field of the full box `b` in `bytes` (mvhd, mdhd: after
// the times and the scale; tkhd: after the times, the track and a reserved word).
void setDuration(QByteArray &bytes, const Box &b, quint64 duration, bool tkhd)
{
    const bool wide = versionOf(bytes, b) == 1;
    const qint64 at = b.bodyAt() + 4 + (wide ? 16 : 8) + (tkhd ? 8 : 4);
    if (wide)
        setBe(bytes.data() + at, duration, 8);
    else
        setBe(bytes.data() + at, std::min<quint64>(duration, 0xffffffffu), 4);
}

// The index with the pictures' lengths set and the sound's track declared,
// when there is one (`soundTrack` 0: none); any sound track an earlier join
// declared is left out.
std::optional<QByteArray> newIndex(const Index &index, quint64 videoDuration, quint64 videoMovieDuration,
                                   const QByteArray &soundTrakBox, quint32 soundTrack, quint64 movieDuration)
{
    const QByteArray &m = index.bytes;
    QByteArray body;
    for (const Box &child : index.children) {
        QByteArray part = m.mid(child.at, child.size);
        const Box here{child.type, 0, child.size, child.header};
        if (child.type == "mvhd") {
            setDuration(part, here, movieDuration, false);
            setBe(part.data() + part.size() - 4, std::max(soundTrack, index.videoTrack) + 1, 4);
            body += part;
        } else if (child.type == "trak") {
            if (&child != index.videoTrak)
                continue;
            QList<Box> trak, mdia;
            if (!childrenOf(part, here.bodyAt(), here.end(), &trak))
                return std::nullopt;
            const Box *tkhd = find(trak, "tkhd");
            const Box *mdiaBox = find(trak, "mdia");
            if (!tkhd || !mdiaBox || !childrenOf(part, mdiaBox->bodyAt(), mdiaBox->end(), &mdia) || !find(mdia, "mdhd"))
                return std::nullopt;
            setDuration(part, *tkhd, videoMovieDuration, true);
            setDuration(part, *find(mdia, "mdhd"), videoDuration, false);
            body += part + soundTrakBox;
        } else if (child.type == "mvex") {
            QList<Box> mvex;
            if (!childrenOf(part, here.bodyAt(), here.end(), &mvex))
                return std::nullopt;
            QByteArray kept;
            for (const Box &t : mvex) {
                if (t.type == "trex" && quint32(be(part.constData() + t.bodyAt() + 4, 4)) != index.videoTrack)
                    continue;
                kept += part.mid(t.at, t.size);
            }
            body += box("mvex", soundTrack ? kept + trex(soundTrack, kSamplesPerAacFrame, kIndependentSample) : kept);
        } else {
            body += part;
        }
    }
    return box("moov", body);
}

// Sets the data offset of the run that ends `moof` (its body `runSize` long,
// the offset at `offsetAt` of it): the mdat's payload right after the moof.
void setDataOffset(QByteArray &moof, qsizetype runSize, qsizetype offsetAt)
{
    setBe(moof.data() + moof.size() - runSize + offsetAt, quint64(moof.size()) + 8, 4);
}

// A fragment of the pictures laid anew: every sample's facts in its run.
QByteArray pictureFragment(const Fragment &f, const QByteArray &data)
{
    const bool cto = std::any_of(f.samples.cbegin(), f.samples.cend(), [](const Sample &s) { return s.cto != 0; });
    QByteArray mfhd;
    put(mfhd, f.sequence, 4);
    QByteArray tfhd;
    put(tfhd, f.track, 4);
    QByteArray tfdt;
    put(tfdt, f.begins, 8);
    QByteArray run;
    put(run, quint64(f.samples.size()), 4);
    const qsizetype offsetAt = run.size();
    put(run, 0, 4);
    for (const Sample &s : f.samples) {
        put(run, s.duration, 4);
        put(run, s.size, 4);
        put(run, s.flags, 4);
        if (cto)
            put(run, quint32(s.cto), 4);
    }
    const quint32 runFlags = kDataOffset | kSampleDuration | kSampleSize | kSampleFlags | (cto ? kSampleCto : 0);
    QByteArray moof =
        box("moof", fullBox("mfhd", 0, 0, mfhd)
                        + box("traf", fullBox("tfhd", 0, kBaseIsMoof, tfhd) + fullBox("tfdt", 1, 0, tfdt)
                                          + fullBox("trun", 1, runFlags, run)));
    setDataOffset(moof, run.size(), offsetAt);
    return moof + box("mdat", data);
}

// A fragment of the sound: `sizes` frames from `begins` (in its samples).
QByteArray soundFragment(quint32 track, quint32 sequence, quint64 begins, const QList<quint32> &sizes,
                         const QByteArray &data)
{
    QByteArray mfhd;
    put(mfhd, sequence, 4);
    QByteArray tfhd;
    put(tfhd, track, 4);
    put(tfhd, kSamplesPerAacFrame, 4);
    put(tfhd, kIndependentSample, 4);
    QByteArray tfdt;
    put(tfdt, begins, 8);
    QByteArray run;
    put(run, quint64(sizes.size()), 4);
    const qsizetype offsetAt = run.size();
    put(run, 0, 4);
    for (quint32 s : sizes)
        put(run, s, 4);
    QByteArray moof =
        box("moof", fullBox("mfhd", 0, 0, mfhd)
                        + box("traf", fullBox("tfhd", 0, kBaseIsMoof | kDefaultDuration | kDefaultFlags, tfhd)
                                          + fullBox("tfdt", 1, 0, tfdt) + fullBox("trun", 0, kDataOffset | kSampleSize, run)));
    setDataOffset(moof, run.size(), offsetAt);
    return moof + box("mdat", data);
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens `path` without following a link: a plain file that no other name shares.
int openOwn(const QString &path, int flags, qint64 *size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

// Cuts the film back to `end`; a failure leaves it longer, which its readers take.
void cutBack(int fd, qint64 end)
{
    while (::ftruncate(fd, end) != 0 && errno == EINTR) {
    }
}

bool fail(JoinNotes *notes, const QString &why)
{
    notes->failure = why;
    return false;
}

} // namespace

bool joinSound(const QString &filmPath, const QString &encodedPath, qint64 pictureEndMs, qint64 soundOffsetMs,
               JoinNotes *notes)
{
    JoinNotes unused;
    if (!notes)
        notes = &unused;
    *notes = JoinNotes();
    qint64 filmSize = 0, soundSize = 0;
    Fd film, encoded;
    film.fd = openOwn(filmPath, O_RDWR, &filmSize);
    if (film.fd < 0)
        return fail(notes, QStringLiteral("the film is no plain file of its own"));
    const bool withSound = !encodedPath.isEmpty();
    if (withSound) {
        encoded.fd = openOwn(encodedPath, O_RDONLY, &soundSize);
        if (encoded.fd < 0)
            return fail(notes, QStringLiteral("the encoded sound is no plain file of its own"));
    }

    // The file type, the index, its room.
    Box first, moov, room;
    if (!Mp4Boxes::boxAt(film.fd, 0, filmSize, &first) || first.type != "ftyp"
        || !Mp4Boxes::boxAt(film.fd, first.end(), filmSize, &moov) || moov.type != "moov" || moov.size > kMaxHeaderBox
        || !Mp4Boxes::boxAt(film.fd, moov.end(), filmSize, &room) || room.type != "free")
        return fail(notes, QStringLiteral("the film has no room for the sound's index"));
    Index index;
    index.at = moov.at;
    index.room = moov.size + room.size;
    index.bytes.resize(moov.size);
    if (!readAt(film.fd, index.bytes.data(), moov.size, moov.at) || moov.header != 8 || !parseIndex(&index))
        return fail(notes, QStringLiteral("the film's index is not the writer's"));

    // The pictures' fragments, up to the last whole one; whatever follows (a
    // closing index, a cut-off fragment, the sound of an earlier join) goes.
    // Room left after a fragment ("free", or the sound an earlier join laid
    // there) is that fragment's gap, which takes the sound of its time.
    struct Span {
        qint64 at, end, gapEnd;
        quint64 begins, duration;
    };
    QList<Span> spans;
    Fragment f;
    for (qint64 at = room.end(); at < filmSize;) {
        Box gap;
        if (Mp4Boxes::boxAt(film.fd, at, filmSize, &gap) && gap.type == "free") {
            // Before the first fragment: the index's room as makePlain() cuts
            // it, cut off between its steps.
            at = gap.end();
            if (!spans.isEmpty())
                spans.last().gapEnd = at;
            continue;
        }
        if (!Mp4Boxes::wholeFragmentAt(film.fd, at, filmSize, index.trex, &f))
            break;
        if (f.track != index.videoTrack) {
            if (spans.isEmpty())
                break;
            at = spans.last().gapEnd = f.end;
            continue;
        }
        if (!f.timed)
            return fail(notes, QStringLiteral("a fragment of the film does not say when it begins"));
        spans.append(Span{f.at, f.end, f.end, f.begins, f.duration});
        at = f.end;
    }
    if (spans.isEmpty())
        return fail(notes, QStringLiteral("the film has no whole fragment"));

    // The sound: every frame looked at once before anything is written.
    Adts sound{encoded.fd, soundSize};
    quint64 frames = 0, payloadBytes = 0;
    quint32 largest = 0;
    if (withSound) {
        const char *payload = nullptr;
        int length = 0;
        bool bad = false;
        while (sound.next(&payload, &length, &bad)) {
            ++frames;
            payloadBytes += quint64(length);
            largest = std::max(largest, quint32(length));
        }
        if (bad || frames == 0)
            return fail(notes, QStringLiteral("the encoded sound is not the writer's"));
    }
    const quint64 rate = withSound ? quint64(sound.rate()) : 1;
    const quint64 lead = withSound ? quint64(std::max<qint64>(0, soundOffsetMs)) * rate / 1000 : 0;
    const quint64 soundEnd = lead + frames * kSamplesPerAacFrame;
    const quint64 videoScale = index.videoScale;
    const quint64 soundEndTicks = (soundEnd * videoScale + rate - 1) / rate;

    // The fragment the pictures end in: the last one, or the one holding the
    // first picture to leave out (the film's first picture always stays).
    const quint64 pictureEnd = pictureEndMs < 0 ? std::numeric_limits<quint64>::max()
                                                : quint64(pictureEndMs) * videoScale / 1000;
    qsizetype last = spans.size() - 1;
    while (last > 0 && spans[last].begins >= pictureEnd)
        --last;
    Fragment tail;
    if (!Mp4Boxes::wholeFragmentAt(film.fd, spans[last].at, filmSize, index.trex, &tail))
        return fail(notes, QStringLiteral("the film's last fragment cannot be read"));
    bool changed = false;
    {
        quint64 dts = tail.begins;
        qsizetype keep = 0;
        for (; keep < tail.samples.size(); ++keep) {
            const qint64 pts = qint64(dts) + tail.samples[keep].cto;
            if ((last > 0 || keep > 0) && pts >= 0 && quint64(pts) >= pictureEnd)
                break;
            dts += tail.samples[keep].duration;
        }
        keep = std::max<qsizetype>(keep, 1);
        if (keep < tail.samples.size()) {
            tail.samples.resize(keep);
            changed = true;
        }
        Sample &end = tail.samples.last();
        const quint64 pts = quint64(std::max<qint64>(0, qint64(dts - end.duration) + end.cto));
        quint64 duration = end.duration;
        if (pictureEnd > pts && pts + duration > pictureEnd)
            duration = pictureEnd - pts;
        duration = std::max<quint64>(duration, soundEndTicks > pts ? soundEndTicks - pts : 0);
        duration = std::clamp<quint64>(duration, 1, 0xffffffffu);
        if (duration != end.duration) {
            end.duration = quint32(duration);
            changed = true;
        }
        tail.duration = 0;
        for (const Sample &s : std::as_const(tail.samples))
            tail.duration += s.duration;
    }
    const quint64 videoDuration = tail.begins + tail.duration;

    Writer out{film.fd, &notes->bytesWritten};
    qint64 videoEnd = spans[last].end;
    if (changed) {
        QByteArray data;
        for (const Sample &s : std::as_const(tail.samples)) {
            const qsizetype at = data.size();
            data.resize(at + s.size);
            if (!readAt(film.fd, data.data() + at, s.size, s.dataAt))
                return fail(notes, QStringLiteral("the film's last fragment cannot be read"));
        }
        // Cut first, then laid anew: cut off on the way, the film ends with
        // a fragment cut off, as a film cut off while it was recorded does.
        const QByteArray fragment = pictureFragment(tail, data);
        if (::ftruncate(film.fd, spans[last].at) != 0 || !out.at(spans[last].at, fragment))
            return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
        videoEnd = spans[last].at + fragment.size();
    }
    if (::ftruncate(film.fd, videoEnd) != 0)
        return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));

    // The index first: the sound's track declared, cut off on the way
    // (the sound's fragments after it short or none), the film is the
    // pictures with as much of the sound as is there, which its readers take.
    const quint32 soundTrack = withSound ? index.videoTrack + 1 : 0;
    const quint64 movieScale = index.movieScale;
    const quint64 soundMovieDuration = withSound ? (soundEnd * movieScale + rate - 1) / rate : 0;
    const quint64 movieDuration =
        std::max((videoDuration * movieScale + videoScale - 1) / videoScale, soundMovieDuration);
    const double seconds = double(frames * kSamplesPerAacFrame) / double(rate);
    const quint32 bitRate = quint32(std::min<double>(0xffffffffu, seconds > 0 ? double(payloadBytes) * 8 / seconds : 0));
    const std::optional<QByteArray> moovBytes = newIndex(
        index, videoDuration, (videoDuration * movieScale + videoScale - 1) / videoScale,
        withSound ? soundTrak(soundTrack, sound, soundMovieDuration, lead * movieScale / rate,
                              frames * kSamplesPerAacFrame, largest, bitRate)
                  : QByteArray(),
        soundTrack, movieDuration);
    const qint64 left = moovBytes ? index.room - moovBytes->size() : -1;
    if (!moovBytes || (left != 0 && left < 8))
        return fail(notes, QStringLiteral("the sound's index does not fit the room left for it"));
    // The room's body is never read: only the header of what is left of it
    // is written, so a large room stays a hole in the file.
    QByteArray head = *moovBytes;
    if (left > 0)
        head += Mp4Boxes::freeHeader(left);
    // What stood there, put back when the sound cannot follow: the old index
    // and the header of the room after it.
    QByteArray before(moov.size + 8, Qt::Uninitialized);
    if (!readAt(film.fd, before.data(), before.size(), index.at))
        return fail(notes, QStringLiteral("the film's index cannot be read"));
    // Gaps that took sound: each one free box again when the sound cannot follow.
    QList<std::pair<qint64, qint64>> laidGaps;
    const auto freeHeader = Mp4Boxes::freeHeader;
    const auto undo = [&](const QString &why) {
        qint64 ignored = 0;
        Writer back{film.fd, &ignored};
        for (const auto &[gapAt, gapSize] : std::as_const(laidGaps))
            back.at(gapAt, freeHeader(gapSize));
        back.at(index.at, before);
        cutBack(film.fd, videoEnd);
        return fail(notes, why);
    };
    if (!out.at(index.at, head))
        return undo(QString::fromLocal8Bit(std::strerror(errno)));
    if (!withSound)
        return ::fdatasync(film.fd) == 0 || fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
    stepDone(filmPath, "the sound's index written");

    // The sound's fragments from the sound's start (the edit list lays the
    // lead): first into the gaps between the pictures, each taking the sound
    // up to the pictures after it (as much as it holds), so that the sound
    // lies beside its pictures; the rest after the pictures' last. A gap's
    // fragment goes inside its free box, which shrinks to its own header
    // over it only once every gap's is on disk: cut off before, the film is
    // the pictures with no sound in its gaps, as it was.
    quint32 sequence = tail.sequence;
    qint64 at = videoEnd;
    quint64 begins = 0;
    sound.rewind();
    QList<quint32> sizes;
    QByteArray data;
    const char *payload = nullptr;
    int length = 0;
    bool bad = false;
    QByteArray held; // a frame read, not laid yet
    bool holding = false;
    const auto nextFrame = [&] {
        if (!holding && sound.next(&payload, &length, &bad)) {
            held = QByteArray(payload, length);
            holding = true;
        }
        return holding;
    };
    // A sound fragment of n frames: its moof, its mdat's header, the frames.
    const auto fragmentSize = [](qsizetype frames, qsizetype bytes) { return 96 + 4 * frames + 8 + bytes; };
    for (qsizetype k = 0; k < last; ++k) {
        const qint64 gapAt = spans[k].end;
        const qint64 gapSize = spans[k].gapEnd - gapAt;
        // The sound up to the pictures after the gap, and a little past them:
        // the gap was made for the sound written before those pictures were.
        const quint64 until = spans[k + 1].begins + quint64(soundRoomAheadMs) * videoScale / 1000;
        while (nextFrame()) {
            const quint64 frameAt = (lead + begins + quint64(sizes.size()) * kSamplesPerAacFrame) * videoScale / rate;
            if (frameAt >= until || fragmentSize(sizes.size() + 1, data.size() + held.size()) > gapSize - 16)
                break;
            sizes.append(quint32(held.size()));
            data += held;
            holding = false;
        }
        if (sizes.isEmpty())
            continue;
        const QByteArray fragment = soundFragment(soundTrack, ++sequence, begins, sizes, data);
        if (gapSize - 8 - fragment.size() < 8)
            return undo(QStringLiteral("the sound does not fit its gap"));
        if (!out.at(gapAt, freeHeader(gapSize))
            || !out.at(gapAt + 8, fragment + freeHeader(gapSize - 8 - fragment.size())))
            return undo(QString::fromLocal8Bit(std::strerror(errno)));
        laidGaps.append({gapAt, gapSize});
        begins += quint64(sizes.size()) * kSamplesPerAacFrame;
        sizes.clear();
        data.clear();
    }
    if (!laidGaps.isEmpty()) {
        stepDone(filmPath, "the sound laid in the rooms between the pictures");
        if (::fdatasync(film.fd) != 0)
            return undo(QString::fromLocal8Bit(std::strerror(errno)));
        for (const auto &[gapAt, gapSize] : std::as_const(laidGaps))
            if (!out.at(gapAt, freeHeader(8)))
                return undo(QString::fromLocal8Bit(std::strerror(errno)));
        stepDone(filmPath, "the rooms closed over the sound");
    }
    for (;;) {
        const bool more = nextFrame();
        if (more) {
            sizes.append(quint32(held.size()));
            data += held;
            holding = false;
        }
        if (sizes.size() == kSoundFragmentFrames || (!more && !sizes.isEmpty())) {
            const QByteArray fragment = soundFragment(soundTrack, ++sequence, begins, sizes, data);
            if (!out.at(at, fragment))
                return undo(QString::fromLocal8Bit(std::strerror(errno)));
            at += fragment.size();
            begins += quint64(sizes.size()) * kSamplesPerAacFrame;
            sizes.clear();
            data.clear();
        }
        if (!more)
            break;
    }
    if (bad || lead + begins != soundEnd)
        return undo(QStringLiteral("the encoded sound changed while it was joined"));
    if (::fdatasync(film.fd) != 0)
        return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}

namespace {

// A track's samples as an ordinary index lists them.
struct Track {
    quint32 id = 0;
    const Box *trak = nullptr;
    QList<Sample> samples;
    // Each fragment's samples lie one after the other: a chunk each.
    QList<qint64> chunkAt;
    QList<quint32> chunkSamples;
};

// Sample flag: the sample depends on others (not a sync sample).
constexpr quint32 kNonSyncSample = 0x00010000;

// Counts of equal values in a row: (count, value) pairs.
template<typename T, typename Get>
QList<std::pair<quint32, T>> runs(const QList<Sample> &samples, Get get)
{
    QList<std::pair<quint32, T>> out;
    for (const Sample &s : samples) {
        const T v = get(s);
        if (!out.isEmpty() && out.last().second == v)
            ++out.last().first;
        else
            out.append({1, v});
    }
    return out;
}

// The sample tables of `track`, after the sample descriptions `stsd` (a whole box).
QByteArray sampleTables(const Track &track, const QByteArray &stsd)
{
    QByteArray stts;
    const auto durations = runs<quint32>(track.samples, [](const Sample &s) { return s.duration; });
    put(stts, quint64(durations.size()), 4);
    for (const auto &[count, value] : durations) {
        put(stts, count, 4);
        put(stts, value, 4);
    }
    QByteArray tables = stsd + fullBox("stts", 0, 0, stts);
    if (std::any_of(track.samples.cbegin(), track.samples.cend(), [](const Sample &s) { return s.cto != 0; })) {
        QByteArray ctts;
        const auto offsets = runs<qint32>(track.samples, [](const Sample &s) { return s.cto; });
        put(ctts, quint64(offsets.size()), 4);
        for (const auto &[count, value] : offsets) {
            put(ctts, count, 4);
            put(ctts, quint32(value), 4);
        }
        tables += fullBox("ctts", 1, 0, ctts);
    }
    if (std::any_of(track.samples.cbegin(), track.samples.cend(),
                    [](const Sample &s) { return s.flags & kNonSyncSample; })) {
        QByteArray stss;
        QByteArray numbers;
        quint32 count = 0;
        for (qsizetype i = 0; i < track.samples.size(); ++i)
            if (!(track.samples[i].flags & kNonSyncSample)) {
                put(numbers, quint64(i) + 1, 4);
                ++count;
            }
        put(stss, count, 4);
        tables += fullBox("stss", 0, 0, stss + numbers);
    }
    QByteArray stsc;
    QList<std::pair<quint32, quint32>> perChunk; // (first chunk, samples)
    for (qsizetype i = 0; i < track.chunkSamples.size(); ++i)
        if (perChunk.isEmpty() || perChunk.last().second != track.chunkSamples[i])
            perChunk.append({quint32(i + 1), track.chunkSamples[i]});
    put(stsc, quint64(perChunk.size()), 4);
    for (const auto &[first, samples] : perChunk) {
        put(stsc, first, 4);
        put(stsc, samples, 4);
        put(stsc, 1, 4);
    }
    QByteArray stsz;
    put(stsz, 0, 4);
    put(stsz, quint64(track.samples.size()), 4);
    for (const Sample &s : track.samples)
        put(stsz, s.size, 4);
    QByteArray co64;
    put(co64, quint64(track.chunkAt.size()), 4);
    for (qint64 at : track.chunkAt)
        put(co64, quint64(at), 8);
    return box("stbl", tables + fullBox("stsc", 0, 0, stsc) + fullBox("stsz", 0, 0, stsz) + fullBox("co64", 0, 0, co64));
}

// The box `b` of `bytes` rebuilt with the box at the end of `path` (types
// from b's children down) made by `leaf` from the old one; none when the
// path is not there.
std::optional<QByteArray> rebuilt(const QByteArray &bytes, const Box &b, QList<QByteArray> path,
                                  const std::function<std::optional<QByteArray>(const Box &)> &leaf)
{
    if (path.isEmpty())
        return leaf(b);
    QList<Box> children;
    if (b.header != 8 || !childrenOf(bytes, b.bodyAt(), b.end(), &children))
        return std::nullopt;
    const QByteArray next = path.takeFirst();
    QByteArray body;
    bool found = false;
    for (const Box &child : children) {
        if (child.type == next && !found) {
            const std::optional<QByteArray> made = rebuilt(bytes, child, path, leaf);
            if (!made)
                return std::nullopt;
            body += *made;
            found = true;
        } else {
            body += bytes.mid(child.at, child.size);
        }
    }
    return found ? std::optional<QByteArray>(box(b.type.constData(), body)) : std::nullopt;
}

// What makePlain() lays: the film's index and its room, the ordinary index,
// and where each fragment's header lies. A failure's reason, else none.
struct Plan {
    Box moov, room;
    QByteArray plain;
    QList<qint64> headers;
};

std::optional<QString> planPlain(int fd, qint64 filmSize, Plan *plan)
{
    Box first;
    Box &moov = plan->moov, &room = plan->room;
    if (!Mp4Boxes::boxAt(fd, 0, filmSize, &first) || first.type != "ftyp"
        || !Mp4Boxes::boxAt(fd, first.end(), filmSize, &moov) || moov.type != "moov" || moov.size > kMaxHeaderBox
        || moov.header != 8 || !Mp4Boxes::boxAt(fd, moov.end(), filmSize, &room) || room.type != "free")
        return QStringLiteral("the film has no room for an index");
    QByteArray m(moov.size, Qt::Uninitialized);
    QList<Box> children;
    if (!readAt(fd, m.data(), moov.size, moov.at) || !childrenOf(m, 8, m.size(), &children))
        return QStringLiteral("the film's index cannot be read");
    const Box *mvex = find(children, "mvex");
    QHash<quint32, TrackDefaults> trex;
    if (!mvex || !Mp4Boxes::readTrackDefaults(m, *mvex, &trex))
        return QStringLiteral("the film is not in fragments");
    QList<Track> tracks;
    for (const Box &child : children) {
        QList<Box> parts;
        if (child.type != "trak" || !childrenOf(m, child.bodyAt(), child.end(), &parts))
            continue;
        const Box *tkhd = find(parts, "tkhd");
        if (!tkhd || tkhd->size < 8 + 84)
            return QStringLiteral("a track of the film has no header");
        Track t;
        t.id = quint32(be(m.constData() + tkhd->bodyAt() + (versionOf(m, *tkhd) == 1 ? 20 : 12), 4));
        t.trak = &child;
        tracks.append(t);
    }
    // Every fragment, to the film's end: a film cut anywhere is no film to index.
    Fragment f;
    qint64 at = room.end();
    QList<qint64> &headers = plan->headers;
    qint64 samples = 0;
    while (at < filmSize) {
        Box gap;
        if (Mp4Boxes::boxAt(fd, at, filmSize, &gap) && gap.type == "free") {
            at = gap.end();
            continue;
        }
        if (!Mp4Boxes::wholeFragmentAt(fd, at, filmSize, trex, &f))
            return QStringLiteral("the film does not end with a whole fragment");
        const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const Track &t) { return t.id == f.track; });
        if (track == tracks.end())
            return QStringLiteral("a fragment of the film is of no track of its index");
        // Each sample takes at least its size's four bytes in the new index.
        samples += f.samples.size();
        if (samples > room.size / 4)
            return QStringLiteral("the film's index does not fit the room left for it");
        for (qsizetype i = 1; i < f.samples.size(); ++i)
            if (f.samples[i].dataAt != f.samples[i - 1].dataAt + f.samples[i - 1].size)
                return QStringLiteral("a fragment's samples do not follow each other");
        track->chunkAt.append(f.samples.first().dataAt);
        track->chunkSamples.append(quint32(f.samples.size()));
        track->samples += f.samples;
        headers.append(f.at);
        at = f.end;
    }
    QByteArray body;
    for (const Box &child : children) {
        if (child.type == "mvex")
            continue;
        if (child.type != "trak") {
            body += m.mid(child.at, child.size);
            continue;
        }
        const auto track = std::find_if(tracks.cbegin(), tracks.cend(), [&](const Track &t) { return t.trak == &child; });
        if (track == tracks.cend())
            return QStringLiteral("a track of the film cannot be read");
        const std::optional<QByteArray> trak =
            rebuilt(m, child, {"mdia", "minf", "stbl"}, [&](const Box &stbl) -> std::optional<QByteArray> {
                QList<Box> tables;
                if (!childrenOf(m, stbl.bodyAt(), stbl.end(), &tables) || !find(tables, "stsd"))
                    return std::nullopt;
                const Box *stsd = find(tables, "stsd");
                return sampleTables(*track, m.mid(stsd->at, stsd->size));
            });
        if (!trak)
            return QStringLiteral("a track of the film has no sample tables");
        body += *trak;
    }
    plan->plain = box("moov", body);
    return std::nullopt;
}

// Cuts out of the film what an index `needed` bytes long leaves of the room
// after the old one, where the disk can remove a file's range: the room
// split first into free boxes (the one to go whole between two block
// boundaries), then that box removed, so that after each step the film is
// the same film in fragments. Nothing happens where the disk cannot or the
// room has too little to spare. Whether the film changed.
bool cutRoom(int fd, const QString &film, const Box &room, qint64 needed, JoinNotes *notes)
{
    struct statfs disk {};
    if (::fstatfs(fd, &disk) != 0 || disk.f_bsize <= 0)
        return false;
    const qint64 block = disk.f_bsize;
    const qint64 from = (room.at + needed + 8 + block - 1) / block * block;
    qint64 to = room.end() / block * block;
    if (to < room.end() && room.end() - to < 8)
        to -= block;
    if (to - from < block)
        return false;
    Writer out{fd, &notes->bytesWritten};
    if ((to < room.end() && !out.at(to, Mp4Boxes::freeHeader(room.end() - to)))
        || !out.at(from, Mp4Boxes::freeHeader(to - from)) || !out.at(room.at, Mp4Boxes::freeHeader(from - room.at)))
        return false;
    stepDone(film, "the index's room split for its cut");
    if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, from, to - from) == 0) {
        stepDone(film, "the index's room cut");
        return true;
    }
    // One room again, whole for the index.
    qint64 ignored = 0;
    Writer{fd, &ignored}.at(room.at, Mp4Boxes::freeHeader(room.size));
    return false;
}

} // namespace

qint64 indexRoomFor(int fd, qint64 at)
{
    struct statfs disk {};
    // The file systems whose range removal this program relies on.
    constexpr decltype(disk.f_type) ext4 = 0xEF53, xfs = 0x58465342;
    if (::fstatfs(fd, &disk) != 0 || (disk.f_type != ext4 && disk.f_type != xfs))
        return smallIndexRoom;
    return (at + indexRoom + indexRoomAlignment - 1) / indexRoomAlignment * indexRoomAlignment - at;
}

bool makePlain(const QString &filmPath, JoinNotes *notes)
{
    JoinNotes unused;
    if (!notes)
        notes = &unused;
    *notes = JoinNotes();
    qint64 filmSize = 0;
    Fd film;
    film.fd = openOwn(filmPath, O_RDWR, &filmSize);
    if (film.fd < 0)
        return fail(notes, QStringLiteral("the film is no plain file of its own"));
    Plan plan;
    if (const std::optional<QString> why = planPlain(film.fd, filmSize, &plan))
        return fail(notes, *why);
    if (cutRoom(film.fd, filmPath, plan.room, plan.plain.size(), notes)) {
        // Planned again on the film as it now lies: its fragments moved up.
        struct stat st {};
        if (::fstat(film.fd, &st) != 0)
            return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
        plan = Plan();
        if (const std::optional<QString> why = planPlain(film.fd, st.st_size, &plan))
            return fail(notes, *why);
    }
    const Box &moov = plan.moov, &room = plan.room;
    const QByteArray &plain = plan.plain;
    const QList<qint64> &headers = plan.headers;
    // Written in the room after the old index, which stays until the new one is whole.
    const qint64 left = room.size - plain.size();
    if (left != 0 && left < 8)
        return fail(notes, QStringLiteral("the film's index does not fit the room left for it"));
    QByteArray laid = plain;
    laid.replace(4, 4, "free", 4);
    if (left > 0)
        laid += Mp4Boxes::freeHeader(left);
    Writer out{film.fd, &notes->bytesWritten};
    QByteArray roomBefore(8, Qt::Uninitialized);
    if (!readAt(film.fd, roomBefore.data(), 8, room.at) || !out.at(room.at, laid) || ::fdatasync(film.fd) != 0) {
        qint64 ignored = 0;
        Writer{film.fd, &ignored}.at(room.at, roomBefore);
        return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
    }
    stepDone(filmPath, "the ordinary index written");
    // Each step one four-byte write: two indexes, the first (the old) taken;
    // then the new alone, with fragment headers a reader of it passes by.
    const QByteArray moovType("moov", 4), freeType("free", 4);
    if (!out.at(room.at + 4, moovType) || !out.at(moov.at + 4, freeType))
        return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
    stepDone(filmPath, "the ordinary index named");
    for (qint64 header : std::as_const(headers))
        if (!out.at(header + 4, freeType))
            return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
    if (::fdatasync(film.fd) != 0)
        return fail(notes, QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}

std::optional<bool> declaresSound(const RegularFile &film)
{
    const Mp4Boxes::ReadAt read = [&film](char *into, qint64 size, qint64 offset) {
        return film.readAt(into, size, offset);
    };
    const auto boxAt = [&](qint64 at, Box *b) { return Mp4Boxes::boxAt(read, at, film.size(), b); };
    Box first, moov;
    if (!boxAt(0, &first) || first.type != "ftyp" || !boxAt(first.end(), &moov) || moov.type != "moov"
        || moov.size > kMaxHeaderBox)
        return std::nullopt;
    QByteArray m(moov.size, Qt::Uninitialized);
    QList<Box> children;
    if (film.readAt(m.data(), moov.size, moov.at) != moov.size || !childrenOf(m, 8, m.size(), &children))
        return std::nullopt;
    for (const Box &trak : children) {
        QList<Box> parts, mdia;
        const Box *mdiaBox = nullptr;
        if (trak.type != "trak" || !childrenOf(m, trak.bodyAt(), trak.end(), &parts)
            || !(mdiaBox = find(parts, "mdia")) || !childrenOf(m, mdiaBox->bodyAt(), mdiaBox->end(), &mdia))
            continue;
        const Box *hdlr = find(mdia, "hdlr");
        const Box *mdhd = find(mdia, "mdhd");
        if (!hdlr || !mdhd || hdlr->size < 8 + 12 || mdhd->size < 8 + 24 || m.mid(hdlr->bodyAt() + 8, 4) != "soun")
            continue;
        const bool wide = versionOf(m, *mdhd) == 1;
        if (mdhd->size >= 8 + (wide ? 36 : 24) && be(m.constData() + mdhd->bodyAt() + 4 + (wide ? 20 : 12), wide ? 8 : 4) > 0)
            return true;
    }
    return false;
}

} // namespace FragmentedFilm
