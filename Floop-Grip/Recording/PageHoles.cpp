#include "PageHoles.h"

#include <algorithm>
#include <limits>
#include <optional>

QList<PageHoles::Hole> PageHoles::forPiece(const QList<Hole> &holes, int rate)
{
    QList<Hole> taken;
    const qint64 shortest = std::max<qint64>(1, qint64(std::max(rate, 1)) * thresholdMs / 1000);
    std::optional<Hole> merged;
    for (const Hole &hole : holes) {
        if (hole.frames < 0) {
            // The first sound's lead, cut once: only at the start.
            if (hole.at == 0 && std::none_of(taken.cbegin(), taken.cend(), [](const Hole &h) { return h.frames < 0; }))
                taken << hole;
            continue;
        }
        if (hole.at < 0 || hole.frames < shortest)
            continue;
        if (!merged) {
            merged = hole;
            continue;
        }
        // Later holes of the piece lie after the first: their silence goes
        // in with its, the sound between them a little earlier than the page had it.
        merged->frames = std::min(merged->frames + hole.frames, std::numeric_limits<qint64>::max() / 2);
    }
    if (merged)
        taken << *merged;
    return taken;
}
