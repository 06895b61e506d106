// The start-up settling of saves cut off by a kill or a power cut: it touches
// only the hidden files and folders the program's own writers make, judges a
// leftover by what it holds, and leaves every recording listed exactly once,
// however often it is itself cut off.
#include "AtomicFile.h"
#include "RecordingRecovery.h"
#include "RecordingScanner.h"
#include "TestHome.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString root() { return QDir::homePath() + QStringLiteral("/Downloads/floop-grip"); }
QByteArray rawRoot() { return QFile::encodeName(root()); }

// A whole WAV whose samples carry `seed`, so that every one is different.
QByteArray wav(quint32 seed, int samples = 400)
{
    QByteArray data(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        qToLittleEndian(quint16(seed * 7919u + quint32(i)), data.data() + 2 * i);
    QByteArray out("RIFF");
    const auto le32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    const auto le16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    le32(quint32(36 + data.size()));
    out += "WAVEfmt ";
    le32(16);
    le16(1);
    le16(1);
    le32(48000);
    le32(96000);
    le16(2);
    le16(16);
    out += "data";
    le32(quint32(data.size()));
    return out + data;
}

QByteArray box(const char *type, const QByteArray &body)
{
    QByteArray size(4, Qt::Uninitialized);
    qToBigEndian(quint32(8 + body.size()), size.data());
    return size + type + body;
}

// Boxes that run to the end, the index among them.
QByteArray film(char content = 'x')
{
    return box("ftyp", QByteArray("isom\0\0\0\0isom", 12)) + box("mdat", QByteArray(4000, content))
         + box("moov", QByteArray(200, 'y'));
}

// Seconds from now, for a file's last change.
constexpr int kOld = -3600;
constexpr int kNow = 0;

void setTime(const QByteArray &path, int secondsFromNow)
{
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += secondsFromNow;
    times[1] = times[0];
    QVERIFY(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// Writes `bytes` to the raw path under the recordings folder, folders made.
void put(const QByteArray &relative, const QByteArray &bytes, int age = kOld)
{
    const QByteArray path = rawRoot() + '/' + relative;
    QVERIFY(QDir().mkpath(QFile::decodeName(path.left(path.lastIndexOf('/')))));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);
    setTime(path, age);
}

void folder(const QByteArray &relative, int age = kOld)
{
    const QByteArray path = rawRoot() + '/' + relative;
    QVERIFY(QDir().mkpath(QFile::decodeName(path)));
    setTime(path, age);
}

// Every folder under the recordings folder changed long ago; creating files
// in them has just changed them.
void ageFolders(const QByteArray &under = {})
{
    const QByteArray path = rawRoot() + (under.isEmpty() ? QByteArray() : '/' + under);
    DIR *d = ::opendir(path.constData());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (e->d_type == DT_DIR && name != "." && name != "..")
            ageFolders(under.isEmpty() ? name : under + '/' + name);
    }
    ::closedir(d);
    setTime(path, kOld);
}

QByteArray read(const QByteArray &relative)
{
    const int fd = ::open((rawRoot() + '/' + relative).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    QByteArray all;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, n);
    ::close(fd);
    return all;
}

bool exists(const QByteArray &relative)
{
    struct stat st {};
    return ::lstat((rawRoot() + '/' + relative).constData(), &st) == 0;
}

// Every entry under the recordings folder, raw, relative to it.
QList<QByteArray> everything(const QByteArray &under = {})
{
    QList<QByteArray> out;
    DIR *d = ::opendir((rawRoot() + (under.isEmpty() ? QByteArray() : '/' + under)).constData());
    if (!d)
        return out;
    while (const dirent *e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray relative = under.isEmpty() ? name : under + '/' + name;
        out << relative;
        if (e->d_type == DT_DIR)
            out << everything(relative);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

QList<QByteArray> hiddenParts()
{
    QList<QByteArray> out;
    for (const QByteArray &path : everything())
        if (path.endsWith(".part"))
            out << path;
    return out;
}

QString settleAndSay(qint64 *ms = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    const QStringList kept = RecordingRecovery::settleLeftoverParts(root(), QDateTime::currentDateTime().addSecs(-60));
    if (ms)
        *ms = clock.elapsed();
    return kept.join(QLatin1Char(' '));
}

const QByteArray kStamp = "2026-01-01_10-00-00";
const QByteArray kCall = "calls/call_" + kStamp;
const QByteArray kNimbo = "nimbo/nimbo-" + kStamp;

QByteArray roomStamp(int i)
{
    return QByteArray("room_voice_2026-01-01_") + QByteArray::number(10 + i / 3600).rightJustified(2, '0') + '-'
         + QByteArray::number(i / 60 % 60).rightJustified(2, '0') + '-'
         + QByteArray::number(i % 60).rightJustified(2, '0');
}
} // namespace

class TestSettling : public QObject {
    Q_OBJECT
    std::optional<TestHome> m_home;

private slots:
    void init() { m_home.emplace(); }
    void cleanup() { m_home.reset(); }

    void leftoversJudgedByShapeAndContent_data();
    void leftoversJudgedByShapeAndContent();
    void leftoverAlreadyUnderItsNameIsNotClaimedAgain();
    void boxesAloneNeverTakeTheFilmsPlace_data();
    void boxesAloneNeverTakeTheFilmsPlace();
    void emptyFoldersOfCutOffSavesGo();
    void manySmallBoxesAreGivenUp();
    void stoppedSettlingLeavesTheRest();
    void killedSettlingListsEveryRecordingOnce();
    void roomSoundWrittenAsItCameIsKept();
};

void TestSettling::leftoversJudgedByShapeAndContent_data()
{
    QTest::addColumn<QByteArray>("leftover");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("age");
    // What is there afterwards: the leftover unchanged ("" when it went), and
    // the name it took with the same bytes ("" for none).
    QTest::addColumn<bool>("stays");
    QTest::addColumn<QByteArray>("takes");

    const QByteArray whole = wav(1);
    QTest::newRow("room sound, whole") << "rooms/." + roomStamp(1) + ".wav.Ab3dE9.part" << whole << kOld << false
                                       << "rooms/" + roomStamp(1) + ".wav";
    QTest::newRow("room sound, cut") << "rooms/." + roomStamp(2) + ".wav.x0Y1z2.part" << whole.left(300) << kOld
                                     << false << QByteArray();
    QTest::newRow("room sound, being written now")
        << "rooms/." + roomStamp(3) + ".wav.r4t5y6.part" << whole.left(300) << kNow << true << QByteArray();
    QTest::newRow("room sound, stamped a day ahead")
        << "rooms/." + roomStamp(4) + ".wav.Qw3rty.part" << whole << 86400 << false
        << "rooms/" + roomStamp(4) + ".wav";
    QTest::newRow("room sound, name not UTF-8")
        << QByteArray("rooms/.room_voice_caf\xe9\xff.wav.Ab3dE9.part") << whole << kOld << false
        << QByteArray("rooms/room_voice_caf\xe9\xff.wav");
    // The call page's sound-only recording is WAV bytes saved as video.mp4.
    QTest::newRow("call page sound saved as film, whole")
        << kCall + "/.video.mp4.Zx81Qa.part" << whole << kOld << false << kCall + "/video.mp4";
    QTest::newRow("call page sound saved as film, cut")
        << kCall + "-2/.video.mp4.Zx81Qa.part" << whole.left(100) << kOld << false << QByteArray();
    QTest::newRow("call film, whole") << kCall + "-3/.video_only.mp4.part" << film() << kOld << false
                                      << kCall + "-3/video_only.mp4";
    QTest::newRow("call film, before its index")
        << kCall + "-4/.video.mp4.part" << film().left(film().size() - 100) << kOld << false << QByteArray();
    QTest::newRow("call audio, a bare header") << kCall + "-5/.audio.wav.q1w2e3.part" << QByteArray("RIFF") << kOld
                                               << false << QByteArray();
    QTest::newRow("quick floop copy, whole") << kNimbo + "/.nimbo-" + kStamp + ".wav.Ab3dE9.part" << whole << kOld
                                             << false << kNimbo + "/nimbo-" + kStamp + ".wav";
    // Not the program's own: left alone whatever they hold.
    QTest::newRow("user's notes in the recordings folder") << QByteArray(".notes.txt.part") << QByteArray("notes")
                                                           << kOld << true << QByteArray();
    QTest::newRow("sound in the recordings folder itself")
        << QByteArray(".take.wav.part") << whole.left(100) << kOld << true << QByteArray();
    QTest::newRow("user's clip in rooms") << QByteArray("rooms/.my-clip.webm.part") << QByteArray("\x1a\x45\xdf\xa3")
                                          << kOld << true << QByteArray();
    QTest::newRow("film in rooms, whose writer saves sound only")
        << QByteArray("rooms/.clip.mp4.part") << film().left(50) << kOld << true << QByteArray();
    QTest::newRow("notes in a call folder") << kCall + "-6/.notes.txt.part" << QByteArray("notes") << kOld << true
                                            << QByteArray();
    QTest::newRow("sound in a folder of the user's")
        << QByteArray("calls/mine/.video.mp4.part") << whole.left(100) << kOld << true << QByteArray();
    QTest::newRow("sound beside the call folders")
        << QByteArray("calls/.take.wav.part") << whole.left(100) << kOld << true << QByteArray();
    QTest::newRow("random tail of another length")
        << "rooms/." + roomStamp(5) + ".wav.abc.part" << whole.left(100) << kOld << true << QByteArray();
}

void TestSettling::leftoversJudgedByShapeAndContent()
{
    QFETCH(QByteArray, leftover);
    QFETCH(QByteArray, bytes);
    QFETCH(int, age);
    QFETCH(bool, stays);
    QFETCH(QByteArray, takes);
    put(leftover, bytes, age);
    ageFolders();
    const QList<QByteArray> before = everything();
    settleAndSay();
    QCOMPARE(exists(leftover), stays);
    if (stays)
        QCOMPARE(read(leftover), bytes);
    QList<QByteArray> expected = before;
    if (!stays)
        expected.removeOne(leftover);
    if (!takes.isEmpty()) {
        QCOMPARE(read(takes), bytes);
        expected << takes;
    }
    std::sort(expected.begin(), expected.end());
    QList<QByteArray> after = everything();
    // A call folder left empty may go with its leftover.
    if (!stays && takes.isEmpty() && !after.contains(leftover.left(leftover.lastIndexOf('/'))))
        expected.removeOne(leftover.left(leftover.lastIndexOf('/')));
    QCOMPARE(after, expected);
}

// A room's sound written as it came, cut off between a piece's samples and
// the header that counts them, with half a frame at its end: every whole
// frame is kept under the room's name.
void TestSettling::roomSoundWrittenAsItCameIsKept()
{
    const QByteArray whole = wav(9, 4800);
    QByteArray cut = whole.left(44 + 2400 * 2) + whole.mid(44 + 2400 * 2) + QByteArray(1, '\x7f');
    qToLittleEndian(quint32(36 + 2400 * 2), cut.data() + 4);
    qToLittleEndian(quint32(2400 * 2), cut.data() + 40);
    const QByteArray part = "rooms/." + roomStamp(7) + ".wav.part";
    put(part, cut);
    ageFolders();
    settleAndSay();
    QVERIFY(!exists(part));
    QCOMPARE(read("rooms/" + roomStamp(7) + ".wav"), whole);
}

// A kill between the link that gave a finished file its name and the unlink of
// its hidden name leaves the same file under both.
void TestSettling::leftoverAlreadyUnderItsNameIsNotClaimedAgain()
{
    const QByteArray first = "rooms/" + roomStamp(1) + ".wav";
    const QByteArray other = "rooms/" + roomStamp(2) + ".wav";
    const QByteArray otherSecond = "rooms/" + roomStamp(2) + "-2.wav";
    put(first, wav(1));
    put(other, wav(2));
    put(otherSecond, wav(3));
    const QByteArray firstPart = "rooms/." + roomStamp(1) + ".wav.Ab3dE9.part";
    const QByteArray secondPart = "rooms/." + roomStamp(2) + ".wav.Cd4eF5.part";
    QCOMPARE(::link((rawRoot() + '/' + first).constData(), (rawRoot() + '/' + firstPart).constData()), 0);
    QCOMPARE(::link((rawRoot() + '/' + otherSecond).constData(), (rawRoot() + '/' + secondPart).constData()), 0);
    settleAndSay();
    QList<QByteArray> expected{"rooms", first, other, otherSecond};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(everything(), expected);
    QCOMPARE(read(first), wav(1));
    QCOMPARE(read(otherSecond), wav(3));
    const std::optional<QList<Recording>> listed = RecordingScanner::scan(root());
    QVERIFY(listed);
    QCOMPARE(listed->size(), 3);
}

void TestSettling::boxesAloneNeverTakeTheFilmsPlace_data()
{
    QTest::addColumn<QByteArray>("silent"); // the film's name beside the hidden one
    QTest::newRow("beside the film saved as video.mp4") << QByteArray("video.mp4");
    QTest::newRow("beside video_only.mp4") << QByteArray("video_only.mp4");
}

// A hidden film under the call film's name is the join's part: whatever it
// holds, it never replaces the film there nor removes it, and is not listed
// as the user's: it is left where it lies. (The program's own joins:
// tst_cut_recording.)
void TestSettling::boxesAloneNeverTakeTheFilmsPlace()
{
    QFETCH(QByteArray, silent);
    put(kCall + '/' + silent, film('s'));
    put(kCall + "/audio.wav", wav(1));
    put(kCall + "/thumbnail.jpg", "\xff\xd8thumb");
    put(kCall + "/.video.mp4.part", film('j'));
    ageFolders();
    QCOMPARE(settleAndSay(), QString());
    QList<QByteArray> expected{"calls",          kCall, kCall + "/.video.mp4.part", kCall + "/audio.wav",
                               kCall + "/thumbnail.jpg", kCall + '/' + silent};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(everything(), expected);
    QCOMPARE(read(kCall + '/' + silent), film('s'));
    QCOMPARE(read(kCall + "/.video.mp4.part"), film('j'));
}

void TestSettling::emptyFoldersOfCutOffSavesGo()
{
    folder(kCall);                                      // killed before its first byte
    folder(kCall + "-2");
    put(kCall + "-3/.video.mp4.Zx81Qa.part", "half"); // killed while writing
    put(kCall + "-4/video.mp4", wav(1));               // a recording
    put(kCall + "-5/.notes.txt", "mine");              // holds a file of the user's
    folder("calls/call_2026-01-01_10-00-01");           // a save of this run about to write
    folder("calls/mine");
    folder("calls/call_yesterday");
    folder("calls/call_" + kStamp + "-x");
    folder(kNimbo);
    put("nimbo/nimbo-2026-01-01_10-00-02/.nimbo-2026-01-01_10-00-02.wav.Ab3dE9.part", "RIFF");
    folder("nimbo/mine");
    folder("nimbo/nimbo-" + kStamp + "-2");
    folder("rooms/room_" + kStamp);
    folder("call_" + kStamp);
    folder(kCall + "-6/call_" + kStamp);
    ageFolders();
    setTime(rawRoot() + "/calls/call_2026-01-01_10-00-01", kNow);
    settleAndSay();
    QCOMPARE(everything(),
             (QList<QByteArray>{"call_" + kStamp,
                                "calls",
                                "calls/call_2026-01-01_10-00-00-4",
                                "calls/call_2026-01-01_10-00-00-4/video.mp4",
                                "calls/call_2026-01-01_10-00-00-5",
                                "calls/call_2026-01-01_10-00-00-5/.notes.txt",
                                "calls/call_2026-01-01_10-00-00-6",
                                "calls/call_2026-01-01_10-00-00-6/call_" + kStamp,
                                "calls/call_2026-01-01_10-00-00-x",
                                "calls/call_2026-01-01_10-00-01",
                                "calls/call_yesterday",
                                "calls/mine",
                                "nimbo",
                                "nimbo/mine",
                                "nimbo/nimbo-2026-01-01_10-00-00-2",
                                "rooms",
                                "rooms/room_" + kStamp}));
}

// No writer of ours makes a file of millions of boxes: the walk gives it up
// (the time it takes is measured by bench_settling) and leaves it as it is.
void TestSettling::manySmallBoxesAreGivenUp()
{
    QByteArray boxes(64 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype at = 0; at < boxes.size(); at += 8)
        std::memcpy(boxes.data() + at, "\0\0\0\x08" "free", 8);
    std::memcpy(boxes.data() + boxes.size() - 8, "\0\0\0\x08" "moov", 8);
    put(kCall + "/.video.mp4.part", boxes);
    put(kCall + "-2/.video_only.mp4.part", film());
    settleAndSay();
    QVERIFY(read(kCall + "/.video.mp4.part") == boxes);
    QCOMPARE(read(kCall + "-2/video_only.mp4"), film());
}

// Told to stop (the program quits), it stops at once; the next start settles
// what it left.
void TestSettling::stoppedSettlingLeavesTheRest()
{
    put("rooms/." + roomStamp(1) + ".wav.Ab3dE9.part", wav(1));
    put(kCall + "/.video_only.mp4.part", film());
    folder(kCall + "-2");
    ageFolders();
    const QList<QByteArray> before = everything();
    const std::atomic<bool> stop{true};
    QVERIFY(RecordingRecovery::settleLeftoverParts(root(), QDateTime::currentDateTime(), &stop).isEmpty());
    QCOMPARE(everything(), before);
    QCOMPARE(RecordingRecovery::settleLeftoverParts(root(), QDateTime::currentDateTime()).size(), 2);
    QVERIFY(hiddenParts().isEmpty());
    QVERIFY(!exists(kCall + "-2"));
}

// The settling is itself cut off by a kill at several moments; the next start
// settles the rest. Every recording, whether it was listed before or left
// behind whole, is listed once.
void TestSettling::killedSettlingListsEveryRecordingOnce()
{
    constexpr int kLeftovers = 400;
    constexpr int kTaken = 40; // leftovers whose first name a recording has
    const auto plant = [] {
        for (int i = 0; i < kLeftovers; ++i) {
            const QByteArray name = roomStamp(i);
            put("rooms/." + name + ".wav." + QByteArray::number(100000 + i, 36).right(6).rightJustified(6, 'a')
                    + ".part",
                wav(quint32(i)));
            if (i < kTaken)
                put("rooms/" + name + ".wav", wav(quint32(100000 + i)));
        }
    };
    // How long a whole settling takes here, to spread the kills over it.
    plant();
    qint64 whole = 0;
    settleAndSay(&whole);
    QVERIFY(hiddenParts().isEmpty());
    QList<int> delays{20, 80};
    for (int percent : {10, 30, 50, 70, 90})
        delays << int(whole * percent / 100);
    qInfo("a settling of %d leftovers took %lld ms; killed at %s ms", kLeftovers, whole,
          qPrintable([&] {
              QStringList s;
              for (int d : delays)
                  s << QString::number(d);
              return s.join(QLatin1Char(','));
          }()));

    for (int delay : delays) {
        m_home.emplace();
        plant();
        QProcess child;
        child.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--settle"), root()});
        QVERIFY(child.waitForStarted());
        const qint64 pid = child.processId();
        QVERIFY(pid > 1);
        QByteArray said;
        while (!said.contains("settling\n") && child.waitForReadyRead(30000))
            said += child.readAllStandardOutput();
        QVERIFY2(said.contains("settling\n"), said.constData());
        QThread::msleep(ulong(delay));
        ::kill(pid_t(pid), SIGKILL);
        QVERIFY(child.waitForFinished(30000));

        settleAndSay();
        QVERIFY2(hiddenParts().isEmpty(), qPrintable(QString::number(delay)));
        const std::optional<QList<Recording>> listed = RecordingScanner::scan(root());
        QVERIFY(listed);
        QSet<QByteArray> contents;
        for (const Recording &r : *listed)
            contents.insert(read(QFile::encodeName(r.id.mid(root().size() + 1))));
        QVERIFY2(listed->size() == kLeftovers + kTaken,
                 qPrintable(QStringLiteral("killed at %1 ms: %2 listed").arg(delay).arg(listed->size())));
        QCOMPARE(contents.size(), kLeftovers + kTaken);
        for (int i = 0; i < kLeftovers; ++i)
            QVERIFY(contents.contains(wav(quint32(i))));
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--settle") == 0) {
        QCoreApplication app(argc, argv);
        std::fputs("settling\n", stdout);
        std::fflush(stdout);
        RecordingRecovery::settleLeftoverParts(QString::fromLocal8Bit(argv[2]), QDateTime::currentDateTime());
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestSettling t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_settling.moc"
