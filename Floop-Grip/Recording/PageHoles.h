#pragma once
#include <QList>
#include <QtGlobal>

// The silence a page says it found missing before sound it already handed
// over ("holes" of a piece, [frame, frames] each). Each move of the sound on
// disk costs as much as the sound it moves, so a page gets at most one per
// piece: holes shorter than the page's own threshold (0.1 s) are refused,
// the rest merged into one at the first of them. A cut of the first sound
// ([0, fewer than no frames]) goes through as it is.
class PageHoles {
public:
    struct Hole {
        qint64 at = 0;
        qint64 frames = 0;
        bool operator==(const Hole &) const = default;
    };
    // The page's own threshold: shorter gaps it does not call holes.
    static constexpr int thresholdMs = 100;

    // What the writer is to take of one piece's holes at `rate` frames a second.
    static QList<Hole> forPiece(const QList<Hole> &holes, int rate);
};
