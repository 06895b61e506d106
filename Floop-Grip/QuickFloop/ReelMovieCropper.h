#pragma once
#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>
#include <optional>

// The reel's movie work after recording: the centred 9:16 portrait cut at
// 720x1280 and 30 frames per second (sound carried over unchanged), and the
// first-frame picture used as a post's thumbnail. Both block; run them off the
// GUI thread.
class ReelMovieCropper {
public:
    static constexpr int outputWidth = 720;
    static constexpr int outputHeight = 1280;
    static constexpr int outputFrameRate = 30;

    // The window of a w x h picture that fills the output: the full height and
    // 9/16 of it in width, centred (it may reach past the edges of a tall picture).
    static QRectF cropWindow(const QSize &natural);
    // Whether the file opens as media with at least one picture stream.
    static bool hasVideoTrack(const QString &path);
    // Writes the MP4 at outputPath. On failure *error says why (possibly empty)
    // and no output is left behind.
    static bool crop(const QString &inputPath, const QString &outputPath, QString *error);
    // The first picture of the movie, no larger than maxSize (aspect kept).
    static QImage firstFrame(const QString &path, const QSize &maxSize);
    // JPEG of the first picture, at most 720x1280, quality 80; none on any failure.
    static std::optional<QByteArray> firstFrameJpeg(const QString &path);
};
