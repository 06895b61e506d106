/*
 * Checks which container kinds AvInput agrees to open, using real files written for each data row.
 * A row names the content to write, the file name to give it, the kind to ask for and the expected
 * result. The test builds that file in a fresh TestHome, opens it once, and looks for an audio
 * stream if the open succeeded. The WebM and MP4 rows need an ffmpeg tool on the path, since that
 * content is encoded on the spot.
 */
#include "AvInput.h"
#include "MediaLures.h"
#include "TestHome.h"
#include "TestWav.h"

#include <QFile>
#include <QProcess>
#include <QTest>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// A short file of `format` made by the ffmpeg tool: a tone, with a picture for
// the film formats.
bool makeMedia(const QString &path, const QString &format)
{
    // The tone is one second long and generated by ffmpeg itself, so no sample file is needed.
    // With -y an existing file is overwritten instead of ffmpeg asking, which would stall the wait
    // below.
    QStringList args{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                     QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=1")};
    // The picture is a second input, so its options have to come before the codec options, which
    // belong to the output.
    if (format == QLatin1String("mp4"))
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("color=c=blue:s=64x64:d=1") << QStringLiteral("-c:v") << QStringLiteral("mpeg4")
             << QStringLiteral("-c:a") << QStringLiteral("aac");
    else
        args << QStringLiteral("-c:a") << QStringLiteral("libopus");
    // The container is forced with -f because ffmpeg would otherwise pick it from the file name,
    // and one row wants MP4 bytes inside audio.wav.
    args << QStringLiteral("-f") << format << path;
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    // A tool that cannot be started, runs past 60 seconds, crashes or returns an error code gives
    // false, which fails the row.
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}
} // namespace

// Each reader opens only the kinds of file it expects: a playlist or manifest
// that names another file is refused whatever its name, so the file it names
// is never read in its place.
class TestAvInput : public QObject {
    Q_OBJECT
private slots:
    void opensOnlyTheKindsItExpects_data()
    {
        QTest::addColumn<QString>("content"); // what the file holds
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("opens");
        // The kinds travel as int because the column is declared as int; the test casts them back.
        const int wav = int(AvInput::Kind::Wav);
        const int film = int(AvInput::Kind::Film);
        const int recording = int(AvInput::Kind::Recording);
        QTest::newRow("WAV as WAV") << "wav" << "audio.wav" << wav << true;
        QTest::newRow("WAV as a recording") << "wav" << "audio.wav" << recording << true;
        QTest::newRow("WAV as a film") << "wav" << "audio.wav" << film << false;
        QTest::newRow("MP4 as a film") << "mp4" << "video.mp4" << film << true;
        QTest::newRow("MP4 as a recording") << "mp4" << "video.mp4" << recording << true;
        // A misleading name must not help: the bytes are MP4, so asking for WAV fails although the
        // name ends in .wav.
        QTest::newRow("MP4 named .wav as WAV") << "mp4" << "audio.wav" << wav << false;
        QTest::newRow("WebM as a recording") << "webm" << "talk.webm" << recording << true;
        QTest::newRow("WebM as WAV") << "webm" << "audio.wav" << wav << false;
        // Each lure is tried against all three kinds under a name that would suit the kind, so the
        // refusal has to come from the content.
        for (const QString &lure : {QStringLiteral("hls"), QStringLiteral("dash")}) {
            QTest::addRow("%s as WAV", qPrintable(lure)) << lure << "audio.wav" << wav << false;
            QTest::addRow("%s as a film", qPrintable(lure)) << lure << "video.mp4" << film << false;
            QTest::addRow("%s as a recording", qPrintable(lure)) << lure << "voice.m4a" << recording << false;
        }
    }
    void opensOnlyTheKindsItExpects()
    {
        QFETCH(QString, content);
        QFETCH(QString, name);
        QFETCH(int, kind);
        QFETCH(bool, opens);
        TestHome home;
        const QString path = home.file(name);
        if (content == QLatin1String("wav")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(toneWav(1.0));
        } else if (content == QLatin1String("hls") || content == QLatin1String("dash")) {
            // The file the lure names is written first, so a refusal cannot be put down to its
            // target being absent.
            const QString own = home.file(QStringLiteral("Music/private.m4a"));
            QVERIFY(writePrivateTone(own, 1.0));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content == QLatin1String("hls") ? hlsPlaylistNaming(own, 1.0) : dashManifestNaming(own, 1.0));
        } else {
            QVERIFY(makeMedia(path, content));
        }
        AvInput input;
        QString error;
        const bool opened = input.open(path, AvInput::Kind(kind), &error);
        // Both directions are checked here: an unexpected success fails the row just as an
        // unexpected refusal does.
        QVERIFY2(opened == opens, qPrintable(error));
        if (opened)
            QVERIFY(input.firstStream(AVMEDIA_TYPE_AUDIO) >= 0);
    }
};

QTEST_MAIN(TestAvInput)
#include "tst_av_input.moc"
