#include "BoundedChild.h"
#include "CraftedFilm.h"
#include "FragmentedFilm.h"
#include "RegularFile.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace CraftedFilm;

namespace {

// What a join of a film from outside may take beyond what the process holds:
// a few times the largest film here, far below the gigabytes a join that
// trusts the film's counts asks for.
constexpr rlim_t kJoinMemory = 256ull << 20;

enum Outcome { Joined = 0, Refused = 1, Either = 2 };

bool write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The film joined with a short sound (and, again, alone) where the case asks.
int join(const QString &dir, const QByteArray &film, bool withSound, qint64 pictureEndMs)
{
    const QString filmPath = dir + QStringLiteral("/video.mp4");
    const QString soundPath = dir + QStringLiteral("/sound.aac");
    if (!write(filmPath, film) || !write(soundPath, adts(60)))
        return 3;
    if (!FragmentedFilm::joinSound(filmPath, withSound ? soundPath : QString(), pictureEndMs, 250))
        return Refused;
    // Joined, the film says so in its index.
    RegularFile joined;
    if (!joined.open(filmPath) || FragmentedFilm::declaresSound(joined) != std::optional<bool>(withSound))
        return 5;
    // And it can be made an ordinary film, or is left as it is.
    FragmentedFilm::makePlain(filmPath);
    return Joined;
}

struct Packet {
    bool sound = false;
    double at = 0; // seconds
    qint64 pos = 0;
};

// A film's packets in the order they lie in its file, as ffprobe reads them.
QList<Packet> packetsByPlace(const QString &path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("packet=codec_type,pts_time,pos"), QStringLiteral("-of"),
                                            QStringLiteral("csv=p=0"), path});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return {};
    QList<Packet> packets;
    for (const QByteArray &line : probe.readAllStandardOutput().split('\n')) {
        const QByteArrayList fields = line.trimmed().split(',');
        if (fields.size() >= 3)
            packets.append(Packet{fields[0] == "audio", fields[1].toDouble(), fields[2].toLongLong()});
    }
    std::sort(packets.begin(), packets.end(), [](const Packet &a, const Packet &b) { return a.pos < b.pos; });
    return packets;
}

// How far, at most, a sound packet lies in the file from the pictures of its
// time: the time of the last picture before it against its own.
double soundStrayS(const QList<Packet> &packets)
{
    double stray = 0;
    std::optional<double> picture;
    int sounds = 0;
    for (const Packet &p : packets) {
        if (!p.sound) {
            picture = p.at;
        } else {
            ++sounds;
            stray = std::max(stray, picture ? std::abs(p.at - *picture) : p.at);
        }
    }
    return sounds > 0 ? stray : -1;
}

QByteArray be32(quint32 v)
{
    QByteArray b;
    put(b, v, 4);
    return b;
}

} // namespace

