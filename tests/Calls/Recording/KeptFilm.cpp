#include "KeptFilm.h"

#include "Mp4Boxes.h"

#include <QFile>
#include <QList>
#include <QProcess>
#include <algorithm>
#include <cmath>

namespace KeptFilm {

// The types of a file's top-level boxes, in their order; "<bad>" for where
// no box can be read up to the end.
QByteArrayList topLevelBoxes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList types;
    Mp4Boxes::Box box;
    qint64 at = 0;
    for (; Mp4Boxes::boxAt(f.handle(), at, f.size(), &box); at = box.end())
        types << box.type;
    if (at < f.size())
        types << "<bad>";
    return types;
}

// Bytes of the film's top-level "free" boxes: laid, read and sent, but no film.
qint64 freeBytes(const QByteArray &film)
{
    QList<Mp4Boxes::Box> boxes;
    Mp4Boxes::childrenOf(film, 0, film.size(), &boxes); // those before any that cannot be read
    qint64 free = 0;
    for (const Mp4Boxes::Box &box : std::as_const(boxes))
        if (box.type == "free")
            free += box.size;
    return free;
}

// The length the film's index declares ("mvhd"), in seconds; 0 for none.
double declaredSeconds(const QByteArray &film)
{
    QList<Mp4Boxes::Box> boxes, children;
    Mp4Boxes::childrenOf(film, 0, film.size(), &boxes);
    const Mp4Boxes::Box *moov = Mp4Boxes::find(boxes, "moov");
    if (!moov || !Mp4Boxes::childrenOf(film, moov->bodyAt(), moov->end(), &children))
        return 0;
    const Mp4Boxes::Box *mvhd = Mp4Boxes::find(children, "mvhd");
    if (!mvhd)
        return 0;
    const bool wide = Mp4Boxes::versionOf(film, *mvhd) == 1;
    // Version, flags and the two times, then the scale and the length.
    const qint64 scaleAt = mvhd->bodyAt() + 4 + (wide ? 16 : 8);
    if (scaleAt + 4 + (wide ? 8 : 4) > mvhd->end())
        return 0;
    const quint64 scale = Mp4Boxes::be(film.constData() + scaleAt, 4);
    const quint64 length = Mp4Boxes::be(film.constData() + scaleAt + 4, wide ? 8 : 4);
    return scale > 0 ? double(length) / double(scale) : 0;
}

// Every packet's stream, time and checksum as the ffmpeg tool reads the film,
// from its file or front to back from a pipe (sorted: a pipe is read in the
// file's order, the file in time order).
QByteArrayList packetSums(const QString &path, bool fromPipe)
{
    QProcess ffmpeg;
    if (fromPipe)
        ffmpeg.setStandardInputFile(path);
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"),
                                            fromPipe ? QStringLiteral("pipe:0") : path, QStringLiteral("-c"),
                                            QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("framecrc"),
                                            QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0 || !ffmpeg.readAllStandardError().isEmpty())
        return {};
    QByteArrayList lines;
    for (const QByteArray &line : ffmpeg.readAllStandardOutput().split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            lines << line;
    std::sort(lines.begin(), lines.end());
    return lines;
}

// How far, at most, a sound packet up to the last picture's time lies in the
// film's file from the pictures of its time (the last picture before it), in
// seconds; 0 without sound.
double soundStrayS(const QString &path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("packet=codec_type,pts_time,pos"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return 1e9;
    struct Packet {
        bool sound;
        double at;
        qint64 pos;
    };
    QList<Packet> packets;
    double lastPicture = 0;
    for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
        const QByteArrayList fields = line.trimmed().split(',');
        if (fields.size() < 3)
            continue;
        packets.append(Packet{fields[0] == "audio", fields[1].toDouble(), fields[2].toLongLong()});
        if (!packets.last().sound)
            lastPicture = std::max(lastPicture, packets.last().at);
    }
    std::sort(packets.begin(), packets.end(), [](const Packet &a, const Packet &b) { return a.pos < b.pos; });
    double stray = 0, picture = 0;
    for (const Packet &p : std::as_const(packets)) {
        if (!p.sound)
            picture = p.at;
        else if (p.at <= lastPicture)
            stray = std::max(stray, std::abs(p.at - picture));
    }
    return stray;
}

QString notOrdinary(const QString &path, double strayS)
{
    const QByteArrayList boxes = topLevelBoxes(path);
    if (boxes.count("moov") != 1 || boxes.contains("moof") || boxes.indexOf("moov") > boxes.indexOf("mdat"))
        return QStringLiteral("boxes: ") + QString::fromLatin1(boxes.join(' '));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read");
    const QByteArray bytes = f.readAll();
    if (declaredSeconds(bytes) <= 0)
        return QStringLiteral("its index declares no length");
    const qint64 unused = freeBytes(bytes);
    qInfo("%lld of the kept film's %lld bytes are left empty", unused, qint64(bytes.size()));
    if (unused >= 64 * 1024 + bytes.size() / 100)
        return QStringLiteral("%1 of its %2 bytes left empty").arg(unused).arg(bytes.size());
    const QByteArrayList fromFile = packetSums(path, false);
    if (fromFile.isEmpty() || packetSums(path, true) != fromFile)
        return QStringLiteral("not the same packets from a pipe as from the file");
    const double stray = soundStrayS(path);
    qInfo("a sound packet lies at most %.2f s from the pictures of its time", stray);
    if (stray > strayS)
        return QStringLiteral("a sound packet lies %1 s from its pictures").arg(stray);
    return QString();
}

} // namespace KeptFilm
