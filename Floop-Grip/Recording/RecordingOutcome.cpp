/*
 * Builds outcome values and ranks how bad they are. Each named end starts from of(), directly or
 * through because(), so a field it does not set keeps its default, such as keptUntilMs at -1.
 * stoppedByWrite() instead adds a stop to an outcome already built, and severity() then lets that
 * stop outweigh the kind.
 */
#include "RecordingOutcome.h"

#include <utility>

RecordingOutcome::Severity RecordingOutcome::severityOf(Kind kind)
{
    switch (kind) {
    case Kind::none:
    case Kind::processing:
    case Kind::recording:
    case Kind::saved:
    case Kind::preparing:
    case Kind::uploading:
    case Kind::posted:
        return Severity::ok;
    case Kind::soundGaps:
    case Kind::postedSilent:
        return Severity::warning;
    // A kind not listed above counts as a failure, so a new one ranks as that until it gets a
    // case.
    default:
        break;
    }
    return Severity::failure;
}

RecordingOutcome::Severity RecordingOutcome::severity() const
{
    return stoppedBy != Kind::none ? Severity::failure : severityOf(kind);
}

RecordingOutcome RecordingOutcome::of(Kind kind, qint64 bytes)
{
    RecordingOutcome o;
    o.kind = kind;
    o.bytes = bytes;
    return o;
}

RecordingOutcome RecordingOutcome::pageEnded(Kind kind, PageEnd end, qint64 bytes, qint64 atMs)
{
    RecordingOutcome o = of(kind, bytes);
    o.pageEnd = end;
    o.keptUntilMs = atMs;
    return o;
}

RecordingOutcome RecordingOutcome::diskFullAt(bool film, qint64 atMs)
{
    RecordingOutcome o = of(Kind::diskFull);
    o.film = film;
    o.keptUntilMs = atMs;
    return o;
}

RecordingOutcome RecordingOutcome::writeFailedAt(bool film, qint64 atMs, const QString &folder, const QString &why)
{
    RecordingOutcome o = of(Kind::writeFailed);
    o.film = film;
    o.keptUntilMs = atMs;
    o.folder = folder;
    o.cause = why;
    return o;
}

RecordingOutcome RecordingOutcome::because(Kind kind, const QString &why, qint64 bytes)
{
    RecordingOutcome o = of(kind, bytes);
    o.cause = why;
    return o;
}

RecordingOutcome RecordingOutcome::stoppedByWrite(RecordingOutcome end, const QString &folder, const QString &why)
{
    // An empty `why` alone marks a full disk, so a caller with another error has to pass its text.
    end.stoppedBy = why.isEmpty() ? Kind::diskFull : Kind::writeFailed;
    end.stopFolder = folder;
    end.stopCause = why;
    return end;
}

RecordingOutcome RecordingOutcome::keptAsPart(const QString &part, const QString &why)
{
    RecordingOutcome o = because(Kind::partKept, why);
    const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
    // "/a/b/x.part" gives the folder "/a/b"; a bare file name gives an empty one.
    o.folder = slash < 0 ? QString() : part.left(slash);
    o.soundPath = part;
    return o;
}
