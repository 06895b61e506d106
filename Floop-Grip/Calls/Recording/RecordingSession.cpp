#include "RecordingSession.h"

#include "RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
std::optional<qint64> numberOf(const QVariant &value)
{
    if (value.typeId() != QMetaType::Double && value.typeId() != QMetaType::LongLong
        && value.typeId() != QMetaType::Int)
        return std::nullopt;
    const double v = value.toDouble();
    if (!std::isfinite(v) || v < 0 || v > 1e15)
        return std::nullopt;
    return qint64(v);
}

bool synced(const QString &path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool done = ::fsync(fd) == 0;
    return ::close(fd) == 0 && done;
}

bool folderSynced(const QString &path) { return synced(QFileInfo(path).absolutePath(), O_DIRECTORY); }
} // namespace

// A crash in a move across file systems leaves the file whole under one name
// at least.
bool RecordingSession::moveFile(const QString &from, const QString &to, QString *error)
{
    const auto failed = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                    RENAME_NOREPLACE)
        == 0) {
        folderSynced(to);
        folderSynced(from);
        return true;
    }
    if (errno != EXDEV)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    RegularFile source;
    bool notOwn = false;
    QString why;
    if (!source.open(from, &why))
        return failed(why);
    if (!source.copyTo(to, &why, &notOwn) || !synced(to, 0) || !folderSynced(to)) {
        failed(why.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : why);
        // What is at a refused name is not ours to remove.
        if (!notOwn)
            QFile::remove(to);
        return false;
    }
    QFile::remove(from);
    folderSynced(from);
    return true;
}

std::optional<RecordingSession::Piece> RecordingSession::pieceOf(QVariantMap data)
{
    const std::optional<qint64> at = numberOf(data.value(QStringLiteral("at")));
    const std::optional<qint64> rate = numberOf(data.value(QStringLiteral("rate")));
    const QVariant samples = data.value(QStringLiteral("data"));
    if (!at || !rate || *rate <= 0 || *rate > 384000
        || (samples.typeId() != QMetaType::QString && samples.typeId() != QMetaType::QByteArray))
        return std::nullopt;
    Piece piece;
    piece.at = *at;
    piece.rate = int(*rate);
    piece.startedAtMs = numberOf(data.value(QStringLiteral("startedAt")));
    for (const QVariant &hole : data.value(QStringLiteral("holes")).toList()) {
        const QVariantList pair = hole.toList();
        const std::optional<qint64> from = pair.size() == 2 ? numberOf(pair.at(0)) : std::nullopt;
        // A cut of the first sound is said as fewer than no frames.
        const bool cut = pair.size() == 2 && pair.at(1).toDouble() < 0;
        const std::optional<qint64> frames =
            pair.size() == 2 ? numberOf(cut ? QVariant(-pair.at(1).toDouble()) : pair.at(1)) : std::nullopt;
        if (from && frames)
            piece.holes.append({*from, cut ? -*frames : *frames});
    }
    // The samples are the piece's bulk: moved, never copied.
    piece.data = data.take(QStringLiteral("data"));
    return piece;
}

std::optional<RecordingSession::Piece> RecordingSession::pieceOf(const QJsonObject &data)
{
    return pieceOf(data.toVariantMap());
}

bool RecordingSession::Failure::diskFull() const
{
    return PageSoundWriter::isDiskFull(error);
}

RecordingOutcome RecordingSession::Failure::outcome(bool film) const
{
    if (refused)
        return RecordingOutcome::because(RecordingOutcome::Kind::notOwn, error);
    return diskFull() ? RecordingOutcome::diskFullAt(film, keptMs)
                      : RecordingOutcome::writeFailedAt(film, keptMs, folder, error);
}

