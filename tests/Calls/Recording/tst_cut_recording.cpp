// A call recording cut off by the program's end (a kill, a power cut) is
// joined up at the next start from what its writers had put on disk: the
// fragmented film up to its last whole fragment, the film-aligned sound up to
// its last whole frame. And the start-up settling puts a hidden film in the
// call film's place only when it is that film joined with its sound: a
// crafted box, an older film, a WAV or a link never replaces what the user kept.
#include "AvInput.h"
#include "AvPacket.h"
#include "CallRecorder.h"
#include "CallVideoWriter.h"
#include "CraftedFilm.h"
#include "FragmentedFilm.h"
#include "HelperProcess.h"
#include "RecordingRecovery.h"
#include "RecordingScanner.h"
#include "RegularFile.h"
#include "SmallDisk.h"
#include "RoomSoundMark.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>
#include <QTimer>
#include <QWidget>
#include <QtEndian>
#include <csignal>
#include <unistd.h>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
QString root() { return QDir::homePath() + QStringLiteral("/Downloads/floop-grip"); }
QString callFolder() { return root() + QStringLiteral("/calls/call_2026-01-01_10-00-00"); }

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
}

// A silent film as the call film's writer makes it, `seconds` long, its
// pictures changing with `seed`.
bool writeFilm(const QString &path, double seconds, int seed)
{
    CallVideoWriter writer;
    QString error;
    if (!writer.open(path, &error))
        return false;
    const int frames = int(seconds * CallVideoWriter::framesPerSecond);
    for (int i = 0; i < frames; ++i) {
        // A square moving over a still colour: no picture is a new scene, so
        // the keyframes come one a second.
        QImage picture(180, 320, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(seed * 70 % 360, 200, 200));
        QPainter(&picture).fillRect(i % 150, 100, 30, 30, Qt::white);
        while (!writer.isReadyForMoreMediaData())
            QThread::msleep(2);
        writer.append(picture, i);
    }
    return writer.finishAfter(qint64(seconds * 1000));
}

// The sound part as a kill leaves it: the header still states an earlier
// piece's size, one more piece's samples on disk, and half a frame.
QByteArray staleSoundPart(const QByteArray &wav)
{
    QByteArray part = wav + QByteArray(1, '\x7f');
    qToLittleEndian(quint32(36 + 9600), part.data() + 4);
    qToLittleEndian(quint32(9600), part.data() + 40);
    return part;
}

struct Film {
    bool opens = false;
    int pictures = 0;           // picture packets
    double soundSeconds = 0;    // 0: no sound track
};

Film filmAt(const QString &path)
{
    Film film;
    AvInput input;
    QString error;
    if (!input.open(path, AvInput::Kind::Film, &error))
        return film;
    film.opens = true;
    const int video = input.firstStream(AVMEDIA_TYPE_VIDEO);
    const int audio = input.firstStream(AVMEDIA_TYPE_AUDIO);
    AvPacket packet;
    qint64 soundEnd = 0;
    while (input.read(packet) >= 0) {
        if (packet->stream_index == video)
            ++film.pictures;
        else if (packet->stream_index == audio)
            soundEnd = std::max<qint64>(soundEnd, packet->pts + packet->duration);
        av_packet_unref(packet.get());
    }
    if (audio >= 0)
        film.soundSeconds = double(soundEnd) * av_q2d(input.get()->streams[audio]->time_base);
    return film;
}

// The length a film's header declares ("mvhd"), in seconds; 0 when it
// declares none (a fragmented film), -1 when it has no such header. A film
// whose pictures come in fragments ("moof") counts as declaring none.
double headerSeconds(const QString &path)
{
    const QByteArray bytes = readAll(path);
    const qsizetype at = bytes.indexOf("mvhd");
    if (at < 0 || at + 28 > bytes.size())
        return -1;
    if (bytes.contains("moof"))
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + at + 4);
    const bool wide = p[0] == 1;
    const quint32 scale = qFromBigEndian<quint32>(p + (wide ? 20 : 12));
    const quint64 duration = wide ? qFromBigEndian<quint64>(p + 24) : qFromBigEndian<quint32>(p + 16);
    return scale > 0 ? double(duration) / scale : -1;
}

// When the kill came: the leftovers were last written then.
const QDateTime kRecordedAt = QDateTime(QDate(2026, 1, 1), QTime(10, 0, 42, 250));

void dateBack(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(kRecordedAt, QFileDevice::FileModificationTime));
}

QStringList settle(QStringList *recovered = nullptr, QStringList *soundBeside = nullptr)
{
    RecordingRecovery::Recovery recovery;
    recovery.join = [](const QString &film, const QString &sound, const QString &output) {
        return CallRecorder::muxVideoAndAudio(film, sound, output);
    };
    recovery.thumbnail = [](const QString &film) { return CallRecorder::thumbnailOfFilm(film); };
    recovery.notes = RecordingRecovery::notesFolder(QDir::homePath() + QStringLiteral("/.local/share"));
    // Everything written so far is from before this start.
    const QStringList kept =
        RecordingRecovery::settleLeftoverParts(root(), QDateTime::currentDateTime().addSecs(5), nullptr, &recovery);
    if (recovered)
        *recovered = recovery.recovered;
    if (soundBeside)
        *soundBeside = recovery.soundBeside;
    return kept;
}

