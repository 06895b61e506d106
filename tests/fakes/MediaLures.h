#pragma once
#include <QByteArray>
#include <QString>

// Bytes that a guessing media reader takes for sound while they only name
// another file: an HLS playlist and a DASH manifest pointing at a file of the
// user's. A reader that follows them plays that file's sound.

// The user's own recording: a 660 Hz tone as AAC in an M4A file, made by the
// ffmpeg tool. False when it could not be made.
bool writePrivateTone(const QString &path, double seconds = 2.0);

QByteArray hlsPlaylistNaming(const QString &mediaPath, double seconds = 2.0);
QByteArray dashManifestNaming(const QString &mediaPath, double seconds = 2.0);
