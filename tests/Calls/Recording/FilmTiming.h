#pragma once
#include <QList>
#include <QString>
#include <functional>

extern "C" {
#include <libavformat/avformat.h>
}

// When things happen in a finished film: where its picture turns white (a
// flash at the centre of the frame) and where its sound turns loud (a beep
// over a quiet hum), in seconds of the film.
namespace FilmTiming {

// Decodes the first stream of `type` in the film, handing each frame and its
// stream to `take`.
void decode(const QString &path, AVMediaType type, const std::function<void(const AVFrame *, const AVStream *)> &take);

// A film that opens white (a page not drawn yet) has its first flash where
// it first turns white after that; `firstDark`, when given, is where the
// opening white ends. `darkBefore`, when given, gets for each flash the time
// of the picture before it: the flash came on somewhere between the two.
QList<double> flashOnsets(const QString &path, double *firstDark = nullptr, double *lastPicture = nullptr,
                          QList<double> *darkBefore = nullptr);
// A beep is a rise past `level` (mean of |sample|, full scale 1) after a quiet
// 0.3 s.
QList<double> beepOnsets(const QString &path, double level);

// Empty when the film has at least `minBeeps` beeps (past `beepLevel`) and
// every one has a flash within `toleranceSeconds` but at most one, which is
// within twice that (a beep while the film opens white, or in its last
// moments, has none to meet); else what was found, for the failure message.
// Logs what it found.
QString beepsOffFlashes(const QString &film, double beepLevel, int minBeeps, double toleranceSeconds = 0.1);

} // namespace FilmTiming