class ColourPanel : public QWidget {
public:
    ColourPanel()
    {
        resize(360, 640);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            ++m_step;
            update();
        });
        m_timer.start(100);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_step % 2 ? Qt::red : Qt::blue); }

private:
    int m_step = 0;
    QTimer m_timer;
};

// The child: films a panel until it is killed, saying where.
int runChild()
{
    ColourPanel panel;
    panel.show();
    CallRecorder recorder;
    const std::optional<QString> video = recorder.start(&panel);
    if (!video)
        return 1;
    std::fputs(("filming " + QFile::encodeName(*video) + '\n').constData(), stdout);
    std::fflush(stdout);
    // How far the writer has got, for the parent to kill it mid-film rather
    // than after a time a busy machine may not have filmed anything in.
    QTimer progress;
    long long said = 0;
    QObject::connect(&progress, &QTimer::timeout, &progress, [&] {
        const long long written = recorder.writer() ? recorder.writer()->framesWritten() : 0;
        if (written == said)
            return;
        said = written;
        std::fprintf(stdout, "written %lld\n", written);
        std::fflush(stdout);
    });
    progress.start(50);
    return QApplication::exec();
}
} // namespace

class TestCutRecording : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }

    void killedFilmIsJoinedWithItsSound();
    void cutRecordingIsJoinedUp_data();
    void cutRecordingIsJoinedUp();
    void partsThatAreOtherFilesTooAreNotChanged();
    void roomFilmIsJoinedWithItsRoomSound();
    void roomSoundCopyStopsWhenTheSettlingIsTold();
    void recoveryKilledAtAnyStepLeavesOneFilm();
    void recoveryWithoutRoomLeavesTheJoinForLater();
    void hiddenFilmTakesThePlaceOnlyOfItsSilentFilm_data();
    void hiddenFilmTakesThePlaceOnlyOfItsSilentFilm();

private:
    QString fixture(const QString &tag) const { return m_fixtures.filePath(tag); }
    // The fixture whose bytes `path` holds, "link" for a link, else its size.
    QString tagOf(const QString &path) const;

    QTemporaryDir m_fixtures;
    std::optional<TestHome> m_home;
    QByteArray m_cutFilm;      // a 3 s film cut inside its last fragment
    QByteArray m_headOnlyFilm; // a film cut before its first fragment
    QByteArray m_emptyOnlyFilm; // a film whose one fragment holds no picture
    QByteArray m_emptyLastFilm; // F, then a fragment that holds no picture
    QByteArray m_cutJoin;      // S joined with its sound, cut off halfway
    QByteArray m_plainCut;     // FP cut off while it was made an ordinary film
};

void TestCutRecording::initTestCase()
{
    QVERIFY(m_fixtures.isValid());
    // S: the call's silent film; O: an older, longer one; F: a 3 s film with a
    // keyframe (a fragment) a second.
    QVERIFY(writeFilm(fixture("S"), 2.0, 1));
    QVERIFY(writeFilm(fixture("O"), 3.5, 2));
    QVERIFY(writeFilm(fixture("F"), 3.0, 3));
    // L: an 8 s film, whose join takes a while.
    QVERIFY(writeFilm(fixture("L"), 8.0, 4));
    put(fixture("tone2.wav"), toneWav(2.0));
    put(fixture("tone18.wav"), toneWav(1.8));
    put(fixture("W"), toneWav(0.5));
    // J, J2: S joined with two sounds; JO: O joined.
    QVERIFY(CallRecorder::muxVideoAndAudio(fixture("S"), fixture("tone2.wav"), fixture("J")));
    QVERIFY(CallRecorder::muxVideoAndAudio(fixture("S"), fixture("tone18.wav"), fixture("J2")));
    QVERIFY(CallRecorder::muxVideoAndAudio(fixture("O"), fixture("tone2.wav"), fixture("JO")));
    // Boxes that run to their end, the index among them: 24 bytes.
    QByteArray crafted("\0\0\0\x10" "ftypisom\0\0\0\0" "\0\0\0\x08" "moov", 24);
    put(fixture("C"), crafted);
    const QByteArray f = readAll(fixture("F"));
    // Cut halfway through the last fragment's pictures.
    const qsizetype lastPictures = f.lastIndexOf("mdat") - 4;
    QVERIFY(lastPictures > 0);
    m_cutFilm = f.left(lastPictures + qFromBigEndian<quint32>(f.constData() + lastPictures) / 2);
    m_headOnlyFilm = f.left(f.indexOf("moof") - 4);
    // A writer cut off after a fragment's header and before its first picture.
    m_emptyOnlyFilm = m_headOnlyFilm + CraftedFilm::fragment(1, 0, {});
    m_emptyLastFilm = f + CraftedFilm::fragment(4, 72 * CraftedFilm::kSampleTicks, {});
    const QByteArray joined = readAll(fixture("J"));
    m_cutJoin = joined.left(joined.size() / 2);
    QCOMPARE(filmAt(fixture("F")).pictures, 72);
    // FP: F joined with its sound in its own file and made an ordinary film
    // there, as the Stop leaves it before its rename; m_plainCut the same cut
    // off before any fragment's header was freed (the old index already was).
    QVERIFY(QFile::copy(fixture("F"), fixture("FP")));
    put(fixture("sound.aac"), CraftedFilm::adts(140));
    QVERIFY(FragmentedFilm::joinSound(fixture("FP"), fixture("sound.aac"), -1, 0));
    const QByteArray fragmented = readAll(fixture("FP"));
    QVERIFY(FragmentedFilm::makePlain(fixture("FP")));
    m_plainCut = readAll(fixture("FP"));
    // What the new index left of its room was cut out of the file: the
    // fragments lie that much nearer its start.
    const qsizetype cut = fragmented.size() - m_plainCut.size();
    QVERIFY(cut >= 0);
    for (qsizetype at = 0; at + 8 <= m_plainCut.size(); at += qFromBigEndian<quint32>(m_plainCut.constData() + at))
        if (fragmented.mid(at + cut + 4, 4) == "moof")
            m_plainCut.replace(at + 4, 4, "moof");
    QVERIFY(m_plainCut.contains("moof") && !readAll(fixture("FP")).contains("moof"));
}

