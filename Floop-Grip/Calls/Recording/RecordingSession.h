#pragma once
#include "PageHoles.h"
#include "PageSoundWriter.h"
#include "PageWav.h"
#include "RecordingOutcome.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

// The page sound of one recording, shared by calls and rooms: its pieces in,
// read the same way whoever's page sent them, a write failure out as a
// RecordingOutcome, and at the end what reached the disk. It knows no window
// and no page: its owner says which pieces are its recording's.
class RecordingSession : public QObject {
    Q_OBJECT

public:
    // One piece of the page's sound as its "recordingSound" event gives it:
    // "at" frames into the recording, at "rate" frames a second, its samples
    // in "data", the page's wall-clock start "startedAt", and the "holes" the
    // page found before it. None: the event is no piece.
    struct Piece {
        qint64 at = 0;
        int rate = 0;
        std::optional<qint64> startedAtMs;
        QVariant data;
        QList<PageHoles::Hole> holes;
    };
    static std::optional<Piece> pieceOf(QVariantMap data);
    static std::optional<Piece> pieceOf(const QJsonObject &data);

    // Why the sound took no more, and what of it is kept.
    struct Failure {
        QString error;
        qint64 keptMs = 0;
        // A file of the recording was refused for what was there.
        bool refused = false;
        // The folder that took no more.
        QString folder;
        bool diskFull() const;
        // As the recording's outcome, for a film or not.
        RecordingOutcome outcome(bool film) const;
    };

    // The sound goes to `soundPath` (see PageSoundWriter for the rest).
    RecordingSession(const QString &soundPath, qint64 filmStartedAtMs, QElapsedTimer recordingClock, qint64 aheadMs,
                     QObject *parent = nullptr);

    // Holes first, then the piece's samples.
    void takePiece(Piece piece);
    // The first write that failed; nothing after it is written.
    std::function<void(const Failure &)> onFailed;
    // Once every piece taken is on disk: what was written. The session then
    // goes by itself; `done` is called even when its owner went first.
    void finish(std::function<void(const PageSoundWriter::Result &)> done);

    // The pieces are of no use (the page handed its sound over whole): what
    // they wrote goes, unless what is at its name is not the recording's.
    // The session then goes by itself.
    void discard();
    // What a recording takes of its sound once all of it is on disk
    // (`written`), worked out off the GUI thread, the same for a call and a
    // room: whether it is the recording's own and has gaps (`muted`, the
    // page's mutes, aside); a film's sound to join, or, for a recording of
    // sound alone, where `keep` put it as the recording. What is not its own
    // goes (what is at a refused name stays as it is), and so does an encoded
    // copy no film takes.
    struct Kept {
        std::optional<QString> path; // the recording, when it took its name
        qint64 size = 0;
        std::optional<RecordingOutcome> kept; // else kept as its part where it was written
    };
    struct Taken {
        bool own = false;
        bool gaps = false;
        bool dropped = false; // not its own, and gone
        PageSoundWriter::Result sound; // a film's, to join
        Kept kept;                     // sound alone
    };
    static Taken take(const PageSoundWriter::Result &written, const PageWav::Spans &muted, bool filming,
                      const std::function<Kept(const QString &sound)> &keep);
    // Whether the sound `written` lost stretches on the way, the page's mutes
    // (`muted`, in the page's own times) aside.
    static bool hasGaps(const PageSoundWriter::Result &written, PageWav::Spans muted);
    // Whether the sound `written` is its recording's: some of it reached the
    // disk, at a name that was not refused.
    static bool isOwn(const PageSoundWriter::Result &written) { return !written.notOwn && written.frames > 0; }
    // The sound `written` (and its encoded copy) goes, unless what is at its
    // name is not the recording's. Whether it went.
    static bool dropWritten(const PageSoundWriter::Result &written);
    // The sound `written` moved to the new name `to` (its encoded copy beside
    // it, as a sound written there has it): renamed, or where the rename
    // would cross file systems, copied, synced, and only then removed where
    // it was. What was moved, or none: the sound then lies where it was (an
    // encoded copy that could not follow is dropped: the join encodes anew;
    // `error` says why it did not move).
    static std::optional<PageSoundWriter::Result> moveWritten(const PageSoundWriter::Result &written,
                                                              const QString &to, QString *error = nullptr);
    // `from` takes the new name `to`, never over a file: in one step on one
    // file system; across two, copied to `to` (made new), synced with its
    // folder, and only then removed. Whether it moved; else it is where it
    // was, and `error` says why.
    static bool moveFile(const QString &from, const QString &to, QString *error = nullptr);

    bool hasPieces() const { return m_writer->hasPieces(); }
    qint64 writtenMs() const { return m_writer->writtenMs(); }
    QString path() const { return m_writer->path(); }

private:
    PageSoundWriter *m_writer;
};
