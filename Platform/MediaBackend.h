#pragma once

// Which Qt Multimedia backend the program uses. Qt's FFmpeg backend plays and
// captures with the same FFmpeg libraries the program links anyway, so playback
// needs no extra GStreamer plugins (without them the GStreamer player cannot
// even be created). Must run before the first multimedia object is made; a
// QT_MEDIA_BACKEND the user set wins.
class MediaBackend {
public:
    static void preferFFmpeg();
};
