#pragma once
#include <QByteArray>
#include <QString>

// A room whose film starts after its sound keeps the sound in rooms/ while it
// films. The film's folder then holds a mark naming that sound, written by
// the program as the film starts: the start-up recovery joins a cut-off film
// only with the sound its mark names, never with one found by its time.
class RoomSoundMark {
public:
    static const char fileName[];
    // Marks the film in `filmFolder` as the film of the room sound `soundPath`.
    static bool write(const QString &filmFolder, const QString &soundPath);
    // The file name of the room sound the mark in the open folder `dirFd`
    // names, when it has the shape of a room's sound part
    // (".room_<mode>_<stamp>.wav.part"); else empty.
    static QByteArray readAt(int dirFd);
    // Whether `name` has that shape.
    static bool isRoomSoundPart(const QByteArray &name);
};
