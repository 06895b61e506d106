#pragma once
#include "RecordingOutcome.h"
#include "RecordingSession.h"

#include <optional>

// Where a recording ended before its Stop, and what its end is said as: the
// one place a call and a room choose it. A page that went, a write that
// failed or a file refused cuts the recording; what reached the disk is
// kept, and the outcome names where it ends.
class RecordingEnd {
public:
    // The page went (`why`) with `keptMs` of its sound written so far.
    void pageWent(RecordingOutcome::PageEnd why, qint64 keptMs);
    // The page went (`why`) while `session` took its sound: when some of it
    // came, the recording keeps that and is cut where it ends. Whether it did.
    bool pageWentWith(RecordingOutcome::PageEnd why, const RecordingSession *session);
    // The page is going (`why`) while `session` holds the sound it handed
    // over: said at once, where that sound ends, before the page's last
    // messages are in; none when it handed over nothing.
    static std::optional<RecordingOutcome> going(RecordingOutcome::PageEnd why, const RecordingSession *session);
    // The page went (`why`) before any of its sound came: the recording
    // stops, its sound lost; a film (`film`) keeps its pictures silent.
    static RecordingOutcome lostWithPage(RecordingOutcome::PageEnd why, bool film);
    // A write stopped the recording.
    void writeFailed(const RecordingSession::Failure &failure);
    // Everything the page handed over is written, `writtenMs` of it: a page's
    // cut ends where its sound on disk does. True when that moved it.
    bool soundWritten(qint64 writtenMs);

    bool isCut() const { return m_page.has_value() || m_failure.has_value(); }
    bool byPage() const { return m_page.has_value(); }
    // A write error or a refused file, not the page, cut it.
    bool byWrite() const { return m_failure.has_value(); }
    bool refused() const { return m_failure && m_failure->refused; }
    std::optional<RecordingOutcome::PageEnd> pageEnd() const { return m_page; }
    qint64 keptMs() const { return m_keptMs; }

    // A page's cut as said at once, while what it kept is still saved: said
    // anew once all of that is written (soundWritten).
    RecordingOutcome saving() const;
    static bool isSaying(const RecordingOutcome &said) { return said.kind == RecordingOutcome::Kind::savingCut; }
    // The cut as the recording's outcome, of `bytes` kept, for a film or not.
    RecordingOutcome cut(qint64 bytes, bool film) const;
    // The end of a recording whose sound reached its name, `bytes` of it:
    // the cut, else its gaps, else saved.
    RecordingOutcome soundSaved(qint64 bytes, bool film, bool gaps) const;
    // A film's `end` when a write error stopped it: the stop is said first,
    // with the time kept.
    RecordingOutcome stoppedByWrite(const RecordingOutcome &end) const;
    // A recording left as its part (`kept`, see RecordingOutcome::keptAsPart)
    // after a write stopped it holds what the disk took until then.
    RecordingOutcome keptAsPart(RecordingOutcome kept) const;
    // The end of a film its join left as `saved` says: with its sound in it
    // (Kind::saved, `gaps` whether that sound lost stretches), or what
    // became of its sound, or why the film failed. A refused file is the end
    // whatever the film became; a write that stopped it is said first.
    RecordingOutcome filmSaved(const RecordingOutcome &saved, bool film, bool gaps) const;
    // A film whose pictures could not be finished (`why`): what was filmed
    // and its sound stay in its folder, cut off, for the next start to join
    // as one recording. Said as the film's failure; see filmSaved for what
    // is said first.
    static RecordingOutcome filmNotFinished(const QString &why);
    // The end of a film saved silent because its sound, kept at `soundPath`
    // until `keptMs`, could not go into its folder `folder` (`why`): the
    // join is owed. A write that stopped the recording before is said first,
    // else this one.
    RecordingOutcome soundApart(const QString &soundPath, qint64 keptMs, const QString &folder,
                                const QString &why) const;
    // The end of a recording of sound alone: none in it (`anySound`), or
    // where its sound went (`kept`, see RecordingSession::take; `gaps`
    // whether it lost stretches), or `notSaved` when it went nowhere. A write
    // that stopped it before any sound reached the disk is why there is none.
    RecordingOutcome soundAlone(bool anySound, const RecordingSession::Kept &kept, bool film, bool gaps,
                                const RecordingOutcome &notSaved) const;

private:
    std::optional<RecordingOutcome::PageEnd> m_page;
    std::optional<RecordingSession::Failure> m_failure;
    qint64 m_keptMs = 0;
};
