// A child process makes recordings of one kind over and over and is killed
// (SIGKILL) at several moments of its saves, as a crash or a power cut would
// end the program. The next scan must list only whole recordings, and every
// recording that was saved before the kill.
#include "AvInput.h"
#include "HelperProcess.h"
#include "KeptFilm.h"
#include "CallRecorder.h"
#include "CallRecordingController.h"
#include "FakeCallPage.h"
#include "FakeRecordingPage.h"
#include "FilmSound.h"
#include "Log.h"
#include "RecentRecordingList.h"
#include "RecordingRecovery.h"
#include "RecordingScanner.h"
#include "SfuRoomManager.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <QThread>
#include <QWidget>
#include <csignal>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// The room page's audio, long enough that its save takes a while.
QByteArray roomAudio() { return toneWav(120.0, 48000); }

// A call page's finished recording in an audio mode.
QByteArray pageRecording()
{
    QByteArray bytes(24 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 % 253);
    return bytes;
}

// The call page's sound for a film, long enough that the join takes a while.
QByteArray filmSound() { return toneWav(30.0, 48000); }

// A film whose sound the page hands over in pieces while it is filmed: the
// Stop joins the sound encoded as it came into the film's own file and makes
// that an ordinary film there.
constexpr int kStreamedSeconds = 3;
QByteArray streamedSound()
{
    QByteArray samples;
    for (qint64 s = 0; s < kStreamedSeconds; ++s)
        samples += beepSamples(s * FakeRecordingPage::rate, FakeRecordingPage::rate);
    return wavFile(samples, FakeRecordingPage::rate);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void say(const QByteArray &line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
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

// The child: saves recordings of `kind` until it is killed, saying "start"
// when a save begins and "saved <path>" when it is done. A `hold` that is
// the start of a log line says that line's start once it is logged and holds
// the thread there, so the kill comes right at that step of a save.
int runChild(const QString &kind, const QString &hold)
{
    if (hold.startsWith(QLatin1Char('[')))
        Log::setSink([hold](const QString &line) {
            if (!line.startsWith(hold))
                return;
            say(hold.toUtf8());
            for (;;)
                QThread::sleep(3600);
        });
    if (kind == QLatin1String("call-film-streamed")) {
        ColourPanel panel;
        panel.show();
        FakeRecordingPage page(false);
        for (;;) {
            page.start(&panel);
            say("start");
            // A second of pictures for each second of sound, as a page hands it over.
            for (qint64 s = 0; s < kStreamedSeconds; ++s) {
                QTest::qWait(1000);
                page.second(s);
            }
            page.stop(&panel);
            page.handOver(kStreamedSeconds * FakeRecordingPage::rate);
            say("stop");
            if (!QTest::qWaitFor([&] { return page.done(); }, 60000) || page.saved().isEmpty()
                || !page.said().startsWith(QLatin1String("Saved")))
                return 1;
            say("saved " + page.saved().toUtf8());
        }
    }
    if (kind == QLatin1String("room-wav")) {
        SfuRoomManager room;
        room.createRoom(SfuRoomMode::voice);
        const QString audio = QString::fromLatin1(roomAudio().toBase64());
        for (;;) {
            room.handleSfuEvent(QStringLiteral("recordingStarted"), {});
            say("start");
            room.handleSfuEvent(QStringLiteral("recordingComplete"), QJsonObject{{QStringLiteral("audio"), audio}});
            if (!QTest::qWaitFor([&] { return !room.isRecordingPending(); }, 60000) || !room.savedRecordingPath())
                return 1;
            say("saved " + room.savedRecordingPath()->toUtf8());
        }
    }
    const bool film = kind == QLatin1String("call-film");
    CallRecordingController::Timing timing;
    timing.finishDelayMs = 100;
    CallRecordingController model(timing);
    ColourPanel panel;
    panel.show();
    const QString data = QString::fromLatin1((film ? filmSound() : pageRecording()).toBase64());
    FakeCallPage page;
    for (;;) {
        model.startRecording(film ? RecordingMode::fullAV : RecordingMode::audioOnly, &panel, page.hooks());
        say("start");
        if (film)
            QTest::qWait(600);
        model.stopRecording(&panel, page.hooks());
        model.handleRecordingComplete(page.handOver(data));
        say("stop");
        if (!QTest::qWaitFor([&] { return !model.isFinishing(); }, 60000) || !model.savedRecordingPath()
            || !model.recordingStatus().startsWith(QLatin1String("Saved")))
            return 1;
        say("saved " + model.savedRecordingPath()->toUtf8());
    }
}

// Whether a film opens and has pictures: a film cut off while being written
// has no index and does not open.
bool filmIsWhole(const QString &path)
{
    AvInput input;
    QString error;
    return input.open(path, AvInput::Kind::Film, &error) && input.firstStream(AVMEDIA_TYPE_VIDEO) >= 0 && input.durationSeconds() > 0;
}

// Whether a film is in fragments anywhere: a "moof" among its top-level boxes.
bool hasFragments(const QString &path)
{
    const QByteArrayList boxes = KeptFilm::topLevelBoxes(path);
    return boxes.isEmpty() || boxes.contains("moof") || boxes.contains("<bad>");
}

// Media files under the recordings folder, as any list would take them.
QStringList listedNames(const QString &root)
{
    QStringList names;
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (RecordingScanner::isMediaExtension(QFileInfo(path).suffix().toLower()))
            names << path;
    }
    return names;
}

struct KillMoment {
    // The child's line after which the clock starts, or "name": a new file
    // under a name the lists take shows on disk.
    QByteArray marker;
    int count = 1; // the how-manieth such line or name
    int delayMs = 0;
};
} // namespace
Q_DECLARE_METATYPE(KillMoment)

