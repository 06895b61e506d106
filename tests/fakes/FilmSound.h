#pragma once
// What a film holds of sound, read back with the program's own demuxer
// (header only: for tests that link the media code).
#include "AvInput.h"
#include "AvPacket.h"

#include <QString>
#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

// How long the film's first stream of `type` lasts, in seconds; -1 without
// one (or when the film cannot be read), 0 when it declares no length.
inline double filmStreamSeconds(const QString &path, AVMediaType type)
{
    AvInput film;
    QString error;
    if (!film.open(path, AvInput::Kind::Film, &error))
        return -1;
    const int index = film.firstStream(type);
    if (index < 0)
        return -1;
    const AVStream *stream = film.get()->streams[index];
    return stream->duration > 0 ? double(stream->duration) * av_q2d(stream->time_base) : 0;
}

// How long the film's first sound track lasts, in seconds; 0 without one.
inline double filmSoundSeconds(const QString &path)
{
    return std::max(0.0, filmStreamSeconds(path, AVMEDIA_TYPE_AUDIO));
}

// Where the film's last picture ends, in seconds, read from its packets (a
// fragmented film's header gives no length); 0 without pictures.
inline double filmPictureSeconds(const QString &path)
{
    AvInput film;
    QString error;
    if (!film.open(path, AvInput::Kind::Film, &error))
        return 0;
    const int index = film.firstStream(AVMEDIA_TYPE_VIDEO);
    if (index < 0)
        return 0;
    const AVRational base = film.get()->streams[index]->time_base;
    int64_t end = 0;
    AvPacket packet;
    while (film.read(packet) >= 0) {
        if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE)
            end = std::max<int64_t>(end, packet->pts + std::max<int64_t>(packet->duration, 0));
        packet.unref();
    }
    return double(end) * av_q2d(base);
}