QString TestCutRecording::tagOf(const QString &path) const
{
    if (QFileInfo(path).isSymLink())
        return QStringLiteral("link");
    const QByteArray bytes = readAll(path);
    for (const char *tag : {"S", "O", "W", "C", "J", "J2", "JO", "tone2.wav"})
        if (bytes == readAll(fixture(tag)))
            return QLatin1String(tag);
    return QString::number(bytes.size());
}

// A real recorder, killed as it films: the next start keeps what it had
// written, joined with the sound the page had streamed beside it.
void TestCutRecording::killedFilmIsJoinedWithItsSound()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    HelperProcess::dieWithTest(child);
    QElapsedTimer filming; // never shorter than the child's film
    filming.start();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    QVERIFY(child.waitForStarted());
    const qint64 pid = child.processId();
    QVERIFY(pid > 1);
    // The kill comes once the writer has passed its second keyframe, so at
    // least one whole fragment is on disk, with the film still running.
    constexpr long long killAfterFrames = 2 * CallVideoWriter::keyFrameInterval + 1;
    QByteArray said;
    long long framesWritten = 0;
    QDeadlineTimer deadline(120000);
    while (framesWritten < killAfterFrames && child.state() == QProcess::Running && !deadline.hasExpired()) {
        child.waitForReadyRead(100);
        said += child.readAllStandardOutput();
        const qsizetype lastLine = said.lastIndexOf("\nwritten ");
        if (lastLine >= 0 && said.endsWith('\n'))
            framesWritten = said.mid(lastLine + 9).trimmed().toLongLong();
    }
    QVERIFY2(said.startsWith("filming "), said.constData());
    QVERIFY2(framesWritten >= killAfterFrames, qPrintable(QStringLiteral("%1 pictures written").arg(framesWritten)));
    const QString video = QFile::decodeName(said.mid(8, said.indexOf('\n') - 8).trimmed());
    const QString folder = QFileInfo(video).absolutePath();
    ::kill(pid_t(pid), SIGKILL);
    QVERIFY(child.waitForFinished(30000));
    const qint64 filmedMs = filming.elapsed();
    const qint64 written = QFileInfo(folder + QStringLiteral("/.video_only.mp4.part")).size();
    QVERIFY2(written > 0, "the film was not being written");
    put(folder + QStringLiteral("/.audio.wav.part"), staleSoundPart(toneWav(3.0)));

    QStringList recovered;
    settle(&recovered);
    const Film film = filmAt(video);
    qInfo("killed after %lld pictures, at most %lld ms of filming: %lld bytes of film on disk; recovered %s: %d "
          "pictures, %.2f s of sound",
          framesWritten, filmedMs, written, qPrintable(recovered.join(QLatin1Char(' '))), film.pictures,
          film.soundSeconds);
    QCOMPARE(recovered, QStringList{video});
    QVERIFY(QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden).isEmpty());
    // Whole fragments of a keyframe interval each, the last one's cut off;
    // never more pictures than the time filmed held.
    const long long mostPictures = filmedMs * CallVideoWriter::framesPerSecond / 1000 + 1;
    QVERIFY2(film.pictures >= CallVideoWriter::keyFrameInterval && film.pictures <= mostPictures,
             qPrintable(QStringLiteral("%1 pictures, at most %2").arg(film.pictures).arg(mostPictures)));
    QVERIFY(qAbs(film.soundSeconds - 3.0) < 0.1);
    QCOMPARE(readAll(folder + QStringLiteral("/audio.wav")), toneWav(3.0));
    QCOMPARE(RecordingRecovery::recoveredText(video),
             QStringLiteral("Recovered a recording cut off when Floop-Grip ended: ") + QFileInfo(folder).fileName());
}