class TestCraftedFilms : public QObject {
    Q_OBJECT

private slots:
    // A film from outside (a leftover a later start joins, anything put in
    // its place) is joined or refused, never a crash, and never takes more
    // memory than a bound well below the film's claims.
    void joinsOrRefuses_data()
    {
        QTest::addColumn<QByteArray>("film");
        QTest::addColumn<qint64>("pictureEndMs");
        QTest::addColumn<int>("expected");

        const QList<quint32> pictures{900, 300, 300, 300};
        const QByteArray head = fileType() + filmIndex() + room();
        QTest::newRow("whole") << film({pictures, pictures}) << qint64(-1) << int(Joined);
        QTest::newRow("whole, cut short") << film({pictures, pictures}) << qint64(150) << int(Joined);
        QTest::newRow("last fragment empty") << film({pictures, {}}) << qint64(-1) << int(Joined);
        QTest::newRow("last fragment empty, cut in it") << film({pictures, {}}) << qint64(140) << int(Joined);
        QTest::newRow("only fragment empty") << film({{}}) << qint64(-1) << int(Refused);
        // A run that claims four billion samples with no facts of their own
        // (the track's defaults give each a size).
        QTest::newRow("huge count, default sizes")
            << fileType() + filmIndex({}, 100) + room() + fragment(1, 0, {100}, 0xffffffffu, false) << qint64(-1)
            << int(Either);
        QTest::newRow("huge sample sizes, cut in it")
            << head + fragment(1, 0, {900, 0xfffffff0u, 0xfffffff0u}) << qint64(40) << int(Either);
        QTest::newRow("huge sample sizes") << head + fragment(1, 0, {0xfffffff0u, 16}) << qint64(-1) << int(Either);
        {
            QByteArray past = film({pictures, pictures});
            const qsizetype lastMoof = past.lastIndexOf("moof") - 4;
            QByteArray bigMoof = past;
            bigMoof.replace(lastMoof, 4, be32(0x7ffffff0));
            QTest::newRow("moof past the end") << bigMoof << qint64(-1) << int(Joined);
            QByteArray bigMdat = past;
            bigMdat.replace(past.lastIndexOf("mdat") - 4, 4, be32(0x7ffffff0));
            QTest::newRow("mdat past the end") << bigMdat << qint64(-1) << int(Joined);
            QByteArray wideMdat = past;
            wideMdat.replace(past.lastIndexOf("mdat") - 4, 4, be32(1));
            QTest::newRow("mdat of size 1") << wideMdat << qint64(-1) << int(Either);
            QByteArray zeroMoof = past;
            zeroMoof.replace(lastMoof, 4, be32(0));
            QTest::newRow("moof of size 0") << zeroMoof << qint64(-1) << int(Joined);
        }
        QTest::newRow("nested box of size 0")
            << film({pictures}, filmIndex(be32(0) + QByteArray("udta", 4))) << qint64(-1) << int(Either);
        QTest::newRow("nested box of size 1")
            << film({pictures}, filmIndex(be32(1) + QByteArray("udta", 4) + be32(0xffffffff) + be32(0xffffffff)))
            << qint64(-1) << int(Either);
        QTest::newRow("nested box of size 1, short")
            << film({pictures}, filmIndex(be32(1) + QByteArray("udta", 4))) << qint64(-1) << int(Either);
        QTest::newRow("default sizes of 4 GB")
            << film({pictures}, filmIndex({}, 0xffffffffu)) << qint64(40) << int(Either);
    }

    void joinsOrRefuses()
    {
        QFETCH(QByteArray, film);
        QFETCH(qint64, pictureEndMs);
        QFETCH(int, expected);
        for (const bool withSound : {true, false}) {
            QTemporaryDir dir;
            QVERIFY(dir.isValid());
            const int got = BoundedChild::run([&] { return join(dir.path(), film, withSound, pictureEndMs); }, kJoinMemory);
            QVERIFY2(got == Joined || got == Refused,
                     qPrintable(QStringLiteral("the join ended with %1 (4: over the memory bound; 5: joined, its index not saying so; negative: its signal)").arg(got)));
            if (expected != Either)
                QCOMPARE(got, expected);
        }
    }

    // Where the film leaves room after its fragments, the sound joined lies
    // there, each second's beside its pictures, in the film in fragments and
    // in the ordinary film made of it; the sound past the room follows the
    // pictures' last.
    void soundLiesBesideItsPictures_data()
    {
        QTest::addColumn<int>("gap");
        QTest::addColumn<double>("strayS");
        QTest::newRow("room for a second's sound") << 32768 << 1.1;
        // Half a second's sound a gap: the sound falls behind the pictures.
        QTest::newRow("room for half of it") << 5000 << 6.0;
    }

