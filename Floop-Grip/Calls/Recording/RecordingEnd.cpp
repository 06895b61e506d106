/*
 * Turns the way a recording ended into the outcome that is said. The state is one cause at a time,
 * a page that went or a write that failed, with the time kept: pageWent and writeFailed each clear
 * the other's cause, so the later call stands. soundWritten may then move a page's cut to where
 * its sound on disk ends. The const methods read that state and choose between the cut, the gaps,
 * the stop and the outcome handed in, most of them by way of cut or stoppedByWrite.
 */
#include "RecordingEnd.h"

void RecordingEnd::pageWent(RecordingOutcome::PageEnd why, qint64 keptMs)
{
    m_page = why;
    m_failure.reset();
    m_keptMs = keptMs;
}

bool RecordingEnd::pageWentWith(RecordingOutcome::PageEnd why, const RecordingSession *session)
{
    // Without a piece an earlier cause and its kept time stay as they were.
    if (!session || !session->hasPieces())
        return false;
    pageWent(why, session->writtenMs());
    return true;
}

std::optional<RecordingOutcome> RecordingEnd::going(RecordingOutcome::PageEnd why, const RecordingSession *session)
{
    if (!session || !session->hasPieces())
        return std::nullopt;
    return RecordingOutcome::pageEnded(RecordingOutcome::Kind::savingCut, why, 0, session->writtenMs());
}

RecordingOutcome RecordingEnd::lostWithPage(RecordingOutcome::PageEnd why, bool film)
{
    return RecordingOutcome::pageEnded(film ? RecordingOutcome::Kind::soundCut : RecordingOutcome::Kind::recordingCut,
                                       why);
}

RecordingOutcome RecordingEnd::saving() const
{
    return RecordingOutcome::pageEnded(RecordingOutcome::Kind::savingCut,
                                       m_page.value_or(RecordingOutcome::PageEnd::reloaded), 0, m_keptMs);
}

void RecordingEnd::writeFailed(const RecordingSession::Failure &failure)
{
    m_page.reset();
    m_failure = failure;
    m_keptMs = failure.keptMs;
}

// With a page's cut at 4000 ms and 5200 written, the first call moves it and returns true; a
// second call with 5200 returns false, so the same end is not taken for a new one.
bool RecordingEnd::soundWritten(qint64 writtenMs)
{
    // A write error's kept time is where the disk stopped taking it; only a
    // page's cut waits for what it handed over before it went.
    if (!m_page || writtenMs == m_keptMs)
        return false;
    m_keptMs = writtenMs;
    return true;
}

RecordingOutcome RecordingEnd::cut(qint64 bytes, bool film) const
{
    if (m_failure) {
        RecordingSession::Failure failure = *m_failure;
        failure.keptMs = m_keptMs;
        return failure.outcome(film);
    }
    if (m_page)
        return RecordingOutcome::pageEnded(RecordingOutcome::Kind::pageCut, *m_page, bytes, m_keptMs);
    return RecordingOutcome::of(RecordingOutcome::Kind::saved, bytes);
}

RecordingOutcome RecordingEnd::soundSaved(qint64 bytes, bool film, bool gaps) const
{
    // A cut outranks gaps: they are said only of a recording that nothing cut.
    if (isCut())
        return cut(bytes, film);
    return RecordingOutcome::of(gaps ? RecordingOutcome::Kind::soundGaps : RecordingOutcome::Kind::saved, bytes);
}

RecordingOutcome RecordingEnd::stoppedByWrite(const RecordingOutcome &end) const
{
    // A refused file passes through unchanged here; filmSaved and soundApart answer it with cut
    // before they come this far.
    if (!m_failure || m_failure->refused)
        return end;
    // "" says a full disk.
    RecordingOutcome stopped =
        RecordingOutcome::stoppedByWrite(end, m_failure->folder, m_failure->diskFull() ? QString() : m_failure->error);
    // The stop is said with what it kept.
    stopped.keptUntilMs = m_keptMs;
    return stopped;
}

RecordingOutcome RecordingEnd::keptAsPart(RecordingOutcome kept) const
{
    if (m_failure && !m_failure->refused)
        kept.keptUntilMs = m_keptMs;
    return kept;
}

RecordingOutcome RecordingEnd::filmSaved(const RecordingOutcome &saved, bool film, bool gaps) const
{
    // The 0 is never said: a refusal has m_failure set, and cut leaves the bytes out on that
    // branch.
    if (refused())
        return cut(0, film);
    if (saved.kind == RecordingOutcome::Kind::saved)
        return soundSaved(saved.bytes, film, gaps);
    return stoppedByWrite(saved);
}

RecordingOutcome RecordingEnd::filmNotFinished(const QString &why)
{
    return PageSoundWriter::isDiskFull(why) ? RecordingOutcome::of(RecordingOutcome::Kind::filmDiskFull)
                                            : RecordingOutcome::because(RecordingOutcome::Kind::muxFailed, why);
}

RecordingOutcome RecordingEnd::soundAlone(bool anySound, const RecordingSession::Kept &kept, bool film, bool gaps,
                                          const RecordingOutcome &notSaved) const
{
    // A page's cut with no sound ends as emptySound; only a failed write or a refusal is given as
    // the reason.
    if (!anySound)
        return byWrite() ? cut(0, film) : RecordingOutcome::of(RecordingOutcome::Kind::emptySound);
    if (kept.path)
        return soundSaved(kept.size, film, gaps);
    return kept.kept ? keptAsPart(*kept.kept) : notSaved;
}

RecordingOutcome RecordingEnd::soundApart(const QString &soundPath, qint64 keptMs, const QString &folder,
                                          const QString &why) const
{
    RecordingOutcome apart = RecordingOutcome::of(RecordingOutcome::Kind::soundBeside);
    apart.film = true;
    apart.soundPath = soundPath;
    if (refused())
        return cut(0, true);
    // The failure's own folder, error and kept time are said here; the arguments count only when
    // no write had failed.
    if (m_failure)
        return stoppedByWrite(apart);
    RecordingOutcome stopped =
        RecordingOutcome::stoppedByWrite(apart, folder, PageSoundWriter::isDiskFull(why) ? QString() : why);
    stopped.keptUntilMs = keptMs;
    return stopped;
}