void TestCutRecording::cutRecordingIsJoinedUp_data()
{
    QTest::addColumn<QStringList>("left");      // name=what, as the kill left the folder
    QTest::addColumn<QString>("made");          // the recording made of it
    QTest::addColumn<int>("pictures");          // in it; 0: it is the sound alone
    QTest::addColumn<double>("soundSeconds");
    QTest::addColumn<QStringList>("afterwards"); // the folder's files, name=what
    const QString cut = QStringLiteral(".video_only.mp4.part=cut");
    QTest::newRow("film and sound") << QStringList{cut, ".audio.wav.part=sound3"} << "video.mp4" << 48 << 3.0
                                    << QStringList{"audio.wav=sound3", "video.mp4=made"};
    QTest::newRow("the pictures alone") << QStringList{cut} << "video.mp4" << 48 << 0.0
                                        << QStringList{"video.mp4=made"};
    QTest::newRow("the pictures finished, not yet renamed") << QStringList{".video_only.mp4.part=F"} << "video.mp4"
                                                            << 72 << 0.0 << QStringList{"video.mp4=made"};
    QTest::newRow("the sound alone: an audio recording")
        << QStringList{".audio.wav.part=sound3"} << "video.mp4" << 0 << 3.0 << QStringList{"video.mp4=sound3"};
    QTest::newRow("pictures saved, the sound still coming")
        << QStringList{"video_only.mp4=S", ".audio.wav.part=sound2"} << "video.mp4" << 48 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    QTest::newRow("cut before its first fragment") << QStringList{".video_only.mp4.part=head", ".audio.wav.part=sound3"}
                                                   << "video.mp4" << 0 << 3.0 << QStringList{"video.mp4=sound3"};
    // A fragment with no picture in it is a cut, as the Stop's join takes it.
    QTest::newRow("its only fragment empty") << QStringList{".video_only.mp4.part=emptyOnly", ".audio.wav.part=sound3"}
                                             << "video.mp4" << 0 << 3.0 << QStringList{"video.mp4=sound3"};
    QTest::newRow("its last fragment empty") << QStringList{".video_only.mp4.part=emptyLast", ".audio.wav.part=sound3"}
                                             << "video.mp4" << 72 << 3.0
                                             << QStringList{"audio.wav=sound3", "video.mp4=made"};
    // The Stop's join killed: the sound already renamed, the joined film
    // half written (or whole, only its rename missing).
    QTest::newRow("the Stop's join cut off")
        << QStringList{"video_only.mp4=S", "audio.wav=tone2.wav", ".video.mp4.part=cutJ"} << "video.mp4" << 48 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    QTest::newRow("the Stop's join killed in its rename")
        << QStringList{"video_only.mp4=S", "audio.wav=tone2.wav", ".video.mp4.part=J"} << "video.mp4" << 48 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    // Killed while the Stop made the joined film an ordinary one, or before
    // its rename: the film is finished and joined with the sound beside it.
    QTest::newRow("the Stop's ordinary index cut off")
        << QStringList{"audio.wav=tone2.wav", ".video_only.mp4.part=plainCut"} << "video.mp4" << 72 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    QTest::newRow("the Stop's ordinary film killed before its rename")
        << QStringList{"audio.wav=tone2.wav", ".video_only.mp4.part=FP"} << "video.mp4" << 72 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    // A late sound joined into the film saved silent, killed.
    QTest::newRow("a late sound's join cut off")
        << QStringList{"video.mp4=S", "audio.wav=tone2.wav", ".video.mp4.part=cutJ"} << "video.mp4" << 48 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    QTest::newRow("a late sound's join killed in its rename")
        << QStringList{"video.mp4=S", "audio.wav=tone2.wav", ".video.mp4.part=J"} << "video.mp4" << 48 << 2.0
        << QStringList{"audio.wav=sound2", "video.mp4=made"};
    // A film with its sound standing where the recovery puts its own, not
    // noted as the recovery's: it is no proof the parts were joined (a kill
    // after the recovery's own rename is: recoveryKilledAtAnyStepLeavesOneFilm).
    QTest::newRow("a film the recovery did not make stands at its name")
        << QStringList{"video.mp4=J", ".video_only.mp4.part=S", ".audio.wav.part=sound2"} << "video-2.mp4" << 48 << 2.0
        << QStringList{"audio.wav=sound2", "video-2.mp4=made", "video.mp4=J"};
    QTest::newRow("a recovery's own join cut off")
        << QStringList{cut, ".audio.wav.part=sound3", ".video.mp4.cutoff.part=cutJ"} << "video.mp4" << 48 << 3.0
        << QStringList{"audio.wav=sound3", "video.mp4=made"};
    QTest::newRow("the pictures saved, no sound came")
        << QStringList{"video_only.mp4=S"} << "video.mp4" << 48 << 0.0 << QStringList{"video.mp4=made"};
    QTest::newRow("names taken by the user's files")
        << QStringList{cut, ".audio.wav.part=sound3", "video.mp4=W", "audio.wav=C"} << "video-2.mp4" << 48 << 3.0
        << QStringList{"audio-2.wav=sound3", "audio.wav=C", "video-2.mp4=made", "video.mp4=W"};
}