    void soundLiesBesideItsPictures()
    {
        QFETCH(int, gap);
        QFETCH(double, strayS);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString filmPath = dir.filePath(QStringLiteral("video.mp4"));
        const QString soundPath = dir.filePath(QStringLiteral("sound.aac"));
        // Eight seconds of pictures, a fragment a second; eight of sound.
        const QList<QList<quint32>> seconds(8, QList<quint32>(30, 3000));
        // Room after the index for an ordinary index of them all.
        constexpr int indexRoom = 8192;
        QVERIFY(write(filmPath, film(seconds, filmIndex(), gap, indexRoom)) && write(soundPath, adts(375)));
        FragmentedFilm::JoinNotes notes;
        QVERIFY2(FragmentedFilm::joinSound(filmPath, soundPath, -1, 0, &notes), qPrintable(notes.failure));
        const QList<Packet> fragmented = packetsByPlace(filmPath);
        QCOMPARE(fragmented.size(), 8 * 30 + 375);
        const double fragmentedStray = soundStrayS(fragmented);
        qInfo("gaps of %d bytes: a sound packet lies at most %.2f s from the pictures of its time", gap, fragmentedStray);
        QVERIFY2(fragmentedStray >= 0 && fragmentedStray <= strayS, qPrintable(QString::number(fragmentedStray)));
        // Cut off at any write of the join, the film holds every picture and
        // the sound from its start (the new index first; each gap's sound
        // inside its free box; once all are on disk, each free box shrunk to
        // its header; then the sound past the gaps).
        {
            const QByteArray before = film(seconds, filmIndex(), gap, indexRoom);
            QFile joined(filmPath);
            QVERIFY(joined.open(QIODevice::ReadOnly));
            const QByteArray after = joined.readAll();
            joined.close();
            const qsizetype indexAt = before.indexOf("moov") - 4;
            const qsizetype roomEnd = indexAt + indexRoom + qFromBigEndian<quint32>(before.constData() + indexAt);
            QList<std::pair<qsizetype, qsizetype>> gaps; // (at, size) of each gap that took sound
            for (qsizetype at = roomEnd; at + 8 <= after.size(); at += qFromBigEndian<quint32>(after.constData() + at))
                if (after.mid(at + 4, 4) == "free" && qFromBigEndian<quint32>(after.constData() + at) == 8)
                    gaps.append({at, qFromBigEndian<quint32>(before.constData() + at)});
            QVERIFY(!gaps.isEmpty());
            QList<QByteArray> states;
            QByteArray state = before;
            state.replace(indexAt, roomEnd - indexAt, after.mid(indexAt, roomEnd - indexAt));
            states << state;
            for (const auto &[at, size] : gaps) {
                state.replace(at + 8, size - 8, after.mid(at + 8, size - 8));
                states << state;
            }
            for (const auto &[at, size] : gaps) {
                state.replace(at, 8, after.mid(at, 8));
                states << state;
            }
            states << after;
            const QString cut = dir.filePath(QStringLiteral("cut.mp4"));
            qsizetype sounds = 0;
            for (qsizetype i = 0; i < states.size(); ++i) {
                QVERIFY(write(cut, states[i]));
                const QList<Packet> packets = packetsByPlace(cut);
                const qsizetype pictures = std::count_if(packets.cbegin(), packets.cend(), [](const Packet &p) { return !p.sound; });
                QVERIFY2(pictures == 8 * 30, qPrintable(QStringLiteral("step %1: %2 pictures").arg(i).arg(pictures)));
                QVERIFY(packets.size() - pictures >= sounds);
                sounds = packets.size() - pictures;
            }
            QCOMPARE(sounds, 375);
        }
        // Joined again (a kill before the rename), the same.
        QVERIFY2(FragmentedFilm::joinSound(filmPath, soundPath, -1, 0, &notes), qPrintable(notes.failure));
        QCOMPARE(soundStrayS(packetsByPlace(filmPath)), fragmentedStray);
        QVERIFY2(FragmentedFilm::makePlain(filmPath, &notes), qPrintable(notes.failure));
        const QList<Packet> plain = packetsByPlace(filmPath);
        QCOMPARE(plain.size(), fragmented.size());
        QCOMPARE(soundStrayS(plain), fragmentedStray);
        QFile f(filmPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("moof"));
    }

    // Every cut of a film, and films with bytes changed at random, alike.
    void cutAndChanged()
    {
        const QByteArray whole = film({{900, 300, 300}, {800, 300}, {700, 200}});
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int cuts = BoundedChild::run([&] {
            for (qsizetype end = 0; end < whole.size(); end += 13)
                for (const bool withSound : {true, false})
                    join(dir.path(), whole.left(end), withSound, -1);
            return 0;
        }, kJoinMemory);
        QCOMPARE(cuts, 0);
        const int changed = BoundedChild::run([&] {
            QRandomGenerator random(71);
            for (int round = 0; round < 400; ++round) {
                QByteArray bytes = whole;
                // The index and the fragments' headers, where the join reads.
                for (int i = 0, n = 1 + random.bounded(8); i < n; ++i) {
                    const qsizetype at = random.bounded(int(bytes.size()));
                    bytes[at] = char(random.bounded(4) == 0 ? 0xff : random.bounded(256));
                }
                join(dir.path(), bytes, round % 2 == 0, round % 3 == 0 ? 100 : -1);
            }
            return 0;
        }, kJoinMemory);
        QCOMPARE(changed, 0);
    }
};

QTEST_APPLESS_MAIN(TestCraftedFilms)
#include "tst_crafted_films.moc"