class TestRecordingKill : public QObject {
    Q_OBJECT
private slots:
    void killedSaveLeavesOnlyWholeRecordings_data();
    void killedSaveLeavesOnlyWholeRecordings();
    void listsSkipEmptyAndUnfinishedFiles();
    void leftoverPartsSettle();
};

void TestRecordingKill::killedSaveLeavesOnlyWholeRecordings_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<KillMoment>("moment");
    // The moment a save's name shows on disk is the one that matters: killed
    // there, a name taken before its file is whole is left broken.
    const auto rows = [](const char *kind, const char *what, int names, std::initializer_list<KillMoment> more) {
        for (int n = 1; n <= names; ++n)
            QTest::addRow("%s, as listed name %d shows", what, n) << kind << KillMoment{"name", n, 0};
        for (const KillMoment &m : more)
            QTest::addRow("%s, %d ms after %s %d", what, m.delayMs, m.marker.constData(), m.count) << kind << m;
    };
    // Room audio: decoded, then saved under the first free name.
    rows("room-wav", "room wav", 2, {{"start", 2, 0}, {"start", 2, 40}, {"start", 2, 150}});
    // The page's recording of an audio mode, decoded and then written.
    rows("call-page", "call page recording", 2, {{"stop", 2, 0}, {"stop", 2, 60}, {"stop", 2, 150}});
    // A film: while it is filmed, its sound saved, joined with its sound,
    // made an ordinary film, and while the next is filmed.
    rows("call-film", "call film", 3,
         {{"start", 1, 300}, {"stop", 1, 0}, {"stop", 1, 100}, {"stop", 1, 250}, {"stop", 1, 400}, {"start", 2, 300}});
    // A film that took its sound as it came, finished in its own file: killed
    // at each step of its finish, held right there.
    for (const char *step : {"[FragmentedFilm] the sound's index written",
                             "[FragmentedFilm] the sound laid in the rooms between the pictures",
                             "[FragmentedFilm] the rooms closed over the sound",
                             "[FragmentedFilm] the index's room split for its cut",
                             "[FragmentedFilm] the index's room cut",
                             "[FragmentedFilm] the ordinary index written",
                             "[FragmentedFilm] the ordinary index named",
                             // Before the rename, and after it.
                             "[CallRecorder] the film made an ordinary film",
                             "[CallRecorder] the sound joined the film in its own file"})
        QTest::addRow("film with its sound as it came, at %s", step) << "call-film-streamed" << KillMoment{step, 1, 0};
    rows("call-film-streamed", "film with its sound as it came", 0, {{"stop", 1, 0}, {"stop", 1, 150}, {"start", 2, 0}});
}

