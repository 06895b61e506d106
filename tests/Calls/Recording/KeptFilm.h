#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// What the tests read of a kept film: its boxes, its packets as the ffmpeg
// tool reads them, and where its sound lies beside its pictures.
namespace KeptFilm {

// The types of a file's top-level boxes, in their order; "<bad>" for where
// no box can be read up to the end.
QByteArrayList topLevelBoxes(const QString &path);
// Bytes of the film's top-level "free" boxes: laid, read and sent, but no film.
qint64 freeBytes(const QByteArray &film);
// The length the film's index declares ("mvhd"), in seconds; 0 for none.
double declaredSeconds(const QByteArray &film);
// Every packet's stream, time and checksum as the ffmpeg tool reads the film,
// from its file or front to back from a pipe (sorted: a pipe is read in the
// file's order, the file in time order).
QByteArrayList packetSums(const QString &path, bool fromPipe);
// How far, at most, a sound packet up to the last picture's time lies in the
// film's file from the pictures of its time (the last picture before it), in
// seconds; 0 without sound.
double soundStrayS(const QString &path);
// Empty when the film at `path` is an ordinary film as a Stop keeps it: one
// index before its samples that declares its length, no fragment, little left empty in it (under
// 64 KB and 1 % of it), the same packets read front to back from a pipe as
// from the file, and its sound within `strayS` of its pictures; else what is
// not so.
QString notOrdinary(const QString &path, double strayS = 1.5);

} // namespace KeptFilm
