#pragma once
// What a film holds of sound, read back with the program's own demuxer
// (header only: for tests that link the media code).
#include "AvInput.h"

#include <QString>

extern "C" {
#include <libavformat/avformat.h>
}

// How long the film's first sound track lasts, in seconds; 0 without one.
inline double filmSoundSeconds(const QString &path)
{
    AvInput film;
    QString error;
    if (!film.open(path, AvInput::Kind::Film, &error))
        return 0;
    const int index = film.firstStream(AVMEDIA_TYPE_AUDIO);
    if (index < 0)
        return 0;
    const AVStream *stream = film.get()->streams[index];
    return stream->duration > 0 ? double(stream->duration) * av_q2d(stream->time_base) : 0;
}