void TestRecordingKill::killedSaveLeavesOnlyWholeRecordings()
{
    QFETCH(QString, kind);
    QFETCH(KillMoment, moment);
    const TestHome home;

    QProcess child;
    QByteArray output;
    int markers = 0;
    QStringList saved;
    QObject alive; // dies before the locals its connections capture
    QObject::connect(&child, &QProcess::readyReadStandardOutput, &alive, [&] {
        output += child.readAllStandardOutput();
        for (qsizetype nl; (nl = output.indexOf('\n')) >= 0; output.remove(0, nl + 1)) {
            const QByteArray line = output.left(nl);
            if (line == moment.marker)
                ++markers;
            if (line.startsWith("saved "))
                saved << QString::fromUtf8(line.mid(6));
        }
    });
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    HelperProcess::dieWithTest(child);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), kind, QString::fromUtf8(moment.marker)});
    QVERIFY(child.waitForStarted());
    const qint64 pid = child.processId();
    QVERIFY(pid > 1);
    // Files are watched closely: a name can show for a few milliseconds only.
    const QString root = QDir::homePath() + QStringLiteral("/Downloads/floop-grip");
    QSet<QString> names;
    const bool byName = moment.marker == "name";
    QDeadlineTimer deadline(120000);
    while ((byName ? int(names.size()) : markers) < moment.count && child.state() != QProcess::NotRunning
           && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        if (byName) {
            for (const QString &name : listedNames(root))
                names.insert(name);
            QThread::usleep(300);
        } else {
            child.waitForReadyRead(5);
        }
    }
    QVERIFY2(!deadline.hasExpired(), "the child never reached the moment");
    QVERIFY2(child.state() == QProcess::Running, "the child failed before the moment");
    QThread::msleep(moment.delayMs);
    // Only saves the child finished before the kill must be there.
    child.waitForReadyRead(0);
    const QStringList savedBeforeKill = saved;
    ::kill(pid_t(pid), SIGKILL);
    QVERIFY(child.waitForFinished(30000));

    // The next start settles what the killed save left: nothing hidden stays
    // behind, and a whole film or sound that had not been renamed yet is kept.
    RecordingRecovery::Recovery recovery;
    recovery.join = [](const QString &film, const QString &sound, const QString &output) {
        return CallRecorder::muxVideoAndAudio(film, sound, output);
    };
    recovery.thumbnail = [](const QString &film) { return CallRecorder::thumbnailOfFilm(film); };
    recovery.notes = RecordingRecovery::notesFolder(QDir::homePath() + QStringLiteral("/.local/share"));
    RecordingRecovery::settleLeftoverParts(root, QDateTime::currentDateTime(), nullptr, &recovery);
    QStringList leftovers;
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.endsWith(QLatin1String(".part")))
            leftovers << path.mid(root.size());
    }
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));

    // What is on disk under a name the lists take is whole.
    const bool streamed = kind == QLatin1String("call-film-streamed");
    const QByteArray sound = kind == QLatin1String("room-wav") ? roomAudio() : streamed ? streamedSound() : filmSound();
    const QByteArray page = pageRecording();
    // Killed before every piece the page handed over reached the disk (never
    // once the finish began), a sound that came as it was filmed is what
    // reached it: the pieces before, and of a piece being written as much as
    // the kernel copied before the kill (a write cut at a page's end), in
    // whole samples.
    const auto soundSoFar = [&](const QByteArray &wav) {
        const qsizetype bytes = wav.size() - 44;
        return streamed && !moment.marker.startsWith('[') && bytes > 0 && bytes % 2 == 0
            && wav == wavFile(sound.mid(44, bytes), FakeRecordingPage::rate);
    };
    QStringList whole;
    for (const QString &path : listedNames(root)) {
        const QString ext = QFileInfo(path).suffix().toLower();
        const bool ok = ext == QLatin1String("wav")   ? readAll(path) == sound || soundSoFar(readAll(path))
                      : kind == QLatin1String("call-page") ? readAll(path) == page
                                                           : filmIsWhole(path);
        QVERIFY2(ok, qPrintable(QStringLiteral("broken under a listed name: %1 (%2 bytes)")
                                    .arg(path.mid(root.size()))
                                    .arg(QFileInfo(path).size())));
        // A film whose sound came as it was filmed has it, whatever step its
        // finish was killed at (all of it once the finish began; before, what
        // reached the disk), and is an ordinary film, kept by the Stop or made
        // by the next start.
        if (streamed && ext == QLatin1String("mp4")) {
            const double seconds = filmSoundSeconds(path);
            QVERIFY2(moment.marker.startsWith('[') ? qAbs(seconds - kStreamedSeconds) < 0.1
                                                   : seconds > 0 && seconds < kStreamedSeconds + 0.1,
                     qPrintable(QStringLiteral("%1: %2 s of sound").arg(path.mid(root.size())).arg(seconds)));
            const QString notOrdinary = KeptFilm::notOrdinary(path);
            QVERIFY2(notOrdinary.isEmpty(), qPrintable(path.mid(root.size()) + QStringLiteral(": ") + notOrdinary));
        }
        whole << path;
    }

    // The library lists exactly those, the call panel's list only those, and
    // every save finished before the kill is among them.
    const std::optional<QList<Recording>> listed = RecordingScanner::scan(root);
    QVERIFY(listed);
    QStringList listedPaths;
    for (const Recording &r : *listed)
        listedPaths << r.id;
    listedPaths.sort();
    whole.sort();
    // A call folder's film is one recording with its sound beside it.
    QStringList cards = whole;
    cards.removeIf([&whole](const QString &path) {
        return path.endsWith(QLatin1String("/audio.wav"))
            && whole.contains(QFileInfo(path).absolutePath() + QStringLiteral("/video.mp4"));
    });
    QCOMPARE(listedPaths, cards);
    if (const auto recent = RecentRecordingList::scan(RecentRecordingList::callsDirectory()))
        for (const RecentRecording &r : *recent)
            QVERIFY2(whole.contains(r.path), qPrintable(r.path));
    for (const QString &path : savedBeforeKill)
        QVERIFY2(whole.contains(path), qPrintable(QStringLiteral("lost: ") + path));
    // A film the stop kept is an ordinary film (what the next start settles
    // here, with no join to make, stays as it was written).
    if (kind.startsWith(QLatin1String("call-film")))
        for (const QString &path : savedBeforeKill)
            QVERIFY2(!hasFragments(path), qPrintable(QStringLiteral("kept in fragments: ") + path));
}