void TestCutRecording::cutRecordingIsJoinedUp()
{
    QFETCH(QStringList, left);
    QFETCH(QString, made);
    QFETCH(int, pictures);
    QFETCH(double, soundSeconds);
    QFETCH(QStringList, afterwards);
    const QString folder = callFolder();
    const auto bytesOf = [this](const QString &what) {
        return what == QLatin1String("cut")      ? m_cutFilm
             : what == QLatin1String("head")     ? m_headOnlyFilm
             : what == QLatin1String("emptyOnly") ? m_emptyOnlyFilm
             : what == QLatin1String("emptyLast") ? m_emptyLastFilm
             : what == QLatin1String("sound3")   ? staleSoundPart(toneWav(3.0))
             : what == QLatin1String("sound2")   ? staleSoundPart(toneWav(2.0))
             : what == QLatin1String("cutJ")     ? m_cutJoin
             : what == QLatin1String("plainCut") ? m_plainCut
                                                 : readAll(fixture(what));
    };
    for (const QString &entry : left) {
        put(folder + '/' + entry.section('=', 0, 0), bytesOf(entry.section('=', 1)));
        dateBack(folder + '/' + entry.section('=', 0, 0));
    }

    QStringList recovered;
    settle(&recovered);
    QCOMPARE(recovered, QStringList{folder + '/' + made});
    // Listed once, dated at the recording's start (its folder's name), marked
    // as recovered, with its picture.
    const Recording listed = RecordingScanner::makeRecording(folder + '/' + made);
    QCOMPARE(listed.date, QDateTime(QDate(2026, 1, 1), QTime(10, 0, 0)).toUTC());
    QVERIFY(listed.recovered);
    const std::optional<QList<Recording>> library = RecordingScanner::scan(root());
    QVERIFY(library);
    if (made == QLatin1String("video.mp4"))
        QCOMPARE(library->size(), 1);
    if (pictures > 0) {
        QVERIFY(listed.thumbnailURL);
        QImage thumbnail;
        QVERIFY(thumbnail.load(folder + QStringLiteral("/thumbnail.jpg")));
        QCOMPARE(thumbnail.size(), QSize(CallVideoWriter::width, CallVideoWriter::height));
        // A plain film whose header says how long it is.
        const double declared = headerSeconds(folder + '/' + made);
        QVERIFY2(declared > 1.5, qPrintable(QString::number(declared)));
    }
    QStringList found;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        if (name == QLatin1String("thumbnail.jpg") || name.endsWith(QLatin1String(".recovered")))
            continue;
        const QByteArray bytes = readAll(folder + '/' + name);
        const QString what = name == made                     ? QStringLiteral("made")
                           : bytes == toneWav(3.0)            ? QStringLiteral("sound3")
                           : bytes == toneWav(2.0)            ? QStringLiteral("sound2")
                                                              : tagOf(folder + '/' + name);
        found << name + '=' + (what == QLatin1String("made") && pictures == 0 ? QStringLiteral("sound3") : what);
    }
    found.sort();
    QCOMPARE(found, afterwards);
    if (pictures == 0) {
        QCOMPARE(readAll(folder + '/' + made), toneWav(soundSeconds));
        return;
    }
    const Film film = filmAt(folder + '/' + made);
    QVERIFY(film.opens);
    QCOMPARE(film.pictures, pictures);
    QVERIFY2(qAbs(film.soundSeconds - soundSeconds) < 0.1, qPrintable(QString::number(film.soundSeconds)));
}

