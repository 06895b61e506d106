// The mark a room film's folder holds, naming the sound in rooms/ that is its
// own: only a room sound part's name is ever written or read from it, and
// whatever the file holds, reading it costs a few hundred bytes.
#include "RoomSoundMark.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

class TestRoomSoundMark : public QObject {
    Q_OBJECT
private slots:
    void marksNameOnlyARoomSound_data();
    void marksNameOnlyARoomSound();
    void markReadBoundedAndStrict_data();
    void markReadBoundedAndStrict();
};

// The refused rows keep close to the accepted shape. In "a path in the mode" the slash splits the
// name, so its last path part is "x_2026-01-01_10-00-00.wav.part", which no longer starts with
// ".room_".
void TestRoomSoundMark::marksNameOnlyARoomSound_data()
{
    QTest::addColumn<QString>("sound");
    QTest::addColumn<bool>("marked");
    QTest::newRow("a voice room's") << "/r/rooms/.room_voice_2026-01-01_10-00-00.wav.part" << true;
    QTest::newRow("a video room's") << "/r/rooms/.room_video_2026-12-31_23-59-59.wav.part" << true;
    QTest::newRow("whole, not a part") << "/r/rooms/room_voice_2026-01-01_10-00-00.wav" << false;
    QTest::newRow("no mode") << "/r/rooms/.room__2026-01-01_10-00-00.wav.part" << false;
    QTest::newRow("a stamp of another shape") << "/r/rooms/.room_voice_2026-1-01_10-00-00.wav.part" << false;
    QTest::newRow("a path in the mode") << "/r/rooms/.room_../x_2026-01-01_10-00-00.wav.part" << false;
    QTest::newRow("a film") << "/r/rooms/.room_voice_2026-01-01_10-00-00.mp4.part" << false;
}

void TestRoomSoundMark::marksNameOnlyARoomSound()
{
    QFETCH(QString, sound);
    QFETCH(bool, marked);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(RoomSoundMark::write(dir.path(), sound), marked);
    // The mark is read through an open descriptor of its folder, not a path; O_DIRECTORY makes the
    // open fail on anything but a folder.
    const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Only the part after the last slash is expected back, so
    // "/r/rooms/.room_voice_2026-01-01_10-00-00.wav.part" reads as
    // ".room_voice_2026-01-01_10-00-00.wav.part". A refused sound must leave nothing that reads as
    // a mark.
    QCOMPARE(RoomSoundMark::readAt(fd), marked ? QFile::encodeName(sound.section(QLatin1Char('/'), -1)) : QByteArray());
    ::close(fd);
}

void TestRoomSoundMark::markReadBoundedAndStrict_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("read");
    const QByteArray name = ".room_voice_2026-01-01_10-00-00.wav.part";
    QTest::newRow("as written") << name + '\n' << true;
    // The closing newline is part of the format: a mark cut short just before it holds a full name
    // and still counts as none.
    QTest::newRow("no line end") << name << false;
    QTest::newRow("two names") << name + '\n' + name + '\n' << false;
    QTest::newRow("a name of another shape") << QByteArray("../../Music/song.wav\n") << false;
    QTest::newRow("empty") << QByteArray() << false;
    // A mark of hundreds of megabytes is read a few hundred bytes far.
    QTest::newRow("huge") << name + QByteArray(64 * 1024 * 1024, 'x') + '\n' << false;
}

void TestRoomSoundMark::markReadBoundedAndStrict()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, read);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Written by hand rather than through write(), which could not put these malformed contents in
    // place.
    QFile mark(dir.filePath(QLatin1String(RoomSoundMark::fileName)));
    QVERIFY(mark.open(QIODevice::WriteOnly));
    QCOMPARE(mark.write(content), qint64(content.size()));
    // QFile buffers what it writes, so it must be closed before another descriptor reads the mark.
    mark.close();
    const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // Only emptiness is compared here; marksNameOnlyARoomSound checks the exact name.
    QCOMPARE(RoomSoundMark::readAt(fd).isEmpty(), !read);
    ::close(fd);
    // A link in its place is no mark of the program's.
    QVERIFY(QFile::remove(mark.fileName()));
    // The target holds a well-formed mark, so an empty result can only come from the link itself,
    // not from the content. This runs for each row, whatever it held before.
    QFile target(dir.filePath(QStringLiteral("elsewhere")));
    QVERIFY(target.open(QIODevice::WriteOnly));
    target.write(".room_voice_2026-01-01_10-00-00.wav.part\n");
    target.close();
    QVERIFY(QFile::link(target.fileName(), mark.fileName()));
    const int again = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(RoomSoundMark::readAt(again).isEmpty());
    ::close(again);
}

QTEST_GUILESS_MAIN(TestRoomSoundMark)
#include "tst_room_sound_mark.moc"