void TestRecordingKill::listsSkipEmptyAndUnfinishedFiles()
{
    const TestHome home;
    const QString calls = RecentRecordingList::callsDirectory();
    const auto put = [](const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    };
    put(calls + QStringLiteral("/call_a/video.mp4"), {});               // left empty
    put(calls + QStringLiteral("/call_b/.video.mp4.part"), "half");     // still being written
    put(calls + QStringLiteral("/call_b/.video_only.mp4.part"), "half");
    put(calls + QStringLiteral("/empty.wav"), {});
    put(calls + QStringLiteral("/.take.wav.part"), "half");
    put(calls + QStringLiteral("/call_c/video.mp4"), "whole");
    const QString root = QDir::homePath() + QStringLiteral("/Downloads/floop-grip");
    put(root + QStringLiteral("/rooms/room_voice_x.wav"), {});
    put(root + QStringLiteral("/rooms/room_voice_y.wav"), "whole");

    const std::optional<QList<Recording>> listed = RecordingScanner::scan(root);
    QVERIFY(listed);
    QStringList names;
    for (const Recording &r : *listed)
        names << r.id.mid(root.size() + 1);
    names.sort();
    QCOMPARE(names, (QStringList{QStringLiteral("calls/call_c/video.mp4"), QStringLiteral("rooms/room_voice_y.wav")}));
    const std::optional<QList<RecentRecording>> recent = RecentRecordingList::scan(calls);
    QVERIFY(recent);
    QCOMPARE(recent->size(), 1);
    QCOMPARE(recent->at(0).path, calls + QStringLiteral("/call_c/video.mp4"));
}