RecordingSession::RecordingSession(const QString &soundPath, qint64 filmStartedAtMs, QElapsedTimer recordingClock,
                                   qint64 aheadMs, QObject *parent)
    : QObject(parent)
    , m_writer(new PageSoundWriter(soundPath, filmStartedAtMs, recordingClock, aheadMs, this))
{
    m_writer->onFailed = [this](const QString &error) {
        if (onFailed)
            onFailed(Failure{error, m_writer->writtenMs(), m_writer->refused(),
                             QFileInfo(m_writer->path()).absolutePath()});
    };
}

void RecordingSession::takePiece(Piece piece)
{
    // Sound the page found missing before what it handed over goes in first.
    for (const PageHoles::Hole &hole : PageHoles::forPiece(piece.holes, piece.rate))
        m_writer->insertSilence(hole.at, hole.frames);
    m_writer->append(piece.at, piece.rate, piece.startedAtMs, std::move(piece.data));
}

void RecordingSession::discard()
{
    finish([](const PageSoundWriter::Result &written) { dropWritten(written); });
    deleteLater();
}

bool RecordingSession::dropWritten(const PageSoundWriter::Result &written)
{
    if (written.notOwn)
        return false; // what is at its name is not the recording's
    QFile::remove(written.path);
    if (!written.encodedPath.isEmpty())
        QFile::remove(written.encodedPath);
    return true;
}

std::optional<PageSoundWriter::Result> RecordingSession::moveWritten(const PageSoundWriter::Result &written,
                                                                    const QString &to, QString *error)
{
    // Only into the very folder the recording made.
    if (written.notOwn || !RegularFile::isMadeFolder(QFileInfo(to).absolutePath(), error)
        || !moveFile(written.path, to, error))
        return std::nullopt;
    PageSoundWriter::Result moved = written;
    moved.path = to;
    if (!written.encodedPath.isEmpty()) {
        moved.encodedPath = PageSoundWriter::encodedPathFor(to);
        if (!moveFile(written.encodedPath, moved.encodedPath)) {
            QFile::remove(written.encodedPath);
            moved.encodedPath.clear();
        }
    }
    return moved;
}

RecordingSession::Taken RecordingSession::take(const PageSoundWriter::Result &written, const PageWav::Spans &muted,
                                               bool filming, const std::function<Kept(const QString &sound)> &keep)
{
    Taken taken;
    // Without a film its encoded sound is of no use.
    if (!written.notOwn && !filming && !written.encodedPath.isEmpty())
        QFile::remove(written.encodedPath);
    taken.own = isOwn(written);
    if (!taken.own) {
        // What the user recorded stays too when it could not be saved: the
        // next start saves it.
        taken.dropped = dropWritten(written);
        return taken;
    }
    // The sound stays on disk: read a slice at a time for its gaps, then
    // renamed into place, never held whole.
    taken.gaps = hasGaps(written, muted);
    if (filming) {
        taken.sound = written;
        return taken;
    }
    taken.kept = keep(written.path);
    // What the user recorded stays when it could not be saved: the next start saves it.
    if (!taken.kept.path && !taken.kept.kept && QFileInfo(written.path).isFile())
        taken.kept.kept = RecordingOutcome::keptAsPart(written.path, QStringLiteral("not moved"));
    return taken;
}

bool RecordingSession::hasGaps(const PageSoundWriter::Result &written, PageWav::Spans muted)
{
    // The mutes are the page's times: its sound lies after the silence laid
    // before it.
    const double lead = written.rate > 0 ? double(written.leadFrames) / written.rate : 0;
    for (auto &span : muted)
        span = {span.first + lead, span.second + lead};
    // Found as the sound was encoded, where it was: else read again.
    return written.dropouts ? PageWav::hasGaps(*written.dropouts, muted) : PageWav::fileHasGaps(written.path, muted);
}

void RecordingSession::finish(std::function<void(const PageSoundWriter::Result &)> done)
{
    // The session is its owner's child: when the owner goes first, the
    // answer still comes, and finds no session to let go of.
    QPointer<RecordingSession> self(this);
    m_writer->finish([self, done = std::move(done)](const PageSoundWriter::Result &written) {
        if (self)
            self->deleteLater();
        if (done)
            done(written);
    });
}