// A room's recording cut off by the program's end: its pictures in a call
// folder, its sound in rooms/ under the room's name, named by the mark the
// film's folder holds. The next start joins them into one film, and says so
// once. A sound no mark names is never any film's, however its time fits: a
// WAV put in rooms/ as a cut-off film's stays a room's sound of its own.
void TestCutRecording::roomFilmIsJoinedWithItsRoomSound()
{
    const QString folder = callFolder();
    const QString other = root() + QStringLiteral("/calls/call_2026-01-01_10-00-05");
    const QString rooms = root() + QStringLiteral("/rooms");
    const QString roomSound = rooms + QStringLiteral("/.room_video_2026-01-01_10-00-09.wav.part");
    const QString crafted = rooms + QStringLiteral("/.room_voice_2026-01-01_10-00-06.wav.part");
    put(folder + QStringLiteral("/.video_only.mp4.part"), m_cutFilm);
    put(other + QStringLiteral("/.video_only.mp4.part"), m_cutFilm);
    QVERIFY(RoomSoundMark::write(folder, roomSound));
    put(roomSound, staleSoundPart(toneWav(2.0)));
    put(crafted, staleSoundPart(toneWav(3.0)));
    // An earlier room's sound, whole, and one written long before the film.
    put(rooms + QStringLiteral("/room_voice_2025-12-31_09-00-00.wav"), toneWav(1.0));
    put(rooms + QStringLiteral("/.room_voice_2025-12-31_09-10-00.wav.part"), staleSoundPart(toneWav(1.0)));
    for (const QString &path : {folder + QStringLiteral("/.video_only.mp4.part"), other + QStringLiteral("/.video_only.mp4.part"),
                                roomSound, crafted})
        dateBack(path);
    QFile old(rooms + QStringLiteral("/.room_voice_2025-12-31_09-10-00.wav.part"));
    QVERIFY(old.open(QIODevice::ReadWrite));
    QVERIFY(old.setFileTime(kRecordedAt.addDays(-1), QFileDevice::FileModificationTime));
    old.close();

    QStringList recovered;
    settle(&recovered);
    const QString made = folder + QStringLiteral("/video.mp4");
    const QString otherMade = other + QStringLiteral("/video.mp4");
    recovered.sort();
    QCOMPARE(recovered, (QStringList{made, otherMade}));
    const Film film = filmAt(made);
    QCOMPARE(film.pictures, 48);
    QVERIFY2(qAbs(film.soundSeconds - 2.0) < 0.1, qPrintable(QString::number(film.soundSeconds)));
    QCOMPARE(readAll(folder + QStringLiteral("/audio.wav")), toneWav(2.0));
    QVERIFY(QFile::exists(folder + QStringLiteral("/thumbnail.jpg")));
    QVERIFY(!QFile::exists(folder + QLatin1Char('/') + QLatin1String(RoomSoundMark::fileName)));
    // The film no mark names stays silent; the WAV is its room's own.
    const Film silent = filmAt(otherMade);
    QCOMPARE(silent.pictures, 48);
    QCOMPARE(silent.soundSeconds, 0.0);
    QVERIFY(!QFile::exists(other + QStringLiteral("/audio.wav")));
    QStringList roomFiles = QDir(rooms).entryList(QDir::Files | QDir::Hidden);
    roomFiles.sort();
    QCOMPARE(roomFiles, (QStringList{QStringLiteral("room_voice_2025-12-31_09-00-00.wav"),
                                     QStringLiteral("room_voice_2025-12-31_09-10-00.wav"),
                                     QStringLiteral("room_voice_2026-01-01_10-00-06.wav")}));
    QCOMPARE(readAll(rooms + QStringLiteral("/room_voice_2026-01-01_10-00-06.wav")), toneWav(3.0));
    // A card for each film; the rooms' sounds are their own.
    const std::optional<QList<Recording>> library = RecordingScanner::scan(root());
    QVERIFY(library);
    QCOMPARE(library->size(), 5);
}

// A room's sound on a disk of its own is copied into its film's folder. A
// Quit during the first start tells the settling to stop: the copy stops
// with it, however long the sound, leaving the sound where it was, untouched,
// and none of its own half-written copy; the next start moves it.
void TestCutRecording::roomSoundCopyStopsWhenTheSettlingIsTold()
{
    const QString folder = callFolder();
    const QString rooms = root() + QStringLiteral("/rooms");
    // A tmpfs of its own: a sound with no disk blocks (a hole), which still
    // takes a long while to copy, byte by byte, onto the calls' disk.
    SmallDisk roomsDisk(rooms, 8);
    if (!roomsDisk.mounted())
        QSKIP("needs root to mount a disk of its own for rooms/");
    const QString roomSound = rooms + QStringLiteral("/.room_video_2026-01-01_10-00-09.wav.part");
    put(folder + QStringLiteral("/.video_only.mp4.part"), m_cutFilm);
    QVERIFY(RoomSoundMark::write(folder, roomSound));
    const QByteArray head = staleSoundPart(toneWav(2.0));
    put(roomSound, head);
    constexpr qint64 longSound = qint64(1) << 30;
    QVERIFY(QFile::resize(roomSound, longSound));
    for (const QString &path : {folder + QStringLiteral("/.video_only.mp4.part"), roomSound})
        dateBack(path);

    // The Quit comes once the copy has begun.
    std::atomic<bool> stop{false};
    const QString copy = folder + QStringLiteral("/.audio.wav.part");
    std::atomic<bool> copyBegun{false};
    std::thread quit([&] {
        QDeadlineTimer deadline(60000);
        while (!QFileInfo::exists(copy) && !deadline.hasExpired())
            QThread::usleep(200);
        copyBegun = QFileInfo::exists(copy);
        stop = true;
    });
    RecordingRecovery::Recovery recovery;
    recovery.join = [](const QString &film, const QString &sound, const QString &output) {
        return CallRecorder::muxVideoAndAudio(film, sound, output);
    };
    RecordingRecovery::settleLeftoverParts(root(), QDateTime::currentDateTime().addSecs(5), &stop, &recovery);
    quit.join();
    QVERIFY2(copyBegun, "the copy never began");
    QVERIFY2(!QFileInfo::exists(copy), "the half-written copy is left");
    QCOMPARE(QFileInfo(roomSound).size(), longSound);
    QFile sound(roomSound);
    QVERIFY(sound.open(QIODevice::ReadOnly));
    QCOMPARE(sound.read(head.size()), head);
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/.video_only.mp4.part")));
    QVERIFY(recovery.recovered.isEmpty());
}

