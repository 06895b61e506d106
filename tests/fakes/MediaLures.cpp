/*
 * Makes an audio file with the ffmpeg program, and builds HLS and DASH texts that name a local
 * media file by its absolute path. The text builders neither create nor check that file.
 */
#include "MediaLures.h"

#include <QDir>
#include <QFileInfo>
#include <QtMath>
#include <QProcess>

bool writePrivateTone(const QString &path, double seconds)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=660:duration=%1").arg(seconds), QStringLiteral("-c:a"),
                  QStringLiteral("aac"), path});
    // False too when ffmpeg cannot be started or takes over 60 s; the size test catches an empty
    // file.
    return ffmpeg.waitForFinished(60000) && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0
        && QFileInfo(path).size() > 0;
}

// The target duration is a whole number no shorter than the segment: 2.5 s gives 3, with 2.5 in
// EXTINF. The path is filled in last, so a "%1" within it stays as it is.
QByteArray hlsPlaylistNaming(const QString &mediaPath, double seconds)
{
    return QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                          "#EXTINF:%2,\nfile:%3\n#EXT-X-ENDLIST\n")
        .arg(qCeil(seconds))
        .arg(seconds, 0, 'f', 1)
        .arg(QFileInfo(mediaPath).absoluteFilePath())
        .toUtf8();
}

// 2.5 s becomes PT2.5S, rounded to one decimal. Here too the path goes in last.
QByteArray dashManifestNaming(const QString &mediaPath, double seconds)
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" mediaPresentationDuration=\"PT%1S\""
               " minBufferTime=\"PT1S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
               " <Period><AdaptationSet mimeType=\"audio/mp4\">\n"
               "  <Representation id=\"a\" bandwidth=\"128000\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\">\n"
               "   <BaseURL>file:%2</BaseURL>\n"
               "  </Representation>\n"
               " </AdaptationSet></Period>\n"
               "</MPD>\n")
        .arg(seconds, 0, 'f', 1)
        .arg(QFileInfo(mediaPath).absoluteFilePath())
        .toUtf8();
}