void TestRecordingKill::leftoverPartsSettle()
{
    const TestHome home;
    const QString root = QDir::homePath() + QStringLiteral("/Downloads/floop-grip");
    const QString rooms = root + QStringLiteral("/rooms");
    const QString call = root + QStringLiteral("/calls/call_2026-01-01_10-00-00");
    QVERIFY(QDir().mkpath(rooms) && QDir().mkpath(call));
    const QByteArray wav = toneWav(0.5, 48000);
    QByteArray film; // boxes that run to the end, the index among them
    const auto box = [&film](const char *type, const QByteArray &body) {
        QByteArray size(4, Qt::Uninitialized);
        qToBigEndian(quint32(8 + body.size()), size.data());
        film += size + type + body;
    };
    box("ftyp", QByteArray("isom\0\0\0\0isom", 12));
    box("mdat", QByteArray(4000, 'x'));
    box("moov", QByteArray(200, 'y'));
    const auto put = [](const QString &path, const QByteArray &bytes, bool old) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush());
        if (old)
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    };
    put(rooms + QStringLiteral("/room_voice_1.wav"), wav, true);
    // Whole, killed before the rename: kept under a free name.
    put(rooms + QStringLiteral("/.room_voice_1.wav.Ab3dE9.part"), wav, true);
    put(call + QStringLiteral("/.video_only.mp4.part"), film, true);
    // Cut off: the sound short of its stated length, the film before its index.
    put(rooms + QStringLiteral("/.room_voice_2.wav.x0Y1z2.part"), wav.left(wav.size() / 2), true);
    put(call + QStringLiteral("/.video.mp4.part"), film.left(film.size() - 100), true);
    put(call + QStringLiteral("/.audio.wav.q1w2e3.part"), "RIFF", true);
    // Still being written by a save of this run.
    put(rooms + QStringLiteral("/.room_voice_3.wav.r4t5y6.part"), wav.left(100), false);

    QStringList kept = RecordingRecovery::settleLeftoverParts(root, QDateTime::currentDateTime().addSecs(-60));
    kept.sort();
    QCOMPARE(kept, (QStringList{call + QStringLiteral("/video_only.mp4"), rooms + QStringLiteral("/room_voice_1-2.wav")}));
    QCOMPARE(readAll(rooms + QStringLiteral("/room_voice_1-2.wav")), wav);
    QCOMPARE(readAll(rooms + QStringLiteral("/room_voice_1.wav")), wav);
    QStringList left = QDir(rooms).entryList(QDir::Files | QDir::Hidden) + QDir(call).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QCOMPARE(left, (QStringList{QStringLiteral(".room_voice_3.wav.r4t5y6.part"), QStringLiteral("room_voice_1-2.wav"),
                                QStringLiteral("room_voice_1.wav"), QStringLiteral("video_only.mp4")}));
}

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--child") == 0) {
        QApplication app(argc, argv);
        return runChild(QString::fromLatin1(argv[2]), QString::fromUtf8(argv[3]));
    }
    QApplication app(argc, argv);
    TestRecordingKill t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_recording_kill.moc"