// A recovery on a full disk cannot write the join: the film is kept as it was
// written, silent, its sound beside it, and the user is told so; the next
// start with room on the disk joins them.
void TestCutRecording::recoveryWithoutRoomLeavesTheJoinForLater()
{
    SmallDisk disk(root() + QStringLiteral("/calls"), 4);
    if (!disk.mounted())
        QSKIP("needs root to mount a small disk");
    const QString folder = callFolder();
    put(folder + QStringLiteral("/.video_only.mp4.part"), m_cutFilm);
    put(folder + QStringLiteral("/.audio.wav.part"), staleSoundPart(toneWav(3.0)));
    for (const char *name : {"/.video_only.mp4.part", "/.audio.wav.part"})
        dateBack(folder + QLatin1String(name));
    const QString filler = root() + QStringLiteral("/calls/filler");
    QVERIFY(SmallDisk::fill(filler));

    const QString made = folder + QStringLiteral("/video.mp4");
    QStringList recovered, soundBeside;
    settle(&recovered, &soundBeside);
    QCOMPARE(recovered, QStringList{made});
    QCOMPARE(soundBeside, QStringList{made});
    QVERIFY(RecordingRecovery::recoveredText(made, true).contains(QStringLiteral("its sound beside it as audio.wav")));
    const Film silent = filmAt(made);
    QCOMPARE(silent.pictures, 48);
    QCOMPARE(silent.soundSeconds, 0.0);
    QCOMPARE(readAll(folder + QStringLiteral("/audio.wav")), toneWav(3.0));
    // Listed as one recording: the film, its sound beside it.
    const Recording listed = RecordingScanner::makeRecording(made);
    QVERIFY(listed.soundURL);
    // A start still without room changes nothing and says nothing.
    settle(&recovered, &soundBeside);
    QVERIFY(recovered.isEmpty());
    QCOMPARE(filmAt(made).soundSeconds, 0.0);

    QVERIFY(QFile::remove(filler));
    settle(&recovered, &soundBeside);
    QCOMPARE(recovered, QStringList{made});
    QVERIFY(soundBeside.isEmpty());
    const Film joined = filmAt(made);
    QCOMPARE(joined.pictures, 48);
    QVERIFY2(qAbs(joined.soundSeconds - 3.0) < 0.1, qPrintable(QString::number(joined.soundSeconds)));
    QCOMPARE(readAll(folder + QStringLiteral("/audio.wav")), toneWav(3.0));
    // Done: a later start leaves it be.
    settle(&recovered, &soundBeside);
    QVERIFY(recovered.isEmpty());
}

// The recovery itself killed (SIGKILL by its pid) at steps spread over its
// work, again and again: the start that finally runs it through leaves one
// film joined with its sound, its sound beside it, and no part.
void TestCutRecording::recoveryKilledAtAnyStepLeavesOneFilm()
{
    const QString folder = callFolder();
    put(folder + QStringLiteral("/.video_only.mp4.part"), readAll(fixture("L")));
    put(folder + QStringLiteral("/.audio.wav.part"), staleSoundPart(toneWav(8.0)));
    for (const char *name : {"/.video_only.mp4.part", "/.audio.wav.part"})
        dateBack(folder + QLatin1String(name));
    QStringList steps;
    for (int delayMs = 200; delayMs <= 1400; delayMs += 40) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        HelperProcess::dieWithTest(child);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QDir::homePath());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--settle")});
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();
        QVERIFY(pid > 1);
        QByteArray said;
        QDeadlineTimer deadline(60000);
        while (!said.contains("settling") && child.state() == QProcess::Running && !deadline.hasExpired()) {
            child.waitForReadyRead(20);
            said += child.readAllStandardOutput();
        }
        QThread::msleep(ulong(delayMs));
        if (child.state() == QProcess::Running)
            ::kill(pid_t(pid), SIGKILL);
        QVERIFY(child.waitForFinished(30000));
        QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        steps << QString::number(delayMs) + QStringLiteral(" ms: ") + left.join(QLatin1Char(' '));
    }
    qInfo("%s", qPrintable(steps.join(QLatin1Char('\n'))));
    QStringList recovered;
    settle(&recovered);
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QCOMPARE(left, (QStringList{QStringLiteral(".video.mp4.recovered"), QStringLiteral("audio.wav"),
                                QStringLiteral("thumbnail.jpg"), QStringLiteral("video.mp4")}));
    const Film film = filmAt(folder + QStringLiteral("/video.mp4"));
    QCOMPARE(film.pictures, 8 * 24);
    QVERIFY2(qAbs(film.soundSeconds - 8.0) < 0.1, qPrintable(QString::number(film.soundSeconds)));
    QCOMPARE(readAll(folder + QStringLiteral("/audio.wav")), toneWav(8.0));
    QVERIFY(headerSeconds(folder + QStringLiteral("/video.mp4")) > 7.5);
}

// A hidden part that is another name of a file (a user's, or the recording
// its claim had named when a kill came before the hidden name went) is never
// trimmed nor its header rewritten.
void TestCutRecording::partsThatAreOtherFilesTooAreNotChanged()
{
    const QString folder = callFolder();
    const QString song = QDir::homePath() + QStringLiteral("/Music/song.wav");
    const QByteArray stale = staleSoundPart(toneWav(1.0));
    put(song, stale);
    put(folder + QStringLiteral("/video.mp4"), toneWav(2.0));
    QVERIFY(::link(QFile::encodeName(song).constData(), QFile::encodeName(folder + "/.audio.wav.part").constData()) == 0);
    QStringList recovered;
    settle(&recovered);
    QVERIFY(recovered.isEmpty());
    QCOMPARE(readAll(song), stale);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("video.mp4")});

    // Killed between the link and the unlink of the sound's claim.
    QVERIFY(::link(QFile::encodeName(folder + "/video.mp4").constData(),
                   QFile::encodeName(folder + "/.audio.wav.part").constData()) == 0);
    settle(&recovered);
    QVERIFY(recovered.isEmpty());
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("video.mp4")});
    QCOMPARE(readAll(folder + QStringLiteral("/video.mp4")), toneWav(2.0));
}

void TestCutRecording::hiddenFilmTakesThePlaceOnlyOfItsSilentFilm_data()
{
    QTest::addColumn<QStringList>("left");       // name=fixture
    QTest::addColumn<QStringList>("afterwards"); // name=fixture
    // Hidden films under the film's name are the join's part: never the
    // recording, never listed, left where they lie.
    QTest::newRow("a crafted 24-byte part") << QStringList{"video.mp4=S", ".video.mp4.part=C"}
                                            << QStringList{".video.mp4.part=C", "video.mp4=S"};
    QTest::newRow("an older silent film") << QStringList{"video.mp4=S", ".video.mp4.part=O"}
                                          << QStringList{".video.mp4.part=O", "video.mp4=S"};
    QTest::newRow("another film joined with sound") << QStringList{"video.mp4=S", ".video.mp4.part=JO"}
                                                    << QStringList{".video.mp4.part=JO", "video.mp4=S"};
    QTest::newRow("the same pictures joined, no sound beside")
        << QStringList{"video.mp4=S", ".video.mp4.part=J"} << QStringList{".video.mp4.part=J", "video.mp4=S"};
    QTest::newRow("beside a film with its sound") << QStringList{"video.mp4=J2", ".video.mp4.part=J"}
                                                  << QStringList{".video.mp4.part=J", "video.mp4=J2"};
    QTest::newRow("two joined parts")
        << QStringList{"video.mp4=S", ".video.mp4.part=J2", ".video.mp4.Ab3dE9.part=J"}
        << QStringList{".video.mp4.Ab3dE9.part=J", ".video.mp4.part=J2", "video.mp4=S"};
    QTest::newRow("video.mp4 a link to the user's film")
        << QStringList{"video.mp4=link", "audio.wav=tone2.wav", ".video.mp4.part=J"}
        << QStringList{".video.mp4.part=J", "audio.wav=tone2.wav", "video.mp4=link"};
    // What the audio modes save there, WAV bytes, is a recording.
    QTest::newRow("a WAV") << QStringList{"video.mp4=S", ".video.mp4.part=W"}
                           << QStringList{"video-2.mp4=W", "video.mp4=S"};
    // The program's own join, killed in its rename: made again from the
    // film it joins and the sound renamed for it, and put in place.
    QTest::newRow("the join of video.mp4") << QStringList{"video.mp4=S", "audio.wav=tone2.wav", ".video.mp4.part=J"}
                                           << QStringList{"audio.wav=tone2.wav", "video.mp4=J"};
    QTest::newRow("the join of video_only.mp4")
        << QStringList{"video_only.mp4=S", "audio.wav=tone2.wav", ".video.mp4.part=J"}
        << QStringList{"audio.wav=tone2.wav", "video.mp4=J"};
}

void TestCutRecording::hiddenFilmTakesThePlaceOnlyOfItsSilentFilm()
{
    QFETCH(QStringList, left);
    QFETCH(QStringList, afterwards);
    const QString folder = callFolder();
    const QString mine = QDir::homePath() + QStringLiteral("/Videos/mine.mp4");
    for (const QString &entry : left) {
        const QString name = entry.section('=', 0, 0), what = entry.section('=', 1);
        if (what == QLatin1String("link")) {
            put(mine, readAll(fixture("S")));
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::link(mine, folder + '/' + name));
        } else {
            put(folder + '/' + name, readAll(fixture(what)));
        }
    }
    settle();
    QStringList found;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name != QLatin1String("thumbnail.jpg") && !name.endsWith(QLatin1String(".recovered"))) // made for a joined film put in place
            found << name + '=' + tagOf(folder + '/' + name);
    found.sort();
    QCOMPARE(found, afterwards);
    if (QFileInfo(folder + QStringLiteral("/video.mp4")).isSymLink()) {
        // The user's film stays as it was, and is never read back through the link.
        QCOMPARE(readAll(mine), readAll(fixture("S")));
        QString error;
        QVERIFY(!RegularFile::read(folder + QStringLiteral("/video.mp4"), &error));
        QVERIFY(!CallRecorder::hasSound(folder + QStringLiteral("/video.mp4")));
        QVERIFY(!CallRecorder::muxVideoAndAudio(folder + QStringLiteral("/video.mp4"), fixture("tone2.wav"),
                                                m_fixtures.filePath("out.mp4")));
    }
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--child") == 0)
        return runChild();
    if (argc == 2 && qstrcmp(argv[1], "--settle") == 0) {
        std::fputs("settling\n", stdout);
        std::fflush(stdout);
        settle();
        return 0;
    }
    TestCutRecording t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_cut_recording.moc"
